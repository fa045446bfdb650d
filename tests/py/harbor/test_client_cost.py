"""What one address can make the gateway hold and pass on, with the shipped bounds: its connections at once,
and latency probes (each costs a packet and a line at every server behind the gateway) over all its
connections; a connection that only probes is closed at the register deadline like any other. And the secret
settings left at their built-in values are named in one warning at start. Loopback only (other loopback
addresses stand for other clients)."""

import re
import socket
import time
import unittest

from clusterwire import client, opcodes, proc
import programtest

from harbor_rig import DEFAULT_MONITOR, OWN_AID, Gateway, quiet

CONNECTIONS_PER_ADDRESS = 256  # the shipped Harbor.MaxConnectionsPerAddress
PROBE_BURST = 10               # the shipped Harbor.MonitorBurst (Harbor.MonitorPerSecond: 2)


def connect_from(gw, source):
    sock = socket.create_connection(("127.0.0.1", gw.client_port), timeout=5.0, source_address=(source, 0))
    c = client.ClientConn(sock, key=gw.key, salt=gw.salt)
    gw.case.addCleanup(c.close)
    return c


def probe(gw, conn, pid=5):
    first, second = DEFAULT_MONITOR
    conn.send_probe(pid, OWN_AID, client.monitor_digest(first, pid, second))


def probes_reaching_keystone(gw, within=1.0):
    n = 0
    while not quiet(gw.keystone, within, lambda p: p.opcode == opcodes.MSG_DO_MONITOR):
        n += 1
    return n


class AddressBoundsTest(programtest.ProgramTestCase):
    def test_one_address_holds_at_most_its_bound_of_connections(self):
        gw = Gateway(self)
        held = [gw.client() for _ in range(CONNECTIONS_PER_ADDRESS)]
        self.assertEqual(held[-1].ping().code, client.CLIENT_PING)
        # One more from the same address is refused as an address is; another address still gets in.
        self.assertEqual(gw.client().expect_refused(), "127.0.0.1")
        self.assertEqual(connect_from(gw, "127.0.0.2").ping().code, client.CLIENT_PING)
        gw.program.wait_for(r"ip=127\.0\.0\.1 holds %d connections" % CONNECTIONS_PER_ADDRESS)
        # A place given back is free again.
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:
            try:
                self.assertEqual(gw.client().ping().code, client.CLIENT_PING)
                break
            except (AssertionError, OSError, ConnectionError, TimeoutError):
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)

    def test_probes_are_bounded_per_address_and_keep_no_connection_open(self):
        gw = Gateway(self, harbor={"AuthDeadline": 2})
        # Within the rate, a connection that only probes is closed at the register deadline all the same.
        lone = connect_from(gw, "127.0.0.2")
        probe(gw, lone)
        self.assertEqual(probes_reaching_keystone(gw, 0.5), 1)
        started = time.monotonic()
        lone.expect_closed(10)
        self.assertLess(time.monotonic() - started, 8)
        # Spread over several connections, one address gets its burst through and no more.
        conns = [gw.client() for _ in range(4)]
        sent = 0
        for _ in range(6):
            for c in conns:
                try:
                    probe(gw, c)
                    sent += 1
                except OSError:
                    pass
        passed = probes_reaching_keystone(gw)
        self.assertGreater(sent, PROBE_BURST + 2)
        self.assertGreaterEqual(passed, PROBE_BURST)
        self.assertLessEqual(passed, PROBE_BURST + 2)  # what the rate refills while the probes are sent
        gw.program.wait_for(r"monitor probe rate exceeded, ip=127\.0\.0\.1")
        # Another address probes on.
        probe(gw, connect_from(gw, "127.0.0.3"))
        self.assertEqual(probes_reaching_keystone(gw, 0.5), 1)


class BuiltInSecretsTest(programtest.ProgramTestCase):
    def test_secrets_left_at_their_built_in_values_are_named_in_one_warning(self):
        own_salt, own_key, own_monitor = "Own#Salt-2026", bytes(range(16)), ("OwnPrefix01", "OwnSuff1")
        everything = ["Harbor.RegisterSalt", "Harbor.EncyptKey", "Harbor.MonitorPrefix", "Harbor.MonitorSuffix"]
        cases = [
            ({}, everything),
            ({"salt": own_salt}, everything[1:]),
            ({"salt": own_salt, "key": own_key, "monitor": own_monitor}, []),
        ]
        for own, named in cases:
            with self.subTest(own=sorted(own)):
                gw = Gateway(self, **own)
                # The cases share one log folder: the lines of this case's process.
                mine = re.compile(r"\[\s*%d\]" % gw.program.pid)
                lines = [line for line in gw.program.logs().splitlines()
                         if "settings left at their built-in values" in line and mine.search(line)]
                if named:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].endswith(", ".join(named) + "; set your own"), lines[0])
                else:
                    self.assertEqual(lines, [])
                self.assertNotIn(own_salt, gw.program.logs())
                gw.program.stop()


if __name__ == "__main__":
    unittest.main()
