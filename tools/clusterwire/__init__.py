"""The cluster's Python side: the codecs of the links, the client and the scripts' messages, written from the
message layouts alone, and what the tools in tools/ run on them (the launcher, the account service, bots, load,
administration). tools/clusterwire/README.md maps which command uses which module and their one-way order. The
tests import this package too; what only tests use lives beside them (`programtest`, `faultproxy`,
`attacks`).

A process test, in outline (tests/py/<area>/test_*.py; CTest runs each file):

    from clusterwire import link, messages, opcodes, proc
    import programtest                         # the tests' own helper

    class VaultTest(programtest.ProgramTestCase):
        def test_first_registration_gets_a_sid(self):
            db = self.start_mariadb()              # names clusterwire.mariadb: runs alone
            port = proc.free_port()
            cfg = proc.write_lua_config(self.tmp / "vault.lua",
                                        {"Vault": {"Port": port}, "Mysql": db.settings()})
            vault = self.start(["vault", cfg])
            vault.wait_for("Start listen socket")
            with link.LinkConn.connect("127.0.0.1", port) as peer:
                peer.send(opcodes.B2D_REGISTER, messages.vault_register(0, 0))
                rsp = peer.recv_until(opcodes.D2B_REGISTER_RSP)
                result, sid = messages.read_vault_register_rsp(rsp.body)
            self.assertEqual(result, 0)
            vault.stop()                           # answers the exit code; cleanup checks sanitizer reports

To play a server that a program dials, listen first and hand the program the port:
`with link.LinkListener() as srv: ...; peer = srv.accept(10)`.
"""
