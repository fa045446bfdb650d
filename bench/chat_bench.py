#!/usr/bin/env python3
"""A bot's chat round trip on a whole cluster, without and with strangers' wrong-proof registrations.

    bench/chat_bench.py     (run by bench/run_all with the build in CLUSTER_BENCH_BUILD, default build/release;
                             CLUSTER_BENCH_QUICK=1: one short pair of windows)

The launcher starts the sample world's cluster (clusterwire.cluster, harbor's per-address limits raised for
the bots, every other bound as shipped: PeerUnprovenLimit, PeerUnprovenPerAddress). BOTS bots log in with
their tickets and stay at the spawn point, in each other's view; each sends a chat line, waits for its own line
to come back (client -> gateway -> keystone -> scene server -> gateway -> client) and sends the next after
INTERVAL seconds. The round trips are timed in windows that alternate:

    quiet   nothing else
    flood   a process of its own opens FLOOD_RATE fresh connections a second to keystone's scene-server port,
            each sending a scene server's registration at its largest legal size (4096 segments) with a wrong
            proof, and as many to vault's port (keystone's registration with vault, wrong proof); each is held
            until the listener closes it (clusterwire.flood.WrongProofRegistrations)

Printed, one line each (milliseconds; rates a second):

    quiet_p50_ms <v>    quiet_p99_ms <v>    flood_p50_ms <v>    flood_p99_ms <v>
    keystone_flood_per_s <v>    vault_flood_per_s <v>

A chat line that does not come back within CHAT_TIMEOUT seconds, a flood connection the listener does not
close (refused), or a flood that falls short of its rate (a full run) fails the run: its figures would not say
what they claim.
"""

import asyncio
import multiprocessing
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from clusterwire import bots, cluster, flood, load, opcodes  # noqa: E402

QUICK = os.environ.get("CLUSTER_BENCH_QUICK") == "1"
BUILD = Path(os.environ.get("CLUSTER_BENCH_BUILD") or ROOT / "build" / "release")
BOTS = 4
INTERVAL = 0.02             # seconds between a bot's chat line coming back and its next
PAIRS = 1 if QUICK else 3   # (quiet, flood) windows, alternating so that a drift of the host moves both sides
WINDOW_S = 1.0 if QUICK else 6.0
SETTLE_S = 0.3              # after the flood starts or stops, before the window's round trips count
FLOOD_RATE = 100
CHAT_TIMEOUT = 10.0
FIRST_PID = 910001


class ChatBot(bots.Bot):
    """A bot that sends one chat line at a time and times its way back."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.waiting = {}       # seq -> future of the time it came back

    def own_chat(self, seq):
        fut = self.waiting.pop(seq, None)
        if fut is not None and not fut.done():
            fut.set_result(time.perf_counter())

    async def round_trips(self, conn, seconds):
        """Round trips in seconds, one line after the other, for `seconds`."""
        loop = asyncio.get_running_loop()
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.seq += 1
            fut = loop.create_future()
            self.waiting[self.seq] = fut
            sent = time.perf_counter()
            conn.send(self.world.op["C2M_CHAT"],
                      self.world.encode("Chat", {"seq": self.seq, "text": "round trip %d" % self.seq}), bots.ENCODE_PB)
            await conn.writer.drain()
            try:
                back = await asyncio.wait_for(fut, CHAT_TIMEOUT)
            except asyncio.TimeoutError:
                raise RuntimeError("bot %d: chat line %d not back within %.0f s" % (self.pid, self.seq, CHAT_TIMEOUT))
            out.append(back - sent)
            await asyncio.sleep(INTERVAL)
        return out


def flood_process(ports, stop, results):
    """The strangers, in a process of their own so that they take no time from the bots' loop."""
    scene = flood.maximal_scene_fields()
    vault = flood.vault_fields()
    floods = {
        "keystone": flood.WrongProofRegistrations(
            ports["map"], lambda: flood.wrong_proof_registration(opcodes.M2B_REGISTER, scene), FLOOD_RATE),
        "vault": flood.WrongProofRegistrations(
            ports["vault"], lambda: flood.wrong_proof_registration(opcodes.B2D_REGISTER, vault), FLOOD_RATE),
    }
    for f in floods.values():
        f.start()
    stop.wait()
    for name, f in floods.items():
        f.stop()
        results.put((name, f.rate(), f.opened, f.refused_at_connect, f.closed_by_listener, f.held_too_long))


async def measure(c):
    info, secrets = c.info, c.bot_secrets()
    host = info.get("addresses", {}).get("harbor", "127.0.0.1")
    world = bots.World()
    chatters = [ChatBot(world, secrets, host, info["ports"]["client"], 1, FIRST_PID + i) for i in range(BOTS)]
    # Each bot's login as its own run does it (ticket, register, EnterMap); the walk is replaced by the chats.
    logins = await asyncio.gather(*(b._login() for b in chatters))
    times = {"quiet": [], "flood": []}
    floods = {}
    ctx = multiprocessing.get_context("spawn")
    try:
        for _ in range(PAIRS):
            for kind in ("quiet", "flood"):
                worker = stop = None
                if kind == "flood":
                    stop, results = ctx.Event(), ctx.Queue()
                    worker = ctx.Process(target=flood_process, args=(info["ports"], stop, results), daemon=True)
                    worker.start()
                await asyncio.sleep(SETTLE_S)
                rounds = await asyncio.gather(*(b.round_trips(conn, WINDOW_S)
                                                for b, (conn, _) in zip(chatters, logins)))
                times[kind] += [t for r in rounds for t in r]
                if worker:
                    stop.set()
                    for _ in range(2):
                        name, rate, *counts = await asyncio.get_running_loop().run_in_executor(
                            None, results.get, True, 60)
                        floods.setdefault(name, []).append((rate, counts))
                    worker.join(30)
    finally:
        for b, (conn, reader) in zip(chatters, logins):
            conn.send(bots.CLIENT_ROLE_LEAVE)
            reader.cancel()
            await conn.close()
    return times, floods


def main():
    load.raise_descriptor_limit()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    c = cluster.LocalCluster(BUILD, Path(tempfile.mkdtemp(prefix="bench-chat-")), fast=True, register_rate=100000)
    problems = []
    measured = False
    try:
        c.start(timeout=240)
        times, floods = asyncio.run(measure(c))
        measured = True
    finally:
        code = c.stop()
        if code != 0:
            problems.append("the cluster did not stop cleanly (launcher exit %s)" % code)
        # A run that went wrong keeps the programs' logs.
        if os.environ.get("CLUSTER_KEEP_TMP") != "1" and measured and not problems:
            c.remove()
        else:
            print("cluster run dir kept: %s" % c.run_dir)
    for name, windows in sorted(floods.items()):
        for rate, (opened, refused_at_connect, closed, held) in windows:
            print("%s flood window: %.1f connections/s, %d opened, %d refused at connect, %d closed by the "
                  "listener, %d left open" % (name, rate, opened, refused_at_connect, closed, held))
            if held or closed < opened:
                problems.append("%s left %d of %d wrong-proof registrations open" % (name, opened - closed, opened))
            if not QUICK and rate < 0.9 * FLOOD_RATE:
                problems.append("%s flood reached %.1f connections/s of %d" % (name, rate, FLOOD_RATE))
    for p in problems:
        print("problem: " + p)
    if problems:
        return 1
    for kind in ("quiet", "flood"):
        ms = [t * 1000.0 for t in times[kind]]
        print("%s round trips: %d" % (kind, len(ms)))
        print("%s_p50_ms %.4f" % (kind, load.percentile(ms, 50)))
        print("%s_p99_ms %.4f" % (kind, load.percentile(ms, 99)))
    for name, windows in sorted(floods.items()):
        print("%s_flood_per_s %.2f" % (name, sum(r for r, _ in windows) / len(windows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
