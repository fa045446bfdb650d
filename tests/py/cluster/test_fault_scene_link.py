"""Scene server 1's link to keystone breaks (through a fault proxy) while
portal moves are in flight: what keystone was sending it (the leaves of
players going to map 2, the entries of players coming to map 1) is lost with
the link. Scene server 1 registers again as the same process and each move
goes on: every player reaches its map within 30 s of the cut, plays there,
and its last position is in MySQL, saved once; no one is left online or
counted in a space. The same when the hand-overs it sends back are lost with
its link."""

import time
import unittest

from clusterwire import bots, proc
from faultproxy import FaultProxy
from clusterwire.proc import free_port
import programtest
from faultcase import FaultCase, HeldPlayers, KeepAlive

TO_2 = tuple(range(371, 377))       # on map 1, take the portal to map 2 as the link breaks
TO_1 = tuple(range(377, 383))       # on map 2, take the portal to map 1 as the link breaks
WATCH_1, WATCH_2 = 383, 384         # stay on map 1 and map 2
HANDED = tuple(range(385, 397))     # on map 1, take the portal to map 2; their hand-overs are lost with the link
BACK_IN = 30.0                      # every player back in game within this of the cut
REGISTERED_AGAIN = r"terrain 1 reconnect register!"
PORTAL_BYTES = 33 + 2               # a portal on keystone's link to a scene server: the header, the body
HAND_OVER_BYTES = 33 + 1 + 4 + 20   # a hand-over (4005) at least: the header, Bool ok, I32 n, the state


class SceneLinkBroken(FaultCase):
    def test_moves_in_flight_when_the_scene_server_link_breaks(self):
        map_port = free_port()
        proxy = FaultProxy(map_port).start()
        self.addCleanup(proxy.stop)
        self.start_cluster({"CLUSTER_MAP_PORT": str(map_port), "CLUSTER_TERRAIN1_KEYSTONE_PORT": str(proxy.port)})
        held = HeldPlayers(self)
        held.login(WATCH_1, WATCH_2, *TO_2, *TO_1)
        self.addCleanup(KeepAlive(held).start().stop)
        for pid in (WATCH_2,) + TO_1:
            held.portal(pid, 2)
        # The portals to map 2 reach scene server 1 while it is stopped; what keystone sends it from then on (the
        # leaves they start, the entries of the portals to map 1) waits in the proxy, and the cut loses it.
        terrain1 = self.cluster.info["programs"]["terrain1"]["pid"]
        programtest.freeze(terrain1)
        try:
            before = proxy.bytes_down
            self.send_portals(held, {pid: 2 for pid in TO_2})
            self.wait_quiet(proxy, before + len(TO_2) * PORTAL_BYTES)
            proxy.stall()
        finally:
            programtest.thaw(terrain1)
        self.send_portals(held, {pid: 1 for pid in TO_1})
        self.wait_log("keystone", r"start teleport, to space_id=\d+, scene_id=2\b", 1 + len(TO_1) + len(TO_2))
        self.wait_log("keystone", r"handleAfterLeaveMap aid=1, cid=\d+, packid=\d+, is_same_server=0",
                      len(TO_1) + 1 + len(TO_1))     # the portals to map 2 before, and those back now
        registered = self.count("keystone", REGISTERED_AGAIN)
        cut_at = time.monotonic()
        self.assertEqual(proxy.cut(), 1)
        self.wait_log("keystone", REGISTERED_AGAIN, registered + 1)
        targets = {pid: 2 for pid in TO_2} | {pid: 1 for pid in TO_1}
        self.wait_until(lambda: all(held.bot(pid).map_id == m for pid, m in targets.items()),
                        "every player on its map", BACK_IN)
        self.back_in = time.monotonic() - cut_at
        resent = self.count("keystone", r"is back, the leave of a move goes out again")
        self.assertEqual(resent, len(TO_2), "leaves sent again")
        # Each plays on its new map.
        last = {}
        for i, pid in enumerate(TO_2 + TO_1):
            last[pid] = (29.0 + i % 6, 30.0 + i // 6)
            self.move_seen(held, pid, last[pid], (WATCH_2 if targets[pid] == 2 else WATCH_1,))
        held.leave(*held.players)
        self.wait_online(0)
        everyone = {pid: 1 for pid in TO_2 + TO_1}
        self.wait_saves(everyone)
        self.assert_saves(everyone)
        for pid, pos in last.items():
            self.assert_position(pid, targets[pid], [pos])
        self.assertEqual([m for n in ("terrain1", "terrain2") for m in self.matches(n, r"save superseded")], [])
        self.wait_counts_zero()
        print("\nscene link cut: %d leaves sent again, every player on its map %.1f s after the cut"
              % (resent, self.back_in))

    def test_hand_overs_lost_with_the_scene_server_link(self):
        """12 players take the portal from map 1; the hand-overs scene server 1 sends back (4005) are lost with
        its link. When it has registered again, keystone sends the leaves again and gets the same hand-overs:
        every player reaches map 2 and plays on there, saved once at its last place."""
        map_port = free_port()
        proxy = FaultProxy(map_port).start()
        self.addCleanup(proxy.stop)
        self.start_cluster({"CLUSTER_MAP_PORT": str(map_port), "CLUSTER_TERRAIN1_KEYSTONE_PORT": str(proxy.port)})
        held = HeldPlayers(self)
        held.login(WATCH_2, *HANDED)
        self.addCleanup(KeepAlive(held).start().stop)
        held.portal(WATCH_2, 2)
        # The portals reach scene server 1 while it is stopped, and the leaves they start wait in the proxy until
        # every one was asked for; then they pass, and the hand-overs that answer them wait.
        terrain1 = self.cluster.info["programs"]["terrain1"]["pid"]
        programtest.freeze(terrain1)
        try:
            before = proxy.bytes_down
            self.send_portals(held, {pid: 2 for pid in HANDED})
            self.wait_quiet(proxy, before + len(HANDED) * PORTAL_BYTES)
            proxy.stall()
        finally:
            programtest.thaw(terrain1)
        self.wait_log("keystone", r"start teleport, to space_id=\d+, scene_id=2\b", 1 + len(HANDED))
        proxy.stall(up=True)
        proxy.flow(up=False)
        self.wait_quiet(proxy, len(HANDED) * HAND_OVER_BYTES, "bytes_held_up")
        registered = self.count("keystone", REGISTERED_AGAIN)
        cut_at = time.monotonic()
        self.assertEqual(proxy.cut(), 1)
        self.wait_log("keystone", REGISTERED_AGAIN, registered + 1)
        self.wait_until(lambda: all(held.bot(pid).map_id == 2 for pid in HANDED), "every player on map 2", BACK_IN)
        back_in = time.monotonic() - cut_at
        last = {}
        for i, pid in enumerate(HANDED):
            last[pid] = (29.0 + i % 6, 30.0 + i // 6)
            self.move_seen(held, pid, last[pid], (WATCH_2,))
        held.leave(*held.players)
        self.wait_online(0)
        everyone = {pid: 1 for pid in HANDED}
        self.wait_saves(everyone)
        self.assert_saves(everyone)
        for pid, pos in last.items():
            self.assert_position(pid, 2, [pos])
        self.assertEqual([m for n in ("terrain1", "terrain2") for m in self.matches(n, r"save superseded")], [])
        self.wait_counts_zero()
        print("\nhand-overs lost with the link: %d leaves answered again, every player on map 2 %.1f s after "
              "the cut" % (self.count("terrain1", r"its hand-over goes again") +
                           self.count("keystone", r"answers a leave sent again"), back_in))

    def wait_quiet(self, proxy, at_least, count="bytes_down"):
        """Waits until the proxy's `count` (by default what keystone passed to scene server 1) reached at least
        `at_least` bytes and then stayed for a second."""
        self.wait_until(lambda: getattr(proxy, count) >= at_least, "%d of %s" % (at_least, count))
        seen, since = getattr(proxy, count), time.monotonic()
        while time.monotonic() - since < 1.0:
            time.sleep(0.1)
            if getattr(proxy, count) != seen:
                seen, since = getattr(proxy, count), time.monotonic()

    def send_portals(self, held, targets):
        async def send():
            for pid, map_id in targets.items():
                bot, conn, _ = held.players[pid]
                bot._entered.clear()
                conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": map_id}), bots.ENCODE_PB)
                await conn.writer.drain()
        held._run(send())


if __name__ == "__main__":
    unittest.main()
