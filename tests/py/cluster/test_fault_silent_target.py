"""Players take the portal to scene server 2 while it is frozen (SIGSTOP), and
their clients close before it answers. The state each carried over lives
only in keystone (the hand-over) and in the entry scene server 2 has not
read: were the players given up, a login would load the row from before the
session and scene server 2's late save would be refused as superseded. They
go back to the space they left with that state instead, like players still
online; logging in again then finds them there (resumed) or as saved, and
scene server 2, once thawed, drops the copies it makes unsaved."""

import unittest

from clusterwire import bots, proc

from faultcase import WAIT, FaultCase, HeldPlayers, KeepAlive, gcid

PIDS = (361, 362, 363, 364)     # take the portal into the frozen scene server, then close
WATCHER = 365                   # stays on map 1 throughout
SPAWN = (32.0, 32.0)            # where the portal sets a player down (the sample scene script)
BACK = r"did not answer the entry within \d+ s, the player goes back to the space it left, space_id=\d+, aid=1, cid=(\d+)"
LEFT = r"handleAfterLeaveMap aid=1, cid=(\d+), packid=\d+, is_same_server=0"
DROPPED = r"copy dropped unsaved gcid=(\d+)"


class SilentTarget(FaultCase):
    def test_clients_closing_during_a_move_into_a_frozen_scene_server(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(WATCHER, *PIDS)
        self.addCleanup(KeepAlive(held).start().stop)
        terrain2 = self.cluster.info["programs"]["terrain2"]["pid"]
        proc.freeze(terrain2)
        try:
            for pid in PIDS:
                self.portal_unanswered(held, pid, 2)
            self.wait_until(lambda: set(map(int, self.matches("keystone", LEFT))) == set(PIDS), "the state handed over")
            held.leave(*PIDS, soft=False)
            # The entries stay unanswered: after keystone's limit each player goes back with its state.
            self.wait_until(lambda: set(map(int, self.matches("keystone", BACK))) == set(PIDS), "the players back",
                            2 * WAIT)
            self.assertEqual(self.count("keystone", r"give up logout through terrain"), 0)
            # Logging in again while scene server 2 is still frozen: each is found on map 1 where the portal
            # had set it down (resumed, or loaded from what its logout saved).
            held.login(*PIDS, timeout=WAIT)
            for pid in PIDS:
                with self.subTest(pid=pid):
                    bot = held.bot(pid)
                    self.assertEqual((bot.map_id,) + tuple(round(v, 1) for v in bot.position), (1,) + SPAWN)
        finally:
            proc.thaw(terrain2)
        self.wait_until(lambda: set(map(int, self.matches("terrain2", DROPPED))) == {gcid(p) for p in PIDS},
                        "the late copies dropped unsaved")
        held.leave(WATCHER, *PIDS)
        self.wait_online(0)
        rows, answers, sent = self.rows(), self.save_answers(), self.saves_sent()
        for pid in PIDS:
            key = gcid(pid)
            with self.subTest(pid=pid):
                self.assertEqual(rows[key][:3], (1,) + SPAWN, "the last position in the row")
                self.assertGreaterEqual(sent[key], 1)
                self.assertEqual(answers[key], list(range(1, sent[key] + 1)), "every save applied once")
                self.assertEqual(rows[key][3], sent[key], "saves in the row")
        self.assertEqual(self.count("terrain2", r"save gcid="), 0, "scene server 2 saved no copy")
        self.assertEqual([m for n in ("terrain1", "terrain2") for m in self.matches(n, r"save superseded")], [])

    def portal_unanswered(self, held, pid, map_id):
        """Sends the portal message; the entry it starts is not waited for."""
        async def send():
            bot, conn, _ = held.players[pid]
            conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": map_id}), bots.ENCODE_PB)
            await conn.writer.drain()
        held._run(send())


if __name__ == "__main__":
    unittest.main()
