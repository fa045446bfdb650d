"""A healthy run writes only the ERROR and WARN lines docs/logs.md explains.

One cluster of the sample world, started through the launcher as `scripts/run.sh` does (no fast mode), on a copy
of the sample scripts, used as a new operator would: first every step of the README's "The first hour" (ten bots,
`tools/admin online`, the database query, a line added to `on_chat` and `tools/admin reload scripts`, two bots and
the grep for that line), then more play (five bots through the portal) and the other administration commands,
stop with players online (bots that linger), a start again on the same run dir (the states each program kept)
with bots that log in once more, stop. Then every line of both runs' logs, standard output and standard error at
ERROR or WARN (and every "warning" printed on standard output) must match one of the lines docs/logs.md lists under
"What a running cluster logs at ERROR or WARN without anything being wrong". A line that is not listed is either a fault or a line that
should not be at that level; both are worth a look.
"""

import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import admin, bots, cluster

ROOT = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", ROOT / "build" / "test"))
LOGS_DOC = ROOT / "docs" / "logs.md"
NORMAL_HEADING = "## What a running cluster logs at ERROR or WARN without anything being wrong"
# What marks a line that needs an explanation: the log levels, and the warnings programs print themselves.
MARKED = re.compile(r"\[(ERROR|WARN )\]|warning:", re.IGNORECASE)


def normal_lines(doc_text):
    """docs/logs.md's list of normal lines, as regular expressions: the first cell of each row of the table under
    the heading, a backticked text with "..." standing for anything."""
    start = doc_text.index(NORMAL_HEADING)
    end = doc_text.find("\n#", start + len(NORMAL_HEADING))
    patterns = []
    for line in doc_text[start:end if end >= 0 else None].splitlines():
        m = re.match(r"\| `([^`]+)` \|", line)
        if m:
            patterns.append(re.compile(".*".join(re.escape(p) for p in m.group(1).split("..."))))
    return patterns


def unexplained(logs, patterns):
    """The marked lines of `logs` ({program: text}) that match no pattern, as "program: line"."""
    found = []
    for name, text in logs.items():
        for line in text.splitlines():
            if MARKED.search(line) and not any(p.search(line) for p in patterns):
                found.append("%s: %s" % (name, line))
    return found


class NormalLineList(unittest.TestCase):
    """The matching itself, on lines as the programs write them."""

    def test_listed_lines_match_and_others_do_not(self):
        patterns = normal_lines(LOGS_DOC.read_text())
        self.assertTrue(patterns, "docs/logs.md lists no normal lines")
        cases = [
            # (line, explained)
            ("[ERROR] Set Net Error:Socket(ref=2) errno:-1,reason:recv() return 0, fd=12, name=sckClient", True),
            ("[WARN ] log lines suppressed, kind=unexpected opcode (client), count=3", False),
            ("[WARN ] log lines suppressed, kind=monitor answer, count=24", True),
            ("[ERROR] reload lua failed", False),
            ("[ERROR] Set Net Error:Socket(ref=2) errno:104,reason:Connection reset by peer, name=sckClient", False),
            (" !!!!!!!!!!!warning:myql version not match!", True),
            (" !!!!!!!!!!!warning:PROTOCOL_VERSION not match!", False),
            ("[INFO ] reload lua failed", False),     # not marked: INFO needs no explanation
            ("[CRIT ] anything", False),
        ]
        for line, explained in cases:
            with self.subTest(line=line):
                marked = bool(MARKED.search(line))
                self.assertEqual(not unexplained({"p": line}, patterns), explained or not marked)


def tool(name, run_dir, *args):
    """One of tools/ against the run dir, as the README runs it: (exit code, output)."""
    res = subprocess.run([sys.executable, str(ROOT / "tools" / name), "--cluster", str(run_dir)] + list(args),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return res.returncode, res.stdout


class HealthyRun(unittest.TestCase):
    def scripts_copy(self):
        """The sample scripts in a folder of the test's own: the README's step edits a script."""
        root = Path(tempfile.mkdtemp(prefix="cw-healthy-scripts-")) / "scripts"
        shutil.copytree(ROOT / "sample" / "scripts", root)
        self.addCleanup(shutil.rmtree, root.parent, True)
        return root

    def first_hour(self, c, scripts):
        """The steps of the README's "The first hour", after the start."""
        code, out = tool("bot", c.run_dir, "--count", "10")
        self.assertEqual(code, 0, out)
        code, out = tool("admin", c.run_dir, "online")
        self.assertEqual(code, 0, out)
        rows = c.sql("SELECT gcid, nick, map_id, x, y, saves FROM characters")
        self.assertGreaterEqual(len(rows), 10, rows)
        scene = scripts / "terrain" / "logic" / "scene.lua"
        text = scene.read_text()
        anchor = "  t.seq = m.seq\n"
        self.assertIn(anchor, text)
        scene.write_text(text.replace(anchor, anchor + '  log_info("chat gpid=", t.gpid, " text=", m.text)\n', 1))
        code, out = tool("admin", c.run_dir, "reload", "scripts")
        self.assertEqual(code, 0, out)
        code, out = tool("bot", c.run_dir, "--count", "2", "--first-pid", "11")
        self.assertEqual(code, 0, out)
        found = [p for p in c.run_dir.glob("terrain*/log/terrain_*") if "chat gpid" in p.read_text(errors="replace")]
        self.assertTrue(found, "no scene server logged the added line")

    def more_play(self, c):
        """Beyond the first hour: the portal, and the administration tool's other commands."""
        ports = c.info["ports"]
        world, secrets = bots.World(), c.bot_secrets()

        async def play():
            # Five walk and chat on map 1, five also take the portal to map 2 (characters of their own).
            kw = dict(steps=12, interval=0.1, linger=0.5, timeout=30.0)
            groups = await asyncio.gather(
                bots.run_bots(world, secrets, "127.0.0.1", ports["client"], 5, first_pid=41, **kw),
                bots.run_bots(world, secrets, "127.0.0.1", ports["client"], 5, first_pid=46, portal=True, **kw))
            return groups[0] + groups[1]

        stats = asyncio.run(play())
        for s in stats:
            self.assertEqual(s.error, "", s.summary())
        self.assertEqual([s.portal_done for s in stats], [False] * 5 + [True] * 5)
        for command in (["register"], ["maps"], ["online"], ["reload", "config", "--flags", "1,1,1,1"],
                        ["kick", "12345"]):
            code, out = tool("admin", c.run_dir, *command)
            # An unknown character's kick is answered "no such player" with 1; the rest succeed.
            self.assertEqual(code, 1 if command[0] == "kick" else 0, "%s: %s" % (command, out))

    def lingering_bots(self, c, count):
        """`count` bots that log in and stay (tools/bot --linger, as an operator would leave them) until the
        stop; answers the process, once every one of them is online (asked on one administration connection:
        a connection a question would write connection lines past their limit)."""
        bot = subprocess.Popen([sys.executable, str(ROOT / "tools" / "bot"), "--cluster", str(c.run_dir), "--count",
                                str(count), "--first-pid", "31", "--steps", "3", "--linger", "600",
                                "--status-every", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: bot.poll() is None and (bot.kill(), bot.wait()))
        deadline = time.monotonic() + 90
        with c.admin() as tool_link:
            while True:
                report = tool_link.online_report()
                if admin.online_total(report) == count:
                    return bot
                self.assertLess(time.monotonic(), deadline, "lingering bots not all online: %s" % report)
                time.sleep(0.5)

    def test_healthy_run_writes_only_explained_lines(self):
        run_dir = Path(tempfile.mkdtemp(prefix="cw-healthy-"))
        scripts = self.scripts_copy()
        c = cluster.LocalCluster(BUILD, run_dir, fast=False, scripts=scripts)
        try:
            c.start(timeout=240)
            self.first_hour(c, scripts)
            self.more_play(c)
            # The stop finds players online: their logouts go on while the gateway is gone already.
            bot = self.lingering_bots(c, 8)
        finally:
            code = c.stop()
        self.assertEqual(code, 0, "".join(c.output))
        self.assertEqual(c.problems(), [])
        bot.kill()
        bot.wait()
        logs = {name: c.logs(name) for name in c.program_dirs()}
        # Started again on the same run dir and ports, as `scripts/run.sh` starts it the next time.
        again = cluster.LocalCluster(BUILD, run_dir, fast=False, scripts=scripts,
                                     env={var: c.env[var] for var in cluster.PORT_VARIABLES})
        try:
            again.start(timeout=240)
            code, out = tool("bot", run_dir, "--count", "8", "--first-pid", "31", "--steps", "3")
            self.assertEqual(code, 0, out)
        finally:
            code = again.stop()
        self.assertEqual(code, 0, "".join(again.output))
        self.assertEqual(again.problems(), [])
        logs.update({name + " (again)": again.logs(name) for name in again.program_dirs()})
        bad = unexplained(logs, normal_lines(LOGS_DOC.read_text()))
        self.assertEqual(bad, [], "lines at ERROR or WARN that docs/logs.md does not explain:\n" + "\n".join(bad))
        if os.environ.get("CLUSTER_KEEP_TMP") != "1":
            c.remove()


if __name__ == "__main__":
    unittest.main()
