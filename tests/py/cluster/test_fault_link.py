"""The link between harbor and keystone broken through a fault proxy (cut with
FIN, reset with RST, and held shut so that harbor's reconnects fail for a
while): harbor connects and registers again, keystone leaves its players as
they are, and players who stayed connected play on where they were, without
logging in again. A player who leaves while the link is held shut is logged
out by keystone once the link is back, and can log in again. A link held shut
for longer than a few seconds has its clients told to log in again (code 6);
past the logout time-out keystone logs their players out, and they log in
again once the link is back."""

import unittest

from faultproxy import FaultProxy
from clusterwire.proc import free_port
from faultcase import AID, FaultCase, HeldPlayers, gcid

PLAYERS = (301, 302)        # both on map 1, in each other's view
LEAVER = 303                # leaves while harbor cannot reach keystone
REGISTERED = r"Proxy SELF Connecting"
LOST = r"\[P2B\] KeystoneClientSocket .* is on disconnect!"


class GatewayLinkBroken(FaultCase):
    def setUp(self):
        link_port = free_port()
        self.proxy = FaultProxy(link_port).start()
        self.addCleanup(self.proxy.stop)
        # The link is held shut well within keystone's logout time-out: a gateway away for longer has its
        # players given up (test_fault_harbor).
        self.start_cluster({"CLUSTER_GATEWAY_LINK_PORT": str(link_port),
                            "CLUSTER_HARBOR_KEYSTONE_PORT": str(self.proxy.port),
                            "CLUSTER_PLAYER_LOGOUT_TIMEOUT": "10"})
        self.held = HeldPlayers(self)
        self.held.login(*PLAYERS, LEAVER)

    def assert_players_see_each_other(self, x):
        for me, other in (PLAYERS, PLAYERS[::-1]):
            seq = self.held.move(me, x, 30.0)
            self.wait_until(lambda: self.held.bot(other).stats.last_seq.get(gcid(me)) == seq,
                            "move %d of player %d seen by player %d" % (seq, me, other))

    def wait_registered_again(self, registered, lost):
        self.wait_log("harbor", LOST, lost + 1)
        self.wait_log("keystone", REGISTERED, registered + 1)

    def test_link_broken_and_restored_players_keep_their_place(self):
        self.assert_players_see_each_other(30.0)
        self.assertEqual(self.count("keystone", REGISTERED), 1)
        # Modes: break the open link with FIN or RST; or also refuse harbor's next tries for a while.
        for step, (mode, held_shut) in enumerate((("cut", False), ("reset", False), ("cut", True)), 1):
            with self.subTest(mode=mode, held_shut=held_shut):
                registered, lost = self.count("keystone", REGISTERED), self.count("harbor", LOST)
                failed = self.count("harbor", r"\[P2B\] Reconnect error")
                links = self.proxy.accepted
                if held_shut:
                    self.proxy.hold()
                self.assertEqual(getattr(self.proxy, mode)(), 1)
                if held_shut:
                    self.wait_log("harbor", r"\[P2B\] Reconnect error", failed + 1)
                    self.held.leave(LEAVER, soft=False)
                    self.wait_log("harbor", r"sendLogout => Could not found keystone pid=%d\b" % LEAVER)
                    self.proxy.release()
                self.wait_registered_again(registered, lost)
                self.assertEqual(self.proxy.accepted, links + 1)
                if held_shut:
                    # keystone hears of the leaver on the new link and logs it out; the others stay.
                    self.wait_log("keystone", r"HandlePlayerLeave set player status to STATUS_DISCONNECT_ING, "
                                              r"aid=%d,.* pid=%d\b" % (AID, LEAVER))
                    self.wait_online(len(PLAYERS))
                else:
                    # Nobody left: keystone kept the players online and harbor kept their connections.
                    self.assertEqual(self.online(), len(PLAYERS) + 1)
                self.assert_players_see_each_other(30.0 + step)
        for pid in PLAYERS:
            self.assertEqual(self.count("keystone", r"HandlePlayerLeave.*\bpid=%d\b" % pid), 0)
            self.assertEqual(self.count("keystone", r"login aid=1 pid=%d " % pid), 1)
            s = self.held.bot(pid).stats
            self.assertEqual((s.lost, s.reordered, s.enter_maps), (0, 0, 1), s.summary())
        self.assertGreater(self.proxy.bytes_up, 0)
        self.assertGreater(self.proxy.bytes_down, 0)
        # Logged out, not stuck online: the leaver's next login is a fresh one.
        self.held.login(LEAVER)
        self.assertEqual(self.count("keystone", r"login aid=%d pid=%d " % (AID, LEAVER)), 2)

        # Held shut for longer than a few seconds: harbor tells the clients their session ended (code 6) and
        # keeps their logouts. Past the logout time-out keystone gives the players up and logs them out (saved).
        # harbor, back with the same start identity, learns it from keystone's new identity and drops the kept
        # logouts; the clients log in again at the first try.
        everyone = PLAYERS + (LEAVER,)
        registered, lost = self.count("keystone", REGISTERED), self.count("harbor", LOST)
        self.proxy.hold()
        self.assertEqual(self.proxy.cut(), 1)
        self.wait_log("harbor", r"keystone aid=%d is away \d+ s: its %d clients are told their session ended"
                                % (AID, len(everyone)))
        self.wait_log("keystone", r"Own gateway gone for \d+ s: its %d online players are logged out" % len(everyone))
        self.wait_online(0)
        self.proxy.release()
        self.wait_registered_again(registered, lost)
        self.wait_log("harbor", r"keystone aid=%d answered with a new identity: closing its 0 clients so that they "
                                r"log in again, %d kept logouts dropped" % (AID, len(everyone)))
        self.held.leave(*everyone, soft=False)
        self.held.login(*everyone)
        for pid in everyone:
            self.assertEqual(self.count("keystone", r"login aid=%d pid=%d " % (AID, pid)), 2 if pid != LEAVER else 3)
        self.assertEqual(self.count("keystone", r"not metch"), 0)
        self.held.leave(*everyone)
        self.wait_online(0)


if __name__ == "__main__":
    unittest.main()
