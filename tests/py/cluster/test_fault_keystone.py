"""kill -9 of keystone while players move on both scene servers, then started
again. The new keystone has no player: each scene server, registering with it,
learns from its start identity that it is a new one, logs out (saves) every
player it holds, also those whose clients had just left, and drops the old
spaces; harbor closes the clients the old keystone served (they get
CLIENT_INIT_DATA_ERROR, a few seconds into the outage or when the new
keystone answers) without sending their logouts. Every player's last
position is in MySQL, saved once; each client logs in again at the first try,
where it stood, plays and leaves, saved once more."""

import unittest

from faultcase import AID, FaultCase, HeldPlayers, Mover, gcid

ON_1 = (301, 302, 303, 304)     # map 1, scene server 1
ON_2 = (305, 306, 307)          # map 2, scene server 2
LEFT = (304, 307)               # their clients drop just before the kill: keystone holds them as leaving
STAY = tuple(p for p in ON_1 + ON_2 if p not in LEFT)
MAP_OF = {pid: 1 if pid in ON_1 else 2 for pid in ON_1 + ON_2}


class KeystoneKilled(FaultCase):
    def test_keystone_killed_with_moving_players_then_started_again(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(*ON_1, *ON_2)
        for pid in ON_2:
            held.portal(pid, 2)
        self.assertEqual(self.online(), len(MAP_OF))

        mover = Mover(held, ON_1 + ON_2).start()
        try:
            def seen_by_others():
                return all(mover.confirmed(p, ON_1 if MAP_OF[p] == 1 else ON_2) > 0 for p in MAP_OF)
            self.wait_until(seen_by_others, "moves of every player seen by another")
            # The leavers' clients drop; once keystone holds them as leaving (within their logout time-out),
            # it is killed with the others still moving.
            mover.pids = list(STAY)
            held.leave(*LEFT, soft=False)
            for pid in LEFT:
                self.wait_log("keystone", r"HandlePlayerLeave set player status to STATUS_DISCONNECT_ING, "
                                          r"aid=%d,.* pid=%d\b" % (AID, pid))
            self.cluster.kill("keystone")
            self.wait_log("harbor", r"\[P2B\] KeystoneClientSocket .* is on disconnect!")
        finally:
            mover.stop()
        # What reached a scene server: a move that another player saw, or one sent after it.
        reached = {pid: mover.since(pid, mover.confirmed(pid, ON_1 if MAP_OF[pid] == 1 else ON_2))
                   for pid in MAP_OF}

        self.cluster.start_program("keystone")
        for name, players in (("terrain1", ON_1), ("terrain2", ON_2)):
            self.wait_log(name, r"\[M2B\] keystone was started again: logging out the %d players" % len(players))
        self.wait_clients_ended_by_new_keystone(len(STAY))
        self.wait_saves({pid: 1 for pid in MAP_OF})
        self.assert_saves({pid: 1 for pid in MAP_OF})
        for pid in MAP_OF:
            self.assert_position(pid, MAP_OF[pid], reached[pid])

        # Every client logs in again at the first try, where it was saved, on a fresh character session.
        saved = self.rows()
        held.leave(*STAY, soft=False)
        held.login(*MAP_OF)
        for pid in MAP_OF:
            with self.subTest(pid=pid):
                bot = held.bot(pid)
                self.assertEqual(bot.map_id, MAP_OF[pid])
                self.assertFalse(bot.resumed)
                x, y = bot.position
                self.assertLessEqual(abs(x - saved[gcid(pid)][1]), 0.1 + 1e-4)
                self.assertLessEqual(abs(y - saved[gcid(pid)][2]), 0.1 + 1e-4)
                self.assertEqual(self.count("keystone", r"login aid=%d pid=%d nick=bot%d new=false" % (AID, pid, pid)),
                                 1)

        # They play on; their last moves are saved at their leave.
        self.play_on_and_leave(held, MAP_OF, 2)
        # No login was refused or dropped, and no client message met a keystone without its player.
        for line in (r"login refused", r"not metch", r"character key already logged in here"):
            for name in ("keystone", "terrain1", "terrain2"):
                self.assertEqual(self.count(name, line), 0, "%s in %s" % (line, name))
        # The closed clients' logouts named players the new keystone never had: none was sent.
        for pid in STAY:
            self.assertEqual(self.count("harbor", r"MSG_LOGOUT not sent: keystone aid=%d no longer has pid=%d$"
                                                  % (AID, pid)), 1)


if __name__ == "__main__":
    unittest.main()
