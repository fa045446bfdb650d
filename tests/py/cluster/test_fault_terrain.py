"""kill -9 of scene server 1 while players are on it, then started again.

Its players stay in keystone's table while it is down (their logout waits for
their scene server, looked at again every 10 s), also after their clients
left; when it registers again as freshly started, keystone logs them out and
removes them, and they can log in again, also the one whose client stayed
connected: that client is told its session ended (the gateway's code 6)
within seconds of the kill, long before the restart, and its player then
waits as the others do. A player on scene server 2 is not touched. The sample world saves a character that moved once
Terrain.SaveEverySeconds (short here) passed since its last save, one that did
not move never: the rows hold the positions moved to after the login, saved
while playing before the kill; keystone says at ERROR, once the new process
reports how the last one ended, how many characters lost what they did since.
Killed once more with players on it and the whole cluster then stopped,
keystone's stop does not wait for the saves that process can never send: it
names those players, keeps its marker, ends with exit code 3, and every row
holds what was saved while playing.

Stopped in order instead (SIGINT): its stop saves every player and tells
keystone so before its link goes, so the logouts of the players whose clients
leave while it is away end at once as saved (they do not wait out keystone's
state keep to be given up as lost), and keystone's next orderly stop ends with
exit code 0.

With idle clients connected, scene server 1 is killed and scene server 2
stopped in order, both left away: every client of their players is told
within 10 s of its scene server's end, a login meanwhile is answered
LoginFailed, the players on the others are untouched and every row stays
(the stopped one's players saved on map 2). Both started again, each client
logs in again at the first try and plays on; every player's last position
reaches MySQL (what the killed process held since the login is gone with
it)."""

import time
import unittest

from faultcase import CELL, FaultCase, HeldPlayers, gcid

ON_1 = (201, 202, 203, 204)     # on map 1, scene server 1; their clients leave while it is down
STAYS = 205                     # on map 1, its client stays connected
ON_2 = 206                      # taken to map 2, scene server 2
CONNECTED = (211, 212, 213, 214)    # on map 1, scene server 1; connected throughout
ELSEWHERE = (215, 216)              # taken to map 2, scene server 2
STOPPED = (217, 218)                # taken to map 2, scene server 2; connected while it stops in order
SAVE_EVERY = 1                      # Terrain.SaveEverySeconds of the first case
EXIT_SAVE_WAIT = 300                # ExitSaveWaitSeconds of the first case: longer than the launcher waits
STOP_LEAVE = (221, 222, 223, 224)   # on map 1, scene server 1 stopped in order; their clients leave meanwhile
STOP_STAY = (225, 226, 227, 228)    # ... their clients stay connected
TOLD_WITHIN = 10.0                  # a client hears of its scene server's end within this
# The lines each player of a scene server that stops or ends makes in keystone and harbor: none of them is an
# ERROR when no state was lost (3,000 players made 3,000 of each).
PLAYER_LINES = (("keystone", r"ObjectMgr::checkPlayers remove player"), ("keystone", r"terrain \d+ is disconnect"),
                ("keystone", r"force remove player"), ("keystone", r"give up (logout|the entry) through terrain"),
                ("harbor", r"enter scene error!"))


class TerrainKilled(FaultCase):
    def test_terrain_killed_with_players_then_started_again(self):
        self.start_cluster(env={"CLUSTER_SAVE_EVERY_SECONDS": str(SAVE_EVERY),
                                "CLUSTER_EXIT_SAVE_WAIT_SECONDS": str(EXIT_SAVE_WAIT)})
        held = HeldPlayers(self)
        held.login(*ON_1, STAYS, ON_2)
        held.portal(ON_2, 2)
        self.assertEqual(self.online(), 6)

        # Each player of scene server 1 moves; its row gets that position while it plays on, without a logout.
        on_1 = ON_1 + (STAYS,)
        saved = self.saved_while_playing(held, on_1, 30.0)

        self.cluster.kill("terrain1")
        killed = time.monotonic()
        self.wait_log("keystone", r"removeTerrain terrainId:1 ")
        # The clients go while it is down, two with a role leave, two by dropping the connection; the one that
        # stays is told, and its gateway's close makes it one more that left.
        held.leave(*ON_1[:2], soft=True)
        held.leave(*ON_1[2:], soft=False)
        self.wait_until(lambda: held.bot(STAYS).stats.forced_out == 1, "the client that stayed told",
                        TOLD_WITHIN - (time.monotonic() - killed))
        waiting = r"terrain 1 is disconnect, do try logout in 10s , aid=1,.*\bpid=(\d+)"
        self.wait_until(lambda: set(map(int, self.matches("keystone", waiting))) == set(on_1),
                        "postponed logouts of the players of scene server 1")
        self.assertEqual(held.bot(ON_2).stats.forced_out, 0)
        self.assertEqual(self.online(), 6)

        self.cluster.start_program("terrain1")
        self.wait_log("keystone", r"terrain 1 first register!", 2)
        self.wait_log("keystone", r"force remove %d players" % (len(ON_1) + 1))
        # Its players' states lived on the killed process alone: keystone says how many were lost.
        self.wait_log("keystone", r"\[ERROR\].*scene server 1 ended without an orderly stop: %d characters on it "
                                  r"lost what they did since their last save" % len(on_1))
        for pid, pos in saved.items():
            self.assertTrue(self.row_at(pid, 1, pos), "row of player %d: %r" % (pid, self.rows()[gcid(pid)]))
        # Only a character that moved since its last save is saved: each of them once, the one that only took
        # the portal never.
        sent = self.saves_sent()
        self.assertEqual({pid: sent[gcid(pid)] for pid in on_1 + (ON_2,)}, {**{pid: 1 for pid in on_1}, ON_2: 0})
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
        # No one is left counted in a space: the counts choose lines and servers.
        self.wait_counts_zero()
        self.assert_player_lines_below_error()

        # Killed once more with players on it, then the whole cluster stopped: keystone does not wait its
        # ExitSaveWaitSeconds (here past the launcher's bound for one program's stop) for saves that process can
        # never send. It names the players it did not wait for, keeps its marker (its next start waits for that
        # scene server's report) and ends with exit code 3; each row keeps what was saved while playing.
        held.login(*ON_1)
        saved = self.saved_while_playing(held, ON_1, 32.0)
        self.cluster.kill("terrain1")
        self.wait_log("keystone", r"removeTerrain terrainId:1 ", 2)
        # Read before the stop takes MySQL down; nothing of the stop can save those players.
        rows = self.rows()
        out = self.stop_cluster()
        self.assertRegex(out, r"keystone exited with 3 after", out)
        self.assertNotIn("did not stop within", out)
        self.wait_log("keystone", r"\[WARN \].*the stop does not wait for scene server 1, whose link is gone \d+ s: "
                                  r"%d characters on it lost what they did since their last save if its process "
                                  r"ended" % len(ON_1), timeout=0)
        named = r"the stop does not wait for the state of a player on scene server 1, whose link is gone, .*\bpid=(\d+)"
        self.assertEqual(set(map(int, self.matches("keystone", named))), set(ON_1))
        self.wait_log("keystone", r"stopping before every copy was saved: scene server 1 is away;", timeout=0)
        self.wait_log("keystone", r"keystone stops, exit code 3$", timeout=0)
        self.assertEqual(len(list(self.cluster.run_dir.rglob("keystone-%d.running" % 1))), 1)
        for pid, pos in saved.items():
            self.assertTrue(self.row_at(pid, 1, pos, rows), "row of player %d: %r" % (pid, rows[gcid(pid)]))

    def test_terrain_stopped_in_order_while_clients_leave(self):
        self.start_cluster()
        held = HeldPlayers(self)
        players = STOP_LEAVE + STOP_STAY
        held.login(*players)
        last = {}
        for i, pid in enumerate(players):
            last[pid] = (30.0 + i % 4, 31.0 + i // 4)
            self.move_seen(held, pid, last[pid], players)

        self.cluster.stop_program("terrain1")
        self.wait_log("keystone", r"scene server 1 stops in order: it saved %d states and kept 0 " % len(players))
        held.leave(*STOP_LEAVE, soft=False)
        ended = (r"the logout ends without its scene server: its orderly stop saved or kept the state, "
                 r"aid=1,.*\bpid=(\d+)")
        self.wait_until(lambda: set(map(int, self.matches("keystone", ended))) == set(STOP_LEAVE),
                        "the logouts of the players whose clients left ended as saved")
        for pid, pos in last.items():
            self.assert_position(pid, 1, [pos])

        self.cluster.start_program("terrain1")
        self.wait_log("keystone", r"terrain 1 first register!", 2)
        self.wait_log("keystone", r"scene server 1 stopped in order: the states of the %d characters on it were "
                                  r"saved or kept" % len(STOP_STAY))
        self.wait_online(0)
        # No one is wedged: each logs in again on the new process, plays and leaves.
        stats = self.run_bots(len(players), players[0])
        self.assert_clean(stats)
        self.wait_online(0)
        # Its players' removals and the closes of their clients were written, none of them as an ERROR.
        self.assertGreaterEqual(self.count("keystone", r"\[INFO *\].*ObjectMgr::checkPlayers remove player"), 1)
        # harbor writes it on the client's I/O thread after the code went out: nothing waited for above follows it.
        self.wait_log("harbor", r"\[WARN *\].*enter scene error!")
        self.assert_player_lines_below_error()
        stops = self.count("keystone", r"keystone stops, exit code 0")
        self.cluster.stop_program("keystone")
        self.assertEqual(self.count("keystone", r"keystone stops, exit code 0"), stops + 1)
        self.assertEqual(self.count("keystone", r"state lost|states were lost"), 0)
        self.cluster.start_program("keystone")

    def assert_player_lines_below_error(self):
        for name, line in PLAYER_LINES:
            self.assertEqual(self.count(name, r"\[ERROR\].*" + line), 0, line)

    def saved_while_playing(self, held, pids, x):
        """Each player on map 1 moves, and its row gets that position while it plays on, within about the save
        interval; answers pid -> that position."""
        saved = {pid: (x + i, x + 1.0) for i, pid in enumerate(pids)}
        for pid, pos in saved.items():
            self.move_seen(held, pid, pos, pids)
        self.wait_until(lambda: all(self.row_at(pid, 1, pos) for pid, pos in saved.items()),
                        "positions saved while playing", timeout=3 * SAVE_EVERY + 5)
        return saved

    def row_at(self, pid, map_id, pos, rows=None):
        row = (rows or self.rows())[gcid(pid)]
        return row[0] == map_id and abs(row[1] - pos[0]) <= CELL + 1e-4 and abs(row[2] - pos[1]) <= CELL + 1e-4

    def test_clients_told_when_their_scene_server_goes(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(*CONNECTED, *ELSEWHERE)
        for pid in ELSEWHERE:
            held.portal(pid, 2)

        # Killed and left away: its idle clients are told within seconds, the others play on; no row is lost.
        self.cluster.kill("terrain1")
        self.wait_told(held, CONNECTED, time.monotonic())
        self.assertEqual([held.bot(pid).stats.forced_out for pid in ELSEWHERE], [0, 0])
        self.assert_rows({pid: 1 for pid in CONNECTED + ELSEWHERE})
        self.cluster.start_program("terrain1")
        self.wait_log("keystone", r"terrain 1 first register!", 2)
        self.wait_log("keystone", r"\[ERROR\].*scene server 1 ended without an orderly stop: %d characters on it "
                                  % len(CONNECTED))
        self.wait_online(len(ELSEWHERE))
        # Each logs in again at the first try (a refusal raises), on the new process.
        trying = time.monotonic()
        held.login(*CONNECTED)
        back_in = time.monotonic() - trying
        self.assertLess(back_in, 30.0, "back in game")
        for pid in CONNECTED:
            self.assertEqual((held.bot(pid).stats.terrains, held.bot(pid).stats.login_failed), ([1], 0))

        # Stopped in order and left away: the same for its clients, their states saved by its stop.
        stopping = time.monotonic()
        self.cluster.stop_program("terrain2")
        self.wait_told(held, ELSEWHERE, stopping)
        self.assertEqual([held.bot(pid).stats.forced_out for pid in CONNECTED], [0] * len(CONNECTED))
        self.assert_rows({**{pid: 1 for pid in CONNECTED}, **{pid: 2 for pid in ELSEWHERE}})
        self.cluster.start_program("terrain2")
        self.wait_log("keystone", r"terrain 2 first register!", 2)
        self.wait_log("keystone", r"scene server 2 stopped in order: the states of the %d characters on it were "
                                  r"saved or kept" % len(ELSEWHERE))
        self.wait_online(len(CONNECTED))
        held.login(*ELSEWHERE)
        for pid in ELSEWHERE:
            self.assertEqual((held.bot(pid).stats.terrains, held.bot(pid).stats.login_failed), ([2], 0))

        # Everyone plays on; every last position in MySQL, the stopped one's players saved once more by the stop.
        last = {}
        for group, (x, y) in ((CONNECTED, (30.0, 30.0)), (ELSEWHERE, (33.0, 31.0))):
            for i, pid in enumerate(group):
                last[pid] = (x + i, y + i / 2)
                self.move_seen(held, pid, last[pid], group)
        held.leave(*CONNECTED, *ELSEWHERE)
        self.wait_online(0)
        everyone = {**{pid: 1 for pid in CONNECTED}, **{pid: 2 for pid in ELSEWHERE}}
        self.wait_saves(everyone)
        self.assert_saves(everyone)
        for pid, pos in last.items():
            self.assert_position(pid, 2 if pid in ELSEWHERE else 1, [pos])
        self.assertEqual(self.count("keystone", r"login refused"), 0)
        self.wait_counts_zero()
        print("\nscene server killed: %d players back in game %.1f s after trying" % (len(CONNECTED), back_in))

    def wait_told(self, held, pids, since):
        """Each client of `pids` hears that its session ended (code 6) within TOLD_WITHIN of `since`."""
        self.wait_until(lambda: all(held.bot(pid).stats.forced_out == 1 for pid in pids),
                        "the clients of a scene server gone told", TOLD_WITHIN - (time.monotonic() - since))

    def assert_rows(self, maps):
        """Each player (pid -> map id) still has its row, on that map."""
        rows = self.rows()
        self.assertEqual({pid: rows[gcid(pid)][0] for pid in maps if gcid(pid) in rows}, maps)

if __name__ == "__main__":
    unittest.main()
