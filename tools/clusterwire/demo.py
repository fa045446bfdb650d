"""The demo of tools/cluster: rounds of bots against a running cluster and a status line every 5 s (players
online by keystone's online report, bot packets per second, the latency probe's round trips by hop). Runs until
SIGINT, SIGTERM or SIGHUP."""

import asyncio
import signal
import time
from pathlib import Path

from . import admin, bots, runinfo, tickets

SAMPLE = Path(__file__).resolve().parents[2] / "sample"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def say(text):
    try:
        print(text, flush=True)
    except OSError:
        pass


async def demo_loop(info, secrets, count, stop):
    world = bots.World(SAMPLE / "scripts")
    client_secrets = bots.cluster_secrets(secrets, info)
    port = info["ports"]["client"]
    live = []                   # the bots of the current round
    finished = [0]              # packets of the bots of earlier rounds

    async def bot_rounds():
        # Fresh player ids each round: a character that just left is still being logged out.
        first = 1 + (int(time.time()) % 100000) * 100
        while not stop.is_set():
            stats = await bots.run_bots(world, client_secrets, "127.0.0.1", port, count, first_pid=first,
                                        steps=50, interval=0.2, linger=1.0, portal=True, live=live)
            finished[0] += sum(s.sent + s.received for s in stats)
            live.clear()
            first += count
            errors = list(dict.fromkeys(s.error for s in stats if s.error))     # each cause once
            say("round of %d bots: moves seen %d, chats seen %d, lost %d, reordered %d%s" % (
                count, sum(s.moves_seen for s in stats), sum(s.chats_seen for s in stats),
                sum(s.lost for s in stats), sum(s.reordered for s in stats),
                ", errors: %s" % "; ".join(errors[:3]) if errors else ""))

    def online():
        with admin.AdminClient.connect("127.0.0.1", info["ports"]["commander"], 3.0) as c:
            c.register(secrets["admin_token"], 3.0)
            return admin.online_total(c.online_report(3.0))

    async def probe_text():
        try:
            answers = await bots.probe("127.0.0.1", port, client_secrets, expect=len(info["terrain_ids"]) + 1)
        except (OSError, asyncio.IncompleteReadError) as e:
            return "failed (%s)" % e
        hops = {}
        for a in answers:
            for hop, us in bots.probe_tiers(a).items():
                hops.setdefault(hop, []).append(us)
        order = sorted(hops, key=lambda hop: (hop != "total", hop))
        return ", ".join("%s %.2f" % (hop, min(hops[hop]) / 1000.0) for hop in order) or "no answer"

    async def status():
        last_t, last_n = time.monotonic(), 0
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), 5.0)
            except asyncio.TimeoutError:
                pass
            n = finished[0] + sum(b.stats.sent + b.stats.received for b in list(live))
            now = time.monotonic()
            try:
                players = await asyncio.to_thread(online)
            except (OSError, TimeoutError, admin.AdminError):
                players = "?"
            say("[%s] players online %s | bot packets/s %.0f | probe ms: %s" % (
                time.strftime("%H:%M:%S"), players, (n - last_n) / max(0.001, now - last_t), await probe_text()))
            last_t, last_n = now, n

    await asyncio.gather(bot_rounds(), status())


def check_run_dir(info, secrets, run_dir=None):
    """What the demo reads of a run dir's cluster.json and secrets.json; RunDirError naming the first that is
    not there (a cluster it joins may have been set up by hand)."""
    for key in ("ports.client", "ports.commander", "terrain_ids"):
        runinfo.lookup(info, key, run_dir)
    for key in ("encypt_key", "register_salt", "admin_token"):
        runinfo.lookup(secrets or {}, key, run_dir, "secrets.json")


def run_demo(info, secrets, count, run_dir=None):
    """Answers the exit code: 1 when the bots cannot take their tickets; RunDirError when the run dir lacks
    what the demo reads."""
    check_run_dir(info, secrets, run_dir)
    desk = bots.cluster_secrets(secrets, info).tickets
    if desk is not None:
        try:
            desk.check()
        except tickets.DeskUnreachable as e:
            say("demo: %s" % e)
            return 1

    async def main():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in STOP_SIGNALS:
            loop.add_signal_handler(sig, stop.set)
        task = asyncio.ensure_future(demo_loop(info, secrets, count, stop))
        await stop.wait()
        say("demo stopping (bots finish their round)")
        try:
            await asyncio.wait_for(task, 60)
        except asyncio.TimeoutError:
            task.cancel()
    asyncio.run(main())
    return 0
