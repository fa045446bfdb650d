"""The client packet pipeline of the gateway: sequence numbers, re-stamping,
dispatch by client opcode, per-tick budgets and backlog bounds, role leave and
the latency probe."""

import struct
import time
import unittest

from clusterwire import body, client, link, messages, opcodes, proc
import programtest

from harbor_rig import DEFAULT_MONITOR, OWN_AID, Gateway, is_game, key_of, quiet


def burst(conn, count, lua_opcode=70, size=0):
    """count game packets in one write, numbered on from the connection's count; answers their bodies."""
    bodies = [struct.pack("<I", i) + b"x" * size for i in range(count)]
    data = b"".join(client.pack_client_packet(lua_opcode, b, seq=conn.next_seq + i) for i, b in enumerate(bodies))
    conn.next_seq += count
    conn.send_raw(data)
    return bodies


def game_packets(keystone, count, timeout=10.0):
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        p = keystone.recv_until(lambda p: p.opcode == 0, max(0.01, deadline - time.monotonic()))
        out.append(p)
    return out


class SequenceTest(programtest.ProgramTestCase):
    def test_sequence_errors_close_and_drop_the_rest(self):
        gw = Gateway(self)
        cases = [
            # (pid, sequence numbers sent in one write, packets that reach the keystone)
            (11, [1, 2, 3], 3),
            (12, [2, 3], 0),        # the first packet must carry 1
            (13, [1, 1, 2], 1),     # a repeated number
            (14, [1, 3, 4, 2], 1),  # nothing after a gap is handled, not even the missing number
        ]
        for pid, seqs, passed in cases:
            with self.subTest(pid=pid, seqs=seqs):
                c = gw.admitted(OWN_AID, pid)  # register carries 1
                data = b"".join(client.pack_client_packet(70, struct.pack("<I", s), seq=s + 1) for s in seqs)
                c.send_raw(data)
                got = [p.body for p in game_packets(gw.keystone, passed)] if passed else []
                self.assertEqual(got, [struct.pack("<I", s) for s in seqs[:passed]])
                self.assertTrue(quiet(gw.keystone, 0.3, is_game))
                if passed == len(seqs):
                    c.next_seq = seqs[-1] + 2
                    self.assertEqual(c.queue_position(), 0)
                else:
                    c.expect_closed(5)

    def test_restamped_ids_and_game_message_rules(self):
        gw = Gateway(self)
        early = gw.client()
        early.send(70, b"before register")  # dropped, the connection stays
        self.assertEqual(early.ping().code, client.CLIENT_PING)
        c = gw.admitted(OWN_AID, 20)
        c.send(64, b"login")
        c.send(65, b"other")
        c.send(5)   # client opcodes without a handler are ignored
        c.send(45)
        c.send(56, b"create")
        got = game_packets(gw.keystone, 3)
        ip = body.Writer().string("127.0.0.1").bytes()
        self.assertEqual([(p.lua_opcode, p.body) for p in got],
                         [(64, b"login" + ip), (65, b"other"), (56, b"create" + ip)])
        ids = [p.packet_id for p in got]
        self.assertTrue(all(1000 < i < 5000000 for i in ids), ids)
        self.assertEqual(ids, sorted(ids))
        self.assertTrue(all(p.uid == key_of(OWN_AID, 20) for p in got))
        self.assertEqual(c.queue_position(), 0)

    def test_role_leave_only_after_game_login(self):
        gw = Gateway(self)
        c = gw.admitted(OWN_AID, 30)
        c.leave()
        self.assertTrue(quiet(gw.keystone, 0.3))
        gw.keystone.send(opcodes.B2P_PLAYER_GAME_LOGIN, uid=key_of(OWN_AID, 30))
        gw.program.wait_for(r"recv game login packet, aid=%d, pid=30," % OWN_AID, 10)
        c.leave()
        logout = gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5)
        self.assertEqual((logout.uid, messages.read_logout(logout.body)), (key_of(OWN_AID, 30), (True, True)))
        self.assertEqual(c.queue_position(), 0)  # still admitted


class BudgetTest(programtest.ProgramTestCase):
    def test_burst_over_the_budget_keeps_order(self):
        gw = Gateway(self, top={"SocketEachProcNum": 5})
        c = gw.admitted(OWN_AID, 40)
        bodies = burst(c, 60)
        self.assertEqual([p.body for p in game_packets(gw.keystone, 60)], bodies)
        self.assertEqual(c.queue_position(), 0)

    def test_backlog_bounds_close_the_connection(self):
        gw = Gateway(self, top={"SocketEachProcNum": 1, "MaxDelayPacketNum": 20},
                     harbor={"MaxBacklogBytes": 4000})
        cases = [
            # (pid, packets, extra body bytes): over the count bound, then over the byte bound
            (41, 200, 0),
            (42, 60, 200),
        ]
        for pid, count, size in cases:
            with self.subTest(pid=pid):
                c = gw.admitted(OWN_AID, pid)
                burst(c, count, size=size)
                c.expect_closed(10)
        keeper = gw.admitted(OWN_AID, 43)
        self.assertEqual(keeper.queue_position(), 0)


class ProbeTest(programtest.ProgramTestCase):
    def test_probe_round_trip_and_refusals(self):
        gw = Gateway(self)
        first, second = DEFAULT_MONITOR
        c = gw.client()
        self.assertEqual(c.ping().code, client.CLIENT_PING)  # sequence 1
        c.send_probe(5, OWN_AID, client.monitor_digest(first, 5, second), stamp=123456)
        probe = gw.keystone.recv_until(opcodes.MSG_DO_MONITOR, 5)
        r = body.Reader(probe.body)
        fd, identity, stamp, started = r.u64(), r.u64(), r.u64(), r.u64()
        self.assertEqual(stamp, 123456)
        # The identity is the connection's id, never an address.
        self.assertEqual(identity % 1000, 0)
        self.assertLess(identity, 1 << 40)
        self.assertGreater(started, 0)
        self.assertGreater(probe.packet_id, 1000)
        # The probe did not advance the sequence: the next packet carries 2.
        self.assertEqual(c.ping().code, client.CLIENT_PING)
        gw.keystone.send(opcodes.MSG_DO_MONITOR, probe.body + struct.pack("<Q", 99), packet_id=probe.packet_id)
        answer = c.recv_until(client.MSG_DO_MONITOR, 5)
        r = body.Reader(answer.body)
        self.assertEqual((r.u64(), r.u64(), r.u64()), (fd, identity, 123456))
        # An answer naming another identity under the same descriptor is dropped.
        forged = struct.pack("<QQ", fd, identity + 1000) + probe.body[16:]
        gw.keystone.send(opcodes.MSG_DO_MONITOR, forged, packet_id=probe.packet_id)
        self.assertTrue(quiet(c, 0.3))
        refused = [
            ("wrong digest", c, 5, OWN_AID, client.monitor_digest(first, 6, second)),
            ("unknown area", c, 5, 99, client.monitor_digest(first, 5, second)),
        ]
        for what, conn, pid, aid, digest in refused:
            with self.subTest(what):
                conn.send_probe(pid, aid, digest)
                self.assertTrue(quiet(gw.keystone, 0.3))
        admitted = gw.admitted(OWN_AID, 60)
        admitted.send_probe(60, OWN_AID, client.monitor_digest(first, 60, second))
        self.assertTrue(quiet(gw.keystone, 0.3))
        self.assertEqual(c.ping().code, client.CLIENT_PING)
        # Answers naming any other descriptor with identity 0 (the listener's, the links') go nowhere: the
        # gateway keeps accepting clients and its link stays up.
        for other in range(3, 64):
            gw.keystone.send(opcodes.MSG_DO_MONITOR, struct.pack("<QQ", other, 0) + probe.body[16:])
        self.assertEqual(c.ping().code, client.CLIENT_PING)
        time.sleep(0.5)
        self.assertEqual(gw.admitted(OWN_AID, 61).queue_position(), 0)
        self.assertTrue(quiet(c, 0.2))

    def test_a_probe_answer_from_a_keystone_not_proven_reaches_no_client(self):
        gw = Gateway(self)
        first, second = DEFAULT_MONITOR
        c = gw.client()
        self.assertEqual(c.ping().code, client.CLIENT_PING)
        c.send_probe(5, OWN_AID, client.monitor_digest(first, 5, second), stamp=123456)
        probe = gw.keystone.recv_until(opcodes.MSG_DO_MONITOR, 5)
        # keystone's link is lost; whatever takes the port next gets harbor's registration and never proves
        # itself, but names the client's connection in an answer.
        gw.keystone.close()
        impostor = gw.listener.accept(15)
        self.addCleanup(impostor.close)
        impostor.recv_until(opcodes.P2B_REGISTER, 10)
        impostor.send(opcodes.MSG_DO_MONITOR, probe.body + struct.pack("<Q", 99), packet_id=probe.packet_id)
        self.assertTrue(quiet(c, 1.0, match=lambda p: p.code == client.MSG_DO_MONITOR))
        self.assertEqual(c.ping().code, client.CLIENT_PING)


if __name__ == "__main__":
    unittest.main()
