"""Scene server 1's link to keystone breaks (through a fault proxy) while
portal moves are in flight: what keystone was sending it (the leaves of
players going to map 2, the entries of players coming to map 1) is lost with
the link. Scene server 1 registers again as the same process and each move
goes on: every player reaches its map within 30 s of the cut, plays there,
and its last position is in MySQL, saved once; no one is left online or
counted in a space. The same when the hand-overs it sends back are lost with
its link.

Then, on that cluster, players on map 2 take the portal to map 1 while their
entries are lost with scene server 1, stopped in order; keystone keeps their
states while it is away. It starts again under them with its vault link
stalled, so its script world starts only after keystone sent it the entries:
each entry waits there for the world, and every player arrives on map 1 with
its state, plays on there and is saved at its last place."""

import threading
import time
import unittest

from clusterwire import bots, proc
from faultproxy import FaultProxy
from clusterwire.proc import free_port
import programtest
from faultcase import WAIT, FaultCase, HeldPlayers, KeepAlive

TO_2 = tuple(range(371, 377))       # on map 1, take the portal to map 2 as the link breaks
TO_1 = tuple(range(377, 383))       # on map 2, take the portal to map 1 as the link breaks
WATCH_1, WATCH_2 = 383, 384         # stay on map 1 and map 2
HANDED = tuple(range(385, 397))     # on map 1, take the portal to map 2; their hand-overs are lost with the link
STARTING = tuple(range(397, 403))   # on map 2, take the portal to map 1 as scene server 1 stops and starts again
BACK_IN = 30.0                      # every player back in game within this of the cut
REGISTERED_AGAIN = r"terrain 1 reconnect register!"
PORTAL_BYTES = 33 + 2               # a portal on keystone's link to a scene server: the header, the body
HAND_OVER_BYTES = 33 + 1 + 4 + 20   # a hand-over (4005) at least: the header, Bool ok, I32 n, the state
# What a scene server logs for an entry that reached it before its script world started: refused, or waiting.
ENTRY_BEFORE_WORLD = r"the script world has not started, login refused|waits for the script world to start"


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

    def test_hand_overs_lost_with_the_link_and_entries_into_a_starting_scene_server(self):
        """12 players take the portal from map 1; the hand-overs scene server 1 sends back (4005) are lost with
        its link. When it has registered again, keystone sends the leaves again and gets the same hand-overs:
        every player reaches map 2 and plays on there, saved once at its last place. Then the portals into a
        scene server that is starting (portals_into_a_starting_scene_server)."""
        map_port, vault_port = free_port(), free_port()
        proxy = FaultProxy(map_port).start()
        self.addCleanup(proxy.stop)
        vault_proxy = FaultProxy(vault_port).start()
        self.addCleanup(vault_proxy.stop)
        self.start_cluster({"CLUSTER_MAP_PORT": str(map_port), "CLUSTER_TERRAIN1_KEYSTONE_PORT": str(proxy.port),
                            "CLUSTER_VAULT_PORT": str(vault_port), "CLUSTER_TERRAIN1_VAULT_PORT": str(vault_proxy.port)})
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
        self.portals_into_a_starting_scene_server(proxy, vault_proxy, held)

    def portals_into_a_starting_scene_server(self, proxy, vault_proxy, held):
        """6 players on map 2 take the portal to map 1; the entries keystone sends scene server 1 wait in the
        proxy, and are lost as it stops in order: keystone keeps the states handed over while it is away. It
        starts again with its vault link stalled (its script world starts once vault accepts it), and keystone
        sends it the entries as it registers: they wait for the world, and every player arrives on map 1, plays
        on there and is saved once at its last place. No player is removed or told to log in again."""
        held.login(*STARTING)
        for pid in STARTING:
            held.portal(pid, 2)
        refused = self.count("keystone", r"call_initPlayer fail")
        left = self.count("keystone", r"handleAfterLeaveMap aid=1, cid=\d+, packid=\d+, is_same_server=0")
        proxy.stall()
        self.send_portals(held, {pid: 1 for pid in STARTING})
        self.wait_log("keystone", r"handleAfterLeaveMap aid=1, cid=\d+, packid=\d+, is_same_server=0",
                      left + len(STARTING))
        registered = self.count("keystone", r"terrain 1 first register!")
        gone_out = self.count("keystone", r"terrain 1 is back, the entry that waited for it goes out")
        reached = self.count("terrain1", ENTRY_BEFORE_WORLD)
        self.cluster.stop_program("terrain1")
        proxy.cut()
        # vault's bytes to the new process wait in the proxy: its world starts when they pass.
        vault_proxy.stall()
        failed = []

        def start():
            try:
                self.cluster.start_program("terrain1")
            except Exception as e:  # noqa: BLE001 - reported by the test's thread
                failed.append(e)
        starting = threading.Thread(target=start, daemon=True)
        starting.start()
        try:
            self.wait_log("keystone", r"terrain 1 first register!", registered + 1)
            self.wait_log("keystone", r"terrain 1 is back, the entry that waited for it goes out",
                          gone_out + len(STARTING))
            self.wait_log("terrain1", ENTRY_BEFORE_WORLD, reached + len(STARTING))
        finally:
            vault_proxy.flow()
            starting.join(WAIT)
        self.assertEqual((starting.is_alive(), failed), (False, []), "scene server 1 started")
        self.assertEqual(self.count("keystone", r"call_initPlayer fail"), refused, "entries refused")
        self.wait_until(lambda: all(held.bot(pid).map_id == 1 for pid in STARTING), "every player on map 1")
        self.assertEqual([held.bot(pid).stats.forced_out for pid in STARTING], [0] * len(STARTING))
        self.play_on_and_leave(held, {pid: 1 for pid in STARTING}, 1)
        self.wait_counts_zero()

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
