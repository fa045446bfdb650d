"""keystone restarted while players walk on both scene servers, with scene server 2 paused (SIGSTOP) across the
restart and every client logging in again as soon as the gateway tells it (code 6).

Killed (kill -9): the new keystone finds the marker file the killed one left and holds every login until the
scene servers had time to register again; each scene server, meeting the new keystone, logs its players out
(saves) and names the copies it saves, whose logins wait for those saves. Stopped in order: keystone first asks
its scene servers to save every player and waits for their confirmations. Either way no login loads a row
older than a scene server's copy: every player comes back within 30 s of trying where it last stood, the row
holds that position, each save counts once, and once everyone leaves no one is left anywhere."""

import threading
import time
import unittest

from clusterwire import proc

from faultcase import AID, FaultCase, HeldPlayers, Mover, gcid

ON_1 = (401, 402, 403, 404, 405, 406)     # map 1, scene server 1
ON_2 = (407, 408, 409, 410, 411, 412)     # map 2, scene server 2 (the one paused)
MAP_OF = {pid: 1 if pid in ON_1 else 2 for pid in ON_1 + ON_2}
BACK_WITHIN = 30.0
PAUSE = 1.5


class KeystoneRestarted(FaultCase):
    def restart_with_a_paused_scene_server(self, stop_in_order):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(*MAP_OF)
        for pid in ON_2:
            held.portal(pid, 2)
        mover = Mover(held, MAP_OF).start()
        try:
            self.wait_until(lambda: all(mover.confirmed(p, ON_1 if MAP_OF[p] == 1 else ON_2) > 0 for p in MAP_OF),
                            "moves of every player seen by another")
            if stop_in_order:
                self.cluster.stop_program("keystone")
            else:
                self.cluster.kill("keystone")
            self.wait_log("harbor", r"\[P2B\] KeystoneClientSocket .* is on disconnect!")
        finally:
            mover.stop()
        # What reached a scene server: a move that another player saw, or one sent after it.
        reached = {pid: mover.since(pid, mover.confirmed(pid, ON_1 if MAP_OF[pid] == 1 else ON_2)) for pid in MAP_OF}

        terrain2 = self.cluster.info["programs"]["terrain2"]["pid"]
        proc.freeze(terrain2)
        paused_at = time.monotonic()
        relogin = None
        try:
            self.cluster.start_program("keystone")
            self.wait_log("harbor", r"keystone aid=%d answered with a new identity" % AID)
            # Every client logs in again at once, while scene server 2 is still paused.
            held.leave(*MAP_OF, soft=False)
            back = {}

            def log_in_again():
                started = time.monotonic()
                held.login(*MAP_OF, timeout=BACK_WITHIN)
                back["seconds"] = time.monotonic() - started
            relogin = threading.Thread(target=log_in_again, daemon=True)
            relogin.start()
            time.sleep(max(0.0, PAUSE - (time.monotonic() - paused_at)))
        finally:
            proc.thaw(terrain2)
        relogin.join(BACK_WITHIN + 30)
        self.assertFalse(relogin.is_alive(), "the logins again completed")
        self.assertLessEqual(back.get("seconds", BACK_WITHIN + 1), BACK_WITHIN)

        # Each row holds the last position the player reached, and each came back from it. (A login while
        # the map's scene server is still paused is set down on the spawn map, at the row's position: the
        # sample world's choice, not a lost save.)
        kept = 0
        saved = self.rows()
        for pid in MAP_OF:
            with self.subTest(pid=pid):
                self.assert_position(pid, MAP_OF[pid], reached[pid])
                bot, row = held.bot(pid), saved[gcid(pid)]
                self.assertIn(bot.map_id, (MAP_OF[pid], 1))
                self.assertEqual(tuple(round(v, 1) for v in bot.position), (round(row[1], 1), round(row[2], 1)))
                kept += 1
        print("rows kept across the restart: %d of %d; back on their own map: %d; all back in game %.1f s after "
              "trying" % (kept, len(MAP_OF), sum(held.bot(pid).map_id == MAP_OF[pid] for pid in MAP_OF),
                          back["seconds"]))

        # They play on and leave; the last moves are saved, each save counted once, no one left anywhere.
        self.play_on_and_leave(held, {pid: held.bot(pid).map_id for pid in MAP_OF}, 2)
        for name in ("terrain1", "terrain2"):
            self.assertEqual(self.count(name, r"save superseded gcid="), 0, name)
        self.assertEqual(self.count("keystone", r"login refused"), 0)

    def test_keystone_killed_with_a_scene_server_paused_across_the_restart(self):
        self.restart_with_a_paused_scene_server(stop_in_order=False)
        self.wait_log("keystone", r"the last run did not end in order")

    def test_keystone_stopped_in_order_with_a_scene_server_paused_across_the_restart(self):
        self.restart_with_a_paused_scene_server(stop_in_order=True)
        for name in ("terrain1", "terrain2"):
            self.assertEqual(self.count(name, r"\[M2B\] keystone stops: logging out the 6 players"), 1, name)
        self.assertEqual(self.count("keystone", r"the last run did not end in order"), 0)


if __name__ == "__main__":
    unittest.main()
