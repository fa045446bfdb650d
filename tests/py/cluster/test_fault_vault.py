"""kill -9 of vault while bots log in, play and log out (each logout a save),
players leave while it is down, then vault started again: keystone and both scene servers register again with
the ids vault gave them before, neither starts its script world twice, every
save vault answered before the kill is in MySQL and no save is applied twice.

The sample world counts saves in the row (characters.saves); vault answers
each save with the count it read back, and the scene server logs the save it
sends ("save gcid=") and the answer ("saved gcid= count=")."""

import unittest

from faultcase import TERRAINS, FaultCase, BotRounds, HeldPlayers, gcid

PIDS = range(101, 107)      # bots that come and go all the time
HELD = (111, 112, 113)      # players online at the kill, who leave while vault is down


class VaultKilled(FaultCase):
    def test_vault_killed_mid_traffic_and_started_again(self):
        self.start_cluster()
        registered = {"keystone": r"Register To DB Server, Get sid from database:retCode=0, sid=(\d+)"}
        registered.update({name: r"Get sid from database:retCode=0, sid=(\d+)" for name in TERRAINS})
        first_sids = {name: self.matches(name, pattern) for name, pattern in registered.items()}
        for name, sids in first_sids.items():
            self.assertEqual(len(sids), 1, name)

        held = HeldPlayers(self)
        held.login(*HELD)
        traffic = BotRounds(self, len(PIDS), PIDS[0], timeout=8.0).start()
        try:
            # Mid-traffic: some saves were answered, more logins and logouts are on their way.
            self.wait_until(lambda: sum(map(len, self.save_answers().values())) >= len(PIDS), "answered saves")
            self.cluster.kill("vault")
            # Both kinds of peer noticed the loss and are trying to reconnect.
            self.wait_log("keystone", r"\[B2D\] ReConnect database error")
            for name in TERRAINS:
                self.wait_log(name, r"\[M2D\] ReConnect database error")
            # Their logouts save while vault is down: each save waits unsent in the scene server's output for
            # the link to come back (its logout waits with it, up to 30 s), so none is answered yet.
            held.leave(*HELD)
            for pid in HELD:
                self.wait_until(lambda: self.saves_sent()[gcid(pid)] == 1, "save of player %d sent" % pid)
            before = self.save_answers()        # vault is gone: every answer logged was sent before the kill
            for pid in HELD:
                self.assertNotIn(gcid(pid), before)
            self.cluster.start_program("vault")

            # Each peer registers again with its old id and gets it back.
            self.wait_log("keystone", r"Base server register to DB server OK", 2)
            for i, name in enumerate(TERRAINS, 1):
                self.wait_log(name, r"Map server %d register to DB server OK" % i, 2)
            for name, pattern in registered.items():
                with self.subTest(peer=name):
                    self.assertEqual(self.matches(name, pattern), first_sids[name] * 2)
            self.assertEqual(self.matches("keystone", r"\[B2D\] Start Register to Vault, id=(\d+)")[-1],
                             first_sids["keystone"][0])
            for name in TERRAINS:
                self.assertEqual(self.matches(name, r"\[M2D\] Start Register to Vault, id=(\d+)")[-1],
                                 first_sids[name][0])
        finally:
            traffic.stop()
        # The script worlds started once, at the first registration.
        self.assertEqual(self.count("keystone", r"sample world starts"), 1)
        for i, name in enumerate(TERRAINS, 1):
            self.assertEqual(self.count(name, r"scene server %d world starts" % i), 1, name)

        # Players come and go as before; their logouts are saved and answered again. The rounds start from an
        # empty world: a bot's sequence numbers start afresh with each login, so an observer that still saw the
        # same player's last session would count the new one as reordered.
        self.wait_online(0)
        answered = {key: len(counts) for key, counts in self.save_answers().items()}
        self.assert_clean(self.run_bots(len(PIDS), PIDS[0]))
        self.assert_clean(self.run_bots(len(HELD), HELD[0]))
        self.wait_online(0)
        self.wait_until(lambda: all(len(self.save_answers()[gcid(pid)]) > answered.get(gcid(pid), 0)
                                    for pid in list(PIDS) + list(HELD)), "answers to the saves of the last logouts")

        rows = dict(self.cluster.sql("SELECT gcid, saves FROM characters"))
        answers, sent = self.save_answers(), self.saves_sent()
        for pid in list(PIDS) + list(HELD):
            key = gcid(pid)
            with self.subTest(pid=pid):
                saves = int(rows[str(key)])
                # Each answer names a save of its own: a count is never answered twice.
                self.assertEqual(answers[key], sorted(set(answers[key])), "answers out of order or repeated")
                # Every save answered before the kill is in MySQL; the last save's answer is the row's count.
                self.assertGreaterEqual(saves, max(before.get(key, [0])))
                self.assertEqual(saves, answers[key][-1])
                # Nothing was applied twice: never more saves in the row than the scene servers sent.
                self.assertLessEqual(saves, sent[key])


if __name__ == "__main__":
    unittest.main()
