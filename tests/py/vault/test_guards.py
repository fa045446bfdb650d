"""vault's guards with a private MariaDB (clusterwire.mariadb): the listener's bind address and allow list,
internal opcodes from peers, configuration reloads with empty values, and the account-service limits."""

import time
import unittest

from clusterwire import body, link, opcodes, proc
from clusterwire.account_service import Reply
import programtest
from vault_rig import OP_CONNECT, OP_GOLD, OP_GOLD_RESULT, OP_VERSION, TOKEN, VaultRig, answer, request


class ListenerTest(programtest.ProgramTestCase):
    def test_bind_address_and_allow_list(self):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        bad = VaultRig(self, db=db, vault={"BindAddress": "no-such-host.invalid"}, wait=False)
        self.assertNotEqual(bad.program.wait(60), 0)
        db.execute("DROP DATABASE vaultdb; CREATE DATABASE vaultdb", database=None)
        rig = VaultRig(self, db=db, vault={"AllowPeers": "127.0.0.2, 10.1.1.1"})
        c = link.LinkConn.connect("127.0.0.1", rig.port, 5.0)
        self.addCleanup(c.close)
        c.expect_closed(10)
        rig.program.wait_for("is not in Vault.AllowPeers", 10)


class LimitsTest(programtest.ProgramTestCase):
    def test_internal_opcodes_reload_with_empty_values_and_account_limits(self):
        rig = VaultRig(self, region_threads=1, top={"RegionPaketCountMax": 1})
        svc = rig.service
        svc.on("CRegion.balance", Reply(delay=1.5))
        a, sid = rig.peer()
        # Account-service results and requests are internal: a peer cannot inject them.
        for op in (opcodes.DB_ADD_GOLD_BACK, opcodes.DB_QUERY_GOLD, opcodes.DB_DO_CURL_BACK):
            a.send(op, b"\0" * 16, lua_opcode=OP_VERSION)
        rig.program.wait_for("internal opcode from a peer dropped! opcode = 1015", 10)
        # A configuration reload with the token and a base URL emptied keeps the old values.
        rig.rewrite_config(RegionServerToken="", RegionServerDomain="")
        a.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=5)
        self.assertEqual(a.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 20).body, b"\0")
        # A form that would be cut is not sent.
        request(a, OP_GOLD, body.Writer().u8(5).i32(1).string("").bytes(), cid=3, packet_id=20)
        self.assertEqual(body.Reader(answer(a, OP_GOLD_RESULT, 20).body).rest()[4:6], b"\xff\xff")
        # The region queue is bounded: above it a request is answered at once with an error.
        for i in range(4):
            request(a, OP_GOLD, body.Writer().u8(1).i32(1).string("").bytes(), cid=3, packet_id=30 + i)
        # Refused requests answer false to the script (it says "not queued", -100) and get the immediate
        # error result (-2) as their callback; the served ones get the service's answer. Which of 31..33 find
        # the queue full depends on when the worker takes 30 off it.
        refused = {-2, -100}
        codes = {}
        while len(codes) < 4 or any(not (v - refused or v == refused) for v in codes.values()):
            r = body.Reader(answer(a, OP_GOLD_RESULT, 30).body)
            key, code = r.u32(), r.i16()
            codes.setdefault(key, set()).add(code)
        self.assertEqual(codes[30], {0})
        self.assertIn({-2, -100}, list(codes.values()))
        # Extra connections: refused credentials give nothing, good ones a handle; one left open is closed
        # when its worker ends (the leak checker watches the exit).
        st = rig.db.settings()
        for port, pw, tries, close, expected in ((st["port"], "wrong", 1, 1, 0), (st["port"], st["password"], 1, 1, 1),
                                                 (st["port"], st["password"], 1, 0, 1), (st["port"], "x", 0, 1, 0)):
            w = body.Writer().string("127.0.0.1").u32(port).string(st["username"]).string(pw)
            request(a, OP_CONNECT, w.string(st["database"]).u32(tries).u8(close).bytes(), cid=4)
            self.assertEqual(answer(a, OP_CONNECT, 20).body, bytes([expected]))
        balance = [r for r in svc.requests if r.act == "CRegion.balance"]
        self.assertTrue(balance)
        self.assertEqual(balance[0].form.get("api_token"), TOKEN)  # the old token stayed


class ReloadSourceTest(programtest.ProgramTestCase):
    def test_reloads_come_from_keystone_only(self):
        rig = VaultRig(self, lua_threads=1, region_threads=1)
        keystone, _ = rig.peer(0)
        scene, _ = rig.peer(3, terrain=True)
        # A scene server is a peer, not an administration tool: its reloads are dropped unanswered.
        for op in (opcodes.B2D_LUA_RELOAD, opcodes.D2D_LUA_RELOAD, opcodes.B2D_CFG_RELOAD):
            with self.subTest(opcode=op):
                scene.send(op, b"", packet_id=6)
                rig.program.wait_for("reload opcode = %d from sckD2M_3 dropped" % op, 10)
        keystone.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=7)
        self.assertEqual(keystone.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 20).packet_id, 7)
        keystone.send(opcodes.B2D_LUA_RELOAD, b"", packet_id=8)
        self.assertEqual(keystone.recv_until(opcodes.D2B_LUA_RELOAD_RSP, 20).body, b"\0")
        self.assertFalse(scene.is_readable(0.5), "nothing answered to the scene server")
        self.assertEqual((rig.program.count("make reload cmd to luas"), rig.program.count(r"reload config \.\.\.")),
                         (1, 1), "keystone's reloads only")


if __name__ == "__main__":
    unittest.main()
