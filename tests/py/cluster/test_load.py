"""A short load check on a whole cluster of the sample world (started by
tools/cluster through clusterwire.cluster, with its private MariaDB from
clusterwire.mariadb and its own free ports): 100 bots walk and chat for about
10 seconds in each other's view. The invariants are those of every load run
(clusterwire.load, as tools/load runs it with 1000 bots): by the per-sender
sequence numbers nothing they sent to each other is lost or arrives out of
order, every bot logs in, sees the others and leaves, and every latency probe
comes back from every tier. The cluster then stops cleanly, with no sanitizer
report and no secret in any log. A run whose logouts cannot be saved (MariaDB
frozen as its bots leave) names its bots, though players of the world who
left meanwhile bring keystone's whole count back to its figure before the run.
A run whose scene server is stopped (SIGSTOP) under its bots' logouts and
killed fails naming each character keystone then gave up without a save.
tools/load itself, stopped by a signal while its bots run, stops the cluster
it started.
"""

import asyncio

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import programtest
from clusterwire import admin, bots, cluster, load, pids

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

    def test_a_run_whose_logouts_cannot_be_saved_names_its_bots_while_others_leave(self):
        # The world's total came back to its count before the run (others left as the run's own logouts hung on
        # a frozen MariaDB), and the run said "invariants held".
        info, secrets = self.cluster.info, self.cluster.secrets
        mariadb = pids.find(self.cluster.run_dir)[pids.MARIADB]
        others_done, frozen, others = threading.Event(), [], []

        def other_players():
            others.append(load.run_load(info, secrets, 4, 3.0, interval=0.5, first_pid=700, bot_timeout=60.0))
            others_done.set()

        def progress(line):
            # Frozen once the others have left and the run's own four are in.
            if not frozen and others_done.is_set() and re.search(r": 4 players online", line):
                programtest.freeze(mariadb)
                frozen.append(line)
        world = threading.Thread(target=other_players)
        world.start()
        try:
            with self.cluster.admin() as tool:
                deadline = time.monotonic() + 60
                while admin.online_total(tool.online_report()) < 4 and time.monotonic() < deadline:
                    time.sleep(0.2)
            report = load.run_load(info, secrets, 4, 15.0, interval=0.5, first_pid=800, bot_timeout=60.0,
                                   settle_timeout=15.0, progress=progress, progress_every=1.0)
        finally:
            world.join(120)
            programtest.thaw(mariadb)
            with self.cluster.admin() as tool:          # the saves land now: the next test finds nobody online
                deadline = time.monotonic() + 120
                while admin.online_total(tool.online_report()) and time.monotonic() < deadline:
                    time.sleep(0.5)
        self.assertTrue(frozen, "MariaDB was not frozen during the run")
        self.assertEqual(others[0].held_after, [])
        # The total shows nothing: the others' leaving made up for the run's unsaved logouts.
        self.assertLessEqual(report.online_after, report.online_before)
        self.assertIn("4 of the run's bots not logged out after the run (keystone still holds their characters): "
                      "[800, 801, 802, 803]", report.problems())

    def test_a_scene_server_crash_under_the_runs_logouts_names_the_characters_it_lost(self):
        # keystone said "scene server 1 ended without an orderly stop: 20 characters on it lost what they did
        # since their last save", the rows held no save, and the check "every logout saved" held: it asked only
        # whether keystone still held them.
        run = list(range(900, 905))
        watcher = Watcher(self.cluster, 899)
        self.addCleanup(watcher.close)
        tool = subprocess.Popen([sys.executable, str(TOOL), "--cluster", str(self.cluster.run_dir), "--bots",
                                 str(len(run)), "--seconds", "8", "--interval", "0.5", "--processes", "1",
                                 "--homes", "spawn", "--first-pid", str(run[0])],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(tool.stdout), daemon=True)
        reader.start()
        terrain = self.cluster.info["programs"]["terrain1"]["pid"]
        # Once every bot of the run is in the scene, walking: their logouts then meet a scene server that
        # stopped.
        deadline = time.monotonic() + 120
        while not watcher.heard(run) and time.monotonic() < deadline and tool.poll() is None:
            time.sleep(0.1)
        self.assertTrue(watcher.heard(run), "".join(lines))
        programtest.freeze(terrain)
        try:
            while not any(line.startswith("bots done") for line in lines) and tool.poll() is None:
                time.sleep(0.1)
        finally:
            self.cluster.kill("terrain1")
        self.cluster.start_program("terrain1")
        tool.wait(240)
        reader.join(30)
        out = "".join(lines)
        self.assertEqual(tool.returncode, 1, out)
        rows = {int(g): int(n) for g, n in self.cluster.sql(
            "SELECT gcid, saves FROM characters WHERE gcid IN (%s)" % ",".join(str(gcid(p)) for p in run))}
        self.assertEqual(rows, {gcid(p): 0 for p in run})
        named = "; ".join("pid %d (gcid %d, nick bot%d: no save in its row in the run)" % (p, gcid(p), p)
                          for p in run)
        self.assertIn("PROBLEM: 5 of the run's characters given up without a save in their rows (%s): %s\n" % (
            load.OLDER_STATE, named), out)
        self.assertNotIn("invariants held", out)
        # keystone writes it at the new process's first report, which nothing the tool waited for follows.
        lost = r"scene server 1 ended without an orderly stop: \d+ characters on it lost"
        deadline = time.monotonic() + 30
        while not re.search(lost, self.cluster.logs("keystone")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertRegex(self.cluster.logs("keystone"), lost)
        watcher.close()
        with self.cluster.admin() as admin_tool:        # the next test finds nobody online
            deadline = time.monotonic() + 60
            while admin.online_total(admin_tool.online_report()) and time.monotonic() < deadline:
                time.sleep(0.5)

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


def gcid(pid):
    return (1 << 32) | pid


class Watcher:
    """A player logged in at the spawn point on an event loop of its own: heard(pids) once each of those
    players came into its view (their EnterMap went out with it) or moved there."""

    def __init__(self, c, pid):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.bot = bots.Bot(bots.World(), c.bot_secrets(), "127.0.0.1", c.info["ports"]["client"], 1, pid,
                            timeout=60.0)
        self.conn = self.reader = None
        try:
            self.conn, self.reader = asyncio.run_coroutine_threadsafe(self.bot._login(), self.loop).result(90)
        except BaseException:
            self.close()
            raise

    def heard(self, pids):
        return {gcid(p) for p in pids} <= set(self.bot.stats.last_seq)

    def close(self):
        """Drops the connection at once (keystone may have forced the player out already)."""
        if self.loop.is_closed():
            return

        def drop():
            if self.reader:
                self.reader.cancel()
            if self.conn:
                self.conn.writer.transport.abort()
            self.loop.stop()
        self.loop.call_soon_threadsafe(drop)
        self.thread.join(30)
        self.loop.close()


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
        # The bot processes are joined before the tool exits; multiprocessing's helper process (its resource
        # tracker) ends when it reads the tool's end, a moment later.
        deadline = time.monotonic() + 10
        while session_members(tool.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(session_members(tool.pid), [], "bot processes outlived the tool")


if __name__ == "__main__":
    unittest.main()
