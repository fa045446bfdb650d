"""Test peers for the cluster's protocols, written from the message layouts alone.

Modules: `link` (33-byte link header, link peers and listeners), `body` (value
forms of message bodies), `opcodes` (opcode numbers and names), `messages`
(registration and logout bodies), `client` (7-byte client header, scramble,
register digest, game client), `proc` (program processes, Lua configuration
files, the process test base), `mariadb` (a private MariaDB server),
`account_service` (HTTP stand-in for the account service), `accounts` (its
accounts and their rules), `tickets` (login tickets), `schema` (schema
files and the compact message layout), `admin` (administration protocol),
`bots` (asyncio game clients of the sample world, latency probe), `runinfo`
(state files of a local cluster), `cluster` (a whole local cluster for
end-to-end tests). The tools in tools/ import this package too.

A process test, in outline (tests/py/<area>/test_*.py; CTest runs each file):

    from clusterwire import link, messages, opcodes, proc

    class VaultTest(proc.ProgramTestCase):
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
