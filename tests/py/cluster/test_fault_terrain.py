"""kill -9 of scene server 1 while players are on it, then started again.

Its players stay in keystone's table while it is down (their logout waits for
their scene server, looked at again every 10 s), also after their clients
left; when it registers again as freshly started, keystone logs them out and
removes them, and they can log in again, also the one whose client stayed
connected throughout (its new connection takes the player key over). A
player on scene server 2 is not touched."""

import unittest

from faultcase import FaultCase, HeldPlayers, gcid

ON_1 = (201, 202, 203, 204)     # on map 1, scene server 1; their clients leave while it is down
STAYS = 205                     # on map 1, its client stays connected
ON_2 = 206                      # taken to map 2, scene server 2


class TerrainKilled(FaultCase):
    def test_terrain_killed_with_players_then_started_again(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(*ON_1, STAYS, ON_2)
        held.portal(ON_2, 2)
        self.assertEqual(self.online(), 6)

        self.cluster.kill("terrain1")
        self.wait_log("keystone", r"removeTerrain terrainId:1 ")
        # The clients go while it is down, two with a role leave, two by dropping the connection.
        held.leave(*ON_1[:2], soft=True)
        held.leave(*ON_1[2:], soft=False)
        waiting = r"terrain 1 is disconnect, do try logout in 10s , aid=1,.*\bpid=(\d+)"
        self.wait_until(lambda: set(map(int, self.matches("keystone", waiting))) == set(ON_1),
                        "postponed logouts of the players of scene server 1")
        self.assertEqual(self.online(), 6)

        self.cluster.start_program("terrain1")
        self.wait_log("keystone", r"terrain 1 first register!", 2)
        self.wait_log("keystone", r"force remove %d players" % (len(ON_1) + 1))
        self.wait_online(1)         # the player on scene server 2 only
        for pid in ON_1 + (STAYS,):
            with self.subTest(pid=pid):
                self.assertEqual(self.count("keystone", r"force remove player, aid=1,.*\bpid=%d\b" % pid), 1)
                self.assertEqual(self.count("keystone", r"logged out gpid=%d$" % gcid(pid)), 1)

        # They log in again (their rows were kept) on the new scene server 1, and play.
        stats = self.run_bots(len(ON_1) + 1, ON_1[0])
        self.assert_clean(stats)
        for s in stats:
            self.assertEqual(s.terrains, [1], s.summary())
        for pid in ON_1 + (STAYS,):
            self.assertEqual(self.count("keystone", r"login aid=1 pid=%d nick=bot%d new=false" % (pid, pid)), 1)
        # The player on scene server 2 played on through all of it.
        held.portal(ON_2, 1)
        held.leave(ON_2)
        self.wait_online(0)


if __name__ == "__main__":
    unittest.main()
