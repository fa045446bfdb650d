"""The gateway's links to central servers: fan-out of to-client packets, the
keystone's commands, reload answers, the reconnect of the own link, and the
cross-server topology of a PK gateway (register answers, routing, commands
obeyed only from the link that serves a client)."""

import re
import socket
import struct
import time
import unittest
from pathlib import Path

from clusterwire import body, client, link, messages, opcodes, proc
import programtest

from harbor_rig import OWN_AID, Gateway, is_game, key_of, quiet

CLIENT_KICKPLAYER_BY_GM = 7
CLIENT_INIT_DATA_ERROR = 6
# The gateway's last line for a register answer of its own keystone: a client packet sent after it goes to
# the link that answered.
REGISTER_ANSWER_HANDLED = "I am  normal game proxy."


def drain(conn, code, count, timeout=10.0):
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        out.append(conn.recv_until(code, max(0.01, deadline - time.monotonic())).body)
    return out


def last_code_named(program):
    """The exit code the program's last line naming one names ("safeExit: ... exitCode:N", "harbor stops, exit
    code N")."""
    return re.findall(r"exit ?code:? ?(-?\d+)", program.logs(), re.I)[-1]


class FanOutTest(programtest.ProgramTestCase):
    def test_listed_and_to_all_delivery(self):
        gw = Gateway(self)
        c1, c2, c3 = (gw.admitted(OWN_AID, pid) for pid in (1, 2, 3))
        k1, k3 = key_of(OWN_AID, 1), key_of(OWN_AID, 3)
        # Each listed client gets the packet as many times as it is listed; unknown keys are skipped.
        gw.to_client(2001, b"listed", keys=[k1, k1, k3, key_of(OWN_AID, 99), key_of(0, 5)])
        gw.to_client(2002, b"m2b", keys=[k3], opcode=opcodes.M2B_TO_CLIENT)
        self.assertEqual(drain(c1, 2001, 2), [b"listed", b"listed"])
        self.assertEqual(drain(c3, 2001, 1), [b"listed"])
        self.assertEqual(drain(c3, 2002, 1), [b"m2b"])
        # A listed packet shorter than its key count says is dropped whole.
        short = link.pack_routing_prefix(0, [k1, k1, k1])[:-8] + b""
        gw.keystone.send(0, short, lua_opcode=2003)
        # The to-all stream arrives complete and in order at every client (B2C_TO_CLIENTS too).
        for i in range(30):
            gw.to_client(2004, struct.pack("<I", i), to_all=True, opcode=opcodes.B2C_TO_CLIENTS if i % 2 else 0)
        expected = [struct.pack("<I", i) for i in range(30)]
        for c in (c1, c2, c3):
            self.assertEqual(drain(c, 2004, 30), expected)
        self.assertTrue(quiet(c1, 0.2, lambda p: p.code == 2003))
        self.assertTrue(quiet(c2, 0.1, lambda p: p.code in (2001, 2002)))


class SlowReaderTest(programtest.ProgramTestCase):
    def test_client_over_its_output_bound_is_disconnected(self):
        # A socket counts a packet as queued until its I/O thread has seen the send return, and the fast
        # client may read a round before that: up to two rounds (83 KB) count for it at once. The bound
        # leaves room for that and is still far below what the slow client is sent.
        per_round = 10
        gw = Gateway(self, harbor={"MaxOutputBytes": 131072})
        slow = gw.admitted(OWN_AID, 1)  # never reads while the stream runs
        fast = gw.admitted(OWN_AID, 2)
        payload = b"s" * 4096
        for _ in range(300):  # 12 MB to each, the fast client reading as it goes
            for _ in range(per_round):
                gw.to_client(2005, payload, to_all=True)
            self.assertEqual(len(drain(fast, 2005, per_round)), per_round)
        gw.program.wait_for("client output over its bound", 10)
        slow.expect_closed(10)
        self.assertEqual(fast.queue_position(), 0)


class CommandTest(programtest.ProgramTestCase):
    def test_commands_and_reload_answers(self):
        gw = Gateway(self)
        kicked = gw.admitted(OWN_AID, 1)
        failed = gw.admitted(OWN_AID, 2)
        game = gw.admitted(OWN_AID, 3)
        gw.keystone.send(CLIENT_KICKPLAYER_BY_GM, b"gm", uid=key_of(OWN_AID, 1), packet_id=4)
        self.assertEqual([(p.code, p.body) for p in kicked.expect_closed(5)], [(CLIENT_KICKPLAYER_BY_GM, b"gm")])
        gw.keystone.send(opcodes.B2P_FORCE_LOGOUT, uid=key_of(OWN_AID, 2), packet_id=5)
        self.assertEqual([p.code for p in failed.expect_closed(5)], [CLIENT_INIT_DATA_ERROR])
        # Commands for unknown players change nothing.
        gw.keystone.send(CLIENT_KICKPLAYER_BY_GM, uid=key_of(OWN_AID, 77))
        gw.keystone.send(opcodes.B2P_PLAYER_GAME_LOGIN, uid=key_of(OWN_AID, 3))
        gw.program.wait_for(r"recv game login packet, aid=%d, pid=3," % OWN_AID, 10)
        game.leave()
        leave = gw.keystone.recv_until(lambda p: p.opcode == opcodes.MSG_LOGOUT and p.uid == key_of(OWN_AID, 3), 5)
        self.assertEqual(messages.read_logout(leave.body), (True, True))
        # Without a script engine there is nothing to reload: the answer is 0.
        for request, answer, pid in ((opcodes.B2P_LUA_RELOAD, opcodes.P2B_LUA_RELOAD_RSP, 17),
                                     (opcodes.B2P_CFG_RELOAD, opcodes.P2B_CFG_RELOAD_RSP, 18)):
            with self.subTest(request=request):
                gw.keystone.send(request, packet_id=pid)
                rsp = gw.keystone.recv_until(answer, 5)
                self.assertEqual((rsp.packet_id, rsp.body), (pid, b"\x00"))
        # Cross-server traffic is refused by a game gateway (39, broadcast traffic, passes).
        for op in (opcodes.GAME_TO_PK, opcodes.PK_TO_GAME, opcodes.GAME_TO_ALL_GAME, opcodes.GAME_TO_GAME):
            gw.keystone.send(op, b"x", uid=key_of(OWN_AID, 3))
        self.assertTrue(quiet(gw.keystone, 0.3))
        self.assertEqual(game.queue_position(), 0)


class ReconnectTest(programtest.ProgramTestCase):
    def test_own_link_cut_is_reconnected(self):
        gw = Gateway(self)
        c = gw.admitted(OWN_AID, 1)
        gw.keystone.close()
        again = gw.listener.accept(10)
        self.addCleanup(again.close)
        reg = again.recv_until(opcodes.P2B_REGISTER, 5)
        self.assertEqual(gw.answer(again, reg)[:2], (0, OWN_AID))
        gw.program.wait_for(REGISTER_ANSWER_HANDLED, 10, count=2)    # the answer of the set-up, then this one
        c.send(70, b"after")
        fwd = again.recv_until(is_game, 5)
        self.assertEqual((fwd.uid, fwd.body), (key_of(OWN_AID, 1), b"after"))
        # The listener was opened once only.
        self.assertEqual(gw.program.count("HARBOR LISTEN"), 1)

    def test_an_answer_that_does_not_prove_the_secret_gets_nothing_more(self):
        gw = Gateway(self, accept_register=False)
        forged = messages.Handshake("not-the-cluster-secret", gw.keystone.handshake.challenge)
        forged.nonce = gw.keystone.handshake.nonce
        gw.keystone.send(opcodes.B2P_REGISTER_RSP, messages.harbor_register_rsp(OWN_AID, 0, gw.client_port, 0, forged))
        # Nothing more goes out on that link: it is closed, and no client port opens on its word.
        self.assertEqual([p.opcode for p in gw.keystone.expect_closed(10)], [])
        gw.program.wait_for("B2P_REGISTER_RSP on .* without a valid proof of ClusterSecret, link closed", 5)
        self.assertEqual(gw.program.count("HARBOR LISTEN"), 0)
        # The port it holds from its start lets no client in before keystone's accepted answer.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", gw.client_port), 5).close()
        # The link is made again and a proven answer opens the client port.
        again = gw.listener.accept(10)
        self.addCleanup(again.close)
        gw.answer(again, again.recv_until(opcodes.P2B_REGISTER, 5))
        gw.program.wait_for("HARBOR LISTEN", 10)
        self.assertEqual(gw.admitted(OWN_AID, 1).ping().code, client.CLIENT_PING)

    def test_keystone_with_a_new_identity_has_its_clients_closed(self):
        gw = Gateway(self, accept_register=False)
        gateway_identity = gw.register_fields[4]
        self.assertIsNotNone(gateway_identity)
        gw.accept(gw.keystone, identity=7)
        clients = [gw.admitted(OWN_AID, pid) for pid in (1, 2)]
        keystone = gw.keystone
        # Back with the same identity (a link cut): the clients play on. With another one (keystone started
        # again, or it gave its players up): each is told CLIENT_INIT_DATA_ERROR and closed, and nothing of
        # them reaches keystone, not even their logouts.
        for identity in (7, 8):
            keystone.close()
            keystone = gw.listener.accept(10)
            self.addCleanup(keystone.close)
            reg = keystone.recv_until(opcodes.P2B_REGISTER, 5)
            self.assertEqual(gw.answer(keystone, reg, identity=identity)[4], gateway_identity)
            if identity == 7:
                gw.program.wait_for(REGISTER_ANSWER_HANDLED, 10, count=2)
                clients[0].send(70, b"same")
                self.assertEqual(keystone.recv_until(is_game, 5).body, b"same")
        for c in clients:
            self.assertEqual([p.code for p in c.expect_closed(5)], [CLIENT_INIT_DATA_ERROR])
        gw.program.wait_for(r"MSG_LOGOUT not sent: keystone aid=%d no longer has pid=2$" % OWN_AID, 5)
        self.assertTrue(quiet(keystone, 0.3, lambda p: p.opcode in (0, opcodes.MSG_LOGOUT)))
        # A client that registers now plays with the new keystone.
        c = gw.admitted(OWN_AID, 3)
        c.send(70, b"new")
        self.assertEqual(keystone.recv_until(is_game, 5).body, b"new")

    def test_clients_are_told_once_keystone_is_away_a_few_seconds(self):
        gw = Gateway(self, accept_register=False, top={"MaxOnlinePlayerNum": 2, "MaxWaitPlayerNum": 2})
        gw.accept(gw.keystone, identity=7)
        clients = [gw.admitted(OWN_AID, pid) for pid in (1, 2)]
        waiting = [gw.client() for _ in (3, 4)]
        for pid, c in zip((3, 4), waiting):
            self.assertEqual(c.register(OWN_AID, pid), client.RET_MAXPLAYERNUM)
        told = lambda p: p.code == CLIENT_INIT_DATA_ERROR
        # The link cut and back within the bound (the same keystone): nothing is told, the clients play on.
        cut = time.monotonic()
        gw.keystone.close()
        again = gw.listener.accept(10)
        self.addCleanup(again.close)
        gw.answer(again, again.recv_until(opcodes.P2B_REGISTER, 5), identity=7)
        gw.program.wait_for(REGISTER_ANSWER_HANDLED, 10, count=2)
        self.assertTrue(quiet(clients[0], cut + 6.5 - time.monotonic(), told), "past the bound from the cut")
        clients[1].send(70, b"still")
        self.assertEqual(again.recv_until(is_game, 5).body, b"still")
        # keystone away (stopped, killed: the link made again is not answered): a few seconds on, each client is
        # told its session ended and is closed, and its logout waits for keystone's return.
        again.close()
        gone = time.monotonic()
        third = gw.listener.accept(10)
        self.addCleanup(third.close)
        reg = third.recv_until(opcodes.P2B_REGISTER, 5)
        for c in clients:
            self.assertEqual([p.code for p in c.expect_closed(10)], [CLIENT_INIT_DATA_ERROR])
        self.assertGreaterEqual(time.monotonic() - gone, 3.0, "not before the bound")
        # The places freed go to nobody while keystone is away: the waiting keep theirs and are told nothing,
        # through the next passes of the telling too.
        gw.program.wait_for(r"MSG_LOGOUT kept until keystone aid=%d is back" % OWN_AID, 5, count=2)
        self.assertEqual([c.queue_position() for c in waiting], [1, 2])
        self.assertTrue(quiet(waiting[0], 1.5, told))
        self.assertEqual(gw.program.count(r"\[WARN \].*keystone aid=%d is away \d+ s: its 2 clients are told their "
                                          r"session ended \(code 6\)" % OWN_AID), 1)
        gw.answer(third, reg, identity=7)
        left = {third.recv_until(opcodes.MSG_LOGOUT, 5).uid for _ in clients}
        self.assertEqual(left, {key_of(OWN_AID, 1), key_of(OWN_AID, 2)})
        # keystone back, the waiting take the free places in their order, and play.
        self.assertEqual([c.queue_position() for c in waiting], [0, 0])
        for pid, c in zip((3, 4), waiting):
            c.send(70, b"in")
            self.assertEqual(third.recv_until(is_game, 5).uid, key_of(OWN_AID, pid))
        # Their logouts kept are what a keystone away means, no fault; none was kept for a waiting one.
        self.assertEqual(gw.program.count(r"\[ERROR\].*sendLogout"), 0)
        self.assertTrue(quiet(third, 0.3, lambda p: p.opcode == opcodes.MSG_LOGOUT))

    def test_a_told_client_still_closing_is_done_with_when_keystone_is_back(self):
        gw = Gateway(self, accept_register=False)
        gw.accept(gw.keystone, identity=7)
        # A client that reads nothing, with a small receive buffer: what it is sent waits in the gateway.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(5)
        sock.connect(("127.0.0.1", gw.client_port))
        stuck = client.ClientConn(sock, key=gw.key, salt=gw.salt)
        self.addCleanup(stuck.close)
        self.assertEqual(stuck.register(OWN_AID, 1), client.RET_SUCCESS)
        payload = b"s" * 4096
        for _ in range(2048):  # 8 MB, more than the kernel's buffers on both sides hold
            gw.to_client(2005, payload, keys=[key_of(OWN_AID, 1)])
        # keystone away past the bound: the client's code 6 queues behind that, and keystone comes back as the
        # same process before it is sent.
        gw.keystone.close()
        again = gw.listener.accept(10)
        self.addCleanup(again.close)
        reg = again.recv_until(opcodes.P2B_REGISTER, 5)
        gw.program.wait_for(r"keystone aid=%d is away \d+ s: its 1 clients are told" % OWN_AID, 10)
        gw.answer(again, reg, identity=7)
        gw.program.wait_for(REGISTER_ANSWER_HANDLED, 10, count=2)
        # Its game messages go nowhere, and keystone's force logout sends no second code 6.
        stuck.send(70, b"late")
        self.assertTrue(quiet(again, 1.0, is_game))
        again.send(opcodes.B2P_FORCE_LOGOUT, uid=key_of(OWN_AID, 1))
        gw.program.wait_for(r"force logout of a client told already, aid=%d, pid=1\b|send force client logout packet"
                            % OWN_AID, 5)
        self.assertEqual(gw.program.count("send force client logout packet"), 0)
        codes = [p.code for p in stuck.expect_closed(30)]
        self.assertEqual(codes.count(CLIENT_INIT_DATA_ERROR), 1)
        self.assertEqual(codes[-1], CLIENT_INIT_DATA_ERROR)

    def test_logouts_while_own_link_down_are_sent_once_it_registers(self):
        gw = Gateway(self, top={"MaxOnlinePlayerNum": 3, "MaxWaitPlayerNum": 2})
        in_game, role_leaver = gw.admitted(OWN_AID, 1), gw.admitted(OWN_AID, 2)
        for pid in (1, 2):
            gw.keystone.send(opcodes.B2P_PLAYER_GAME_LOGIN, uid=key_of(OWN_AID, pid))
            gw.program.wait_for(r"recv game login packet, aid=%d, pid=%d\b" % (OWN_AID, pid))
        filler = gw.admitted(OWN_AID, 9)
        # Two connections wait with the same key 3; the first is admitted while the link is up.
        first3, second3 = gw.client(), gw.client()
        for c in (first3, second3):
            self.assertEqual(c.register(OWN_AID, 3), client.RET_MAXPLAYERNUM)
        filler.close()
        self.assertEqual(gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5).uid, key_of(OWN_AID, 9))
        self.assertEqual(first3.queue_position(), 0)

        # The link drops; harbor connects again but keystone has not answered its registration yet.
        gw.keystone.close()
        again = gw.listener.accept(10)
        self.addCleanup(again.close)
        reg = again.recv_until(opcodes.P2B_REGISTER, 5)
        lost = r"ClientSocket::sendLogout => Could not found keystone pid=%d, baseAid=%d"
        role_leaver.leave()
        gw.program.wait_for(lost % (2, OWN_AID))
        first3.close()  # frees a place, but nobody is admitted while keystone cannot hear of it
        gw.program.wait_for(lost % (3, OWN_AID))
        self.assertEqual(second3.queue_position(), 1)
        role_leaver.close()
        in_game.close()
        gw.program.wait_for(lost % (2, OWN_AID), count=2)
        gw.program.wait_for(lost % (1, OWN_AID))

        gw.answer(again, reg)
        gw.program.wait_for(r"sent 3 kept MSG_LOGOUT to keystone aid=%d\b" % OWN_AID)
        # The link back, the one waiting takes a free place under the key just logged out.
        self.assertEqual(second3.queue_position(), 0)
        second3.send(70, b"back")
        # Each player's first logout, in the order they left, then the returned player's traffic after its own.
        seen = []
        while not seen or seen[-1][0] != 0:
            p = again.recv_until(lambda p: p.opcode in (0, opcodes.MSG_LOGOUT), 5)
            fields = messages.read_logout(p.body) if p.opcode == opcodes.MSG_LOGOUT else p.body
            seen.append((p.opcode, p.uid, fields, p.packet_id))
        self.assertEqual([s[:3] for s in seen], [
            (opcodes.MSG_LOGOUT, key_of(OWN_AID, 2), (True, True)),
            (opcodes.MSG_LOGOUT, key_of(OWN_AID, 3), (False, False)),
            (opcodes.MSG_LOGOUT, key_of(OWN_AID, 1), (True, False)),
            (0, key_of(OWN_AID, 3), b"back"),
        ])
        ids = [s[3] for s in seen[:3]]
        self.assertGreater(ids[0], 1000)
        self.assertEqual(ids, sorted(set(ids)))
        # Sent once: the link dropping and coming back again sends none of them a second time.
        again.close()
        third = gw.listener.accept(10)
        self.addCleanup(third.close)
        gw.answer(third, third.recv_until(opcodes.P2B_REGISTER, 5))
        second3.send(70, b"again")
        self.assertEqual(third.recv_until(lambda p: p.opcode in (0, opcodes.MSG_LOGOUT), 5).body, b"again")
        self.assertEqual(gw.program.count(r"kept MSG_LOGOUT to keystone"), 1)

    def test_a_refused_gateway_waits_longer_each_try_and_says_once_what_to_check(self):
        gw = Gateway(self, accept_register=False)
        # Another secret: keystone closes each registration unanswered. The own link's tries are at least 1 s
        # apart, doubling.
        refused = [time.monotonic()]
        gw.keystone.close()
        for _ in range(2):
            conn = gw.listener.accept(15)
            refused.append(time.monotonic())
            conn.recv_until(opcodes.P2B_REGISTER, 10)
            conn.close()
        for k, (a, b) in enumerate(zip(refused, refused[1:])):
            self.assertGreaterEqual(b - a, 0.9 * 2 ** k, "wait %d" % k)
        line = "registration with keystone at 127.0.0.1:%d refused" % gw.listener.port
        self.assertEqual(gw.program.count(r"\[ERROR\].*" + re.escape(line)), 1, "one line for the episode")
        self.assertIn("Keystone.ProxyAllowIPs on keystone", gw.program.logs())
        again = gw.listener.accept(15)
        self.addCleanup(again.close)
        gw.answer(again, again.recv_until(opcodes.P2B_REGISTER, 10))
        gw.program.wait_for("HARBOR LISTEN", 10)
        gw.program.wait_for(r"registration with keystone at 127\.0\.0\.1:\d+ accepted after 3 refused tries", 5)
        # The episode's line is the only ERROR of the refused tries: their closes are the refusal's.
        self.assertEqual(gw.program.count(r"\[ERROR\].*name=(sckP2B|KeystoneSocket\()"), 0, "an ERROR line a try")

    def test_a_refused_gateway_names_each_cause_once_and_the_holder(self):
        gw = Gateway(self, accept_register=False)
        # First keystone's listener does not admit the gateway's address (its notice, then closed); once the
        # address is listed, keystone's own gateway link is held elsewhere: each registration is answered aid 0
        # with the holder after the proof; the gateway closes the link and tries again as for any refusal.
        gw.keystone.send(opcodes.CLIENT_IP_LIMIT, body.Writer().string("127.0.0.1").bytes())
        gw.keystone.close()
        holder = "10.0.0.6:40112"
        conn = gw.listener.accept(15)
        self.addCleanup(conn.close)
        reg = conn.recv_until(opcodes.P2B_REGISTER, 10)
        for _ in range(2):
            messages.read_harbor_register(reg.body, conn.handshake)     # takes the connector's nonce
            conn.send(opcodes.B2P_REGISTER_RSP, messages.harbor_register_refusal(0, holder, conn.handshake))
            conn.expect_closed(10)
            conn = gw.listener.accept(15)
            self.addCleanup(conn.close)
            reg = conn.recv_until(opcodes.P2B_REGISTER, 10)
        gw.answer(conn, reg)
        gw.program.wait_for("HARBOR LISTEN", 10)
        gw.program.wait_for(r"registration with keystone at 127\.0\.0\.1:\d+ accepted after 3 refused tries", 5)
        refused = "registration with keystone at 127.0.0.1:%d refused: " % gw.listener.port
        for cause in ("its listener does not admit our address 127.0.0.1; list it in Keystone.ProxyAllowIPs",
                      "the world's gateway link is held by the gateway at %s" % holder):
            self.assertEqual(gw.program.count(r"\[ERROR\].*" + re.escape(refused + cause)), 1, cause)
        logs = gw.program.logs()
        # The cause is named, not the checks of a close without an answer; aid 0 binds nothing; a link that was
        # refused is not called ok.
        for wrong in ("check that ClusterSecret", "B2P_REGISTER_RSP with aid=0", "ConnectTo Other Keystone",
                      "reconnect ok"):
            self.assertNotIn(wrong, logs)
        self.assertEqual(gw.program.count(r"\[P2B\] reconnected, registering"), 3)

    def test_gateway_without_keystone_at_its_start_gives_up(self):
        gw = Gateway(self, keystone_up=False)
        # As after a link lost later: the code a service manager restarts, one line naming keystone and the
        # settings (it ran on without a link before, never listening for clients). Whoever started it by hand
        # read nothing on stderr, and the log ended with the frame's "exitCode:0".
        self.assertEqual(gw.program.wait(20), 4)
        self.assertEqual(gw.program.count(r"\[ERROR\].*gave up on keystone at 127\.0\.0\.1:%d after 3 tries 200 ms "
                                          r"apart \(Reconnect\.Count, Reconnect\.TimeSpan\); exiting with code 4$"
                                          % gw.listener.port), 1)
        lines = [line for line in gw.program.stderr().splitlines() if line.strip()]
        self.assertEqual(lines, ["cannot reach keystone at 127.0.0.1:%d (Keystones[1].Host, Keystones[1].ProxyPort) "
                                 "in 3 tries 200 ms apart (Reconnect.Count, Reconnect.TimeSpan): Connection refused; "
                                 "start it first or correct the settings" % gw.listener.port])
        self.assertEqual(last_code_named(gw.program), "4")

    def test_gateway_exits_after_the_last_failed_reconnect(self):
        gw = Gateway(self)
        port = gw.listener.port
        gw.keystone.close()
        gw.listener.close()
        # A failure a service manager restarts, with one ERROR line naming keystone and the settings.
        self.assertEqual(gw.program.wait(20), 4)
        self.assertIn("this is the last reconnect, but failed, application will exit now", gw.program.logs())
        # Each try says at WARN that it failed, the frame's detail is INFO: a keystone away is no fault here.
        detail = r"try connect to 127\.0\.0\.1 at %d error:111" % port
        self.assertGreater(gw.program.count(r"\[INFO \].*" + detail), 0)
        self.assertEqual(gw.program.count(r"\[ERROR\].*" + detail), 0)
        self.assertEqual(gw.program.count(r"\[ERROR\].*gave up on keystone at 127\.0\.0\.1:%d after \d+ tries \d+ ms "
                                          r"apart \(Reconnect\.Count, Reconnect\.TimeSpan\)" % port), 1)
        self.assertEqual(last_code_named(gw.program), "4")


class PkGatewayTest(programtest.ProgramTestCase):
    def start_pk(self, dead_port=None):
        self.games = {aid: link.LinkListener(secret=messages.CLUSTER_SECRET) for aid in (11, 12)}
        for srv in self.games.values():
            self.addCleanup(srv.close)
        entries = [{"domain": "127.0.0.1", "ip": "127.0.0.1", "port": str(srv.port), "aid": str(aid)}
                   for aid, srv in sorted(self.games.items())]
        if dead_port is not None:  # a configured server that refuses the connect: retried later, never fatal
            entries.append({"domain": "127.0.0.1", "ip": "127.0.0.1", "port": str(dead_port), "aid": "13"})
        servers = {1: {"gameservers": entries}}
        gw = Gateway(self, harbor_type=1, top={"PKServers": servers})
        self.links, self.registers = {}, {}
        for aid, srv in self.games.items():
            conn = srv.accept(10)
            self.addCleanup(conn.close)
            self.registers[aid] = conn.recv_until(opcodes.P2B_REGISTER, 5)
            self.assertEqual(messages.read_harbor_register(self.registers[aid].body)[:2], (1, OWN_AID))
            self.links[aid] = conn
        return gw

    def test_register_answers_routing_and_foreign_commands(self):
        gw = self.start_pk()
        # A game link may register only with the area id configured for it.
        gw.answer(self.links[12], self.registers[12], OWN_AID, 0, 1)
        gw.answer(self.links[11], self.registers[11], 11, 0, 1)
        login = gw.keystone.recv_until(opcodes.P2B_PKSERVERLOGIN, 5)
        self.assertEqual(body.Reader(login.body).u32(), 11)
        gw.answer(self.links[12], self.registers[12], 12, 0, 1)
        login = gw.keystone.recv_until(opcodes.P2B_PKSERVERLOGIN, 5)
        self.assertEqual(body.Reader(login.body).u32(), 12)
        # The own link still serves the clients (the refused answer replaced nothing).
        c = gw.admitted(11, 5)  # a PK gateway serves every client through its own keystone
        c.send(70, b"to own")
        self.assertEqual(gw.keystone.recv_until(is_game, 5).body, b"to own")
        # Routing between worlds.
        self.links[11].send(opcodes.GAME_TO_ALL_GAME, b"all", uid=key_of(11, 1))
        for aid in (11, 12):
            self.assertEqual(self.links[aid].recv_until(opcodes.GAME_TO_ALL_GAME, 5).body, b"all")
        self.links[11].send(opcodes.GAME_TO_PK, b"pk", uid=key_of(11, 1))
        self.assertEqual(gw.keystone.recv_until(opcodes.GAME_TO_PK, 5).body, b"pk")
        gw.keystone.send(opcodes.PK_TO_GAME, b"one", uid=key_of(12, 9))
        self.assertEqual(self.links[12].recv_until(opcodes.PK_TO_GAME, 5).body, b"one")
        self.assertTrue(quiet(gw.keystone, 0.2, lambda p: p.opcode == opcodes.GAME_TO_ALL_GAME))
        # A kick for this client from a game link that does not serve it is ignored; the own link's is obeyed.
        self.links[11].send(CLIENT_KICKPLAYER_BY_GM, uid=key_of(11, 5))
        self.assertEqual(c.ping().code, client.CLIENT_PING)
        gw.keystone.send(CLIENT_KICKPLAYER_BY_GM, uid=key_of(11, 5))
        self.assertEqual([p.code for p in c.expect_closed(5)], [CLIENT_KICKPLAYER_BY_GM])


    def test_game_link_reconnects_and_reload_drops_removed_servers(self):
        gw = self.start_pk(dead_port=proc.free_port())
        for aid in (11, 12):
            gw.answer(self.links[aid], self.registers[aid], aid, 0, 1)
            gw.keystone.recv_until(opcodes.P2B_PKSERVERLOGIN, 5)
        # A lost game link is dialled again after one period, as a new link that registers afresh.
        self.links[11].close()
        again = self.games[11].accept(10)
        self.addCleanup(again.close)
        gw.answer(again, again.recv_until(opcodes.P2B_REGISTER, 5), 11, 0, 1)
        self.assertEqual(body.Reader(gw.keystone.recv_until(opcodes.P2B_PKSERVERLOGIN, 5).body).u32(), 11)
        # A re-registration of the own link keeps the linked servers: no second link to either.
        gw.keystone.send(opcodes.B2P_REGISTER_RSP, messages.harbor_register_rsp(OWN_AID, 1, gw.client_port))
        for aid in (11, 12):
            with self.assertRaises(TimeoutError):
                self.games[aid].accept(0.5)
        # A PKServers reload without server 12 closes its link for good.
        servers = {1: {"gameservers": [{"domain": "127.0.0.1", "ip": "127.0.0.1",
                                        "port": str(self.games[11].port), "aid": "11"}]}}
        config = Path(gw.config_path)
        config.write_text(config.read_text() + "PKServers = " + proc.lua_value(servers) + "\n")
        gw.program.send_signal(55)
        self.links[12].expect_closed(5)
        with self.assertRaises(TimeoutError):
            self.games[12].accept(2.5)
        again.send(opcodes.GAME_TO_ALL_GAME, b"still", uid=key_of(11, 1))
        self.assertEqual(again.recv_until(opcodes.GAME_TO_ALL_GAME, 5).body, b"still")


if __name__ == "__main__":
    unittest.main()
