"""vault's peer links with a private MariaDB (clusterwire.mariadb): registration, resume, replacement,
refusals, dispatch by character id and statements from the scripts."""

import time
import unittest

from clusterwire import body, messages, opcodes, proc
import programtest
from vault_rig import (OP_PUT, OP_QUERY, OP_SEQ, OP_SLOW_SEQ, VaultRig, answer, request, text)


class RegistrationTest(programtest.ProgramTestCase):
    def test_first_registrations_get_distinct_unguessable_sids(self):
        rig = VaultRig(self)
        a, sid_a = rig.peer(0)
        b, sid_b = rig.peer(5, terrain=True)
        # Unknown opcodes before registration are dropped; the link can still register.
        c = rig.connect()
        c.send(900, b"")
        result, sid_c = rig.register(c, 1, 0, terrain=True)
        self.assertEqual(result, 0)
        sids = [sid_a, sid_b, sid_c]
        self.assertNotIn(0, sids)
        self.assertEqual(len(set(sids)), 3)
        # A resume id is a claim on a lost link's output: not the next number after the last one granted.
        self.assertFalse(sid_b == sid_a + 1 and sid_c == sid_b + 1, sids)
        rig.program.wait_for("sock not login , this opcode is not allowed = 900", 5)

    def test_resume_sends_reply_first_then_pending_output_in_order(self):
        rig = VaultRig(self, lua_threads=2)
        a, sid = rig.peer()
        for i in range(5):
            request(a, OP_SLOW_SEQ, body.Writer().u32(i).u32(300 if i == 0 else 10).bytes(), cid=9, packet_id=i)
        a.close()  # the answers are produced while the peer is away
        rig.program.wait_for("db Client Sock NetErrorOccur", 10)
        time.sleep(1.0)
        b = rig.connect()
        b.send(opcodes.B2D_REGISTER, messages.vault_register(0, sid, b.handshake), packet_id=78)
        first = b.recv(10)
        self.assertEqual(first.opcode, opcodes.D2B_REGISTER_RSP)
        self.assertEqual(messages.read_vault_register_rsp(first.body), (0, sid))
        got = []
        while not got or got[-1] != 4:
            got.append(body.Reader(b.recv(10).body).u32())
        # In order and complete: the answer whose send found the link lost restarts on the successor.
        self.assertEqual(got, [0, 1, 2, 3, 4])
        # The resumed link serves as before.
        request(b, OP_SEQ, body.Writer().u32(42).bytes(), cid=9)
        self.assertEqual(body.Reader(answer(b, OP_SEQ).body).u32(), 42)
        # Requests still queued at a worker when their link is lost or replaced are answered on the
        # successor, after its reply.
        request(b, OP_SLOW_SEQ, body.Writer().u32(10).u32(1500).bytes(), cid=9, packet_id=10)
        request(b, OP_SLOW_SEQ, body.Writer().u32(11).u32(10).bytes(), cid=9, packet_id=11)
        time.sleep(0.3)  # both queued at the worker, the first one running
        b.close()
        c = rig.connect()
        c.send(opcodes.B2D_REGISTER, messages.vault_register(0, sid, c.handshake), packet_id=79)
        first = c.recv(10)
        self.assertEqual((first.opcode, messages.read_vault_register_rsp(first.body)), (opcodes.D2B_REGISTER_RSP, (0, sid)))
        self.assertEqual([body.Reader(c.recv(10).body).u32() for _ in range(2)], [10, 11])

    def test_lost_link_not_resumed_in_time_is_reaped(self):
        rig = VaultRig(self, vault={"LostLinkTimeout": 1})
        a, sid = rig.peer()
        a.close()
        # A peer away that long is an outage, no fault of vault's.
        rig.program.wait_for("[WARN ] lost link not resumed within 1s, reaped: sid=%d" % sid, 10)
        b = rig.connect()
        self.assertEqual(rig.register(b, 0, sid), (0, sid))  # the peer keeps its sid all the same

    def test_a_new_process_of_the_peer_ends_its_lost_link_at_once(self):
        # A registration without a sid is a new process: the lost link of the one before can never be resumed
        # and ends then, not at the lost-link timeout with a line that says it was not resumed. Another peer's
        # lost link stays for its resume.
        rig = VaultRig(self)
        for what, index, terrain in (("keystone", 0, False), ("scene server", 5, True)):
            with self.subTest(what):
                old, sid = rig.peer(index, terrain)
                other, other_sid = rig.peer(6, terrain=True)
                rig.drop(old)
                rig.drop(other)
                new = rig.connect()
                result, new_sid = rig.register(new, index, 0, terrain)
                self.assertEqual(result, 0)
                rig.program.wait_for("[INFO ]  sid=%d lost link ended: %s_%d registered as a new process"
                                     % (sid, "sckD2M" if terrain else "sckD2B", index), 10)
                # The old sid names no link now: a resume of it beside the new process is refused.
                self.assertEqual(rig.register(rig.connect(), index, sid, terrain), (2, 0))
                resumed = rig.connect()
                self.assertEqual(rig.register(resumed, 6, other_sid, terrain=True), (0, other_sid))
                self.assertNotIn("not resumed", rig.program.logs())
                rig.drop(new)       # the next case's peers register anew
                rig.drop(resumed)

    def test_wrong_identity_is_refused_and_a_silent_live_link_is_replaced(self):
        rig = VaultRig(self, top={"KeepAliveSetting": {"MaxTimeSpan": 1}})
        a, sid = rig.peer(2, terrain=True)
        intruder = rig.connect()
        self.assertEqual(rig.register(intruder, 9, sid, terrain=True), (2, 0))
        self.assertEqual(rig.register(intruder, 0, sid), (2, 0))
        # The same peer coming back while its old link still looks up replaces it once that link is silent
        # (its peer vanished without closing it). Requests the old link brought in before are all answered
        # once, on the old link before the switch or on the new one after it.
        for i in range(20):
            request(a, OP_SEQ, body.Writer().u32(100 + i).bytes(), cid=5, packet_id=100 + i)
        deadline = time.monotonic() + 30
        while True:
            b = rig.connect()
            result, granted = rig.register(b, 2, sid, terrain=True)
            if result == 0:
                break
            self.assertLess(time.monotonic(), deadline, "a silent link is replaced")
            time.sleep(0.3)
        self.assertEqual(granted, sid)
        got = [body.Reader(p.body).u32() for p in a.expect_closed(10) if p.lua_opcode == OP_SEQ]
        while len(got) < 20:
            got.append(body.Reader(answer(b, OP_SEQ).body).u32())
        self.assertEqual(sorted(got), list(range(100, 120)))
        request(b, OP_SEQ, body.Writer().u32(1).bytes(), cid=5)
        self.assertEqual(body.Reader(answer(b, OP_SEQ).body).u32(), 1)

    def test_identities_outside_their_range_are_refused(self):
        # keystone registers with index 0, a scene server with an id from 1 to 127; anything else is answered
        # like a refused takeover, logged once per link however often it is repeated, and the link can still
        # register with a valid identity.
        rig = VaultRig(self)
        cases = [("keystone index 1", 1, False), ("keystone index 65535", 65535, False),
                 ("scene-server id 0", 0, True), ("scene-server id 128", 128, True),
                 ("scene-server id 65535", 65535, True)]
        for what, index, terrain in cases:
            with self.subTest(what):
                c = rig.connect()
                for _ in range(3):
                    self.assertEqual(rig.register(c, index, 0, terrain), (2, 0))
                line = "%s %d is outside" % ("scene-server id" if terrain else "keystone index", index)
                rig.program.wait_for(line, 5)
                self.assertEqual(rig.program.logs().count(line), 1)
                self.assertEqual(rig.register(c, 127 if terrain else 0, 0, terrain)[0], 0)
                rig.drop(c)     # a live identity stays with its link: the next case's needs it gone


    def test_registrations_cut_short_are_logged_within_the_limit(self):
        # A peer repeating a registration cut short on its link writes the line at most Log.LimitLines times,
        # and the link can still register.
        limit, rounds = 2, 5
        rig = VaultRig(self, top={"Log": {"Path": str(self.tmp / "log" / "vault"), "Level": 0,
                                          "LimitLines": limit, "LimitSeconds": 3600}})
        c = rig.connect()
        for _ in range(rounds):
            c.send(opcodes.B2D_REGISTER, b"\x00\x00\x01", packet_id=76)   # the sid cut short
        self.assertEqual(rig.register(c)[0], 0)
        logs = rig.program.logs()
        self.assertGreaterEqual(logs.count("register packet too short"), 1)
        self.assertLessEqual(logs.count("register packet too short"), limit)


class DispatchTest(programtest.ProgramTestCase):
    def test_one_characters_requests_stay_in_order_on_one_worker(self):
        rig = VaultRig(self, lua_threads=4)
        a, sid = rig.peer()
        for i in range(60):
            for cid in (7, 8, 9):
                request(a, OP_SEQ, body.Writer().u32(i).bytes(), cid=cid, packet_id=i)
        seen = {}
        for _ in range(180):
            p = answer(a, OP_SEQ)
            r = body.Reader(p.body)
            n, worker = r.u32(), r.u32()
            seen.setdefault(p.cid, []).append((n, worker))
        for cid, items in seen.items():
            self.assertEqual([n for n, _ in items], list(range(60)))
            self.assertEqual({w for _, w in items}, {cid % 3 + 1})
        # Without a character everything goes to worker 0.
        request(a, OP_SEQ, body.Writer().u32(0).bytes(), cid=0)
        self.assertEqual(body.Reader(answer(a, OP_SEQ).body).rest()[4:], b"\0\0\0\0")

    def test_script_statements_with_quotes_and_multibyte_text(self):
        rig = VaultRig(self, lua_threads=1)
        a, sid = rig.peer()
        values = ["it's", 'say "hi"', "back\\slash", "héllo 😀 世界", "'; DROP TABLE kv; --", "x" * 200]
        for i, v in enumerate(values):
            request(a, OP_PUT, text(v), cid=1, packet_id=i)
            self.assertEqual(body.Reader(answer(a, OP_PUT).body).i32(), i + 1)
        over = "y" * 201
        request(a, OP_PUT, text(over), cid=1)
        self.assertEqual(body.Reader(answer(a, OP_PUT).body).i32(), -1)  # strict mode refuses, nothing cut
        rows = rig.db.query("SELECT HEX(v) FROM kv ORDER BY id", database="vaultdb")
        self.assertEqual([bytes.fromhex(r[0]).decode() for r in rows], values)
        request(a, OP_QUERY, text("SELECT v FROM kv WHERE id = 4"), cid=1)
        r = body.Reader(answer(a, OP_QUERY).body)
        self.assertEqual((r.u8(), r.u8(), r.string()), (1, 1, values[3]))
        request(a, OP_QUERY, text("SELECT v FROM kv WHERE id = 99"), cid=1)
        r = body.Reader(answer(a, OP_QUERY).body)
        self.assertEqual((r.u8(), r.u8()), (1, 0))
        request(a, OP_QUERY, text("SELECT nope FROM kv"), cid=1)
        self.assertEqual(body.Reader(answer(a, OP_QUERY).body).u8(), 0)


if __name__ == "__main__":
    unittest.main()
