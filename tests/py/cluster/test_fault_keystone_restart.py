"""keystone restarted while players walk on both scene servers, with scene server 2 paused (SIGSTOP) across the
restart and every client logging in again as soon as the gateway tells it (code 6).

Killed (kill -9): the new keystone finds the marker file the killed one left and holds every login until the
scene servers had time to register again; each scene server, meeting the new keystone, logs its players out
(saves) and names the copies it saves, whose logins wait for those saves. Stopped in order: keystone first asks
its scene servers to save every player and waits for their confirmations. Either way no login loads a row
older than a scene server's copy: every player comes back within 30 s of trying where it last stood, the row
holds that position, each save counts once, and once everyone leaves no one is left anywhere. A login whose map
has no scene server yet (scene server 2 still paused) is refused with a reason the client logs in again on: no
character is set down on another map. After the kill, keystone and both scene servers killed with players online
and then run again and stopped in order leave no marker: the start after them holds no login for earlier runs."""

import threading
import time
import unittest

from clusterwire import proc
import programtest

from faultcase import AID, TERRAINS, WAIT, FaultCase, HeldPlayers, Mover, gcid

ON_1 = (401, 402, 403, 404, 405, 406)     # map 1, scene server 1
ON_2 = (407, 408, 409, 410, 411, 412)     # map 2, scene server 2 (the one paused)
MAP_OF = {pid: 1 if pid in ON_1 else 2 for pid in ON_1 + ON_2}
BACK_WITHIN = 30.0
PAUSE = 1.5
MAP_NOT_SERVED = "map is not served yet"    # the sample login's reason while the map has no scene server
SAVE_WAIT = 8               # the scene servers' save wait: a save vault failed goes again after it
OUTAGE_BOUND = 2            # vault's Mysql.OutageWaitSeconds in the MySQL round
REPORT_WAIT = 3             # keystone's report wait then: the scene servers register within it
REGISTERED = {"keystone": r"Base server register to DB server OK"}
REGISTERED.update({name: r"Map server %d register to DB server OK" % i for i, name in enumerate(TERRAINS, 1)})


class KeystoneRestarted(FaultCase):
    def restart_with_a_paused_scene_server(self, stop_in_order):
        # A failed save goes again this soon (the MySQL round below).
        self.start_cluster(env={"CLUSTER_SAVE_WAIT_SECONDS": str(SAVE_WAIT)})
        held, reached = self.walking_when(
            lambda: self.cluster.stop_program("keystone") if stop_in_order else self.cluster.kill("keystone"))

        terrain2 = self.cluster.info["programs"]["terrain2"]["pid"]
        programtest.freeze(terrain2)
        paused_at = time.monotonic()
        relogin = None
        try:
            self.cluster.start_program("keystone")
            self.wait_log("harbor", r"keystone aid=%d answered with a new identity" % AID)
            # Every client logs in again at once, while scene server 2 is still paused.
            loads = lambda pid: self.count("keystone", r"load aid=%d pid=%d ticket=" % (AID, pid))  # noqa: E731
            loaded = {pid: loads(pid) for pid in ON_2}
            relogin, back = self.log_in_again_at_once(held, BACK_WITHIN, MAP_NOT_SERVED)
            if stop_in_order:
                # The stop saved every copy, so nothing waits for scene server 2: it stays away until each login
                # of map 2 was answered (placed, or refused and sent again), so each met no scene server of its map.
                self.wait_until(lambda: all(pid in held.players or loads(pid) >= loaded[pid] + 2 for pid in ON_2),
                                "an answer to every login of map 2")
            time.sleep(max(0.0, PAUSE - (time.monotonic() - paused_at)))
        finally:
            programtest.thaw(terrain2)
        relogin.join(BACK_WITHIN + 30)
        self.assertFalse(relogin.is_alive(), "the logins again completed")
        self.assertLessEqual(back.get("seconds", BACK_WITHIN + 1), BACK_WITHIN)

        self.assert_back_where_they_stood(held, reached)
        print("rows kept across the restart and back on their own map: %d of %d; all back in game %.1f s after "
              "trying" % (len(MAP_OF), len(MAP_OF), back["seconds"]))

        # They play on and leave; the last moves are saved, each save counted once, no one left anywhere.
        self.play_on_and_leave(held, MAP_OF, 2)
        for name in ("terrain1", "terrain2"):
            self.assertEqual(self.count(name, r"save superseded gcid="), 0, name)
        self.assertEqual(self.count("keystone", r"login refused(?!.*no scene server runs map 2 yet)"), 0)

    def test_keystone_killed_with_a_scene_server_paused_across_the_restart(self):
        self.restart_with_a_paused_scene_server(stop_in_order=False)
        self.wait_log("keystone", r"the last run did not end in order")
        self.marker_gone_after_an_orderly_run()

    def marker_gone_after_an_orderly_run(self):
        """A forced stop with players online (keystone and the scene servers killed, as a launcher's stop cut
        short), then a run of them stopped in order: its scene servers, each started anew, named no kept state,
        so the marker goes with that run, and the start after it holds no login for the runs before."""
        marker = self.cluster.run_dir / "keystone" / ("keystone-%d.running" % AID)
        unclean = self.count("keystone", r"the last run did not end in order")
        held = HeldPlayers(self)
        held.login(ON_1[0], ON_2[0])
        for name in ("keystone",) + TERRAINS:
            self.cluster.kill(name)
        held.leave(ON_1[0], ON_2[0], soft=False)
        self.assertTrue(marker.exists())
        for name in ("keystone",) + TERRAINS:
            self.cluster.start_program(name)
        self.wait_log("keystone", r"the last run did not end in order", unclean + 1)
        stops = self.count("keystone", r"keystone stops, exit code 0")
        for name in TERRAINS + ("keystone",):
            self.cluster.stop_program(name)
        self.assertFalse(marker.exists(), "the marker outlived a run that ended in order")
        self.assertEqual(self.count("keystone", r"keystone stops, exit code 0"), stops + 1)
        identities = self.count("harbor", r"keystone aid=%d answered with a new identity" % AID)
        for name in ("keystone",) + TERRAINS:
            self.cluster.start_program(name)
        self.wait_log("harbor", r"keystone aid=%d answered with a new identity" % AID, identities + 1)
        again = HeldPlayers(self)
        again.login(ON_1[0], ON_2[0])
        again.leave(ON_1[0], ON_2[0])
        self.wait_online(0)
        self.assertEqual(self.count("keystone", r"the last run did not end in order"), unclean + 1)

    def test_keystone_stopped_in_order_with_a_scene_server_paused_across_the_restart(self):
        self.restart_with_a_paused_scene_server(stop_in_order=True)
        for name in ("terrain1", "terrain2"):
            self.assertEqual(self.count(name, r"\[M2B\] keystone stops: logging out the 6 players"), 1, name)
        self.assertEqual(self.count("keystone", r"the last run did not end in order"), 0)
        self.mysql_away_across_a_keystone_restart()

    def walking_when(self, fault):
        """Every player logs in (ON_2 through the portal) and walks; fault() runs once each was seen moving and
        must cut keystone off. Answers the players and, per player, the positions that may have reached its
        scene server: a move that another player saw, or one sent after it."""
        held = HeldPlayers(self)
        held.login(*MAP_OF)
        for pid in ON_2:
            if held.bot(pid).map_id != 2:      # a character saved there before comes back there
                held.portal(pid, 2)
        watchers = {pid: ON_1 if MAP_OF[pid] == 1 else ON_2 for pid in MAP_OF}
        mover = Mover(held, MAP_OF).start()
        try:
            self.wait_until(lambda: all(mover.confirmed(p, watchers[p]) > 0 for p in MAP_OF),
                            "moves of every player seen by another")
            drops = self.count("harbor", r"\[P2B\] KeystoneClientSocket .* is on disconnect!")
            fault()
            self.wait_log("harbor", r"\[P2B\] KeystoneClientSocket .* is on disconnect!", drops + 1)
        finally:
            mover.stop()
        return held, {pid: mover.since(pid, mover.confirmed(pid, watchers[pid])) for pid in MAP_OF}

    def log_in_again_at_once(self, held, timeout, again_on):
        """Every held client drops and logs in again at once on a thread, and again on a LoginFailed whose
        reason holds `again_on`; answers the thread and a dict that gets "seconds" (all back) once it ends."""
        held.leave(*MAP_OF, soft=False)
        back = {}

        def log_in_again():
            started = time.monotonic()
            held.login(*MAP_OF, timeout=timeout, again_on=again_on)
            back["seconds"] = time.monotonic() - started
        relogin = threading.Thread(target=log_in_again, daemon=True)
        relogin.start()
        return relogin, back

    def assert_back_where_they_stood(self, held, reached):
        """Each row holds the last position the player reached, and each came back from it on its own map."""
        saved = self.rows()
        for pid in MAP_OF:
            with self.subTest(pid=pid):
                self.assert_position(pid, MAP_OF[pid], reached[pid])
                bot, row = held.bot(pid), saved[gcid(pid)]
                self.assertEqual(bot.map_id, MAP_OF[pid])
                self.assertEqual(tuple(round(v, 1) for v in bot.position), (round(row[1], 1), round(row[2], 1)))

    def mysql_away_across_a_keystone_restart(self):
        """MySQL away for longer than vault's outage bound while keystone is killed and started again: the saves
        each scene server makes for the new keystone fail and go again, and the logins of those characters wait
        for them (past keystone's report wait), so no load moves a row on before its copy is saved."""
        with open(self.cluster.run_dir / "vault" / "vault.lua", "a") as f:
            f.write("\nMysql.OutageWaitSeconds = %d\n" % OUTAGE_BOUND)
        with open(self.cluster.run_dir / "keystone" / "keystone.lua", "a") as f:
            f.write("\nKeystone.SceneReportWaitSeconds = %d\n" % REPORT_WAIT)
        registered = {name: self.count(name, pattern) for name, pattern in REGISTERED.items()}
        self.cluster.kill("vault")
        self.cluster.start_program("vault")
        for name, pattern in REGISTERED.items():
            self.wait_log(name, pattern, registered[name] + 1)
        failed_before = sum(self.count(name, r"save failed gcid=") for name in TERRAINS)
        superseded_before = sum(self.count(name, r"save superseded gcid=") for name in TERRAINS)
        identities = self.count("harbor", r"keystone aid=%d answered with a new identity" % AID)
        down = []

        def mysql_then_keystone_away():
            self.cluster.kill("mariadb")
            down.append(time.monotonic())
            self.cluster.kill("keystone")
        held, reached = self.walking_when(mysql_then_keystone_away)
        self.cluster.start_program("keystone")
        self.wait_log("harbor", r"keystone aid=%d answered with a new identity" % AID, identities + 1)
        # Every client logs in again at once, and again on every LoginFailed, while MySQL is still away.
        relogin, back = self.log_in_again_at_once(held, WAIT + BACK_WITHIN, "")
        # The save of each copy fails past the bound while MySQL is away; MySQL comes back at once, while the
        # saves wait to go again and the logins keep trying.
        failed = lambda: sum(self.count(n, r"save failed gcid=") for n in TERRAINS) - failed_before  # noqa: E731
        self.wait_until(lambda: failed() >= len(MAP_OF), "each copy's save failed past the outage bound")
        self.cluster.start_program("mariadb")
        mysql_back = time.monotonic()
        outage = mysql_back - down[0]
        relogin.join(WAIT + BACK_WITHIN + 30)
        self.assertFalse(relogin.is_alive(), "the logins again completed")
        self.assertLessEqual(time.monotonic() - mysql_back, BACK_WITHIN, "back in game after MySQL was back")

        self.assert_back_where_they_stood(held, reached)
        self.assertEqual(sum(self.count(name, r"save superseded gcid=") for name in TERRAINS), superseded_before)
        print("MySQL away %.0f s across a keystone kill: %d saves failed and went again; all back on their own "
              "map %.1f s after trying, %.1f s after MySQL was back" % (
                  outage, failed(), back["seconds"], time.monotonic() - mysql_back))

        # They play on and leave: every last move in MySQL, each applied save a count of its own, no one left.
        last = {}
        for pid in MAP_OF:
            last[pid] = (30.0 + pid % 5, 33.0)
            self.move_seen(held, pid, last[pid], [p for p, m in MAP_OF.items() if m == MAP_OF[pid]])
        held.leave(*MAP_OF)
        self.wait_online(0)
        self.wait_counts_zero()

        def all_saved():
            rows = self.rows()
            return all(abs(rows[gcid(pid)][1] - x) < 1e-3 and abs(rows[gcid(pid)][2] - y) < 1e-3
                       for pid, (x, y) in last.items())
        self.wait_until(all_saved, "the last saves")
        answers = self.save_answers()
        for pid in MAP_OF:
            with self.subTest(pid=pid):
                self.assert_position(pid, MAP_OF[pid], [last[pid]])
                self.assertEqual(sorted(answers[gcid(pid)]), list(range(1, self.rows()[gcid(pid)][3] + 1)))
        self.assertEqual(sum(self.count(name, r"save superseded gcid=") for name in TERRAINS), superseded_before)


if __name__ == "__main__":
    unittest.main()
