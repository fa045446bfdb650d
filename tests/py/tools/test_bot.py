"""tools/bot against a gateway played by clusterwire: registration, queue, login, walk, chat, portal,
leave, and the per-sender sequence checks; the latency probe and its hops."""

import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from clusterwire import bots, tickets
from clusterwire.account_service import AccountService
from clusterwire.body import Reader, Writer
from clusterwire.client import Scrambler, monitor_digest, pack_server_packet, register_digest
from clusterwire.link import PeerClosed, StreamConn

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
TOOL = SOURCE / "tools" / "bot"
KEY = bytes(range(7, 23))
SALT = "s4lt-of-the-gateway-28-chars"
PREFIX, SUFFIX = "probe-texta", "suffix-b"
WORLD = bots.World(SOURCE / "sample" / "scripts")
OP = WORLD.op


class GatewayConn(StreamConn):
    """The gateway's side of a client connection: descrambles, frames header, body and sequence number."""

    min_size = 11

    def __init__(self, sock):
        super().__init__(sock)
        self.descrambler = Scrambler(KEY)
        self.last_seq = 0
        self.bad_seq = []
        self.lock = threading.Lock()

    def _incoming(self, data):
        return self.descrambler.apply(data)

    def _packet(self, data):
        _, code, encode = struct.unpack_from("<IHB", data)
        seq = struct.unpack_from("<I", data, len(data) - 4)[0]
        if code != 49:
            if seq != self.last_seq + 1:
                self.bad_seq.append((self.last_seq, seq))
            self.last_seq = seq
        return code, encode, data[7:-4]

    def push(self, code, body, encode=2):
        with self.lock:
            try:
                self.sock.sendall(pack_server_packet(code, body, encode))
            except OSError:
                pass


class FakeGateway:
    """Everyone is in everyone's view. Logins are answered once `gather`
    players logged in, so that all bots walk together. `faults` maps
    (sender pid, seq, receiver pid) to 'drop' or 'hold' (deliver after the
    sender's next message). `hangup` closes each connection: "register" at its
    register without an answer (as over the register rate), or (code, body) sent
    after its entry (a kick, the shutdown notice)."""

    def __init__(self, gather, queue_pids=(), faults=None, ticket_key=None, hangup=None):
        self.gather = gather
        self.ticket_key = ticket_key  # set: a register needs a valid ticket of this key
        self.tickets = []           # (pid, ticket) of every register
        self.hangup = hangup
        self.queue_pids = set(queue_pids)
        self.faults = faults or {}
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.players = {}           # pid -> conn
        self.waiting_login = []
        self.held = {}
        self.left = set()
        self.logins = {}            # pid -> logins so far
        self.conns = []
        self.sources = []           # the address each connection came from
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                s, peer = self.sock.accept()
            except OSError:
                return
            self.sources.append(peer[0])
            conn = GatewayConn(s)
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        pid = None
        queued = 0
        while True:
            try:
                code, encode, body = conn.recv(20)
            except (PeerClosed, TimeoutError, OSError):
                return
            if code == 1 and self.hangup == "register":
                conn.sock.close()
                return
            if code == 1:
                r = Reader(body)
                aid, pid, digest = r.u32(), r.u32(), r.string()
                ticket = r.string() if r.remaining() else None
                self.tickets.append((pid, ticket))
                ok = digest == register_digest(SALT, aid, pid, ticket or "")
                if ok and self.ticket_key:
                    expiry = int(ticket.split(":")[0]) if ticket and ticket[0].isdigit() else 0
                    ok = expiry > time.time() and ticket == tickets.make_ticket(self.ticket_key, aid, pid, expiry)
                result = 4 if not ok else (2 if pid in self.queue_pids else 0)
                conn.push(1, bytes([result]), 1)
            elif code == 3:
                queued += 1
                conn.push(3, Writer().i32(max(0, 2 - queued)).bytes(), 1)
            elif code == 49:
                self._probe(conn, body)
            elif code == OP["C2B_CHARACTER_LOGIN"]:
                nick = Reader(body).string()
                with self.lock:
                    self.players[pid] = conn
                    self.logins[pid] = self.logins.get(pid, 0) + 1
                    if self.logins[pid] > 1:                   # the character is still there: resume
                        self._enter(pid, nick, 1, resumed=True)
                        continue
                    self.waiting_login.append((pid, nick))
                    if len(self.waiting_login) >= self.gather:
                        for p, n in self.waiting_login:
                            self._enter(p, n, 1)
                        self.waiting_login = []
                if isinstance(self.hangup, tuple):
                    conn.push(*self.hangup, 1)
                    conn.sock.shutdown(socket.SHUT_RDWR)
                    return
            elif code == OP["C2M_MOVE"]:
                m = WORLD.decode("Move", body)
                self._broadcast(pid, m["seq"], OP["M2C_MOVED"], WORLD.encode(
                    "Moved", {"gpid": (1 << 32) | pid, "seq": m["seq"], "x": m["x"], "y": m["y"]}), False)
            elif code == OP["C2M_CHAT"]:
                m = WORLD.decode("Chat", body)
                self._broadcast(pid, m["seq"], OP["M2C_CHAT"], WORLD.encode(
                    "ChatSeen", {"gpid": (1 << 32) | pid, "seq": m["seq"], "text": m["text"]}), True)
            elif code == OP["C2M_PORTAL"]:
                self._enter(pid, "", WORLD.decode("Portal", body)["map_id"])
            elif code == 9:
                self.left.add(pid)

    def _enter(self, pid, nick, map_id, resumed=False):
        self.players[pid].push(OP["M2C_ENTER_MAP"], WORLD.encode("EnterMap", {
            "map_id": map_id, "space_id": map_id, "x": 32, "y": 32, "nick": nick, "terrain_id": map_id,
            "resumed": resumed}))

    def _broadcast(self, sender, seq, code, body, to_self):
        with self.lock:
            for pid, conn in sorted(self.players.items()):
                if pid == sender and not to_self:
                    continue
                release = self.held.pop((sender, pid), None)
                fault = self.faults.get((sender, seq, pid))
                if fault == "hold":
                    self.held[(sender, pid)] = (code, body)
                elif fault != "drop":
                    conn.push(code, body)
                if release:
                    conn.push(*release)

    def _probe(self, conn, body):
        r = Reader(body)
        pid, aid, digest, stamp = r.u32(), r.u32(), r.string(), r.u64()
        if digest != monitor_digest(PREFIX, pid, SUFFIX):
            return
        for server_id in (1, 0):
            w = Writer().u64(9).u64(1).u64(stamp)
            for s in (100, 110, 120, 130):
                w.u64(s)
            w.u8(server_id)
            for s in (140, 150, 160, 175, 190, 200, 210, 230, 240, 250):
                w.u64(s)
            conn.push(49, w.bytes(), 1)


def secrets_file(tmp, **extra):
    path = Path(tmp) / "secrets.json"
    path.write_text(json.dumps(dict({"encypt_key": KEY.hex(), "register_salt": SALT}, **extra)))
    return path


def run_tool(port, tmp, *args, secrets=None):
    argv = [sys.executable, str(TOOL), "--port", str(port), "--secrets", str(secrets or secrets_file(tmp)),
            "--json", "--interval", "0.02", "--spread", "0", "--linger", "1.5", "--timeout", "10"] + list(args)
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    start = res.stdout.index("[")
    stats = json.loads(res.stdout[start:res.stdout.index("\n]") + 2])
    return res, stats


class BotsAgainstFakeGateway(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cw-bot-")

    def gateway(self, **kwargs):
        gw = FakeGateway(**kwargs)
        self.addCleanup(gw.close)
        return gw

    def test_bots_see_every_move_and_chat_of_the_others(self):
        gw = self.gateway(gather=3)
        res, stats = run_tool(gw.port, self.tmp, "--count", "3", "--steps", "8", "--chat-every", "4",
                              "--status-every", "0.1")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        # progress while they run, on standard error (the totals and JSON stay alone on standard output)
        self.assertRegex(res.stderr, r"\[ *[0-9.]+ s\] bots 3: logged in [0-3], left [0-3], failed 0 \| sent [0-9]+")
        for s in stats:
            self.assertEqual((s["logged_in"], s["left"], s["error"]), (True, True, ""))
            self.assertEqual(s["moves_seen"], 2 * 8)
            self.assertEqual((s["chats_seen"], s["own_chats_seen"]), (2 * 2, 2))
            self.assertEqual((s["lost"], s["reordered"]), (0, 0))
        self.assertEqual(gw.left, {1, 2, 3})
        for conn in gw.conns:
            self.assertEqual(conn.bad_seq, [], "client sequence numbers must run 1, 2, 3 ...")
        self.assertIn("lost            0", res.stdout)

    def test_missing_and_reordered_messages_are_counted_and_fail_the_run(self):
        # Bot 1's sequence numbers: moves 1, 2, 3, chat 4 (after move 3 with --chat-every 3), moves 5, 6.
        gw = self.gateway(gather=3, faults={(1, 2, 2): "drop", (1, 5, 3): "hold"})
        res, stats = run_tool(gw.port, self.tmp, "--count", "3", "--steps", "5", "--chat-every", "3")
        self.assertEqual(res.returncode, 1)
        self.assertEqual((stats[1]["lost"], stats[1]["reordered"]), (1, 0))
        self.assertEqual(stats[2]["reordered"], 1)
        self.assertEqual((stats[0]["lost"], stats[0]["reordered"]), (0, 0))

    def test_queued_bot_waits_then_logs_in_and_portal_reaches_map_2(self):
        gw = self.gateway(gather=2, queue_pids={2})
        res, stats = run_tool(gw.port, self.tmp, "--count", "2", "--steps", "3", "--portal")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual([s["queued"] for s in stats], [False, True])
        self.assertEqual(stats[1]["queue_places"], [1, 0])     # each place it was told, once
        self.assertEqual([s["portal_done"] for s in stats], [True, True])
        self.assertEqual([s["enter_maps"] for s in stats], [2, 2])

    def test_reconnect_half_way_resumes_and_keeps_the_sequence(self):
        gw = self.gateway(gather=2)
        res, stats = run_tool(gw.port, self.tmp, "--count", "2", "--steps", "6", "--reconnect", "0.2")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual([s["resumed"] for s in stats], [True, True])
        self.assertEqual(gw.logins, {1: 2, 2: 2})
        self.assertEqual([(s["lost"], s["reordered"]) for s in stats], [(0, 0), (0, 0)])
        # a new connection starts its client sequence numbers at 1 again
        self.assertEqual(len(gw.conns), 4)
        for conn in gw.conns:
            self.assertEqual(conn.bad_seq, [])

    def test_wrong_salt_fails_the_login(self):
        gw = self.gateway(gather=1)
        path = Path(self.tmp) / "wrong.json"
        path.write_text(json.dumps({"encypt_key": KEY.hex(), "register_salt": "not-the-salt"}))
        res = subprocess.run([sys.executable, str(TOOL), "--port", str(gw.port), "--secrets", str(path),
                              "--count", "1", "--timeout", "5"], stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(res.returncode, 1)
        self.assertIn("register refused with result 4", res.stdout)

    def test_logins_take_tickets_from_the_account_service(self):
        key = "bot-test-ticket-key"
        gw = self.gateway(gather=2, ticket_key=key)
        with AccountService(ticket_key=key) as accounts:
            # Without the bots' account secret their passwords would follow from the salt every client has:
            # refused.
            res = subprocess.run([sys.executable, str(TOOL), "--port", str(gw.port), "--secrets",
                                  str(secrets_file(self.tmp)), "--accounts", accounts.url, "--count", "1",
                                  "--timeout", "5"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertNotEqual(res.returncode, 0)
            self.assertIn("bot_secret", res.stderr)
            self.assertEqual(gw.tickets, [])
            # A bot host holds the client's secrets and the bots' account secret, never the ticket key.
            res, stats = run_tool(gw.port, self.tmp, "--count", "2", "--steps", "4", "--reconnect", "0.2",
                                  "--accounts", accounts.url,
                                  secrets=secrets_file(self.tmp, bot_secret="bots-of-this-test-" + "x" * 24))
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertEqual([s["resumed"] for s in stats], [True, True])
            # Every login, the second one too, showed a ticket; without the desk there is none.
            self.assertEqual(sorted(pid for pid, ticket in gw.tickets if ticket), [1, 1, 2, 2])
            res, _ = run_tool(gw.port, self.tmp, "--count", "1", "--first-pid", "3", "--steps", "1")
            self.assertEqual(res.returncode, 1)
            self.assertIn("register refused with result 4", res.stdout)


    def test_a_bot_takes_its_ticket_before_it_connects(self):
        # The bots connected first and then asked the account service, which hashes every password: when it
        # answered slower than bots came, the gateway closed their connections for not registering in time.
        key = "bot-test-ticket-key"
        gw = self.gateway(gather=1, ticket_key=key)
        with AccountService(ticket_key=key) as accounts:
            connections_at_ticket = []
            issue = accounts.issue_ticket

            def counting_issue(name, password):
                connections_at_ticket.append(len(gw.conns))
                return issue(name, password)
            accounts.issue_ticket = counting_issue
            res, stats = run_tool(gw.port, self.tmp, "--count", "1", "--steps", "4", "--reconnect", "0.2",
                                  "--accounts", accounts.url, secrets=secrets_file(self.tmp, ticket_key=key))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual(connections_at_ticket, [0, 1])     # each login's ticket came before its connection

    def test_a_closed_connection_says_why(self):
        cases = [
            # what the gateway does, what the bot's error must say
            ("register", ["without answering the register", "--register-rate", "Harbor.RegisterPerSecond"]),
            ((7, Writer().string("cheating").bytes()), ["connection closed: kicked by an administrator: cheating"]),
            ((5, Writer().u32(1000).bytes()), ["connection closed: the gateway is shutting down"]),
            ("nobody listens", ["cannot connect to the gateway", "is the cluster running"]),
        ]
        for hangup, words in cases:
            with self.subTest(hangup=hangup):
                if hangup == "nobody listens":
                    with socket.socket() as free:
                        free.bind(("127.0.0.1", 0))
                        port = free.getsockname()[1]
                else:
                    port = self.gateway(gather=1, hangup=hangup).port
                res, stats = run_tool(port, self.tmp, "--count", "1", "--steps", "50")
                self.assertEqual(res.returncode, 1)
                for w in words:
                    self.assertIn(w, stats[0]["error"])
                    self.assertIn(w, res.stdout)

    def test_what_nobody_answers_is_looked_for_where_the_world_runs_it(self):
        # A world across hosts has no scripts/run.sh: its programs are service units on their hosts.
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            port = free.getsockname()[1]
        secrets = {"encypt_key": KEY.hex(), "register_salt": SALT, "bot_secret": "b"}
        world = {"world": "across hosts", "ports": {"account": port},
                 "addresses": {"harbor": "127.0.0.1", "account": "127.0.0.1"}}
        cases = [  # cluster.json, where the gateway's and the account service's errors send the user
            ({"ports": {"account": port}}, "(scripts/run.sh status)?",
             "; scripts/run.sh status (or tools/cluster status) says whether it runs"),
            (world, "(systemctl status world-harbor on 127.0.0.1)?",
             "; systemctl status world-account on 127.0.0.1 says whether it runs"),
        ]
        for info, gateway, desk in cases:
            with self.subTest(world=info.get("world")):
                given = bots.cluster_secrets(secrets, info)
                with self.assertRaises(tickets.DeskUnreachable) as told:
                    given.tickets.ticket(1, 5, timeout=2.0)
                self.assertTrue(str(told.exception).endswith(desk), told.exception)
                given.tickets = None
                stats = asyncio.run(bots.Bot(bots.World(), given, "127.0.0.1", port, 1, 5, timeout=2.0).run())
                self.assertIn("cannot connect to the gateway at 127.0.0.1:%d: is the cluster running %s" % (
                    port, gateway), stats.error)

    def test_a_lingering_bot_ends_when_the_gateway_closes_it(self):
        # It lingered its whole time on a closed connection and then called the run a success.
        gw = self.gateway(gather=1, hangup=(5, Writer().u32(1000).bytes()))
        res, stats = run_tool(gw.port, self.tmp, "--count", "1", "--steps", "1", "--linger", "600")
        self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
        self.assertIn("connection closed: the gateway is shutting down", stats[0]["error"])
        self.assertFalse(stats[0]["left"])

    def test_the_register_limit_hint_is_said_once_with_the_readmes_command(self):
        gw = self.gateway(gather=1, hangup="register")
        res, stats = run_tool(gw.port, self.tmp, "--count", "8", "--steps", "1", "--first-pid", "11")
        self.assertEqual(res.returncode, 1)
        report = res.stdout[res.stdout.index("\n]") + 2:]     # the totals and failures, after the JSON
        self.assertEqual(report.count("Harbor.RegisterPerSecond"), 1, report)
        self.assertIn("`bash scripts/run.sh --register-rate 1000`", report)
        self.assertNotIn("tools/cluster --register-rate", report)
        # The bots by their nicks (once "bots 0, 1, 2").
        self.assertIn("bot11, bot12, bot13, bot14, bot15 and 3 more failed: the gateway closed the connection "
                      "without answering the register", report)

    def test_bots_connect_from_the_source_address(self):
        # On a host with several addresses the gateway (or an allow list) must see the tools host's address.
        gw = self.gateway(gather=1)
        run_dir = Path(self.tmp) / "bots"
        run_dir.mkdir()
        (run_dir / "cluster.json").write_text(json.dumps({
            "addresses": {"harbor": "127.0.0.1", "tools": "127.0.0.3"}, "ports": {"client": gw.port}}))
        cases = [  # arguments, the address the gateway sees
            (["--source", "127.0.0.2"], "127.0.0.2"),
            (["--cluster", str(run_dir)], "127.0.0.3"),          # configure's tools host
            (["--cluster", str(run_dir), "--source", "127.0.0.4"], "127.0.0.4"),
        ]
        for argv, source in cases:
            with self.subTest(argv=argv):
                del gw.sources[:]
                res, _ = run_tool(gw.port, self.tmp, "--count", "1", "--steps", "1", "--linger", "0", *argv)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertEqual(set(gw.sources), {source})

    def test_a_bad_run_dir_or_source_is_one_line(self):
        damaged = Path(self.tmp) / "damaged"
        damaged.mkdir()
        (damaged / "cluster.json").write_text('{"ports": ')
        a_file = Path(self.tmp) / "a-file"
        a_file.write_text("")
        cases = [  # arguments, words of the one line
            (["--cluster", str(a_file)], ["is a file, not a run dir"]),
            (["--cluster", str(damaged)], ["cluster.json is damaged", "start the cluster again"]),
            (["--port", "1", "--secrets", str(damaged / "cluster.json")], ["--secrets", "is no JSON"]),
            (["--port", "1", "--secrets", str(damaged / "none.json")], ["--secrets", "cannot read it"]),
            (["--port", "1", "--source", "192.0.2.1"], ["cannot connect from 192.0.2.1", "--source"]),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                res = subprocess.run([sys.executable, str(TOOL)] + argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)


class Probe(unittest.TestCase):
    def test_probe_answers_give_a_round_trip_per_hop(self):
        gw = FakeGateway(gather=1)
        self.addCleanup(gw.close)
        secrets = bots.Secrets(KEY, SALT, PREFIX, SUFFIX)
        answers = asyncio.run(bots.probe("127.0.0.1", gw.port, secrets, expect=2, timeout=5))
        self.assertEqual([a["server_id"] for a in answers], [1, 0])
        tiers = bots.probe_tiers(answers[0])
        self.assertEqual(tiers["harbor<->keystone"], 230 - 110)
        self.assertEqual(tiers["keystone<->terrain1"], 190 - 140)
        self.assertEqual(tiers["terrain1"], 175 - 150)
        self.assertEqual(tiers["harbor handler->client send"], 250 - 100)
        self.assertGreaterEqual(tiers["total"], 0)
        self.assertIn("keystone<->vault", bots.probe_tiers(answers[1]))


class Counting(unittest.TestCase):
    def test_sequence_table(self):
        cases = [
            ([5, 6, 7], (0, 0, 0)),          # first number is the baseline
            ([1, 3], (1, 0, 0)),             # one missing
            ([1, 4, 2], (2, 1, 0)),          # two missing, then a late one
            ([2, 2, 3], (0, 0, 1)),          # a resent position
            ([1, (5, "appear"), 6], (0, 0, 0)),   # came back into view: no gap
            ([4, (3, "appear")], (0, 1, 0)),      # an older number is still late
            ([(25, "appear"), 1, 2], (0, 0, 0)),  # seen before its first move: a session before's number
            ([(25, "appear"), 26, 3], (0, 1, 0)),  # once it moved, a lower number is late again
        ]
        for seqs, (lost, reordered, repeats) in cases:
            s = bots.BotStats()
            for q in seqs:
                if isinstance(q, tuple):
                    s.note_seq(77, q[0], appear=True)
                else:
                    s.note_seq(77, q)
            self.assertEqual((s.lost, s.reordered, s.repeats), (lost, reordered, repeats), seqs)

    def test_gaps_name_sender_numbers_and_kind(self):
        s = bots.BotStats()
        for seq, kind in ((1, "move"), (3, "chat"), (2, "move"), (4, "move")):
            s.note_seq(77, seq, kind=kind)
        self.assertEqual(s.gaps, [(77, 1, 3, "chat"), (77, 3, 2, "move")])


if __name__ == "__main__":
    unittest.main()
