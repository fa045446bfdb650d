"""A short load check on a whole cluster of the sample world (started by
tools/cluster through clusterwire.cluster, with its private MariaDB from
clusterwire.mariadb and its own free ports): 100 bots walk and chat for about
10 seconds in each other's view. The invariants are those of every load run
(clusterwire.load, as tools/load runs it with 1000 bots): by the per-sender
sequence numbers nothing they sent to each other is lost or arrives out of
order, every bot logs in, sees the others and leaves, and every latency probe
comes back from every tier. The cluster then stops cleanly, with no sanitizer
report and no secret in any log.
"""

import os
import re
import sys
import tempfile
import unittest
from pathlib import Path

from clusterwire import cluster, load

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
BOTS = 100
SECONDS = 10.0
INTERVAL = 0.5              # seconds between moves: 20 x 0.5 s = 10 s of play


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every bot comes from 127.0.0.1: the per-address register rate must allow them all.
        cls.cluster = cluster.LocalCluster(BUILD, Path(tempfile.mkdtemp(prefix="cw-load-")), fast=True,
                                           register_rate=100000)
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
        progress = []
        report = load.run_load(self.cluster.info, self.cluster.secrets, BOTS, SECONDS, interval=INTERVAL,
                               spread=0.02, bot_timeout=60.0, progress=progress.append, progress_every=1.0)
        print(report.table(), file=sys.stderr)
        # A long run says how far it is while it runs.
        self.assertTrue(any(re.match(r" *\d+ s of about \d+: \d+ players online", p) for p in progress), progress)
        self.assertEqual(report.problems(), [])
        self.assertEqual(report.online_after, 0)

        code = self.cluster.stop()
        out = "".join(self.cluster.output)
        self.assertEqual(code, 0, out)
        self.assertNotIn("exited with", out)
        self.assertNotIn("still online", out)
        self.assertEqual(self.cluster.problems(), [])


if __name__ == "__main__":
    unittest.main()
