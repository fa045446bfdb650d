"""kill -9 of harbor while players move.

Started again soon, with half of the players coming back: harbor registers
with a new start identity, and keystone takes each player it had online as
having left when the old harbor went. Those who come back within the logout
time-out log in at the first try and resume where they stood (a reconnect);
the others are logged out through the scripts (saved) once the time-out has
passed since the loss.

Away for longer than the logout time-out: keystone gives the players up by
itself and logs them out; once harbor is back they log in afresh at the first
try. Each player is saved once per session, at its last position."""

import unittest

from faultcase import AID, FaultCase, HeldPlayers, Mover, gcid

PLAYERS = (401, 402, 403, 404, 405, 406)        # map 1, in each other's view
BACK = PLAYERS[:3]                              # their clients come back
AWAY = PLAYERS[3:]                              # theirs never do
TIMEOUT = 15                                    # keystone's logout time-out here, seconds


class HarborKilled(FaultCase):
    def kill_harbor_under_moving_players(self, held):
        """Players move until harbor is killed; answers, per player, the positions it may have reached."""
        held.login(*PLAYERS)
        mover = Mover(held, PLAYERS).start()
        try:
            self.wait_until(lambda: all(mover.confirmed(p, PLAYERS) > 0 for p in PLAYERS),
                            "moves of every player seen by another")
            # Seen before the kill: the last position applied is this one or a later one.
            confirmed = {pid: mover.confirmed(pid, PLAYERS) for pid in PLAYERS}
            self.cluster.kill("harbor")
            self.wait_log("keystone", r"Proxy disconnected!Aid=%d\." % AID)
        finally:
            mover.stop()
        held.leave(*PLAYERS, soft=False)
        # The link's loss alone changes nobody: keystone cannot tell it from a link cut.
        self.assertEqual(self.online(), len(PLAYERS))
        return {pid: mover.since(pid, confirmed[pid]) for pid in PLAYERS}

    def test_harbor_killed_with_moving_players_half_come_back(self):
        self.start_cluster({"CLUSTER_PLAYER_LOGOUT_TIMEOUT": str(TIMEOUT)})
        held = HeldPlayers(self)
        reached = self.kill_harbor_under_moving_players(held)

        self.cluster.start_program("harbor")
        self.wait_log("keystone", r"Own gateway started again \(new start identity\): %d online players lost their "
                                  r"clients\." % len(PLAYERS))
        held.login(*BACK)
        for pid in BACK:
            with self.subTest(pid=pid):
                self.assertTrue(held.bot(pid).resumed, "player %d was not resumed" % pid)
                self.assertEqual(self.count("keystone", r"resume aid=%d pid=%d " % (AID, pid)), 1)
                self.assertEqual(self.count("keystone", r"login aid=%d pid=%d " % (AID, pid)), 1)

        # The others are logged out (saved) without their clients, once the time-out has passed.
        self.wait_online(len(BACK), timeout=TIMEOUT + 30)
        for pid in AWAY:
            self.assertEqual(self.count("keystone", r"logged out gpid=%d$" % gcid(pid)), 1)
        self.wait_saves({pid: 1 for pid in AWAY})
        for pid in AWAY:
            self.assert_position(pid, 1, reached[pid])

        # Those who came back play on from where they stood; their last moves are saved at their leave. The
        # others know their moves by number: a resumed client goes on above the numbers of its first session.
        last = {}
        for pid in BACK:
            held.bot(pid).seq = 100000
        for pid in BACK:
            last[pid] = (29.0 + pid % 7, 33.0)
            self.move_seen(held, pid, last[pid], BACK)
        held.leave(*BACK)
        self.wait_online(0)
        self.wait_saves({pid: 1 for pid in PLAYERS})
        self.assert_saves({pid: 1 for pid in PLAYERS})
        for pid in BACK:
            self.assert_position(pid, 1, [last[pid]])
        for line in (r"login refused", r"not metch"):
            self.assertEqual(self.count("keystone", line), 0, line)

    def test_harbor_killed_and_away_longer_than_the_logout_timeout(self):
        # The fast mode's time-out (5 s): harbor stays away longer, so keystone gives its players up alone.
        self.start_cluster()
        held = HeldPlayers(self)
        reached = self.kill_harbor_under_moving_players(held)
        self.wait_log("keystone", r"Own gateway gone for \d+ s: its %d online players are logged out" % len(PLAYERS))
        self.wait_online(0)
        self.wait_saves({pid: 1 for pid in PLAYERS})
        for pid in PLAYERS:
            self.assertEqual(self.count("keystone", r"logged out gpid=%d$" % gcid(pid)), 1)
            self.assert_position(pid, 1, reached[pid])

        # harbor back: every player logs in at the first try, a fresh login where it was saved.
        saved = self.rows()
        self.cluster.start_program("harbor")
        held.login(*PLAYERS)
        for pid in PLAYERS:
            with self.subTest(pid=pid):
                bot = held.bot(pid)
                self.assertFalse(bot.resumed)
                self.assertEqual(self.count("keystone", r"login aid=%d pid=%d " % (AID, pid)), 2)
                self.assertLessEqual(abs(bot.position[0] - saved[gcid(pid)][1]), 0.1 + 1e-4)
                self.assertLessEqual(abs(bot.position[1] - saved[gcid(pid)][2]), 0.1 + 1e-4)
        held.leave(*PLAYERS)
        self.wait_online(0)
        self.wait_saves({pid: 2 for pid in PLAYERS})
        self.assert_saves({pid: 2 for pid in PLAYERS})
        for line in (r"login refused", r"not metch"):
            self.assertEqual(self.count("keystone", line), 0, line)


if __name__ == "__main__":
    unittest.main()
