"""What the fault tests share: a fresh cluster per test (clusterwire.cluster,
fast mode, its own run dir and ports), bots, log counts and the online report.

The cleanup stops the cluster through the launcher, which waits for keystone's
online report to reach 0, and then fails the test on any sanitizer report or
secret in any program's output, of every run of a program started again.

A class with `shared_cluster = True` runs its cases on one cluster, started by
the first case that asks for it and stopped and checked as above after the
last; a case that asks for other settings gets a cluster of its own. The cases
of a shared cluster use player ids of their own and count log lines against a
count taken at their start.
"""

import asyncio
import collections
import os
import random
import re
import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path

from clusterwire import admin, bots, cluster
from clusterwire.client import CLIENT_PING, CLIENT_ROLE_LEAVE

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
AID = 1
WAIT = 60.0                 # the longest wait for a line or an answer
TERRAINS = ("terrain1", "terrain2")
# The sample world's scene servers log each save they send and vault's answer (the row's save count after it).
SAVE_SENT = r"save gcid=(\d+) "
SAVE_ANSWERED = r"saved gcid=(\d+) count=(\d+)"
CELL = 0.1                  # positions travel rounded to a tenth of a cell
SAMPLE_SCRIPTS = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample" / "scripts"


def gcid(pid, aid=AID):
    return (aid << 32) | pid


class FaultCase(unittest.TestCase):
    shared_cluster = False      # True: the class's cases share one cluster
    _shared = None              # that cluster and the settings it was started with

    def edited_scripts(self, edits):
        """A copy of the sample scripts, removed after the test, with `edits` ({script path: [(text, replaced
        by)]}) made; each text must be there."""
        root = Path(tempfile.mkdtemp(prefix="cw-scripts-")) / "scripts"
        shutil.copytree(SAMPLE_SCRIPTS, root)
        self.addCleanup(shutil.rmtree, root.parent, True)
        for script, swaps in edits.items():
            text = (root / script).read_text()
            for old, new in swaps:
                self.assertIn(old, text)
                text = text.replace(old, new)
            (root / script).write_text(text)
        return root

    def start_cluster(self, env=None, scripts=None):
        """scripts: a script root in place of sample/scripts."""
        cls = type(self)
        if cls.shared_cluster and cls._shared is not None and cls._shared[1] == (env, scripts):
            self.cluster = cls._shared[0]
        else:
            run_dir = Path(tempfile.mkdtemp(prefix="cw-fault-"))
            # Rounds of bots, all from 127.0.0.1, register faster than harbor's per-address default allows.
            self.cluster = cluster.LocalCluster(BUILD, run_dir, env=env, fast=True, scripts=scripts,
                                                register_rate=100000)
            if cls.shared_cluster and cls._shared is None:
                cls._shared = (self.cluster, (env, scripts))
                cls.addClassCleanup(cls._finish_shared, self.cluster)
            else:
                self.addCleanup(self._finish)
            self.cluster.start(timeout=240)
        self.world = bots.World()
        self.secrets = self.cluster.bot_secrets()
        self.ports = self.cluster.info["ports"]
        return self.cluster

    def _finish(self):
        self._stop_and_check(self.cluster, getattr(self, "_stopped_in_test", False))

    @classmethod
    def _finish_shared(cls, c):
        cls._shared = None
        cls._stop_and_check(c)

    @staticmethod
    def _stop_and_check(c, stopped=False):
        """stopped: the test stopped the cluster and checked how (stop_cluster)."""
        try:
            code = None if stopped else c.stop()
            out = "".join(c.output)
            if not stopped and (code != 0 or "still online" in out or "exited with" in out):
                raise AssertionError("the cluster's stop (exit code %s):\n%s" % (code, out))
            if c.problems():
                raise AssertionError("problems in the cluster's output: %r" % c.problems())
        finally:
            if os.environ.get("CLUSTER_KEEP_TMP") != "1":
                c.remove()

    def stop_cluster(self):
        """Stops the whole cluster (of this test alone) through the launcher; answers its output. The test
        checks how it ended; the cleanup still fails it on any sanitizer report or secret."""
        self.assertFalse(type(self).shared_cluster, "a shared cluster is stopped after its last case")
        self._stopped_in_test = True
        self.cluster.stop()
        return "".join(self.cluster.output)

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

    def wait_clients_ended_by_new_keystone(self, clients, since=0):
        """harbor met a new keystone process (its `since`-th such line is the first looked at) and had ended the
        sessions of `clients` clients: closed now, or told a few seconds into the outage already (their
        logouts kept, then dropped)."""
        new = r"keystone aid=%d answered with a new identity: closing its (\d+) clients .*, (\d+) kept logouts dropped"
        self.wait_log("harbor", new % AID, since + 1)
        closed, dropped = self.matches("harbor", new % AID)[since]
        self.assertEqual(int(closed) + int(dropped), clients)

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

    def space_counts(self):
        """Every player count of the online report (per line, instances, per scene server, all)."""
        with self.cluster.admin() as tool:
            return [int(n) for n in re.findall(r"(?:num|instance|total):\s*(-?\d+)", tool.online_report())]

    def wait_counts_zero(self, timeout=WAIT):
        """Waits until every count of the online report is 0: no player left counted in a space."""
        self.wait_until(lambda: not any(self.space_counts()), "every space count 0", timeout)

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

    # --- saves ---------------------------------------------------------------------------------------------

    def save_answers(self):
        """gcid -> the save counts vault answered, as the scene servers logged them."""
        found = collections.defaultdict(list)
        for name in TERRAINS:
            for key, n in self.matches(name, SAVE_ANSWERED):
                found[int(key)].append(int(n))
        return found

    def saves_sent(self):
        return collections.Counter(int(key) for name in TERRAINS for key in self.matches(name, SAVE_SENT))

    def rows(self):
        """gcid -> (map id, x, y, saves) of the character rows."""
        return {int(g): (int(m), float(x), float(y), int(n))
                for g, m, x, y, n in self.cluster.sql("SELECT gcid, map_id, x, y, saves FROM characters")}

    def wait_saves(self, expected):
        """Waits until vault answered `expected[pid]` saves of each player."""
        self.wait_until(lambda: all(len(self.save_answers()[gcid(pid)]) >= n for pid, n in expected.items()),
                        "answers to the saves of %d players" % len(expected))

    def assert_saves(self, expected):
        """Each player's saves were sent, answered and applied exactly `expected[pid]` times: none lost,
        none doubled, every answer a count of its own."""
        rows, answers, sent = self.rows(), self.save_answers(), self.saves_sent()
        for pid, n in expected.items():
            key = gcid(pid)
            with self.subTest(pid=pid):
                self.assertEqual(sent[key], n, "saves sent")
                # Sorted: the answers are gathered scene server by scene server.
                self.assertEqual(sorted(answers[key]), list(range(1, n + 1)), "save answers")
                self.assertEqual(rows[key][3], n, "saves in the row")

    def assert_position(self, pid, map_id, candidates):
        """The row holds the map and one of the positions (the last ones the player may have reached)."""
        row = self.rows()[gcid(pid)]
        self.assertEqual(row[0], map_id, "map of player %d" % pid)
        self.assertTrue(any(abs(row[1] - x) <= CELL + 1e-4 and abs(row[2] - y) <= CELL + 1e-4
                            for x, y in candidates),
                        "player %d saved at %r, not at one of %r" % (pid, row[1:3], candidates))

    def move_seen(self, held, pid, pos, watchers):
        """Moves a held player to pos and waits until another player saw the move (it was applied)."""
        seq = held.move(pid, *pos)
        others = [w for w in watchers if w != pid]
        self.wait_until(lambda: any(held.bot(w).stats.last_seq.get(gcid(pid)) == seq for w in others),
                        "move %d of player %d seen" % (seq, pid))

    def play_on_and_leave(self, held, map_of, saves):
        """Each held player (pid -> map id) makes a last move that a player of its map sees, then all leave;
        each is saved `saves` times in all, the last move in its row, and no one stays online."""
        last = {}
        for pid, map_id in map_of.items():
            last[pid] = (30.0 + pid % 5, 31.0)
            self.move_seen(held, pid, last[pid], [p for p, m in map_of.items() if m == map_id])
        held.leave(*map_of)
        self.wait_online(0)
        self.wait_saves({pid: saves for pid in map_of})
        self.assert_saves({pid: saves for pid in map_of})
        for pid, map_id in map_of.items():
            self.assert_position(pid, map_id, [last[pid]])

    def assert_clean(self, stats):
        for s in stats:
            self.assertEqual(s.error, "", s.summary())
            self.assertTrue(s.logged_in and s.left, s.summary())
            self.assertEqual((s.lost, s.reordered), (0, 0), s.summary())


class OnThread:
    """Work that goes on on a thread of its own (its _run) from start() until
    stop() asks it to end (the _stop event)."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        raise NotImplementedError

    def _end(self, timeout, what):
        self._stop.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("%s did not end within %.0f s" % (what, timeout))


class BotRounds(OnThread):
    """Rounds of bots with the same player ids, one after the other on a
    thread, until stop(): traffic that goes on while a program is killed."""

    def __init__(self, case, count, first_pid, **kw):
        super().__init__()
        self.case, self.count, self.first_pid, self.kw = case, count, first_pid, kw
        self.rounds = []            # BotStats lists, one per finished round

    def _run(self):
        last_seqs = {}
        while not self._stop.is_set():
            # A round may resume players the last one left online: their numbers go on from that round's.
            live = []
            self.rounds.append(self.case.run_bots(self.count, self.first_pid, live=live, resume_seqs=last_seqs,
                                                  **self.kw))
            last_seqs = {b.pid: b.seq for b in live}

    def stop(self, timeout=WAIT * 2):
        self._end(timeout, "a round of bots")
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

    def login(self, *pids, timeout=None, again_on=None):
        """timeout: how long each login may wait for its entry (the bots' default when None); again_on: a
        LoginFailed reason on which the client logs in again at once, as often as the time-out lets it."""
        async def one(pid):
            bot = self.case.bot(pid) if timeout is None else self.case.bot(pid, timeout=timeout)
            deadline = time.monotonic() + bot.timeout
            while True:
                try:
                    conn, reader = await bot._login()
                    break
                except bots.LoginFailed as e:
                    if again_on is None or again_on not in str(e) or time.monotonic() > deadline:
                        raise
                    await asyncio.sleep(0.1)
            self.players[pid] = (bot, conn, reader)

        async def all_of():
            await asyncio.gather(*(one(pid) for pid in pids))
        self._run(all_of(), WAIT if timeout is None else timeout + WAIT)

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

    def ping(self):
        """Each held player pings, as an idle client does (harbor drops a client silent for too long)."""
        async def all_of():
            for bot, conn, _ in list(self.players.values()):
                conn.send(CLIENT_PING)
                await conn.writer.drain()
        self._run(all_of())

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


class KeepAlive(OnThread):
    """Held players ping every few seconds on a thread until stop(): players that stay idle through a long
    fault stay connected."""

    def __init__(self, held, interval=5.0):
        super().__init__()
        self.held, self.interval = held, interval

    def _run(self):
        while not self._stop.wait(self.interval):
            try:
                self.held.ping()
            except Exception:  # noqa: BLE001 - a player that just left: the next round pings the others
                pass

    def stop(self):
        self._end(WAIT, "the pings")


class Mover(OnThread):
    """Moves held players about their spot on a thread until stop(), each a
    step every `interval` seconds, and keeps every position each player sent
    by its sequence number. Players of one map must stay in each other's
    view: another player seeing a move is what confirms it was applied."""

    def __init__(self, held, pids, interval=0.05, low=28.0, high=36.0):
        super().__init__()
        self.held, self.pids, self.interval, self.low, self.high = held, list(pids), interval, low, high
        self.sent = {pid: {} for pid in self.pids}     # pid -> {seq: (x, y)}
        self.failed = set()                             # players whose connection refused a move
        self._rng = random.Random(11)

    def _run(self):
        while not self._stop.is_set():
            for pid in self.pids:
                if pid in self.failed or self._stop.is_set():
                    continue
                x, y = (round(self._rng.uniform(self.low, self.high), 1) for _ in range(2))
                try:
                    self.sent[pid][self.held.move(pid, x, y)] = (x, y)
                except Exception:  # noqa: BLE001 - a closed connection ends that player's walk
                    self.failed.add(pid)
            self._stop.wait(self.interval)

    def stop(self):
        self._end(WAIT, "the mover")

    def confirmed(self, pid, watchers):
        """The highest sequence number of the player that another one saw (0: none)."""
        return max((self.held.bot(w).stats.last_seq.get(gcid(pid), 0)
                    for w in watchers if w != pid and w in self.held.players), default=0)

    def since(self, pid, seq):
        """The positions the player sent from sequence number `seq` on."""
        return [pos for s, pos in sorted(self.sent[pid].items()) if s >= seq]
