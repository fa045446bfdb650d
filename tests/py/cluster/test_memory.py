"""Memory comes back after a burst: keystone is frozen (SIGSTOP) while 16 players chat large messages, so
harbor queues the backlog; thawed, keystone passes it to the scene server, whose answers fan out to every
player in view back through keystone and harbor. Once the players left, every program's resident memory must
return within 2x its value before the burst plus 8 MB, within 60 s. The figures (before,
peak, after) are printed. The sample world bounds a chat text well below the size a burst of this weight
needs, so the cluster runs a copy of its scripts with a larger bound. Uses clusterwire.mariadb through the
launcher."""

import os
import sys
import threading
import time
import unittest

from clusterwire import bots, proc
import programtest
from faultcase import FaultCase, HeldPlayers

PLAYERS = 16
CHATS = 150                 # per player, during the freeze: 14 MB queued in harbor for keystone
TEXT_BYTES = 6000
FREEZE_S = 4.0
RETURN_S = 60.0             # after the burst ended
ALLOWANCE_KB = 8 * 1024     # live working set (the players left), allocator and sanitizer granularity


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class MemoryTest(FaultCase):
    def test_memory_returns_after_a_backlog_burst(self):
        """The bound is loose; what it catches is memory kept for good (harbor kept 3x its start without the
        idle trim in a release build)."""
        # AddressSanitizer keeps freed memory in its quarantine (256 MB) by design: a small one lets it show.
        asan = os.environ.get("ASAN_OPTIONS", "")
        c = self.start_cluster(env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"},
                               scripts=self.edited_scripts(
                                   {"terrain/logic/scene.lua": [("CHAT_MAX = 512", "CHAT_MAX = %d" % TEXT_BYTES)]}))
        pids = {name: p["pid"] for name, p in c.info["programs"].items()}
        held = HeldPlayers(self)
        players = list(range(7300, 7300 + PLAYERS))
        held.login(*players)
        before = {name: rss_kb(pid) for name, pid in pids.items()}
        peak = dict(before)
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                for name, pid in pids.items():
                    peak[name] = max(peak[name], rss_kb(pid))
                time.sleep(0.2)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        programtest.freeze(pids["keystone"])
        try:
            async def chat_all():
                for pid in players:
                    bot, conn, _ = held.players[pid]
                    for _ in range(CHATS):
                        bot.seq += 1
                        text = ("%d:" % bot.seq).ljust(TEXT_BYTES, "x")
                        conn.send(bot.world.op["C2M_CHAT"], bot.world.encode("Chat", {"seq": bot.seq, "text": text}),
                                  bots.ENCODE_PB)
                    await conn.writer.drain()
            held._run(chat_all())
            time.sleep(FREEZE_S)
        finally:
            programtest.thaw(pids["keystone"])
        # Every player has seen its own chats come back: the backlog went through every hop.
        self.wait_until(lambda: all(held.bot(p).stats.own_chats_seen >= CHATS for p in players),
                        "every chat back at its sender (%s)" % [held.bot(p).stats.own_chats_seen for p in players],
                        120)
        held.leave(*players)
        self.wait_online(0)
        sampling.set()
        sampler.join()
        ended = time.monotonic()

        def bound(name):
            return 2 * before[name] + ALLOWANCE_KB
        after = {}
        while True:
            after = {name: rss_kb(pid) for name, pid in pids.items()}
            if all(after[n] <= bound(n) for n in pids) or time.monotonic() - ended > RETURN_S:
                break
            time.sleep(1.0)
        took = time.monotonic() - ended
        for name in sorted(pids):
            print("memory %-9s before %7d KB  peak %7d KB  after %7d KB (%.0f s after the burst)"
                  % (name, before[name], peak[name], after[name], took), file=sys.stderr)
        for name in pids:
            self.assertLessEqual(after[name], bound(name), "%s: before %d KB, peak %d KB, after %d KB"
                                 % (name, before[name], peak[name], after[name]))


if __name__ == "__main__":
    unittest.main()
