"""A short load check on a whole cluster of the sample world (started by
tools/cluster through clusterwire.cluster, with its private MariaDB from
clusterwire.mariadb and its own free ports): 100 bots walk and chat for about
10 seconds in each other's view; by the per-sender sequence numbers nothing
they sent to each other is lost or arrives out of order. The cluster then
stops cleanly, with no sanitizer report and no secret in any log.
"""

import asyncio
import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import bots, cluster

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
BOTS = 100
STEPS = 20                  # moves per bot
INTERVAL = 0.5              # seconds between moves: 20 x 0.5 s = 10 s of play


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = cluster.LocalCluster(BUILD, Path(tempfile.mkdtemp(prefix="cw-load-")), fast=True)
        try:
            cls.cluster.start(timeout=240)
        except BaseException:
            cls.cluster.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        if os.environ.get("CLUSTER_KEEP_TMP") != "1":
            cls.cluster.remove()

    def test_hundred_bots_lose_and_reorder_nothing(self):
        started = time.monotonic()
        stats = asyncio.run(bots.run_bots(
            bots.World(), self.cluster.bot_secrets(), "127.0.0.1", self.cluster.info["ports"]["client"], BOTS,
            first_pid=1001, spread=0.02, steps=STEPS, interval=INTERVAL, chat_every=4, linger=1.0, timeout=60.0))
        elapsed = time.monotonic() - started
        errors = ["%d: %s" % (i, s.error) for i, s in enumerate(stats) if s.error]
        self.assertEqual(errors, [])
        self.assertEqual([i for i, s in enumerate(stats) if not (s.logged_in and s.left)], [])
        totals = {k: sum(getattr(s, k) for s in stats)
                  for k in ("sent", "received", "moves_seen", "chats_seen", "repeats", "lost", "reordered")}
        print("%d bots, %.1f s: %s" % (BOTS, elapsed, totals), file=sys.stderr)
        self.assertEqual((totals["lost"], totals["reordered"]), (0, 0), totals)
        # Everyone saw the others: the check above counted real traffic.
        self.assertEqual([i for i, s in enumerate(stats) if s.moves_seen == 0 or s.chats_seen == 0], [])

        code = self.cluster.stop()
        out = "".join(self.cluster.output)
        self.assertEqual(code, 0, out)
        self.assertNotIn("exited with", out)
        self.assertNotIn("still online", out)
        self.assertEqual(self.cluster.problems(), [])


if __name__ == "__main__":
    unittest.main()
