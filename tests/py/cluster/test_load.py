"""A short load check on a whole cluster of the sample world (started by
tools/cluster through clusterwire.cluster, with its private MariaDB from
clusterwire.mariadb and its own free ports): 100 bots walk and chat for about
10 seconds in each other's view. The invariants are those of every load run
(clusterwire.load, as tools/load runs it with 1000 bots): by the per-sender
sequence numbers nothing they sent to each other is lost or arrives out of
order, every bot logs in, sees the others and leaves, and every latency probe
comes back from every tier. The cluster then stops cleanly, with no sanitizer
report and no secret in any log. tools/load itself, stopped by a signal while
its bots run, stops the cluster it started.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import cluster, load

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
TOOL = Path(__file__).resolve().parents[3] / "tools" / "load"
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
        self.assertEqual((report.held_after, report.online_after), ([], 0))

        code = self.cluster.stop()
        out = "".join(self.cluster.output)
        self.assertEqual(code, 0, out)
        self.assertNotIn("exited with", out)
        self.assertNotIn("still online", out)
        self.assertEqual(self.cluster.problems(), [])


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def session_members(sid):
    """Processes (not zombies) of a session, as "name (pid)"."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        rest = text[text.rindex(")") + 2:].split()
        if rest[0] != "Z" and int(rest[3]) == sid:
            found.append("%s (%s)" % (text[text.index("(") + 1:text.rindex(")")], stat.parent.name))
    return found


class LoadToolStops(unittest.TestCase):
    def test_a_signal_stops_the_bots_and_the_cluster_of_its_own(self):
        # Killed with SIGTERM, tools/load left its whole cluster running.
        tool = subprocess.Popen([sys.executable, str(TOOL), "--build", str(BUILD), "--bots", "10", "--seconds", "60",
                                 "--interval", "1", "--processes", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.addCleanup(lambda: tool.poll() is None and os.killpg(tool.pid, signal.SIGKILL))
        lines, run_dir = [], None
        for line in tool.stdout:
            lines.append(line)
            m = re.match(r"starting a cluster from .* in (\S+)$", line.strip())
            if m:
                run_dir = Path(m.group(1))
                self.addCleanup(shutil.rmtree, run_dir, True)
            if line.startswith("cluster up"):
                break
        self.assertIsNotNone(run_dir, "".join(lines))
        info = json.loads((run_dir / "cluster.json").read_text())
        pids = [int(p.read_text()) for p in run_dir.rglob("*.pid")] + [info["launcher_pid"]]
        self.assertGreaterEqual(len(pids), 8, pids)     # MariaDB, the account service, five programs, launcher
        # Once the bots are in, not before: the stop must take them down as well.
        for line in tool.stdout:
            lines.append(line)
            if "bots log in" in line:
                break
        time.sleep(2)
        tool.send_signal(signal.SIGTERM)
        rest, _ = tool.communicate(timeout=240)
        out = "".join(lines) + rest
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, out)
        self.assertIn("stopped by SIGTERM; the cluster of its own is stopped", out)
        self.assertEqual([pid for pid in pids if alive(pid)], [], out)
        self.assertEqual(session_members(tool.pid), [], "bot processes outlived the tool")


if __name__ == "__main__":
    unittest.main()
