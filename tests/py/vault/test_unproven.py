"""Connections to vault's peer port that never prove themselves (clusterwire.mariadb for the vault): each costs
vault a registration's bytes, only a bounded number of them are kept at a time, and vault answers on."""
import socket
import time
import unittest

from clusterwire import link, opcodes, proc
from clusterwire.flood import UnfinishedRegistrations, rss_kb
from vault_rig import VaultRig

CONNECTIONS = 400
GROWTH_BOUND_KB = 128 * 1024


class UnprovenConnectionsTest(proc.ProgramTestCase):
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


if __name__ == '__main__':
    unittest.main()
