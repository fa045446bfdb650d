"""Players log out while vault is held (SIGSTOP) and log in again at once.
The logout's save travels from the scene server, the next login's load from
keystone, on two links: were the logout to end as soon as its save was sent,
the load could reach vault first, move the row's load generation on, and the
save would be refused as superseded (lost). The scene server ends a logout
only once vault answered its save, so keystone holds the next login until
then: every logout save lands exactly once and the re-logins complete. A save
that is not applied (vault frozen past the save wait, or killed under it)
never ends its logout: the player stays resumable and the save goes again."""

import threading
import time
import unittest

from clusterwire import proc
import programtest

from faultcase import WAIT, FaultCase, HeldPlayers, KeepAlive, gcid

PIDS = range(341, 349)      # 8 players on map 1
WATCHER = 349               # sees their moves, so each saved position is one they reached
SUPERSEDED = r"save superseded gcid=(\d+)"
HELD = r"login waits for the logout under way"
LOAD = r"load aid=\d+ pid=(34\d) ticket="
WAITS = r"logout waits for its save gcid=(\d+): ([a-z ]+)"
LOST = range(351, 355)      # players whose logout saves wait in a vault that is then killed
# The scene servers' save wait in the freeze case (the sample's is 30 s), and the freeze: past one wait, short
# of a second, as 45 s is to the sample's wait.
SAVE_WAIT = 12
FREEZE = 18.0


class LogoutSaveBeforeRelogin(FaultCase):
    def test_logout_saves_land_before_the_next_login_loads(self):
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(WATCHER, *PIDS)
        spots = {pid: (30.0 + 0.5 * (pid - PIDS[0]), 33.0) for pid in PIDS}
        for pid in PIDS:
            self.move_seen(held, pid, spots[pid], [WATCHER])

        vault = self.cluster.info["programs"]["vault"]["pid"]
        programtest.freeze(vault)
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
            programtest.thaw(vault)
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
        self.assert_saves(expected)
        self.wait_online(0)

    def test_logouts_wait_through_a_vault_killed_under_their_saves(self):
        # The saves die unread with a vault frozen, then killed: the logouts do not end, the players stay
        # resumable (half log in again during the outage and play on from where they were), and once vault is
        # back the saves go again and land once; the others' next logins load what those saves wrote.
        self.start_cluster()
        held = HeldPlayers(self)
        held.login(WATCHER, *LOST)
        self.addCleanup(KeepAlive(held).start().stop)
        spots = {pid: (30.0 + 0.5 * (pid - LOST[0]), 34.0) for pid in LOST}
        for pid in LOST:
            self.move_seen(held, pid, spots[pid], [WATCHER])
        vault = self.cluster.info["programs"]["vault"]["pid"]
        programtest.freeze(vault)
        try:
            held.leave(*LOST)
            self.wait_until(lambda: all(self.saves_sent()[gcid(pid)] == 1 for pid in LOST), "the logout saves sent")
        except BaseException:
            programtest.thaw(vault)
            raise
        self.cluster.kill("vault")
        self.wait_until(lambda: len(self.terrain_lines(WAITS)) >= len(LOST), "the logouts told to wait")
        self.assertEqual(sorted(set(self.terrain_lines(WAITS))),
                         sorted((str(gcid(pid)), "the vault link was lost") for pid in LOST))
        back, later = LOST[:2], LOST[2:]
        held.login(*back, timeout=WAIT)
        for pid in back:
            self.assertEqual(tuple(round(v, 1) for v in held.bot(pid).position), spots[pid], "resumed where it was")
        self.assertEqual(self.online(), 1 + len(LOST), "the players whose logout waits are kept")

        self.cluster.start_program("vault")
        self.wait_log("keystone", r"Base server register to DB server OK", 2)
        for i, name in enumerate(("terrain1", "terrain2"), 1):
            self.wait_log(name, r"Map server %d register to DB server OK" % i, 2)
        # The waiting logouts save again and end; their players' first logins load what was saved.
        self.wait_until(lambda: all(self.save_answers()[gcid(pid)] == [1] for pid in later), "the saves again")
        self.wait_online(1 + len(back))
        held.login(*later)
        for pid in LOST:
            with self.subTest(pid=pid):
                self.assertEqual(tuple(round(v, 1) for v in held.bot(pid).position), spots[pid])
        held.leave(WATCHER, *LOST)
        expected = {pid: 1 if pid in back else 2 for pid in LOST}
        expected[WATCHER] = 1
        self.wait_saves(expected)
        answers, rows, sent = self.save_answers(), self.rows(), self.saves_sent()
        for pid, n in expected.items():
            with self.subTest(pid=pid):
                self.assertEqual(answers[gcid(pid)], list(range(1, n + 1)), "each applied save answered once")
                self.assertEqual(rows[gcid(pid)][3], n, "saves in the row")
                # One save died with vault (the resumed players' was never needed again; the others' went again).
                self.assertEqual(sent[gcid(pid)], n + (1 if pid in LOST else 0), "saves sent")
                self.assertEqual(rows[gcid(pid)][1:3], spots.get(pid, rows[gcid(pid)][1:3]))
        self.assertEqual(self.terrain_lines(SUPERSEDED), [])
        self.wait_online(0)

    def test_vault_frozen_past_the_save_wait_across_logouts_and_logins_again(self):
        # Logouts while vault is frozen past the scene servers' save wait: the players stay
        # resumable; those that come back during the freeze resume where they were, the others log in again
        # after it and load what their saves wrote. Nothing is saved twice, nothing is lost, no one is refused.
        self.start_cluster(env={"CLUSTER_SAVE_WAIT_SECONDS": str(SAVE_WAIT)})
        held = HeldPlayers(self)
        during, after = PIDS[:4], PIDS[4:]
        held.login(WATCHER, *PIDS)
        self.addCleanup(KeepAlive(held).start().stop)
        spots = {pid: (30.0 + 0.5 * (pid - PIDS[0]), 35.0) for pid in PIDS}
        for pid in PIDS:
            self.move_seen(held, pid, spots[pid], [WATCHER])
        vault = self.cluster.info["programs"]["vault"]["pid"]
        programtest.freeze(vault)
        frozen_at = time.monotonic()
        relogin = None
        try:
            held.leave(*PIDS)
            self.wait_until(lambda: all(self.saves_sent()[gcid(pid)] == 1 for pid in PIDS), "the logout saves sent")
            relogin = threading.Thread(target=held.login, args=tuple(during), kwargs={"timeout": 2 * WAIT},
                                       daemon=True)
            relogin.start()
            # The scene servers tell keystone the logouts wait (SAVE_WAIT); the logins kept meanwhile then resume.
            self.wait_until(lambda: all(pid in held.players for pid in during), "the logins during the freeze",
                            2 * WAIT)
            time.sleep(max(0.0, FREEZE - (time.monotonic() - frozen_at)))
        finally:
            programtest.thaw(vault)
        relogin.join(WAIT)
        self.assertFalse(relogin.is_alive())
        # Only the resumed players' lines came before something seen here; the others' come at their own save wait.
        self.wait_until(lambda: len(set(self.terrain_lines(WAITS))) >= len(PIDS), "every logout told to wait")
        for pid in during:
            self.assertEqual(tuple(round(v, 1) for v in held.bot(pid).position), spots[pid], "resumed where it was")
        self.wait_until(lambda: all(self.save_answers()[gcid(pid)] == [1] for pid in PIDS), "the late answers")
        self.wait_online(1 + len(during))
        held.login(*after)
        for pid in after:
            self.assertEqual(tuple(round(v, 1) for v in held.bot(pid).position), spots[pid], "loaded as saved")
        held.leave(WATCHER, *PIDS)
        expected = {pid: 2 for pid in PIDS}
        expected[WATCHER] = 1
        self.wait_saves(expected)
        self.assert_saves(expected)
        rows = self.rows()
        for pid in PIDS:
            self.assertEqual(rows[gcid(pid)][1:3], spots[pid])
        self.assertEqual(self.terrain_lines(SUPERSEDED), [])
        self.wait_online(0)

    def terrain_lines(self, pattern):
        return [m for name in ("terrain1", "terrain2") for m in self.matches(name, pattern)]


if __name__ == "__main__":
    unittest.main()
