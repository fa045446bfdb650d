"""A scene server's registration is bounded: however many map-id segments it names, keystone's capacity table and
the lines the segments write stay small, and keystone answers on. A peer refused again and again writes limited
lines only."""
import unittest

from clusterwire import flood
from clusterwire.messages import CLUSTER_SECRET, harbor_register, terrain_register
import attacks
from kspeers import M2B_REGISTER, P2B_REGISTER, KeystoneCase, challenged

SEGMENT_IDS = 100000            # the widest segment keystone takes
SEGMENTS = 50
GROWTH_BOUND_KB = 64 * 1024


class RegistrationBoundsTest(KeystoneCase):
    def test_many_wide_segments_leave_memory_and_the_log_bounded(self):
        self.start(Log={'LimitLines': 10, 'LimitSeconds': 3600})
        before = attacks.rss_kb(self.prog.pid)
        # Each segment at the width bound: 5 million map ids in 608 bytes.
        wide = [(1 + i * SEGMENT_IDS, (i + 1) * SEGMENT_IDS, 10) for i in range(SEGMENTS)]
        # Time-out generous for the unbounded table this guards against (seconds of inserts under the sanitizer).
        self.assertEqual(self.scene(3, wide).registered(timeout=120), 0)
        grown = attacks.rss_kb(self.prog.pid) - before
        print("keystone RSS before %d KB, after the registration +%d KB" % (before, grown))
        self.assertLess(grown, GROWTH_BOUND_KB)
        # Each segment too wide: refused one by one, in lines that stay within the log limit.
        too_wide = [(1 + i * 2 * SEGMENT_IDS, (i + 1) * 2 * SEGMENT_IDS, 10) for i in range(SEGMENTS)]
        self.assertEqual(self.scene(4, too_wide).registered(), 0)
        # keystone answers on; the first segment's maps are taken, the ones past the bound are not.
        ok, text = self.vault.eval('return J(external.isSupportScene(3, 1), external.isSupportScene(3, %d), '
                                   'external.isSupportScene(3, %d), external.isSupportScene(4, 1))'
                                   % (SEGMENT_IDS, SEGMENT_IDS + 1))
        self.assertEqual((ok, text), (True, 'true true false false'))
        self.assertEqual(self.scene(5, [(1001, 1001, 10)]).registered(), 0)
        self.assertLessEqual(self.prog.text().count(', skipped'), 10)

    def test_a_registration_of_a_live_id_repeated_on_one_link_writes_one_line(self):
        # Refused with 255 each time (the scene server tries again until the old link is gone), but a peer that
        # repeats it as fast as it can must not write a line per try.
        self.start()
        self.assertEqual(self.scene(3, [(1001, 1001, 10)]).registered(), 0)
        second = self.scene(3, [(1002, 1002, 10)])
        self.assertEqual(second.registered(), 255)
        for _ in range(50):
            # Each try proves the secret against the challenge that came with the refusal before it.
            second.handshake = challenged(second.link, CLUSTER_SECRET)
            second.send(4001, terrain_register(False, 3, [(1002, 1002, 10)], second.handshake), packid=3)
            self.assertEqual(second.registered(), 255)
        text = self.prog.text()
        self.assertEqual((text.count('bind mapid error'), text.count('Get mapId:3 ')), (1, 1))


    def test_peers_refused_again_and_again_leave_the_error_lines_limited(self):
        self.start(Log={'LimitLines': 10, 'LimitSeconds': 3600})
        cases = [
            ('gateway', 'proxy', P2B_REGISTER, harbor_register(0, 1, '10.0.0.1', 9001, identity=0)),
            ('scene server', 'map', M2B_REGISTER, terrain_register(True, 4, [(1002, 1002, 10)])),
        ]
        for what, port, opcode, fields in cases:
            with self.subTest(what):
                tries = attacks.retry_refused(self.ports[port], lambda: flood.wrong_proof_registration(opcode, fields))
                self.assertGreater(tries, 100)
        log = self.prog.text()
        # The refusals write ERROR lines: a reading that finds none would prove nothing.
        self.assertTrue(attacks.error_kinds(log))
        self.assertEqual(attacks.unlimited_error_kinds(log, 10), {})

if __name__ == '__main__':
    unittest.main()
