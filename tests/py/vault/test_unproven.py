"""Connections to vault's peer port that never prove themselves (clusterwire.mariadb for the vault): each costs
vault a registration's bytes, only a bounded number of them are kept at a time, vault answers on, and a stranger
holding every place cannot keep a restarted peer out."""
import socket
import time
import unittest

from clusterwire import link, opcodes, proc
from attacks import SlotHolder, UnfinishedRegistrations, rss_kb
import programtest
from vault_rig import OP_QUERY, VaultRig, answer, request, text

CONNECTIONS = 400
GROWTH_BOUND_KB = 128 * 1024


class UnprovenConnectionsTest(programtest.ProgramTestCase):
    def test_unfinished_registrations_leave_vault_small_and_answering(self):
        rig = VaultRig(self)
        before = rss_kb(rig.program.pid)
        flood = UnfinishedRegistrations(rig.port, CONNECTIONS, opcodes.B2D_REGISTER)
        self.addCleanup(flood.close)
        flood.send(seconds=20)
        grown = rss_kb(rig.program.pid) - before
        held = flood.reap()
        print('vault RSS before %d KB, grown by %d KB; %d connections held, %d refused'
              % (before, grown, held, flood.refused))
        self.assertLess(grown, GROWTH_BOUND_KB)
        # A peer from another address registers at once.
        started = time.monotonic()
        c = link.LinkConn(socket.create_connection(("127.0.0.1", rig.port), timeout=5.0,
                                                   source_address=("127.0.0.2", 0)))
        self.addCleanup(c.close)
        rig.greet(c)
        self.assertEqual(rig.register(c)[0], 0)
        print('answered within %.2f s' % (time.monotonic() - started))



class SlotHolderTest(programtest.ProgramTestCase):
    def test_a_restarted_peer_registers_while_a_stranger_holds_and_reopens_every_place(self):
        # The shipped bounds (128 in all, 32 from one address); the scene server connects from 127.0.0.1.
        rig = VaultRig(self)
        cases = [
            ("from a fresh address, the stranger's 8 addresses holding every place",
             ["127.0.0.%d" % i for i in range(2, 10)], 16, 3),
            ("from an address the stranger holds to its bound, with 3 more holding the rest",
             ["127.0.0.%d" % i for i in range(1, 5)], 32, 4),
        ]
        for what, sources, per_address, scene_id in cases:
            with self.subTest(what):
                holder = SlotHolder(rig.port, sources, per_address).start()
                self.addCleanup(holder.stop)
                # Every place taken (a connection more would be refused), then the scene server comes back.
                deadline = time.monotonic() + 10
                while holder.opened < len(sources) * per_address and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.5)
                started = time.monotonic()
                conn, tries = self.register_within(rig, scene_id, started + 5)
                print('%s: registered after %.2f s and %d tries; the stranger opened %d connections'
                      % (what, time.monotonic() - started, tries, holder.opened))
                # Its link stays: the stranger's reopening takes no place of one within its grace.
                request(conn, OP_QUERY, text("SELECT 7"), cid=5)
                self.assertIsNotNone(answer(conn, OP_QUERY))
                holder.stop()
                conn.close()
        self.assertTrue(rig.program.wait_for("its place went to a connection from 127.0.0.1", 1),
                        "the eviction is logged")

    def register_within(self, rig, scene_id, deadline):
        """Connects and registers as scene server `scene_id`, again after each refusal (as a scene server's
        reconnecting does), until `deadline`. Answers the link and the tries."""
        tries = 0
        while True:
            tries += 1
            c = None
            try:
                c = link.LinkConn(socket.create_connection(("127.0.0.1", rig.port), timeout=5.0,
                                                           source_address=("127.0.0.1", 0)))
                self.addCleanup(c.close)
                rig.greet(c)
                result, _ = rig.register(c, scene_id, 0, terrain=True)
                self.assertEqual(result, 0)
                return c, tries
            except OSError:   # refused at accept: reset before the challenge, or even at connect
                if c is not None:
                    c.close()
                self.assertLess(time.monotonic(), deadline,
                                "scene server %d not registered within 5 s (%d tries)" % (scene_id, tries))
                time.sleep(0.1)


if __name__ == '__main__':
    unittest.main()
