"""A scene server that comes back late keeps a copy the rest of the cluster
has moved past: keystone is killed and started again while scene server 2 is
held (SIGSTOP) with a player on it. The player logs in again (on scene server
1, where its row says it is), plays and leaves, saved. When scene server 2
goes on, it learns of the new keystone and drops its copy through the scripts,
which save it: that older state must not overwrite the newer row. Each login
loads the row under a new generation that its saves name, so vault refuses
the copy's save as superseded."""

import unittest

from clusterwire import proc
import programtest
from faultcase import AID, FaultCase, HeldPlayers, gcid

PLAYER = 311                # portals to map 2 (scene server 2), then logs in again on map 1
WATCHER = 312               # sees the player's moves on map 1
SUPERSEDED = r"save superseded gcid=%d\b"
SAVED_AGAIN = r"saved gcid=%d count=2\b"


class StaleCopySaved(FaultCase):
    def test_a_copy_dropped_late_does_not_overwrite_a_newer_save(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(PLAYER)
        held.portal(PLAYER, 2)      # the row still says map 1: a portal saves nothing
        terrain2 = self.cluster.info["programs"]["terrain2"]["pid"]
        programtest.freeze(terrain2)
        try:
            self.cluster.kill("keystone")
            self.cluster.start_program("keystone")
            self.wait_clients_ended_by_new_keystone(1)
            held.leave(PLAYER, soft=False)
            held.login(PLAYER, WATCHER)
            self.assertEqual(held.bot(PLAYER).map_id, 1)
            self.move_seen(held, PLAYER, (33.0, 29.0), [WATCHER])
            held.leave(PLAYER, WATCHER)
            self.wait_saves({PLAYER: 1, WATCHER: 1})
        finally:
            programtest.thaw(terrain2)
        self.wait_log("terrain2", r"\[M2B\] keystone was started again: logging out the 1 players")
        key = gcid(PLAYER)
        self.wait_until(lambda: self.count("terrain2", SUPERSEDED % key) + self.count("terrain2", SAVED_AGAIN % key) > 0,
                        "vault's answer to the late copy's save")
        self.assertEqual(self.count("terrain2", SUPERSEDED % key), 1)
        self.assertEqual(self.rows()[key][3], 1, "saves in the row")
        self.assert_position(PLAYER, 1, [(33.0, 29.0)])
        self.wait_online(0)


if __name__ == "__main__":
    unittest.main()
