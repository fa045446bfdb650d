"""kill -9 of the MySQL server while bots log in, move and log out (each
logout a save), started again after OUTAGE seconds (below vault's
Mysql.OutageWaitSeconds, default 60): first logins made during the outage
complete late, every save is answered as saved (none fails, none is lost)
and MySQL holds each exactly once.

The sample world counts saves in the row (characters.saves); vault answers
each save with the count it wrote, and the scene server logs the save it
sends ("save gcid=") and the answer ("saved gcid= count=", or "save failed
gcid=")."""

import threading
import time
import unittest

from faultcase import FaultCase, BotRounds, TERRAINS, gcid

PIDS = range(201, 207)      # bots that come and go all the time
NEW = range(211, 214)       # characters whose first login falls into the outage
OUTAGE = 8.0                # seconds MySQL is away


class MySqlKilled(FaultCase):
    def test_mysql_killed_mid_traffic_and_started_again(self):
        self.start_cluster()
        traffic = BotRounds(self, len(PIDS), PIDS[0], timeout=OUTAGE + 25).start()
        try:
            self.wait_until(lambda: sum(map(len, self.save_answers().values())) >= len(PIDS), "answered saves")
            self.cluster.kill("mariadb")
            self.wait_log("vault", r"MySQL connection lost")
            # New characters log in while MySQL is away: their rows cannot even be read. The logins wait
            # (the bots' time-out outlasts the outage) and complete once it is back.
            late = []
            logins = threading.Thread(target=lambda: late.append(
                self.run_bots(len(NEW), NEW[0], timeout=OUTAGE + 25)), daemon=True)
            logins.start()
            time.sleep(OUTAGE)      # the outage itself
            before = sum(self.saves_sent().values())
            self.cluster.start_program("mariadb")
            logins.join(3 * (OUTAGE + 25))
            self.assertEqual(len(late), 1, "the late logins did not end")
            self.assert_clean(late[0])
            # Traffic goes on after the server is back: saves sent since are answered too.
            self.wait_until(lambda: sum(self.saves_sent().values()) >= before + len(PIDS), "saves after the outage")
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
        for pid in list(PIDS) + list(NEW):
            key = gcid(pid)
            with self.subTest(pid=pid):
                # Each save answered once with a count of its own: 1, 2, ... up to the row's count.
                self.assertEqual(sorted(answers[key]), list(range(1, sent[key] + 1)))
                self.assertEqual(int(rows[str(key)]), sent[key])


if __name__ == "__main__":
    unittest.main()
