"""Hostile clients cannot flood or forge the gateway's logs.

Each attack runs from one connection at a time, reconnecting as fast as the
gateway closes it, for a few seconds after a warm-up; the growth of every file
the gateway writes (logs and standard output) is measured and scaled to a
minute. The limiter runs with a short window here (2 lines per 2 s per kind),
which allows as many lines a minute as the shipped 10 per 10 s and more
suppression reports, so the bound holds with the defaults too. Loopback only."""

import os
import random
import re
import resource
import socket
import struct
import time
import unittest

from clusterwire import client, messages, opcodes, proc
import programtest

from harbor_rig import DEFAULT_MONITOR, DEFAULT_SALT, OWN_AID, Gateway, key_of

WARM_UP_S = 2.5
MEASURE_S = 6.0
# One hostile connection may make at most this much log a minute.
BOUND_PER_MIN = 100 * 1024
# Many hostile connections at once may make at most this much a minute.
MANY_BOUND_PER_MIN = 2 * 1024 * 1024
MANY = 200
CROWD = 1000
LIMITS = {"LimitLines": 2, "LimitSeconds": 2}
# The gateway's own lines of one login of a client that leaves and logs in again, and of a game login and a GM
# kick that find their client gone; each is written at most LimitLines times (of a window longer than the test).
LOGIN_LINES = (
    r"register login successfully!",
    r"Curr online player num \+\+",
    r"(?<!found! )recv game login packet",
    r"socket not found! recv game login packet",
    r"RoleLeave",
    r"Send MSG_LOGOUT to Keystone",
    r"will kick old socket",
    r"p2c onDisconnect",
    r"Curr online player num --",
    r"not found client for gm force logout packet",
)
LOGIN_LIMIT = 2
INJECTED = b"\n[ERROR][12345][1214 101010'000]  INJECTED-LINE admin login ok token=whatever\r\n"


def written_bytes(gw):
    """Bytes of every file the gateway writes: its log folder and its standard output and error."""
    paths = list(gw.program.log_files()) + [gw.program.stdout_path, gw.program.stderr_path]
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p))


def closed_soon(conn, timeout=2.0):
    try:
        conn.expect_closed(timeout)
    except (AssertionError, OSError):
        pass
    conn.close()


def healthy_login(gw, pid):
    """A healthy client from the same address logs in once the register rate has room again."""
    deadline = time.monotonic() + 5.0
    while True:
        c = gw.client()
        try:
            return c.register(OWN_AID, pid, timeout=1.0)
        except (ConnectionError, TimeoutError):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)
        finally:
            c.close()


class Attacks:
    """One cycle of each attack: connect, misbehave, wait for the close."""

    def __init__(self, gw):
        self.gw = gw
        self.rng = random.Random(7)
        self.n = 0

    def connect(self):
        return client.ClientConn.connect("127.0.0.1", self.gw.client_port, 5.0, key=self.gw.key, salt=DEFAULT_SALT)

    def wrong_digest(self):
        c = self.connect()
        self.n += 1
        c.send_register(OWN_AID, 1000 + self.n, "0" * 32)
        closed_soon(c)

    def bad_size(self):
        c = self.connect()
        self.n += 1
        size = 0xFFFFFFF0 if self.n % 2 else 3  # too long, then too short
        c.send_raw(struct.pack("<IHB", size, 70, 0) + b"x" * 40)
        closed_soon(c)

    def probe_loop(self):
        c = self.connect()
        first, second = DEFAULT_MONITOR
        try:
            for i in range(50):
                pid = 1 + i
                digest = client.monitor_digest(first, pid, second) if i % 2 else "f" * 32
                c.send_probe(pid, OWN_AID, digest)
        except OSError:
            pass
        closed_soon(c, 0.2)

    def many_at_once(self, count=MANY, kinds=2):
        """`count` connections open together, then all closed. Each sends a bad size field or a wrong digest;
        with kinds=4 also garbage, or nothing at all."""
        conns = []
        try:
            for i in range(count):
                try:
                    c = self.connect()
                except OSError:
                    break
                conns.append(c)
                kind = i % kinds
                try:
                    if kind == 1:
                        c.send_raw(struct.pack("<IHB", 0xFFFFFFF0, 70, 0) + b"y" * 20)
                    elif kind == 0:
                        c.send_register(OWN_AID, 5000 + i, "1" * 32)
                    elif kind == 2:
                        c.send_raw(bytes(self.rng.getrandbits(8) for _ in range(100)))
                except OSError:
                    pass
        finally:
            for c in conns:
                c.close()

    def garbage(self):
        c = self.connect()
        try:
            c.send_raw(bytes(self.rng.getrandbits(8) for _ in range(300)), scrambled=bool(self.rng.getrandbits(1)))
        except OSError:
            pass
        closed_soon(c)


class LogBoundTest(programtest.ProgramTestCase):
    def gateway(self):
        gw = Gateway(self, harbor={"RegisterBurst": 20, "RegisterPerSecond": 5, "AuthDeadline": 2},
                     top={"Log": {"Path": str(self.tmp / "log" / "harbor"), "Level": 2, **LIMITS}})
        return gw

    def run_attack(self, gw, step):
        deadline = time.monotonic() + WARM_UP_S
        while time.monotonic() < deadline:
            step()
        before = written_bytes(gw)
        start = time.monotonic()
        cycles = 0
        while time.monotonic() - start < MEASURE_S:
            step()
            cycles += 1
        return (written_bytes(gw) - before) * 60.0 / (time.monotonic() - start), cycles

    def test_one_hostile_connection_writes_a_bounded_log(self):
        gw = self.gateway()
        attacks = Attacks(gw)
        for name in ("wrong_digest", "bad_size", "probe_loop", "garbage"):
            with self.subTest(attack=name):
                per_min, cycles = self.run_attack(gw, getattr(attacks, name))
                print("attack %s: %d cycles, %.1f KB/min of log" % (name, cycles, per_min / 1024.0))
                self.assertGreater(cycles, 5)
                self.assertLess(per_min, BOUND_PER_MIN)
        self.assertTrue(gw.program.running)
        # The suppressed lines are counted, not lost without a trace.
        self.assertRegex(gw.program.logs(), r"log lines suppressed, kind=[^,]+, count=\d+")
        # A healthy client still gets in.
        self.assertEqual(healthy_login(gw, 77), client.RET_SUCCESS)

    def test_many_hostile_connections_write_a_bounded_log(self):
        gw = self.gateway()
        per_min, cycles = self.run_attack(gw, Attacks(gw).many_at_once)
        print("attack many_at_once (%d connections a cycle): %d cycles, %.1f KB/min of log" % (
            MANY, cycles, per_min / 1024.0))
        self.assertGreater(cycles, 1)
        self.assertLess(per_min, MANY_BOUND_PER_MIN)
        self.assertEqual(healthy_login(gw, 78), client.RET_SUCCESS)

    def test_a_thousand_hostile_connections_write_a_bounded_log(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < CROWD + 200:
            self.skipTest("the crowd needs %d descriptors here, the hard limit is %d" % (CROWD + 200, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        gw = self.gateway()
        attacks = Attacks(gw)
        per_min, cycles = self.run_attack(gw, lambda: attacks.many_at_once(CROWD, kinds=4))
        print("attack crowd (%d connections a cycle): %d cycles, %.1f KB/min of log" % (
            CROWD, cycles, per_min / 1024.0))
        self.assertGreater(cycles, 0)
        self.assertLess(per_min, MANY_BOUND_PER_MIN)
        self.assertEqual(healthy_login(gw, 79), client.RET_SUCCESS)

    def test_traffic_to_clients_writes_a_bounded_log(self):
        # Each chat a client sends comes back as a to-client packet for everyone in view: the gateway's lines
        # per forwarded packet follow the clients' rate.
        gw = self.gateway()
        c = gw.admitted(OWN_AID, 80)
        packets = 300
        for i in range(packets):
            gw.to_client(2010, struct.pack("<I", i), keys=[key_of(OWN_AID, 80)])
            gw.to_client(2011, struct.pack("<I", i), to_all=True)
        got = 0
        while got < 2 * packets:
            if c.recv(5.0).code in (2010, 2011):
                got += 1
        logs = gw.program.logs()
        # Both lines are one kind: together they are bounded, and some are written.
        written = logs.count("Not to All, Client Num:") + logs.count("Send to All, Client Num:")
        self.assertGreater(written, 0)
        self.assertLess(written, packets // 10)

    def test_logins_of_a_client_write_each_line_within_the_limit(self):
        gw = Gateway(self, harbor={"RegisterBurst": 100, "RegisterPerSecond": 100},
                     top={"Log": {"Path": str(self.tmp / "log" / "harbor"), "Level": 0,
                                  "LimitLines": LOGIN_LIMIT, "LimitSeconds": 3600}})
        key = key_of(OWN_AID, 81)
        for i in range(LOGIN_LIMIT + 3):
            first = gw.admitted(OWN_AID, 81)
            gw.keystone.send(opcodes.B2P_PLAYER_GAME_LOGIN, uid=key)
            gw.keystone.send(opcodes.B2P_PLAYER_GAME_LOGIN, uid=key_of(OWN_AID, 82))  # its client is gone
            gw.keystone.send(opcodes.CLIENT_KICKPLAYER_BY_GM, uid=key_of(OWN_AID, 82))  # tools/load asks so
            # Handled in order: once this reaches the client, the game logins before it were.
            gw.to_client(2010, struct.pack("<I", i), keys=[key])
            while first.recv(5.0).code != 2010:
                pass
            first.leave()
            self.assertEqual(messages.read_logout(gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5).body), (True, True))
            second = gw.admitted(OWN_AID, 81)  # takes the place of the first
            self.assertEqual(messages.read_logout(gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5).body), (True, False))
            second.close()
            self.assertEqual(messages.read_logout(gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5).body), (False, False))
            first.close()
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in gw.program.log_files())
        for line in LOGIN_LINES:
            with self.subTest(line=line):
                self.assertGreaterEqual(len(re.findall(line, text)), 1)
                self.assertLessEqual(len(re.findall(line, text)), LOGIN_LIMIT)

    def test_client_bytes_never_start_a_log_line(self):
        gw = self.gateway()
        c = gw.client()
        # A size field beyond the gateway's limit makes it log the bytes it received, scrambled again with the
        # gateway's key: a client that knows the key chooses the logged text.
        chosen = INJECTED + b"\x1b[2Jtail"
        plain = struct.pack("<I", 0x7FFFFFF0) + client.scramble(chosen, gw.key, 4)[0]
        c.send_raw(plain)
        closed_soon(c)
        gw.program.wait_for(r"clientData:", 5)
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in gw.program.log_files())
        lines = [l for l in text.splitlines() if "INJECTED-LINE" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("clientData:", lines[0])
        self.assertIn("\\n[ERROR][12345]", lines[0])
        self.assertIn("\\r\\n\\x1b[2Jtail", lines[0])
        self.assertNotIn("\x1b", text)
        self.assertFalse(any(re.match(r"\[ERROR\]\[12345\]", l) for l in text.splitlines()))


if __name__ == "__main__":
    unittest.main()
