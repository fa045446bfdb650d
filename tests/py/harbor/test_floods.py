"""Floods against the gateway: more connections than it has descriptors, and
clients that send faster than a client may. Each time the gateway goes on
serving the others."""

import resource
import socket
import struct
import time

from clusterwire import client, proc
import programtest

from harbor_rig import OWN_AID, Gateway, is_game

# Descriptors the gateway gets, and a flood past them plus a full listen backlog (1024).
GATEWAY_DESCRIPTORS = 256
FLOOD = 1600


def send_ignoring_close(conn, data):
    """Writes data; the gateway may close the connection part-way (that is the point)."""
    try:
        conn.send_raw(data)
    except (OSError, TimeoutError):
        pass


def game_burst(conn, count, size=0):
    """count game packets in one write, numbered on from the connection's count."""
    body = b"x" * size
    data = b"".join(client.pack_client_packet(70, struct.pack("<I", i) + body, seq=conn.next_seq + i)
                    for i in range(count))
    conn.next_seq += count
    send_ignoring_close(conn, data)


def ping_burst(conn, count):
    data = b"".join(client.pack_client_packet(client.CLIENT_PING, seq=conn.next_seq + i) for i in range(count))
    conn.next_seq += count
    send_ignoring_close(conn, data)


def drain_games(keystone, seconds=1.0):
    """How many game packets the keystone gets until none came for `seconds`."""
    n = 0
    while True:
        try:
            if is_game(keystone.recv(seconds)):
                n += 1
        except TimeoutError:
            return n


class ConnectionFloodTest(programtest.ProgramTestCase):
    def test_new_client_logs_in_after_a_flood_past_the_descriptor_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < FLOOD + 200:
            self.skipTest("the flood needs %d descriptors here, the hard limit is %d" % (FLOOD + 200, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        gw = Gateway(self, nofile=GATEWAY_DESCRIPTORS)
        flood = []
        try:
            for _ in range(FLOOD):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", gw.client_port))
                flood.append(s)
            # The gateway reached its limit: the cap refuses what it cannot keep (or, at its descriptor limit,
            # accepting fails).
            gw.program.wait_for(r"Refused \d+ connections at the cap of \d+|Accept error: ", 30)
        finally:
            for s in flood:
                s.close()

        # The flood is over: a new client gets in (retrying while the gateway closes the flood's connections).
        result, tries = None, 0
        deadline = time.monotonic() + 10
        while result is None and time.monotonic() < deadline:
            tries += 1
            try:
                result = gw.client().register(OWN_AID, 1, timeout=2.0)
            except (OSError, TimeoutError, AssertionError):
                time.sleep(0.05)
        self.assertEqual(result, client.RET_SUCCESS, "no login after %d tries" % tries)
        self.assertEqual(gw.client().ping().code, client.CLIENT_PING)
        self.assertIn("Refused", gw.program.logs())
        # Lines per interval or episode, never one per connection.
        self.assertLessEqual(gw.program.count(r"Refused \d+ connections at the cap"), 3)
        self.assertLessEqual(gw.program.count(r"Accept error: "), 1)


class RateBoundTest(programtest.ProgramTestCase):
    def test_clients_beyond_their_rate_are_cut_and_the_others_served(self):
        gw = Gateway(self, harbor={"ClientPacketsPerSecond": 100, "ClientBytesPerSecond": 100000,
                                   "UnregisteredPacketsPerSecond": 10})
        healthy = gw.admitted(OWN_AID, 1)
        cases = [
            # (what floods, logged in, packets in one write, extra body bytes)
            ("game packets", True, 3000, 0),     # 200 may come at once (2 s of the rate)
            ("game bytes", True, 60, 20000),     # 1.2 MB against 200 KB at once
            ("pings before register", False, 500, 0),
        ]
        for pid, (what, login, count, size) in enumerate(cases, start=10):
            with self.subTest(what):
                c = gw.admitted(OWN_AID, pid) if login else gw.client()
                if login:
                    game_burst(c, count, size)
                else:
                    ping_burst(c, count)
                answered = c.expect_closed(10)
                self.assertLess(len(answered), count)
                if login:
                    self.assertLess(drain_games(gw.keystone), count)
                # The healthy client is served all along.
                self.assertEqual(healthy.ping().code, client.CLIENT_PING)
        self.assertEqual(healthy.queue_position(), 0)
        self.assertIn("client rate exceeded", gw.program.logs())

    def test_a_client_cut_for_its_rate_logs_in_again_without_a_fresh_burst(self):
        # Each burst fans out to everyone in view: a client that logs in again each time it is cut must not
        # bring a new one with every login.
        gw = Gateway(self, harbor={"ClientPacketsPerSecond": 100, "ClientBytesPerSecond": 1000000})
        cut = gw.admitted(OWN_AID, 40)
        game_burst(cut, 3000)
        cut.expect_closed(10)
        drain_games(gw.keystone)
        burst = 150     # within the 2 s a fresh client may send at once
        again = gw.admitted(OWN_AID, 40)
        game_burst(again, burst)
        again.expect_closed(10)
        self.assertLess(drain_games(gw.keystone), burst)
        # Another account keeps its burst.
        other = gw.admitted(OWN_AID, 41)
        game_burst(other, burst)
        self.assertEqual(drain_games(gw.keystone), burst)
        self.assertEqual(other.ping().code, client.CLIENT_PING)

if __name__ == "__main__":
    import unittest
    unittest.main()
