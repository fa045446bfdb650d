"""Players log out while vault is held (SIGSTOP) and log in again at once.
The logout's save travels from the scene server, the next login's load from
keystone, on two links: were the logout to end as soon as its save was sent,
the load could reach vault first, move the row's load generation on, and the
save would be refused as superseded (lost). The scene server ends a logout
only once vault answered its save, so keystone holds the next login until
then: every logout save lands exactly once and the re-logins complete. A
vault lost while those saves wait ends their logouts at once."""

import threading
import unittest

from clusterwire import proc

from faultcase import FaultCase, HeldPlayers, gcid

PIDS = range(341, 349)      # 8 players on map 1
WATCHER = 349               # sees their moves, so each saved position is one they reached
SUPERSEDED = r"save superseded gcid=(\d+)"
HELD = r"login waits for the logout under way"
LOAD = r"load aid=\d+ pid=(34\d) ticket="
UNSAVED = r"logout ends unsaved gcid=(\d+): (the vault link was lost|vault did not answer the save)"
LOST = range(351, 355)      # players whose logout saves wait in a vault that is then killed


class LogoutSaveBeforeRelogin(FaultCase):
    def test_logout_saves_land_before_the_next_login_loads(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(WATCHER, *PIDS)
        spots = {pid: (30.0 + 0.5 * (pid - PIDS[0]), 33.0) for pid in PIDS}
        for pid in PIDS:
            self.move_seen(held, pid, spots[pid], [WATCHER])

        vault = self.cluster.info["programs"]["vault"]["pid"]
        proc.freeze(vault)
        relogin = None
        try:
            held.leave(*PIDS)
            self.wait_until(lambda: all(self.saves_sent()[gcid(pid)] == 1 for pid in PIDS), "the logout saves sent")
            # Each comes back while its save waits in vault: keystone either holds the login (the logout is
            # still under way) or sends its load.
            relogin = threading.Thread(target=held.login, args=tuple(PIDS), daemon=True)
            relogin.start()
            loads_before = sum(1 for pid in self.matches("keystone", LOAD) if int(pid) in PIDS)
            self.assertEqual(loads_before, len(PIDS), "one load per first login so far")
            self.wait_until(lambda: self.count("keystone", HELD)
                            + sum(1 for pid in self.matches("keystone", LOAD) if int(pid) in PIDS)
                            >= 2 * len(PIDS), "every login again at keystone")
        finally:
            proc.thaw(vault)
        relogin.join(60)
        self.assertFalse(relogin.is_alive(), "the logins again completed")
        self.assertEqual(sorted(pid for pid in held.players if pid in PIDS), list(PIDS))

        # Each starts where its logout saved it.
        for pid in PIDS:
            with self.subTest(pid=pid):
                bot = held.bot(pid)
                self.assertEqual(bot.map_id, 1)
                self.assertEqual(tuple(round(v, 1) for v in bot.position), spots[pid])
        held.leave(WATCHER, *PIDS)
        expected = {pid: 2 for pid in PIDS}
        expected[WATCHER] = 1
        self.wait_saves(expected)
        self.assertEqual(self.terrain_lines(SUPERSEDED), [])
        self.assertEqual(self.terrain_lines(UNSAVED), [], "every logout waited for its save's answer")
        self.assert_saves(expected)
        self.wait_online(0)

    def test_a_vault_lost_while_logout_saves_wait_ends_those_logouts(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(*LOST)
        vault = self.cluster.info["programs"]["vault"]["pid"]
        proc.freeze(vault)
        try:
            held.leave(*LOST)
            self.wait_until(lambda: all(self.saves_sent()[gcid(pid)] == 1 for pid in LOST), "the logout saves sent")
        except BaseException:
            proc.thaw(vault)
            raise
        self.cluster.kill("vault")      # the saves die unread with it
        self.wait_until(lambda: len(self.terrain_lines(UNSAVED)) >= len(LOST), "the waiting logouts ended")
        self.assertEqual(sorted(self.terrain_lines(UNSAVED)),
                         sorted((str(gcid(pid)), "the vault link was lost") for pid in LOST))
        self.wait_online(0)
        self.cluster.start_program("vault")
        self.wait_log("keystone", r"Base server register to DB server OK", 2)
        for i, name in enumerate(("terrain1", "terrain2"), 1):
            self.wait_log(name, r"Map server %d register to DB server OK" % i, 2)
        self.assert_clean(self.run_bots(len(LOST), LOST[0]))
        self.wait_online(0)

    def terrain_lines(self, pattern):
        return [m for name in ("terrain1", "terrain2") for m in self.matches(name, pattern)]


if __name__ == "__main__":
    unittest.main()
