"""Players take the portal to scene server 2 while it is frozen (SIGSTOP). The
state each carried over lives only in keystone (the hand-over) and in the
entry scene server 2 has not read: were the players given up, a login would
load the row from before the session and scene server 2's late save would be
refused as superseded. They go back to the space they left with that state
instead, standing where they stood, whether their clients closed meanwhile
(logging in again then finds them there, resumed or as saved) or stayed (they
play on there). Scene server 2, once thawed, drops the copies it makes
unsaved, and what those copies say to their clients never reaches them."""

import time
import unittest

from clusterwire import bots, proc
import programtest

from faultcase import WAIT, FaultCase, HeldPlayers, KeepAlive, gcid

PIDS = (361, 362, 363, 364)     # take the portal into the frozen scene server, then close
ONLINE = (366, 367, 368, 369)   # take the portal into the frozen scene server and stay
WATCHER = 365                   # stays on map 1 throughout
BACK_AGAIN = (370, 371)         # go back while the frozen target's copies of them are saved after all
BACK = r"did not answer the entry within \d+ s, the player goes back to the space it left, space_id=\d+, aid=1, cid=(\d+)"
LEFT = r"handleAfterLeaveMap aid=1, cid=(\d+), packid=\d+, is_same_server=0"
DROPPED = r"copy dropped unsaved gcid=(\d+)"


class SilentTarget(FaultCase):
    def test_clients_closing_during_a_move_into_a_frozen_scene_server(self):
        held, last = self.start_with(PIDS)
        with self.frozen("terrain2"):
            self.portals_unanswered(held, PIDS)
            held.leave(*PIDS, soft=False)
            # The entries stay unanswered: after keystone's limit each player goes back with its state.
            self.wait_until(lambda: set(map(int, self.matches("keystone", BACK))) == set(PIDS), "the players back",
                            2 * WAIT)
            self.assertEqual(self.count("keystone", r"give up logout through terrain"), 0)
            # Logging in again while scene server 2 is still frozen: each is found on map 1 where it stood
            # (resumed, or loaded from what its logout saved).
            trying = time.monotonic()
            held.login(*PIDS, timeout=WAIT)
            back_in = time.monotonic() - trying
            self.assertLess(back_in, 30.0, "back in game")
            for pid in PIDS:
                with self.subTest(pid=pid):
                    bot = held.bot(pid)
                    self.assertEqual((bot.map_id,) + tuple(round(v, 1) for v in bot.position), (1,) + last[pid])
        self.wait_until(lambda: set(map(int, self.matches("terrain2", DROPPED))) == {gcid(p) for p in PIDS},
                        "the late copies dropped unsaved")
        held.leave(WATCHER, *PIDS)
        self.wait_online(0)
        self.assert_saved_once(PIDS, last)
        print("\nfrozen portal target: %d players back where they stood, in game again %.1f s after trying"
              % (len(PIDS), back_in))

    def test_players_staying_online_during_a_move_into_a_frozen_scene_server(self):
        held, last = self.start_with(ONLINE)
        with self.frozen("terrain2"):
            self.portals_unanswered(held, ONLINE)
            self.wait_until(lambda: set(map(int, self.matches("keystone", BACK))) == set(ONLINE),
                            "the players back", 2 * WAIT)
            # Each client is told it is on map 1, where it stood before the portal.
            self.wait_until(lambda: all(held.bot(pid).stats.enter_maps == 2 for pid in ONLINE), "the entries back")
            for pid in ONLINE:
                with self.subTest(pid=pid):
                    bot = held.bot(pid)
                    self.assertEqual((bot.map_id,) + tuple(round(v, 1) for v in bot.position), (1,) + last[pid])
        self.wait_until(lambda: set(map(int, self.matches("terrain2", DROPPED))) == {gcid(p) for p in ONLINE},
                        "the late copies dropped unsaved")
        # The copies scene server 2 made said nothing to the clients: each is still on map 1, and plays there.
        for i, pid in enumerate(ONLINE):
            with self.subTest(pid=pid):
                self.assertEqual((held.bot(pid).map_id, held.bot(pid).stats.enter_maps), (1, 2))
                last[pid] = (29.0 + i, 35.0)
                self.move_seen(held, pid, last[pid], (WATCHER,))
        held.leave(WATCHER, *ONLINE)
        self.wait_online(0)
        self.assert_saved_once(ONLINE, last)

    def test_a_copy_that_went_back_outranks_the_saved_target_copy(self):
        """Scene server 2 saves the copies it makes from the late entries, though told they play on elsewhere
        (an older build, or a give-up note that never came), before the players that went back save theirs:
        their saves still win, and each row holds map 1 where the player stood last."""
        saves_dropped = self.edited_scripts({"terrain/terrain_interface.lua": [
            ("if plays_on then drop_unsaved(t, packet_id) else logout_saved(t, packet_id) end",
             "logout_saved(t, packet_id)")]})
        held, last = self.start_with(BACK_AGAIN, scripts=saves_dropped)
        with self.frozen("terrain2"):
            self.portals_unanswered(held, BACK_AGAIN)
            self.wait_until(lambda: set(map(int, self.matches("keystone", BACK))) == set(BACK_AGAIN),
                            "the players back", 2 * WAIT)
        # The target's copies are saved first (at the spawn point of map 2).
        self.wait_until(lambda: set(map(int, self.matches("terrain2", r"saved gcid=(\d+)"))) ==
                        {gcid(p) for p in BACK_AGAIN}, "the target's copies saved")
        # No move since going back: each returned copy holds the very state its target's copy was made from.
        held.leave(WATCHER, *BACK_AGAIN)
        self.wait_online(0)
        self.wait_until(lambda: {int(g) for g in self.matches("terrain1", r"(?:saved|save superseded) gcid=(\d+)")}
                        >= {gcid(p) for p in BACK_AGAIN}, "the returned copies' saves answered")
        for pid in BACK_AGAIN:
            with self.subTest(pid=pid):
                self.assert_position(pid, 1, [last[pid]])
        self.assertEqual(self.matches("terrain1", r"save superseded"), [])
        self.wait_counts_zero()

    def start_with(self, pids, scripts=None):
        """The watcher and the players log in, and each player steps to a place of its own, seen by the
        watcher; answers the held players and pid -> that place."""
        self.start_cluster(scripts=scripts)
        held = HeldPlayers(self)
        held.login(WATCHER, *pids)
        self.addCleanup(KeepAlive(held).start().stop)
        last = {pid: (29.0 + i, 34.0 - i / 2) for i, pid in enumerate(pids)}  # none at the spawn point
        for pid, pos in last.items():
            self.move_seen(held, pid, pos, (WATCHER,))
        return held, last

    def frozen(self, name):
        case = self

        class Frozen:
            def __enter__(self):
                self.pid = case.cluster.info["programs"][name]["pid"]
                programtest.freeze(self.pid)

            def __exit__(self, *exc):
                programtest.thaw(self.pid)
        return Frozen()

    def portals_unanswered(self, held, pids):
        """Sends each player's portal message to map 2; the entries they start are not waited for, but the
        state each handed over is."""
        for pid in pids:
            async def send(pid=pid):
                bot, conn, _ = held.players[pid]
                conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": 2}), bots.ENCODE_PB)
                await conn.writer.drain()
            held._run(send())
        self.wait_until(lambda: set(map(int, self.matches("keystone", LEFT))) >= set(pids), "the state handed over")

    def assert_saved_once(self, pids, last):
        """Each player's row holds map 1 at its last place, every save applied once; scene server 2 saved
        nothing and nothing was superseded; no one is left counted in a space."""
        rows, answers, sent = self.rows(), self.save_answers(), self.saves_sent()
        for pid in pids:
            key = gcid(pid)
            with self.subTest(pid=pid):
                self.assert_position(pid, 1, [last[pid]])
                self.assertGreaterEqual(sent[key], 1)
                self.assertEqual(answers[key], list(range(1, sent[key] + 1)), "every save applied once")
                self.assertEqual(rows[key][3], sent[key], "saves in the row")
        self.assertEqual(self.count("terrain2", r"save gcid="), 0, "scene server 2 saved no copy")
        self.assertEqual([m for n in ("terrain1", "terrain2") for m in self.matches(n, r"save superseded")], [])
        self.wait_counts_zero()


if __name__ == "__main__":
    unittest.main()
