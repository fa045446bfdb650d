"""Players take the portal to scene server 2 while it is frozen (SIGSTOP). The
state each carried over lives only in keystone (the hand-over) and in the
entry scene server 2 has not read: were the players given up, a login would
load the row from before the session and scene server 2's late save would be
refused as superseded. They go back to the space they left with that state
instead, standing where they stood, whether their clients closed meanwhile
(logging in again then finds them there, resumed or as saved) or stayed (they
play on there). Scene server 2, once thawed, drops the copies it makes
unsaved, and what those copies say to their clients never reaches them."""

import asyncio
import time
import unittest

from clusterwire import body, bots, proc
import programtest

from faultcase import WAIT, FaultCase, HeldPlayers, KeepAlive, gcid

PIDS = (361, 362, 363, 364)     # take the portal into the frozen scene server, then close
ONLINE = (366, 367, 368, 369)   # take the portal into the frozen scene server and stay
WATCHER = 365                   # stays on map 1 throughout
BACK_AGAIN = (370, 371)         # go back while the frozen target's copies of them are saved after all
RETRYING = (372, 373, 374, 375, 376, 377)  # their clients log in again and again while their moves wait
ROUNDS = 3
RETRY = 1.5                     # seconds a refused login's connection stays open before the next try
BACK = r"did not answer the entry within \d+ s, the player goes back to the space it left, space_id=\d+, aid=1, cid=(\d+)"
LEFT = r"handleAfterLeaveMap aid=1, cid=(\d+), packid=\d+, is_same_server=0"
DROPPED = r"copy dropped unsaved gcid=(\d+)"


def session_messages(stats):
    """What a client has got of a session: entries, and what it heard on a map."""
    return stats.enter_maps + stats.moves_seen + stats.chats_seen + stats.own_chats_seen + stats.gone_seen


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

    def test_clients_logging_in_again_while_their_moves_are_given_up(self):
        """The movers' clients close and log in again every RETRY s on new connections through the freeze;
        keystone refuses each while the move waits ("busy") and the refused connection stays open until the
        next try. The give-up's return to map 1 then meets a refused or pending login: what the returning copy
        says to its client must not reach that connection, nor later what the thawed target's stale copy says.
        Each client ends in a session of its own login whose chats echo, where it stood."""
        self.start_cluster({"CLUSTER_PLAYER_ENTRY_RETRIES": "1"})
        held = HeldPlayers(self)
        held.login(WATCHER, *RETRYING)
        self.addCleanup(KeepAlive(held).start().stop)
        last, refusals = {}, 0
        for n in range(ROUNDS):
            for i, pid in enumerate(RETRYING):
                last[pid] = (28.5 + i, 30.0 + n)
                self.move_seen(held, pid, last[pid], (WATCHER,))
            with self.frozen("terrain2"):
                self.portals_unanswered(held, RETRYING, n + 1)
                held.leave(*RETRYING, soft=False)
                seen = self.log_in_again(held, RETRYING)
                self.assertEqual(sorted(self.matches("keystone", BACK)), sorted(map(str, RETRYING * (n + 1))),
                                 "every move given up once a round")
            refusals += sum(s["refused"] for s in seen.values())
            for pid in RETRYING:
                with self.subTest(round=n, pid=pid):
                    self.assertEqual(seen[pid]["after_refusal"], 0, "messages on a refused connection")
                    self.assertGreater(seen[pid]["refused"], 0, "a login refused while the move waited")
            self.wait_until(lambda: all(self.matches("terrain2", DROPPED).count(str(gcid(p))) == n + 1
                                        for p in RETRYING), "the late copies dropped unsaved")
            for pid in RETRYING:
                with self.subTest(round=n, pid=pid):
                    bot = held.bot(pid)
                    self.assertEqual((bot.map_id, bot.stats.enter_maps) + tuple(round(v, 1) for v in bot.position),
                                     (1, 1) + last[pid], "in game where it stood, told once")
                    self.chat_echoes(held, pid)
        held.leave(WATCHER, *RETRYING)
        self.wait_online(0)
        for pid in RETRYING:
            with self.subTest(pid=pid):
                self.assert_position(pid, 1, [last[pid]])
        self.assertEqual(self.count("terrain2", r"save gcid="), 0, "scene server 2 saved no copy")
        self.wait_counts_zero()
        print("\nmoves given up while their clients logged in again: %d rounds x %d players, %d logins refused"
              % (ROUNDS, len(RETRYING), refusals))

    def log_in_again(self, held, pids):
        """Each client logs in on a new connection until a login of its own is answered with an entry. A
        refused login's connection stays open RETRY s, reading, before the client tries again. Answers pid ->
        {"refused": logins refused, "after_refusal": messages the connections got after their refusal}; the
        clients in game join `held`."""
        seen = {pid: {"refused": 0, "after_refusal": 0} for pid in pids}

        async def one(pid):
            while True:
                bot = self.bot(pid, timeout=WAIT)
                ticket = await bot._ticket()
                conn = await bots.AsyncClient.connect("127.0.0.1", self.ports["client"], self.secrets.key, bot.stats)
                await bot._register(conn, ticket)
                reader = asyncio.ensure_future(bot._read(conn))
                conn.send(bot.world.op["C2B_CHARACTER_LOGIN"], body.Writer().string(bot.nick).bytes(),
                          bots.ENCODE_BIN)
                await bot._await_entry(conn)
                if bot._failed is None:
                    held.players[pid] = (bot, conn, reader)
                    return
                seen[pid]["refused"] += 1
                before = session_messages(bot.stats)
                await asyncio.sleep(RETRY)
                seen[pid]["after_refusal"] += session_messages(bot.stats) - before
                reader.cancel()
                await conn.close()

        async def all_of():
            await asyncio.gather(*(one(pid) for pid in pids))
        held._run(all_of(), 3 * WAIT)
        return seen

    def chat_echoes(self, held, pid):
        """The player's chat comes back to its own client: keystone takes its client's messages."""
        async def send():
            bot, conn, _ = held.players[pid]
            bot.seq += 1
            conn.send(bot.world.op["C2M_CHAT"], bot.world.encode("Chat", {"seq": bot.seq, "text": "back"}),
                      bots.ENCODE_PB)
            await conn.writer.drain()
            return bot.stats.own_chats_seen
        before = held._run(send())
        self.wait_until(lambda: held.bot(pid).stats.own_chats_seen > before, "the chat of player %d echoed" % pid)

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

    def portals_unanswered(self, held, pids, times=1):
        """Sends each player's portal message to map 2; the entries they start are not waited for, but the
        state each handed over is (`times`: the how-manieth hand-over of each player that is)."""
        for pid in pids:
            async def send(pid=pid):
                bot, conn, _ = held.players[pid]
                conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": 2}), bots.ENCODE_PB)
                await conn.writer.drain()
            held._run(send())
        self.wait_until(lambda: all(self.matches("keystone", LEFT).count(str(pid)) >= times for pid in pids),
                        "the state handed over")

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
