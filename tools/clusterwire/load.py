"""Load runs on a running local cluster: many bots through its one gateway.

    report = run_load(info, secrets, bots=1000, seconds=60, interval=3.0, processes=4, homes="grid")
    report.problems()       # [] when every invariant held
    print(report.table())

Every run checks the same invariants (`LoadReport.problems`): no bot failed,
every bot logged in and left, nothing that one bot sent reached another one
lost or out of order (the per-sender sequence numbers of clusterwire.bots),
every bot saw others move and, when the walks were long enough to say a
chat line (`chat_lines`: moves per bot at least chat_every), chat (so the
check counted real traffic), every latency probe came back from every
tier, and keystone holds none of the run's own characters once their
logouts had time to end (asked character by character, `held`: its online
report counts the whole world, where others who log in or leave during the
run would hide the run's unsaved logouts or pass as the run's own). A
character is asked by its player key, which the sample scripts make its
character key too; the question is a GM kick, so a client logged in on one
of the run's accounts (tools/bot, or another load run with the same ids) is
kicked, and its character counts as held until that logout ends.
keystone gives a character up also when its state is lost (a scene server
that ended without an orderly stop): so each character of a bot that left
and that keystone no longer holds must have its row saved at the spot where
the bot last stood, by a save made in the run (the row's `saves` counter
above its count before the run); those whose rows keep an older state are
named, and a run that cannot read the rows (a world's tool folders hold no
MySQL password) says it could not tell.

Beside the invariants a run measures: the resident memory of each program
(VmRSS of /proc/<pid>/status) before the bots start and after the last one
has been logged out; the packet rates at the client tier as the bots count
them (what they sent to the gateway, what the gateway delivered to them);
the players online at the peak by keystone's online report; the login
tickets the account service gave (how many a second, and how long bots
waited for theirs); and the latency probe (opcode 49) per hop, p50 and p99.

Each bot takes its ticket before it connects to the gateway; the bots of one
process ask at most `ticket_flight` at once, and each waits its turn at most
`ticket_wait` seconds (clusterwire.bots.TicketLine). The service hashes every
password, so logins asked faster than it gives tickets wait in line: a run
holds while bots / (its tickets a second) - bots x spread < ticket_wait.

`info` and `secrets` are a cluster's cluster.json and secrets.json (clusterwire.runinfo), any that the
launcher or configure writes: the bots and probes dial harbor's address there, the online report is asked at
keystone's, each from the tools host's address (`addresses.tools`, or `source`); 127.0.0.1 for an address the
file does not name. A check the run could not make is never taken as held: `problems` names it ("not
checked: ...").
Bots may run in several processes (`processes`), each with its own event
loop, so that the clients are not what limits the run; however the run
ends (an exception, a cancelled task), none of them outlives it.
"""

import asyncio
import math
import multiprocessing
import queue
import re
import resource
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import admin, bots, runinfo
from .mariadb import MariaDBError, sample_query

__all__ = ["LoadReport", "run_load", "walk_moves", "says_chat", "probe_once", "grid_homes", "rss_kb",
           "raise_descriptor_limit", "percentile", "OnlineReport", "ONLINE_ERRORS", "NOT_CHECKED", "CharacterRows",
           "unsaved_characters"]

COUNTERS = ("sent", "received", "moves_seen", "chats_seen", "repeats", "lost", "reordered")
MAP_SIZE = 64               # cells per side of the sample world's maps
GRID_SPACING = 8            # cells between the grid's home points (the first one as far from the edge)
STAT_PERIOD_S = 5           # seconds between two traffic reports of a program, when they are switched on
GRID_ROAM = 3.0             # how far a bot with a grid home walks from it, on each axis
NOT_CHECKED = "not checked: "   # the start of a problem that is a check the run could not make
# keystone holds a player until its logout is saved. Its online report counts the whole world, not whose the
# players are: the run's own characters are asked one by one.
LOGOUTS_CHECK = "every logout saved (keystone holds none of the run's characters after the run)"
HELD_QUESTION = "whether it holds the run's characters"
# keystone gives a character up unsaved when its scene server ended without an orderly stop: the rows tell.
SAVES_CHECK = "no character given up without a save (each row saved where its bot last stood)"
# A row that keeps an older state: the state was lost, unless a scene server that stopped in order while vault
# did not answer kept it in its kept-states file (its next start saves it).
OLDER_STATE = "an older state there: lost, or kept by a scene server's orderly stop for its next start"
SPOT_TOLERANCE = 0.01       # cells: the row keeps a position as a 4-byte float


def walk_moves(seconds, interval):
    """Moves of one bot's walk of `seconds` at one move every `interval` seconds."""
    return max(1, round(seconds / interval))


def says_chat(moves, chat_every):
    """Whether a walk of `moves` says a chat line (one after every chat_every moves; 0: none)."""
    return 0 < chat_every <= moves


def raise_descriptor_limit():
    """Many bots need many sockets, and the programs started from here inherit
    the limit: take the soft limit up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def rss_kb(pid):
    """Resident memory of a process in KiB, or None when it is gone."""
    try:
        for line in Path("/proc/%d/status" % pid).read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def percentile(values, p):
    """Nearest-rank percentile of a list (None when empty)."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100.0 * len(ordered)) - 1)]


def grid_homes(count, group=10, spacing=GRID_SPACING):
    """Home cells for count bots: groups of `group` consecutive bots share one
    point of a grid `spacing` cells apart over the map, so that every bot has
    neighbours in view while the view sets stay far smaller than the crowd."""
    points = [(float(x), float(y)) for y in range(spacing, MAP_SIZE - spacing + 1, spacing)
              for x in range(spacing, MAP_SIZE - spacing + 1, spacing)]
    return [points[(i // group) % len(points)] for i in range(count)]


@dataclass
class LoadReport:
    bots: int
    seconds: float = 0.0                                # wall time from the first login to the last leave
    stats: list = field(default_factory=list)           # BotStats in player-id order
    first_pid: int = 1
    rss_before: dict = field(default_factory=dict)      # program -> KiB
    rss_after: dict = field(default_factory=dict)
    online_before: int = 0                              # players online before the bots started (None: unread)
    peak_online: int = None
    online_after: int = None
    held_after: list = None                             # the run's bots keystone still held at the end (None: unread)
    online_error: str = ""                              # why keystone could last not be asked
    unsaved: list = None                                # the run's characters whose rows keep an older state,
                                                        # as texts naming each (None: the rows were not read)
    rows_error: str = ""                                # why the rows could not be read
    probes: dict = field(default_factory=dict)          # hop -> [microseconds]
    probes_sent: int = 0
    probes_short: int = 0                               # probes that some tier did not answer
    traffic: dict = field(default_factory=dict)         # (program, manager, "Snd"|"Rcv") -> [total, peak/s]
    chat_lines: bool = True                             # the bots' walks were long enough to say a chat line

    def tickets(self):
        """(tickets given, seconds from the first asked to the last given, their waits in seconds): the account
        service's pace in this run, as the bots saw it."""
        got = [s for s in self.stats if s.ticket_given]
        if not got:
            return 0, 0.0, []
        span = max(s.ticket_given for s in got) - min(s.ticket_asked for s in got)
        return len(got), span, [s.ticket_given - s.ticket_asked for s in got]

    def totals(self):
        return {k: sum(getattr(s, k) for s in self.stats) for k in COUNTERS}

    def problems(self):
        """The broken invariants, as texts ([] when the run was clean)."""
        out = []
        pid = self.first_pid
        failed = {}                 # error text -> the bots that failed with it, so one cause is said once
        for i, s in enumerate(self.stats):
            if s.error:
                failed.setdefault(bots.without_register_hint(s.error)[0], []).append(pid + i)
        if failed:
            causes = ["%s%s: %s" % (", ".join(map(str, bots[:3])),
                                    " and %d more" % (len(bots) - 3) if len(bots) > 3 else "", error)
                      for error, bots in sorted(failed.items(), key=lambda kv: -len(kv[1]))]
            out.append("%d bots failed: %s" % (sum(map(len, failed.values())), "; ".join(causes[:5])))
        if len(self.stats) != self.bots:
            out.append("%d of %d bots reported" % (len(self.stats), self.bots))
        incomplete = [pid + i for i, s in enumerate(self.stats) if not (s.logged_in and s.left)]
        if incomplete:
            out.append("bots not logged in or not left: %s" % incomplete[:20])
        totals = self.totals()
        if totals["lost"] or totals["reordered"]:
            gaps = [(pid + i,) + g for i, s in enumerate(self.stats) for g in s.gaps]
            out.append("lost %d, reordered %d; first (bot, sender, last seen, got, kind): %s" % (
                totals["lost"], totals["reordered"], gaps[:10]))
        unmoved = [pid + i for i, s in enumerate(self.stats) if s.moves_seen == 0]
        if unmoved:
            out.append("bots that saw nobody move: %s" % unmoved[:20])
        # A short walk (fewer moves than chat_every) says no chat line, so nobody can see one.
        unheard = [pid + i for i, s in enumerate(self.stats) if s.chats_seen == 0] if self.chat_lines else []
        if unheard:
            out.append("bots that saw nobody chat: %s" % unheard[:20])
        if self.probes_sent == 0 or self.probes_short:
            out.append("probes: %d sent, %d not answered by every tier" % (self.probes_sent, self.probes_short))
        if self.held_after is None:
            out.append("%s%s: %s" % (NOT_CHECKED, LOGOUTS_CHECK, self.online_error or "no report was read"))
        elif self.held_after:
            out.append("%d of the run's bots not logged out after the run (keystone still holds their "
                       "characters): %s" % (len(self.held_after), self.held_after[:20]))
        # Asked only of the characters keystone was seen to give up: whether it gave them up saved.
        if self.held_after is not None and self.unsaved is None:
            out.append("%s%s: %s" % (NOT_CHECKED, SAVES_CHECK, self.rows_error or "the rows were not read"))
        elif self.unsaved:
            out.append("%d of the run's characters given up without a save in their rows (%s): %s%s" % (
                len(self.unsaved), OLDER_STATE, "; ".join(self.unsaved[:10]),
                " and %d more" % (len(self.unsaved) - 10) if len(self.unsaved) > 10 else ""))
        return out

    def hints(self):
        """What the operator can do about the bots' failures, each said once (not in every bot's error)."""
        return [bots.REGISTER_UNANSWERED] if any(bots.without_register_hint(s.error)[1] for s in self.stats) else []

    def rates(self):
        """Packets per second at the client tier, counted by the bots."""
        t = self.totals()
        span = max(self.seconds, 1e-6)
        return {"clients -> harbor": t["sent"] / span, "harbor -> clients": t["received"] / span}

    def table(self):
        t = self.totals()
        unknown = lambda n: "unknown" if n is None else n  # noqa: E731
        lines = ["%d bots, %.1f s; players online before %s, at the peak %s, after %s" % (
                     self.bots, self.seconds, unknown(self.online_before), unknown(self.peak_online),
                     unknown(self.online_after)),
                 "counted   " + ", ".join("%s %d" % (k, v) for k, v in t.items())]
        if self.rss_before:
            lines.append("%-22s %12s %12s" % ("memory (RSS)", "before KiB", "after KiB"))
        else:
            lines.append("%-22s not measured: no program of the cluster runs on this host" % "memory (RSS)")
        for name in self.rss_before:
            lines.append("%-22s %12s %12s" % (name, self.rss_before[name], self.rss_after.get(name)))
        lines.append("%-22s %12s" % ("packets/s (bots)", ""))
        for tier, rate in self.rates().items():
            lines.append("%-22s %12.0f" % (tier, rate))
        given, span, waits = self.tickets()
        if given:
            lines.append("login tickets          %d in %.1f s (%.1f a second); wait p50 %.1f s, p99 %.1f s" % (
                given, span, given / max(span, 1e-3), percentile(waits, 50), percentile(waits, 99)))
        if self.traffic:
            lines.append("%-34s %12s %12s %12s" % ("packets (programs' own count)", "total", "mean/s", "peak/s"))
            for (name, mgr, direction), (total, peak) in sorted(self.traffic.items()):
                lines.append("%-34s %12d %12.0f %12.0f" % ("%s %s %s" % (name, mgr, direction), total,
                                                            total / max(self.seconds, 1e-6), peak))
        lines.append("%-22s %12s %12s %8s  (%d probes, %d short)" % (
            "probe hop", "p50 ms", "p99 ms", "samples", self.probes_sent, self.probes_short))
        for hop in sorted(self.probes, key=lambda h: (h != "total", h)):
            v = self.probes[hop]
            lines.append("%-22s %12.3f %12.3f %8d" % (hop, percentile(v, 50) / 1000.0, percentile(v, 99) / 1000.0,
                                                     len(v)))
        return "\n".join(lines)


def scripts_with_net_statistics(dest, period_s=STAT_PERIOD_S, source=bots.SAMPLE_SCRIPTS):
    """A copy of a script root whose debug switches make every program write the
    traffic totals of each of its socket managers to its statistics log every
    period_s seconds (what `net_statistics` reads back)."""
    dest = Path(dest)
    shutil.copytree(source, dest)
    flags = dest / "include" / "DebugFlag.lua"
    flags.write_text(flags.read_text() + "\n-- Traffic totals per socket manager in the statistics log.\n"
                     "Debug.bPROFILE_ENABLE_NETSTATIC = 1\nDebug.PROFILE_STAT_PERIOD_US = %d\n"
                     % int(period_s * 1000000))
    return dest


_STAT_TOTAL = re.compile(r"NetStatic\((\w+)\) Total: (Snd|Rcv)\W.*?Count=\s*(\d+)")
_STAT_PERIOD = re.compile(r"=====Period: (Snd|Rcv)\W.*?Count=\s*(\d+)")


def net_statistics(log_text, period_s=STAT_PERIOD_S):
    """Packets per socket manager and direction from a program's statistics log:
    {(manager, "Snd"|"Rcv"): [total, busiest period in packets/s]}."""
    out = {}
    current = None
    for line in log_text.splitlines():
        m = _STAT_TOTAL.search(line)
        if m:
            current = out.setdefault((m.group(1), m.group(2)), [0, 0.0])
            current[0] = max(current[0], int(m.group(3)))
            direction = m.group(2)
            continue
        m = _STAT_PERIOD.search(line)
        if m and current is not None and m.group(1) == direction:
            current[1] = max(current[1], int(m.group(2)) / float(period_s))
        current = None
    return out


def cluster_traffic(run_dir, programs, period_s=STAT_PERIOD_S):
    """net_statistics of every program's statistics logs below run_dir/<program>/:
    {(program, manager, direction): [total, busiest period in packets/s]}."""
    out = {}
    for name in programs:
        folder = Path(run_dir) / name
        text = "\n".join(p.read_text(errors="replace") for p in sorted(folder.rglob("aa_stat_*"))
                         if p.is_file() and not runinfo.earlier_run(p.relative_to(folder)))
        for (mgr, direction), v in net_statistics(text, period_s).items():
            out[(name, mgr, direction)] = v
    return out


def _memory(info):
    """RSS of the programs the cluster.json lists with their process ids (a world across hosts lists none)."""
    return {name: rss_kb(p["pid"]) for name, p in sorted((info.get("programs") or {}).items()) if p.get("pid")}


def _client_secrets(secrets, info=None):
    return bots.cluster_secrets(secrets, info)


def _address(info, name):
    return (info.get("addresses") or {}).get(name, "127.0.0.1")


# What OnlineReport.read raises when the report cannot be read.
ONLINE_ERRORS = (OSError, TimeoutError, admin.AdminError)


class CharacterRows:
    """The sample database's rows of a cluster.json's world, read as its programs' account with the MySQL
    password of `secrets` (a local cluster's; a world's tool folders hold none). rows() answers gcid -> (nick,
    saves, map id, x, y); MariaDBError, OSError or subprocess.TimeoutExpired when they cannot be read, whose
    text `why` gives."""

    ERRORS = (MariaDBError, OSError, subprocess.TimeoutExpired)

    def __init__(self, info, secrets, timeout=30.0):
        self.host, self.port = _address(info, "mysql"), (info.get("ports") or {}).get("mysql")
        self.password, self.timeout = secrets.get("mysql_password"), timeout

    def rows(self, gcids):
        if not self.password or not self.port:
            raise MariaDBError("no MySQL %s in the run dir to read the rows with (a world's tool folders hold "
                               "none; docs/hosts.md says how to give one)" % ("password" if not self.password else "port"))
        out = {}
        gcids = sorted(gcids)
        for i in range(0, len(gcids), 500):
            query = "SELECT gcid, nick, saves, map_id, x, y FROM characters WHERE gcid IN (%s)" % ",".join(
                str(g) for g in gcids[i:i + 500])
            for gcid, nick, saves, map_id, x, y in sample_query(query, self.port, self.password, self.host,
                                                                self.timeout):
                out[int(gcid)] = (nick, int(saves), int(map_id), float(x), float(y))
        return out

    def why(self, e):
        return "could not read the characters' rows (%s: %s)" % (type(e).__name__, e)


def unsaved_characters(pid_of, stats_of, before, after):
    """Texts naming each character (gcid -> pid in pid_of; its bot's BotStats in stats_of) that was in the world
    (its bot stood somewhere) whose row (`after`, as CharacterRows.rows answers; `before`: at the run's start)
    holds no save made in the run, or, for a bot that left, one made before the bot last stood where it did:
    keystone gave it up without saving its state. A bot cut off (its scene server killed, a time-out) is asked
    too, however it ended; but the moves it sent last may have gone with its connection, never into the state,
    so only a row with no save in the run names it."""
    out = []
    for gcid, pid in sorted(pid_of.items(), key=lambda kv: kv[1]):
        s = stats_of.get(pid)
        if s is None or s.last_spot is None:
            continue            # never in the world: nothing of it to save
        row, saves_before = after.get(gcid), before.get(gcid, (None, 0))[1]
        if row is None:
            out.append("pid %d (gcid %d, nick bot%d: no row)" % (pid, gcid, pid))
        elif row[1] <= saves_before:
            out.append("pid %d (gcid %d, nick %s: no save in its row in the run)" % (pid, gcid, row[0]))
        elif s.left and (row[2] != s.last_spot[0] or max(abs(row[3] - s.last_spot[1]),
                                                         abs(row[4] - s.last_spot[2])) > SPOT_TOLERANCE):
            out.append("pid %d (gcid %d, nick %s: saved at map %d %.2f,%.2f, last stood at map %s %.2f,%.2f)" % (
                (pid, gcid, row[0]) + row[2:] + tuple(s.last_spot)))
    return out


class OnlineReport:
    """keystone's online report of a cluster.json's world, asked from `source` (None: the tools host's address
    there, else the system's choice) with the administration token of `secrets`. read() answers the players
    keystone holds; one of ONLINE_ERRORS when it cannot, whose text `why` gives in words that name where it
    asked."""

    def __init__(self, info, secrets, source=None, timeout=5.0):
        self.host, self.port = _address(info, "keystone"), info["ports"]["commander"]
        self.source = source or (info.get("addresses") or {}).get("tools")
        self.token, self.timeout = secrets.get("admin_token"), timeout

    def read(self):
        with self._tool() as c:
            return admin.online_total(c.online_report(self.timeout))

    def held(self, gcids):
        """The character keys of `gcids` keystone still holds (AdminClient.held)."""
        with self._tool() as c:
            return c.held(gcids, self.timeout)

    def _tool(self):
        if not self.token:
            raise admin.AdminError("no administration token (admin_token) to ask it with")
        c = admin.AdminClient.connect(self.host, self.port, self.timeout, source=self.source)
        try:
            c.register(self.token, self.timeout)
        except BaseException:
            c.close()
            raise
        return c

    def why(self, e, what=None):
        """what: the question that failed (HELD_QUESTION), else the online report."""
        head = ("keystone at %s:%d cannot be asked %s" % (self.host, self.port, what) if what else
                "keystone's online report at %s:%d cannot be read" % (self.host, self.port))
        return "%s from %s (%s: %s)" % (head, self.source or "this host", type(e).__name__, e)


async def _run_slice(scripts, secrets, host, port, aid, plan, bot_args, line, failures=None):
    """Bots of one process: plan holds (pid, start delay, home) per bot; `line` bounds their tickets
    ((flight, wait), one TicketLine for them all). Each bot that fails puts (pid, error) into `failures` as it
    ends, so that progress lines can name it before the run ends."""
    world = bots.World(scripts)
    tickets = bots.TicketLine(*line)

    async def one(pid, delay, home):
        await asyncio.sleep(delay)
        stats = await bots.Bot(world, secrets, host, port, aid, pid, home=home, ticket_line=tickets,
                               **bot_args).run()
        if stats.error and failures is not None:
            failures.put((pid, stats.error))
        return stats

    return await asyncio.gather(*(one(*p) for p in plan))


def _slice_process(index, results, failures, scripts, secrets, host, port, aid, plan, bot_args, line):
    """A bot process: its slice's BotStats go to `results` as (index, stats)."""
    # The run's own process stops it: a Ctrl-C or a closed terminal reaches this one too.
    for sig in (signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise_descriptor_limit()
    results.put((index, asyncio.run(_run_slice(scripts, secrets, host, port, aid, plan, bot_args, line,
                                               failures))))


async def _run_processes(context, slices, failures, args):
    """Runs each slice in a bot process of its own; answers their BotStats per slice. A process that ends
    without its report gives its bots an error naming that; however this ends, no process outlives it."""
    results = context.Queue()
    procs = [context.Process(target=_slice_process, args=(k, results, failures) + args(part), daemon=True)
             for k, part in enumerate(slices)]
    got = {}
    try:
        for proc in procs:
            proc.start()
        while len(got) < len(procs):
            try:
                k, stats = results.get_nowait()
                got[k] = stats
                continue
            except queue.Empty:
                pass
            for k, proc in enumerate(procs):
                if k not in got and not proc.is_alive():
                    try:        # its report may still be on its way through the pipe
                        k2, stats = results.get(timeout=2.0)
                        got[k2] = stats
                    except queue.Empty:
                        error = "the bot process ended (exit %s) without its report" % proc.exitcode
                        got[k] = [bots.BotStats(error=error) for _ in slices[k]]
                    break
            else:
                await asyncio.sleep(0.2)
        return [got[k] for k in range(len(procs))]
    finally:
        for proc in procs:
            if proc.is_alive():
                proc.terminate()
        for proc in procs:
            if proc.pid is not None:
                proc.join(5)
                if proc.is_alive():
                    proc.kill()
                    proc.join()
        results.close()


async def probe_once(report, host, port, client_secrets, aid, timeout, expect, source=None):
    """One latency probe into the report; a probe whose connection failed counts as not answered."""
    try:
        answers = await bots.probe(host, port, client_secrets, aid=aid, pid=1, timeout=timeout, expect=expect,
                                   source=source)
    except (OSError, asyncio.IncompleteReadError):
        answers = []
    report.probes_sent += 1
    if len(answers) < expect:
        report.probes_short += 1
    for a in answers:
        for hop, us in bots.probe_tiers(a).items():
            report.probes.setdefault(hop, []).append(us)


def run_load(info, secrets, bots_count, seconds, interval=0.5, chat_every=4, spread=0.02, processes=1,
             homes="spawn", first_pid=1001, aid=1, host=None, probe_every=1.0, probe_timeout=20.0,
             settle_timeout=120.0, scripts=bots.SAMPLE_SCRIPTS, bot_timeout=60.0, progress=None,
             progress_every=10.0, ticket_flight=bots.TICKET_FLIGHT, ticket_wait=bots.TICKET_WAIT, source=None):
    """Runs bots_count bots (player ids from first_pid), each walking `seconds`
    at one move every `interval` seconds, logins `spread` seconds apart (their
    tickets `ticket_flight` at once per process, each bot waiting its turn at most `ticket_wait` s);
    answers a LoadReport. homes "spawn" keeps every bot near the spawn point,
    "grid" spreads them over the map (grid_homes). `progress`, when given, is
    called with a line of text every `progress_every` seconds while the bots run
    and while keystone logs them out. The bots dial `host` (default harbor's
    address in info) from `source` (default the tools host's there)."""
    say = progress or (lambda text: None)
    raise_descriptor_limit()
    report = LoadReport(bots=bots_count, first_pid=first_pid)
    port = info["ports"]["client"]
    host = host or _address(info, "harbor")
    online = OnlineReport(info, secrets, source)
    source = online.source
    rows = CharacterRows(info, secrets)
    client_secrets = _client_secrets(secrets, info)
    # A move off the map is refused by the scene (the player stays, nobody hears of it): grid homes keep
    # their walks well inside.
    home_of = grid_homes(bots_count) if homes == "grid" else [(32.0, 32.0)] * bots_count
    steps = walk_moves(seconds, interval)
    report.chat_lines = says_chat(steps, chat_every)
    bot_args = {"steps": steps, "interval": interval, "chat_every": chat_every, "linger": 1.0,
                "timeout": bot_timeout, "roam": GRID_ROAM if homes == "grid" else 8.0, "source": source}
    plan = [(first_pid + i, i * spread, home_of[i]) for i in range(bots_count)]
    processes = max(1, min(processes, bots_count))
    expect = len(info.get("terrain_ids", ())) + 1
    report.rss_before = _memory(info)
    pid_of = {(aid << 32) | pid: pid for pid, _, _ in plan}
    try:
        rows_before = rows.rows(pid_of)
    except CharacterRows.ERRORS as e:
        rows_before, report.rows_error = None, rows.why(e)
        say("%s; without them the run cannot make the check %s" % (report.rows_error, SAVES_CHECK))

    try:
        report.online_before = online.read()
    except ONLINE_ERRORS as e:
        report.online_before, report.online_error = None, online.why(e)
        say("%s; without it the run cannot make the check %s" % (online.why(e), LOGOUTS_CHECK))

    context = multiprocessing.get_context("spawn")
    failures = queue.Queue() if processes == 1 else context.Queue()
    failed = {}                 # cause -> bots that failed with it so far

    def failures_so_far():
        """Names each new cause of failure once, with its first bot; answers the count so far."""
        while True:
            try:
                pid, error = failures.get_nowait()
            except queue.Empty:
                return sum(failed.values())
            error = bots.without_register_hint(error)[0]      # said once, at the end
            if error not in failed:
                say("bot %d failed: %s" % (pid, error))
            failed[error] = failed.get(error, 0) + 1

    async def main():
        stop = asyncio.Event()
        said = [time.monotonic()]

        async def prober():
            while not stop.is_set():
                await probe_once(report, host, port, client_secrets, aid, probe_timeout, expect, source)
                try:
                    await asyncio.wait_for(stop.wait(), probe_every)
                except asyncio.TimeoutError:
                    pass

        async def counter():
            while not stop.is_set():
                try:
                    n = await asyncio.to_thread(online.read)
                    if n is not None and (report.peak_online is None or n > report.peak_online):
                        report.peak_online = n
                except ONLINE_ERRORS as e:
                    n = None
                    if not report.online_error:     # once: the line every 10 s shows "?" from then on
                        say("%s; without it the run cannot make the check %s" % (online.why(e), LOGOUTS_CHECK))
                    report.online_error = online.why(e)
                if time.monotonic() - said[0] >= progress_every:
                    said[0] = time.monotonic()
                    say("%4.0f s of about %.0f: %s players online (peak %s), %d probes sent, %d bots failed" % (
                        said[0] - started, seconds + bots_count * spread, "?" if n is None else n,
                        report.peak_online, report.probes_sent, failures_so_far()))
                try:
                    await asyncio.wait_for(stop.wait(), 2.0)
                except asyncio.TimeoutError:
                    pass

        started = time.monotonic()
        watchers = [asyncio.ensure_future(prober()), asyncio.ensure_future(counter())]
        try:
            line = (ticket_flight, ticket_wait)
            if processes == 1:
                stats = await _run_slice(scripts, client_secrets, host, port, aid, plan, bot_args, line, failures)
            else:
                slices = [plan[k::processes] for k in range(processes)]
                parts = await _run_processes(context, slices, failures, lambda part: (
                    str(scripts), client_secrets, host, port, aid, part, bot_args, line))
                by_pid = {}
                for part, part_stats in zip(slices, parts):
                    for (pid, _, _), s in zip(part, part_stats):
                        by_pid[pid] = s
                stats = [by_pid[p[0]] for p in plan]
            report.seconds = time.monotonic() - started
            report.stats = list(stats)
        finally:
            stop.set()
            ended = await asyncio.gather(*watchers, return_exceptions=True)
        # A watcher that broke off would leave the probe figures short without a word.
        for e in ended:
            if isinstance(e, BaseException):
                raise e

    asyncio.run(main())
    # Memory after: once keystone has logged every bot out (or the bound ran out).
    deadline = time.monotonic() + settle_timeout
    settled_said = time.monotonic()
    still = list(pid_of)            # asked again each round: those keystone held the round before
    say("bots done, %d failed; waiting for keystone to hold none of the run's %d characters (their logouts "
        "saved, at most %.0f s)" % (failures_so_far(), len(pid_of), settle_timeout))
    while True:
        try:
            still = sorted(online.held(still))
            report.held_after = [pid_of[g] for g in still]
        except ONLINE_ERRORS as e:
            report.held_after, report.online_error = None, online.why(e, HELD_QUESTION)
            if report.online_before is None:
                break       # unread before the run too: waiting would not make the check
        if report.held_after == [] or time.monotonic() > deadline:
            break
        if time.monotonic() - settled_said >= progress_every:
            settled_said = time.monotonic()
            say("waiting for keystone to log out %s of the run's bots (at most %.0f s more)" % (
                "?" if report.held_after is None else len(report.held_after), deadline - settled_said))
        time.sleep(0.5)
    if report.held_after is not None and rows_before is not None:
        given_up = {g: p for g, p in pid_of.items() if p not in report.held_after}
        try:
            report.unsaved = unsaved_characters(given_up, {p[0]: s for p, s in zip(plan, report.stats)},
                                                rows_before, rows.rows(given_up))
        except CharacterRows.ERRORS as e:
            report.rows_error = rows.why(e)
    try:
        report.online_after = online.read()
    except ONLINE_ERRORS as e:
        report.online_error = report.online_error or online.why(e)
    report.rss_after = _memory(info)
    return report
