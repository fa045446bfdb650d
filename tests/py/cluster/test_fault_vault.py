"""kill -9 of vault while bots log in, play and log out (each logout a save),
players leave while it is down, then vault started again: keystone and both scene servers register again with
the ids vault gave them before, neither starts its script world twice, every
save vault answered before the kill is in MySQL and no save is applied twice.

The sample world counts saves in the row (characters.saves); vault answers
each save with the count it read back, and the scene server logs the save it
sends ("save gcid=") and the answer ("saved gcid= count=").

vault away past the reconnect tries (Reconnect.Count 5 here): keystone and the
scene servers give up on it, each with an ERROR line naming vault and a
non-zero exit code (4, or 3 for a scene server that kept its players'
states; an idle one exited 0); the launcher stops the rest. Started again, every player's last
move is in MySQL."""

import re
import unittest

from clusterwire import cluster
from faultcase import BUILD, CELL, TERRAINS, FaultCase, BotRounds, HeldPlayers, gcid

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


GIVE_UP_TRIES = 5
ON_MAP = {121: 1, 122: 1, 123: 1}       # held players and their maps: scene server 2 stays idle


class VaultGoneForGood(FaultCase):
    def exit_code(self, name, output):
        """The exit code of a program of the first run: the launcher's line when it ended first or was stopped,
        else the program's own last line."""
        said = re.findall(r"^(?:%s ended \(exit code (-?\d+)\)|  %s exited with (-?\d+) after)" % (name, name),
                          output, re.M)
        codes = [int(a or b) for a, b in said]
        own = self.matches(name, r"^.*(?:scene server|keystone) stops, exit code (-?\d+)")
        codes += [int(c) for c in own]
        self.assertTrue(codes, "no exit code of %s" % name)
        return codes[-1]

    def test_vault_away_past_the_reconnect_tries(self):
        env = {"CLUSTER_RECONNECT_COUNT": str(GIVE_UP_TRIES), "CLUSTER_EXIT_SAVE_WAIT_SECONDS": "3"}
        first = self.start_cluster(env=env)
        env = {k: v for k, v in first.env.items() if k.startswith("CLUSTER_")}
        vault_port = self.ports["vault"]
        held = HeldPlayers(self)
        held.login(*ON_MAP)
        last = {}
        for pid, map_id in ON_MAP.items():
            last[pid] = (30.0 + pid % 4, 33.0)
            self.move_seen(held, pid, last[pid], [p for p, m in ON_MAP.items() if m == map_id])

        self.cluster.kill("vault")
        # Every program that needs vault gives up after its tries and ends the cluster run.
        self.assertEqual(first.wait_ended(120), 1)
        output = "".join(first.output)
        gave_up = r"\[ERROR\].*gave up on vault at 127\.0\.0\.1:%d after %d tries 1000 ms apart " \
                  r"\(Reconnect\.Count, Reconnect\.TimeSpan\)" % (vault_port, GIVE_UP_TRIES)
        for name in ("keystone",) + TERRAINS:
            with self.subTest(program=name):
                code = self.exit_code(name, output)
                self.assertNotEqual(code, 0, output)
                self.assertIn(code, (3, 4))
                # Named in an ERROR line: given up on, or the states it kept for vault.
                self.assertTrue(self.count(name, gave_up) == 1 or
                                self.count(name, r"\[ERROR\].*state not saved: .*vault has not answered") > 0,
                                "%s names vault in an ERROR line" % name)
        self.assertEqual(self.count("keystone", gave_up), 1)
        # The idle scene server kept nothing: it is the failure of giving up, not a clean stop.
        self.assertEqual((self.exit_code("terrain2", output), self.count("terrain2", gave_up)), (4, 1))
        held.leave(*ON_MAP, soft=False)     # their connections ended with the run

        # Started again: the states kept at that stop go to vault first; every last move is in MySQL.
        again = cluster.LocalCluster(BUILD, first.run_dir, env=env, fast=True, register_rate=100000)
        self.cluster = again        # stopped and removed by the test's clean-up
        again.start(timeout=240)
        for pid, map_id in ON_MAP.items():
            with self.subTest(pid=pid):
                self.wait_until(lambda: all(abs(a - b) <= CELL + 1e-4 for a, b in zip(self.rows()[gcid(pid)][1:3],
                                                                                   last[pid])),
                                "last move of %d in MySQL" % pid)
                self.assert_position(pid, map_id, [last[pid]])


if __name__ == "__main__":
    unittest.main()
