"""vault with a private MariaDB (clusterwire.mariadb) and the account-service stand-in: account requests,
reloads answered after the workers reloaded, and SIGINT under load."""

import signal
import time
import unittest

from clusterwire import body, link, opcodes, proc
from clusterwire.account_service import Reply
import programtest
from vault_rig import (OP_GOLD, OP_GOLD_RESULT, OP_SLOW, OP_VERSION, TOKEN, VaultRig, answer, request, text)


def gold(conn, kind, amount=10, host="", packet_id=1, cid=5):
    request(conn, OP_GOLD, body.Writer().u8(kind).i32(amount).string(host).bytes(), cid=cid, packet_id=packet_id)
    r = body.Reader(answer(conn, OP_GOLD_RESULT, 40).body)
    return r.u32(), r.i16(), r.string()


class AccountTest(programtest.ProgramTestCase):
    def test_account_requests(self):
        rig = VaultRig(self)
        svc = rig.service
        svc.on("CRegion.balance", Reply(body=b'{"gold":5}'))
        svc.on("system.addGold", Reply(status=503, body=b"busy"))
        svc.on("CRegion.consumer", Reply.huge(2 * 1024 * 1024))
        a, sid = rig.peer()
        self.assertEqual(gold(a, 1, packet_id=11), (11, 0, '{"gold":5}'))
        self.assertEqual(gold(a, 2, packet_id=12), (12, 503, "busy"))
        key, code, _ = gold(a, 3, packet_id=13)
        self.assertEqual((key, code), (13, 23))  # the reply cap ends the transfer
        # Refused before any request: a negative amount of a top-up or a consumption. The script function
        # answers false (the script says "not queued", -100) and the callback still comes, with -1.
        count = len(svc.requests)
        for kind, key in ((2, 14), (3, 16)):
            request(a, OP_GOLD, body.Writer().u8(kind).i32(-5).string("").bytes(), cid=5, packet_id=key)
            codes = []
            while len(codes) < 2:
                r = body.Reader(answer(a, OP_GOLD_RESULT, 40).body)
                self.assertEqual(r.u32(), key)
                codes.append(r.i16())
            self.assertEqual(sorted(codes), [-100, -1], kind)
        self.assertEqual(gold(a, 4, host="file:///etc/passwd", packet_id=15)[1], -1)
        self.assertEqual(len(svc.requests), count)
        reqs = svc.requests
        add = [r for r in reqs if r.act == "system.addGold"][0]
        # Values are encoded, so a value holding "&" stays one field.
        self.assertEqual(add.form.get("user_name"), "acc%26name%3Dx")
        self.assertEqual(add.form.get("api_token"), TOKEN)
        rig.program.stop()
        self.assertNotIn(TOKEN, rig.program.logs())
        self.assertNotIn("api_token=tok", rig.program.logs())

    def test_slow_service_times_out_without_blocking_scripts(self):
        rig = VaultRig(self)
        rig.service.on("CRegion.balance", Reply(delay=35))
        a, sid = rig.peer()
        request(a, OP_GOLD, body.Writer().u8(1).i32(1).string("").bytes(), cid=5, packet_id=3)
        request(a, OP_VERSION, b"", cid=6)
        self.assertEqual(body.Reader(answer(a, OP_VERSION).body).string(), "v1")
        r = body.Reader(answer(a, OP_GOLD_RESULT, 45).body)
        self.assertEqual((r.u32(), r.i16()), (3, 28))  # the library's time-out

    def test_time_out_setting_applies_at_start_and_after_a_reload(self):
        # The service answers after 5 s: inside the default time-out, outside a 1 s one.
        rig = VaultRig(self, top={"RegionTotalTimeout": 1})
        rig.service.on("CRegion.balance", Reply(body=b"late", delay=5))
        a, sid = rig.peer()
        self.assertEqual(gold(a, 1, packet_id=21)[:2], (21, 28))
        rig.rewrite_config(RegionTotalTimeout=30)
        a.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=4)
        self.assertEqual(a.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 20).body, b"\0")
        self.assertEqual(gold(a, 1, packet_id=22), (22, 0, "late"))


class ReloadAndExitTest(programtest.ProgramTestCase):
    def test_reload_answer_comes_after_the_workers_reloaded(self):
        rig = VaultRig(self, lua_threads=3)
        a, sid = rig.peer()
        (rig.scripts / "dbserver" / "logic" / "version.lua").write_text('VERSION = "v2"\n')
        time.sleep(1.1)  # a new modification time
        a.send(opcodes.B2D_LUA_RELOAD, b"", packet_id=9)
        rsp = a.recv_until(opcodes.D2B_LUA_RELOAD_RSP, 20)
        self.assertEqual((rsp.packet_id, rsp.body), (9, b"\0"))
        for cid in (1, 2, 3):
            request(a, OP_VERSION, b"", cid=cid)
            self.assertEqual(body.Reader(answer(a, OP_VERSION).body).string(), "v2")
        # By signal too.
        (rig.scripts / "dbserver" / "logic" / "version.lua").write_text('VERSION = "v3"\n')
        time.sleep(1.1)
        rig.program.send_signal(signal.SIGTERM)
        rig.program.wait_for("handleSignal SIG_RELOAD_LUA.", 10)
        deadline = time.monotonic() + 10
        while True:
            request(a, OP_VERSION, b"", cid=2)
            if body.Reader(answer(a, OP_VERSION).body).string() == "v3" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        request(a, OP_VERSION, b"", cid=2)
        self.assertEqual(body.Reader(answer(a, OP_VERSION).body).string(), "v3")
        # A configuration reload answers after it ran.
        a.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=4)
        rsp = a.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 20)
        self.assertEqual((rsp.packet_id, rsp.body), (4, b"\0"))

    def test_requests_read_with_a_reload_keep_their_order_around_it(self):
        # Requests, a reload and more requests in one write reach the main loop in one tick: the requests
        # before the reload still run on the old scripts, those after it on the new ones.
        rig = VaultRig(self, lua_threads=3)
        a, sid = rig.peer()
        (rig.scripts / "dbserver" / "logic" / "version.lua").write_text('VERSION = "v2"\n')
        time.sleep(1.1)  # a new modification time

        def version_request(cid, packet_id):
            return link.pack_header(lua_opcode=OP_VERSION, cid=cid, aid=1 if cid else 0, packet_id=packet_id)

        before = {packet_id: cid for packet_id, cid in zip(range(1, 13), [0, 1, 2, 3, 4, 5] * 2)}
        after = {packet_id + 100: cid for packet_id, cid in before.items()}
        a.send_raw(b"".join(version_request(c, p) for p, c in before.items()) +
                   link.pack_header(opcode=opcodes.B2D_LUA_RELOAD, packet_id=50) +
                   b"".join(version_request(c, p) for p, c in after.items()))
        versions, reloaded = {}, None
        while len(versions) < len(before) + len(after) or reloaded is None:
            p = a.recv(20)
            if p.opcode == opcodes.D2B_LUA_RELOAD_RSP:
                reloaded = (p.packet_id, p.body)
            elif p.lua_opcode == OP_VERSION:
                versions[p.packet_id] = body.Reader(p.body).string()
        self.assertEqual(reloaded, (50, b"\0"))
        self.assertEqual(versions, {**{p: "v1" for p in before}, **{p: "v2" for p in after}})

    def test_sigint_under_load_answers_everything_and_exits_cleanly(self):
        rig = VaultRig(self, lua_threads=2)
        a, sid = rig.peer()
        n = 150
        for i in range(n):
            request(a, OP_SLOW, b"", cid=i % 7, packet_id=i)
        time.sleep(0.2)
        rig.program.send_signal(signal.SIGINT)
        got = 0
        while got < n:
            p = answer(a, OP_SLOW, 30)
            self.assertEqual(p.body, b"\x01")
            got += 1
        self.assertEqual(rig.program.wait(60), 0)
        self.assertIn("vault stops, exit code 0", rig.program.logs())
        rows = rig.db.query("SELECT n FROM counter WHERE id = 1", database="vaultdb")
        self.assertEqual(int(rows[0][0]), n)
        rows = rig.db.query("SELECT COUNT(*) FROM shutdown_log", database="vaultdb")
        self.assertEqual(int(rows[0][0]), 2)  # every worker ended its world


if __name__ == "__main__":
    unittest.main()
