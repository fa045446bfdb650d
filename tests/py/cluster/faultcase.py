"""What the fault tests share: a fresh cluster per test (clusterwire.cluster,
fast mode, its own run dir and ports), bots, log counts and the online report.

The cleanup stops the cluster through the launcher, which waits for keystone's
online report to reach 0, and then fails the test on any sanitizer report or
secret in any program's output, of every run of a program started again.
"""

import asyncio
import os
import re
import tempfile
import threading
import time
import unittest
from pathlib import Path

from clusterwire import admin, bots, cluster
from clusterwire.client import CLIENT_ROLE_LEAVE

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
AID = 1
WAIT = 60.0                 # the longest wait for a line or an answer


def gcid(pid, aid=AID):
    return (aid << 32) | pid


class FaultCase(unittest.TestCase):
    def start_cluster(self, env=None):
        run_dir = Path(tempfile.mkdtemp(prefix="cw-fault-"))
        # Rounds of bots, all from 127.0.0.1, register faster than harbor's per-address default allows.
        self.cluster = cluster.LocalCluster(BUILD, run_dir, env=env, fast=True, register_rate=100000)
        self.addCleanup(self._finish)
        self.cluster.start(timeout=240)
        self.world = bots.World()
        self.secrets = self.cluster.bot_secrets()
        self.ports = self.cluster.info["ports"]
        return self.cluster

    def _finish(self):
        c = self.cluster
        try:
            code = c.stop()
            out = "".join(c.output)
            self.assertEqual(code, 0, out)
            self.assertNotIn("still online", out)
            self.assertNotIn("exited with", out)
            self.assertEqual(c.problems(), [])
        finally:
            if os.environ.get("CLUSTER_KEEP_TMP") != "1":
                c.remove()

    # --- logs ----------------------------------------------------------------------------------------------

    def matches(self, name, pattern):
        """Every match of a regex in one program's logs (all its runs), as group tuples or texts."""
        return re.findall(pattern, self.cluster.logs(name), re.M)

    def count(self, name, pattern):
        return len(self.matches(name, pattern))

    def wait_log(self, name, pattern, count=1, timeout=WAIT):
        """Waits until a regex matches `count` times in one program's logs."""
        self.wait_until(lambda: self.count(name, pattern) >= count,
                        "%d x %r in the logs of %s" % (count, pattern, name), timeout)

    def wait_until(self, condition, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("no %s within %.0f s" % (what, timeout))
            time.sleep(0.1)

    # --- players -------------------------------------------------------------------------------------------

    def online(self):
        with self.cluster.admin() as tool:
            return admin.online_total(tool.online_report())

    def wait_online(self, total, timeout=WAIT):
        self.wait_until(lambda: self.online() == total, "online report of %d" % total, timeout)

    def bot(self, pid, **kw):
        kw.setdefault("timeout", 20.0)
        return bots.Bot(self.world, self.secrets, "127.0.0.1", self.ports["client"], AID, pid, **kw)

    def run_bots(self, count, first_pid, **kw):
        kw.setdefault("steps", 6)
        kw.setdefault("interval", 0.05)
        kw.setdefault("linger", 0.2)
        kw.setdefault("timeout", 20.0)
        return asyncio.run(bots.run_bots(self.world, self.secrets, "127.0.0.1", self.ports["client"], count,
                                         aid=AID, first_pid=first_pid, **kw))

    def assert_clean(self, stats):
        for s in stats:
            self.assertEqual(s.error, "", s.summary())
            self.assertTrue(s.logged_in and s.left, s.summary())
            self.assertEqual((s.lost, s.reordered), (0, 0), s.summary())


class BotRounds:
    """Rounds of bots with the same player ids, one after the other on a
    thread, until stop(): traffic that goes on while a program is killed."""

    def __init__(self, case, count, first_pid, **kw):
        self.case, self.count, self.first_pid, self.kw = case, count, first_pid, kw
        self.rounds = []            # BotStats lists, one per finished round
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.rounds.append(self.case.run_bots(self.count, self.first_pid, **self.kw))

    def stop(self, timeout=WAIT * 2):
        self._stop.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("a round of bots did not end within %.0f s" % timeout)
        return self.rounds


class HeldPlayers:
    """Players that log in and stay until told to leave or drop, on an event
    loop of their own (a thread), so the test can act while they are online.
    Each keeps its Bot (its reader counts what it sees) and connection."""

    def __init__(self, case):
        self.case = case
        self.players = {}           # pid -> (Bot, AsyncClient, reader task)
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        case.addCleanup(self.close)

    def _run(self, coro, timeout=WAIT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def login(self, *pids):
        async def one(pid):
            bot = self.case.bot(pid)
            conn, reader = await bot._login()
            self.players[pid] = (bot, conn, reader)

        async def all_of():
            await asyncio.gather(*(one(pid) for pid in pids))
        self._run(all_of())

    def bot(self, pid):
        return self.players[pid][0]

    def move(self, pid, x, y):
        """Sends one Move with the player's next sequence number; answers the number."""
        async def send():
            bot, conn, _ = self.players[pid]
            bot.seq += 1
            conn.send(bot.world.op["C2M_MOVE"], bot.world.encode("Move", {"seq": bot.seq, "x": x, "y": y}),
                      bots.ENCODE_PB)
            await conn.writer.drain()
            return bot.seq
        return self._run(send())

    def portal(self, pid, map_id, timeout=WAIT):
        """Takes the portal to another map; returns once the player entered it."""
        async def go():
            bot, conn, _ = self.players[pid]
            bot._entered.clear()
            conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": map_id}), bots.ENCODE_PB)
            await asyncio.wait_for(bot._entered.wait(), timeout)
            return bot.map_id
        if self._run(go()) != map_id:
            raise AssertionError("player %d did not reach map %d" % (pid, map_id))

    def leave(self, *pids, soft=True):
        """A role leave (soft) or a dropped connection (not soft), then the connection closes."""
        async def one(pid):
            bot, conn, reader = self.players.pop(pid)
            if soft:
                conn.send(CLIENT_ROLE_LEAVE)
            reader.cancel()
            await conn.close()

        async def all_of():
            await asyncio.gather(*(one(pid) for pid in pids))
        self._run(all_of())

    def close(self):
        if self.players:
            self.leave(*list(self.players), soft=False)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        self.loop.close()
