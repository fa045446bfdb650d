"""kill -9 of the MySQL server while bots log in, move and log out (each
logout a save), in two rounds on one cluster:

1. Away for OUTAGE seconds, below vault's Mysql.OutageWaitSeconds (default
   60): players online at the kill leave while it is away, first logins
   made during the outage complete late, every save is answered as saved
   (none fails, none is lost) and MySQL holds each exactly once.
2. vault started again with a bound of BOUND seconds, then MySQL away for
   OUTAGE_PAST_BOUND seconds: the saves and logins of the outage fail
   visibly (each save answered with count 0 and logged by the scene server,
   each login answered LoginFailed to its client), nothing of them is
   applied, vault says so at most once per worker, and once the server is
   back the same characters log in and save exactly once.

The sample world counts saves in the row (characters.saves); vault answers
each save with the count it wrote, and the scene server logs the save it
sends ("save gcid="), the answer ("saved gcid= count=") or the failure
("save failed gcid="). The failure is a script failure line, limited per
call site (Log.LimitLines per Log.LimitSeconds): the lines past the limit
are counted in one "log lines suppressed" line of that site, written once
the window has passed, which does not say whose saves they were."""

import asyncio
import re
import sys
import threading
import time
import unittest

from faultcase import AID, SAMPLE_SCRIPTS, FaultCase, BotRounds, HeldPlayers, TERRAINS, gcid

PIDS = range(201, 207)      # bots that come and go all the time
NEW = range(211, 214)       # characters whose first login falls into the outage
LEAVING = range(241, 251)   # online when MySQL goes away in round 1; they leave (a save each) during the outage
OUTAGE = 20.0               # seconds MySQL is away in round 1
BOUND = 4                   # vault's outage bound in round 2 (seconds)
OUTAGE_PAST_BOUND = 10.0    # seconds MySQL is away in round 2
HELD = range(221, 225)      # online when MySQL goes away in round 2; they leave during the outage
NEW_PAST = range(231, 234)  # first logins during the outage of round 2
LUA_WORKERS = 3             # sample/config/vault.lua LuaThreadCount
REGISTERED = {"keystone": r"Base server register to DB server OK"}
REGISTERED.update({name: r"Map server %d register to DB server OK" % i for i, name in enumerate(TERRAINS, 1)})


def caller_site(script, text):
    """"<file>:<line>" of the line of a sample script holding text: a limited script line's kind ends in the
    site of the call that wrote it."""
    path = SAMPLE_SCRIPTS / script
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if text in line:
            return "%s:%d" % (path.name, number)
    raise AssertionError("%r not in %s" % (text, path))


SAVE_FAILED_SITE = caller_site("terrain/terrain_interface.lua", 'log_error("save failed gcid="')


def back_lines(logs):
    """(failed tries, statements failed unsent) of each "connection back" line."""
    return [(int(t), int(s)) for t, s in re.findall(
        r"MySQL connection back after \d+ ms \((\d+) failed tries, (\d+) statements failed", logs)]


class MySqlKilled(FaultCase):
    def test_mysql_killed_below_and_past_the_outage_bound(self):
        self.start_cluster()
        self.round_below_the_bound()
        self.round_past_the_bound()

    def round_below_the_bound(self):
        held = HeldPlayers(self)
        held.login(*LEAVING)
        traffic = BotRounds(self, len(PIDS), PIDS[0], timeout=OUTAGE + 25).start()
        try:
            self.wait_until(lambda: sum(map(len, self.save_answers().values())) >= len(PIDS), "answered saves")
            self.open_accounts(NEW)
            self.cluster.kill("mariadb")
            at_kill = sum(self.saves_sent().values())
            self.wait_log("vault", r"MySQL connection lost")
            held.leave(*LEAVING)
            # New characters log in while MySQL is away: their rows cannot even be read. The logins wait
            # (the bots' time-out outlasts the outage) and complete once it is back.
            late = []
            logins = threading.Thread(target=lambda: late.append(
                self.run_bots(len(NEW), NEW[0], timeout=OUTAGE + 25)), daemon=True)
            logins.start()
            time.sleep(OUTAGE)      # the outage itself
            during = sum(self.saves_sent().values())
            self.cluster.start_program("mariadb")
            back = time.monotonic()
            logins.join(3 * (OUTAGE + 25))
            recovery = time.monotonic() - back
            self.assertEqual(len(late), 1, "the late logins did not end")
            self.assert_clean(late[0])
            # Traffic goes on after the server is back: saves sent since are answered too.
            self.wait_until(lambda: sum(self.saves_sent().values()) >= during + len(PIDS), "saves after the outage")
        finally:
            traffic.stop()
        self.wait_online(0)
        sent = self.saves_sent()
        self.wait_until(lambda: sum(map(len, self.save_answers().values())) == sum(sent.values()),
                        "an answer to every save")
        for name in TERRAINS:
            self.assertEqual(self.count(name, r"save failed gcid="), 0, name)
        self.assertEqual(self.count("keystone", r"character load failed"), 0)
        self.assertNotIn("past the outage bound", self.cluster.logs("vault"))
        self.assertIn("MySQL connection back after", self.cluster.logs("vault"))

        rows = dict(self.cluster.sql("SELECT gcid, saves FROM characters"))
        answers = self.save_answers()
        for pid in list(PIDS) + list(NEW) + list(LEAVING):
            key = gcid(pid)
            with self.subTest(pid=pid):
                # Each save answered once with a count of its own: 1, 2, ... up to the row's count.
                self.assertEqual(sorted(answers[key]), list(range(1, sent[key] + 1)))
                self.assertEqual(int(rows[str(key)]), sent[key])
        print("\nround 1: MySQL away %.0f s: %d saves sent (%d while it was away), %d answered, %d in MySQL; "
              "late logins done %.1f s after MySQL was back" % (
                  OUTAGE, sum(sent.values()), during - at_kill, sum(map(len, answers.values())),
                  sum(int(n) for n in rows.values()), recovery), file=sys.stderr)

    def open_accounts(self, pids):
        """The account service keeps its accounts in the MySQL server: a first login during the outage has
        its account from before, as a player does."""
        for pid in pids:
            self.secrets.tickets.open(AID, pid)

    def login_until_served(self, pids):
        """Bots for pids, each run again while its login is answered LoginFailed; answers the last stats."""
        async def together(pids):
            return await asyncio.gather(*(self.bot(pid, steps=6, interval=0.05, linger=0.2).run() for pid in pids))
        done, waiting = {}, list(pids)
        for attempt in range(100):
            runs = asyncio.run(together(waiting))
            done.update(zip(waiting, runs))
            waiting = [pid for pid, s in zip(waiting, runs) if s.error.startswith("LoginFailed")]
            if not waiting:
                break
            time.sleep(0.2)
        return [done[pid] for pid in pids]

    def round_past_the_bound(self):
        # vault again, with a short bound (read at start).
        with open(self.cluster.run_dir / "vault" / "vault.lua", "a") as f:
            f.write("\nMysql.OutageWaitSeconds = %d\n" % BOUND)
        registered = {name: self.count(name, pattern) for name, pattern in REGISTERED.items()}
        self.cluster.kill("vault")
        self.cluster.start_program("vault")
        for name, pattern in REGISTERED.items():
            self.wait_log(name, pattern, registered[name] + 1)
        logs = self.cluster.logs("vault")
        bound_lines, backs = logs.count("past the outage bound"), len(back_lines(logs))

        held = HeldPlayers(self)
        held.login(*HELD)
        self.open_accounts(NEW_PAST)
        self.cluster.kill("mariadb")
        down = time.monotonic()
        # Saves and first logins meet the outage; past the bound each fails visibly and at once.
        held.leave(*HELD)
        failed_logins = self.run_bots(len(NEW_PAST), NEW_PAST[0], timeout=BOUND + 20)
        for s in failed_logins:
            self.assertTrue(s.error.startswith("LoginFailed") and s.login_failed == 1, s.summary())
        failures = lambda: sum(self.count(name, r"save failed gcid=") for name in TERRAINS)  # noqa: E731
        self.wait_until(lambda: failures() >= len(HELD), "a failure answer to every save of the outage")
        failed = failures()
        load_failures = self.count("keystone", r"character load failed")
        time.sleep(max(0.0, OUTAGE_PAST_BOUND - (time.monotonic() - down)))    # the rest of the outage
        self.cluster.start_program("mariadb")
        back = time.monotonic()

        # The same characters again: their logins, and saves that now apply once. A worker past the bound
        # tries the server every 2 s, so a login right after it is back may still be answered LoginFailed.
        self.assert_clean(self.login_until_served([HELD[0]]))
        recovery = time.monotonic() - back
        self.assert_clean(self.login_until_served(list(HELD[1:]) + list(NEW_PAST)))
        self.wait_online(0)
        self.wait_saves({pid: 1 for pid in list(HELD) + list(NEW_PAST)})

        logs = self.cluster.logs("vault")
        new_bound_lines = logs.count("past the outage bound") - bound_lines
        self.assertGreaterEqual(new_bound_lines, 1)
        self.assertLessEqual(new_bound_lines, LUA_WORKERS, "said once per worker and outage")
        refused = sum(s for _, s in back_lines(logs)[backs:])
        self.assertGreaterEqual(refused, len(HELD) + len(NEW_PAST), "failed statements counted")
        self.assertEqual(failed, len(HELD))
        self.assertEqual(load_failures, len(NEW_PAST))
        # Nothing of a failed save or load was applied, nothing twice. A logout whose save failed stays until a
        # save of it is applied (keystone asks again, or a login resumes the copy), so a held player's save may
        # fail more than once while MySQL is away; every save sent failed visibly or was applied exactly once.
        # Four held players failing every few seconds pass the failure line's limit when MySQL is away long
        # enough: the failures not written are the ones its "log lines suppressed" line counts.
        self.assert_saves({pid: 1 for pid in NEW_PAST})
        rows, answers, sent = self.rows(), self.save_answers(), self.saves_sent()
        failed_of = {pid: sum(self.count(name, r"save failed gcid=%d\b" % gcid(pid)) for name in TERRAINS)
                     for pid in HELD}
        for pid in HELD:
            with self.subTest(pid=pid):
                applied = answers[gcid(pid)]
                self.assertGreaterEqual(failed_of[pid], 1)
                self.assertGreaterEqual(len(applied), 1)
                self.assertEqual(applied, list(range(1, len(applied) + 1)), "every applied save a count of its own")
                self.assertLessEqual(failed_of[pid] + len(applied), sent[gcid(pid)], "no save answered twice")
                self.assertEqual(rows[gcid(pid)][3], len(applied))
        unwritten = sum(sent[gcid(pid)] - failed_of[pid] - len(answers[gcid(pid)]) for pid in HELD)
        self.wait_until(lambda: self.suppressed_failures() >= unwritten,
                        "%d save failures counted as suppressed lines" % unwritten)
        self.assertEqual(self.suppressed_failures(), unwritten, "every save failed or applied once")
        print("round 2: bound %d s, MySQL away %.0f s: %d saves and %d first logins failed visibly (%d "
              "statements failed unsent, %d bound lines, %d save failure lines suppressed); first login %.1f s "
              "after MySQL was back" % (BOUND, OUTAGE_PAST_BOUND, failed, len(failed_logins), refused,
                                         new_bound_lines, unwritten, recovery), file=sys.stderr)

    def suppressed_failures(self):
        """The scene servers' "save failed" lines the log limit counted instead of writing."""
        pattern = r"log lines suppressed, kind=script line: .* < .*%s, count=(\d+)$" % re.escape(SAVE_FAILED_SITE)
        return sum(int(n) for name in TERRAINS for n in self.matches(name, pattern))


if __name__ == "__main__":
    unittest.main()
