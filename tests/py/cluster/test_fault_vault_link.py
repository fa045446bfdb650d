"""Scene server 1's link to vault cut through a fault proxy (and held shut) across a logout, a resume, a portal
and a logout on scene server 2.

The players leave map 1 while the link is down: their logout saves wait unsent in scene server 1's output, and
once the save wait has passed keystone keeps the players. They log in again (each resumes its copy, and the
queued save is taken back), take the portal to map 2, move and leave there: scene server 2 saves them. When the
link comes back, nothing of the earlier session lands over the newer rows: each row holds the player's last
position on map 2, saved once, and no one is left anywhere."""

import time
import unittest

from faultproxy import FaultProxy
from clusterwire.proc import free_port
from faultcase import FaultCase, HeldPlayers, KeepAlive, gcid

PLAYERS = tuple(range(421, 429))
WATCHER_1 = 431             # stays on map 1 and sees the players' moves there
WATCHER_2 = 432             # on map 2
BACK_WITHIN = 30.0


class VaultLinkCut(FaultCase):
    def test_a_save_queued_before_a_resume_never_lands_over_a_later_session(self):
        vault_port = free_port()
        proxy = FaultProxy(vault_port).start()
        self.addCleanup(proxy.stop)
        # A login that comes during a logout step waits for that step's answer, up to the save wait.
        self.start_cluster({"CLUSTER_VAULT_PORT": str(vault_port), "CLUSTER_TERRAIN1_VAULT_PORT": str(proxy.port),
                            "CLUSTER_SAVE_WAIT_SECONDS": "10"})
        held = HeldPlayers(self)
        held.login(WATCHER_1, WATCHER_2, *PLAYERS)
        held.portal(WATCHER_2, 2)
        self.addCleanup(KeepAlive(held).start().stop)
        first = {pid: (29.0 + 0.5 * (pid - PLAYERS[0]), 30.0) for pid in PLAYERS}
        for pid in PLAYERS:
            self.move_seen(held, pid, first[pid], [WATCHER_1])

        proxy.hold()
        self.assertEqual(proxy.cut(), 1)
        self.wait_log("terrain1", r"\[M2D\] ReConnect database error")
        held.leave(*PLAYERS)
        for pid in PLAYERS:
            self.wait_log("terrain1", r"logout waits for its save gcid=%d: the vault link is down" % gcid(pid), 1,
                          timeout=90)

        # Back after keystone took "not done": each resumes its copy, plays on map 2 and leaves there.
        started = time.monotonic()
        held.login(*PLAYERS, timeout=BACK_WITHIN)
        back = time.monotonic() - started
        self.assertLessEqual(back, BACK_WITHIN)
        last = {pid: (34.0 - 0.5 * (pid - PLAYERS[0]), 33.0) for pid in PLAYERS}
        for pid in PLAYERS:
            with self.subTest(pid=pid):
                bot = held.bot(pid)
                self.assertTrue(bot.resumed)
                self.assertEqual((bot.map_id, tuple(round(v, 1) for v in bot.position)), (1, first[pid]))
            held.portal(pid, 2)
            self.move_seen(held, pid, last[pid], [WATCHER_2])
        held.leave(*PLAYERS)
        self.wait_saves({pid: 1 for pid in PLAYERS})

        # The link comes back: nothing of the earlier session goes to vault any more.
        proxy.release()
        self.wait_log("terrain1", r"Map server 1 register to DB server OK", 2)
        held.leave(WATCHER_1, WATCHER_2)
        self.wait_online(0)
        self.wait_saves({WATCHER_1: 1, WATCHER_2: 1})
        rows, answers = self.rows(), self.save_answers()
        kept = 0
        for pid in PLAYERS:
            with self.subTest(pid=pid):
                self.assert_position(pid, 2, [last[pid]])
                self.assertEqual(rows[gcid(pid)][3], 1, "saves in the row")
                self.assertEqual(answers[gcid(pid)], [1], "save answers")
                kept += 1
        print("rows kept across the cut vault link: %d of %d; all back in game %.1f s after trying" % (
            kept, len(PLAYERS), back))
        for name in ("terrain1", "terrain2"):
            self.assertEqual(self.count(name, r"save superseded gcid="), 0, name)
        # Each queued save was taken back at the resume.
        self.assertEqual(sorted(int(g) for g in self.matches("terrain1", r"queued save withdrawn gcid=(\d+)")),
                         [gcid(pid) for pid in PLAYERS])


if __name__ == "__main__":
    unittest.main()
