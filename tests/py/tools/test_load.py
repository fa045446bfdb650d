"""clusterwire.load without a cluster: the invariants a load run checks, the
programs' traffic reports it reads, and the homes it gives the bots."""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from pathlib import Path

from clusterwire import bots, load
from clusterwire.account_service import AccountService

TOOL = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3]) / "tools" / "load"


def clean_stats(n):
    return [bots.BotStats(logged_in=True, left=True, moves_seen=3, chats_seen=1, sent=4, received=4)
            for _ in range(n)]


class Usage(unittest.TestCase):
    def test_a_bad_run_dir_is_one_line(self):
        tmp = Path(tempfile.mkdtemp(prefix="cw-load-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        (tmp / "a-file").write_text("")
        (tmp / "cluster.json").write_text('{"ports": ')
        for run_dir, words in ((tmp / "a-file", "is a file, not a run dir"), (tmp, "cluster.json is damaged")):
            with self.subTest(run_dir=run_dir):
                res = subprocess.run([sys.executable, str(TOOL), "--cluster", str(run_dir)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                self.assertIn(words, res.stderr)


class Invariants(unittest.TestCase):
    def test_each_broken_invariant_is_named(self):
        def lost(s):
            s.lost, s.gaps = 2, [(9, 1, 4, "move")]

        def late(s):
            s.reordered = 1

        def failed(s):
            s.error = "TimeoutError: "

        def never_left(s):
            s.left = False

        def saw_nobody_chat(s):
            s.chats_seen = 0

        def saw_nobody_move(s):
            s.moves_seen = 0

        def short_walk(report):
            # Fewer moves than chat_every: nobody said a chat line, and seeing none is no fault.
            report.chat_lines = False
            for s in report.stats:
                s.chats_seen = 0

        cases = [  # change to bot 1, probes (sent, short), the text a problem must hold
            (None, (3, 0), None),
            (short_walk, (3, 0), None),
            (lost, (3, 0), "lost 2, reordered 0; first (bot, sender, last seen, got, kind): [(11, 9, 1, 4, 'move')]"),
            (late, (3, 0), "lost 0, reordered 1"),
            (failed, (3, 0), "1 bots failed: 11: TimeoutError"),
            (never_left, (3, 0), "bots not logged in or not left: [11]"),
            (saw_nobody_chat, (3, 0), "bots that saw nobody chat: [11]"),
            (saw_nobody_move, (3, 0), "bots that saw nobody move: [11]"),
            (None, (3, 1), "probes: 3 sent, 1 not answered by every tier"),
            (None, (0, 0), "probes: 0 sent"),
        ]
        for change, (sent, short), text in cases:
            with self.subTest(text=text):
                report = load.LoadReport(bots=3, first_pid=10, stats=clean_stats(3), probes_sent=sent,
                                         probes_short=short, held_after=[], unsaved=[])
                if change is short_walk:
                    change(report)
                elif change:
                    change(report.stats[1])
                problems = report.problems()
                if text is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(text, problems[0])

    def test_a_walk_says_chat_lines_only_when_it_reaches_chat_every_moves(self):
        cases = [  # seconds, interval, chat_every, moves, chat lines
            (10, 3.0, 4, 3, False),         # tools/load --bots 5 --seconds 10 at the defaults
            (60, 3.0, 4, 20, True),
            (12, 3.0, 4, 4, True),
            (10, 0.5, 0, 20, False),        # --chat-every 0: no chat at all
            (0.1, 3.0, 1, 1, True),         # every walk makes at least one move
        ]
        for seconds, interval, chat_every, moves, chats in cases:
            with self.subTest(seconds=seconds, interval=interval, chat_every=chat_every):
                self.assertEqual(load.walk_moves(seconds, interval), moves)
                self.assertEqual(load.says_chat(moves, chat_every), chats)

    def test_bots_failing_alike_are_named_once_with_their_cause(self):
        report = load.LoadReport(bots=6, first_pid=11, stats=clean_stats(6), probes_sent=3, held_after=[],
                                 unsaved=[])
        for s in report.stats[:5]:
            s.error = "the gateway closed the connection without answering the register"
        report.stats[5].error = "TimeoutError: "
        self.assertEqual(report.problems(), [
            "6 bots failed: 11, 12, 13 and 2 more: the gateway closed the connection without answering the register; "
            "16: TimeoutError: "])

    def test_a_bot_that_never_reported_is_a_problem(self):
        report = load.LoadReport(bots=3, stats=clean_stats(2), probes_sent=1, held_after=[], unsaved=[])
        self.assertEqual(report.problems(), ["2 of 3 bots reported"])

    def test_the_runs_bots_left_online_are_a_problem_and_a_check_never_made_is_not_checked(self):
        # A run that could not read keystone's report after it ended "invariants held" without a word.
        unread = "not checked: every logout saved (keystone holds none of the run's characters after the run): "
        refused = "keystone's online report at 127.0.0.1:1 cannot be read (refused)"
        # And a run whose characters keystone gave up, their logouts lost with a scene server that ended
        # without an orderly stop, said "every logout saved".
        unsaved = ["pid 12 (gcid 4294967308, nick bot12: no save in its row in the run)"]
        no_rows = "could not read the characters' rows (MariaDBError: no MySQL password in the run dir)"
        cases = [  # the run's bots keystone still held, why it could not be asked, unsaved, why no rows, problems
            (None, refused, None, "", [unread + refused]),
            (None, "", None, "", [unread + "no report was read"]),
            ([], "", [], "", []),
            ([], refused, [], "", []),          # asked in the end, after a report that failed during the run
            ([12, 14], "", [], "", ["2 of the run's bots not logged out after the run (keystone still holds their "
                                    "characters): [12, 14]"]),
            ([], "", unsaved, "", ["1 of the run's characters given up without a save in their rows (%s): %s" % (
                load.OLDER_STATE, unsaved[0])]),
            ([], "", unsaved * 12, "", ["12 of the run's characters given up without a save in their rows (%s): "
                                        "%s and 2 more" % (load.OLDER_STATE, "; ".join(unsaved * 10))]),
            ([], "", None, no_rows, ["not checked: no character given up without a save (each row saved where its "
                                     "bot last stood): " + no_rows]),
        ]
        for held, why, lost, rows_error, expected in cases:
            with self.subTest(held=held, why=why, lost=lost, rows_error=rows_error):
                report = load.LoadReport(bots=1, stats=clean_stats(1), probes_sent=1, held_after=held,
                                         online_error=why, unsaved=lost, rows_error=rows_error)
                self.assertEqual(report.problems(), expected)

    def test_a_character_given_up_is_named_unless_its_row_holds_a_save_where_its_bot_last_stood(self):
        def stats(spot, left=True):
            return bots.BotStats(logged_in=True, left=left, last_spot=spot)
        gcid = (1 << 32) | 12
        cases = [  # the bot's stats, row before the run, row after, the text naming it (None: saved)
            (stats((1, 30.5, 31.25)), {}, {gcid: ("bot12", 1, 1, 30.5, 31.25)}, None),
            (stats((1, 30.5, 31.25)), {gcid: ("bot12", 4, 1, 20.0, 20.0)}, {gcid: ("bot12", 6, 1, 30.503, 31.25)},
             None),                                 # a 4-byte float in the row
            # A save while playing, the last moves and the logout's save lost.
            (stats((1, 30.5, 31.25)), {gcid: ("bot12", 4, 1, 20.0, 20.0)}, {gcid: ("bot12", 5, 1, 29.0, 31.25)},
             "pid 12 (gcid %d, nick bot12: saved at map 1 29.00,31.25, last stood at map 1 30.50,31.25)" % gcid),
            (stats((1, 30.5, 31.25)), {gcid: ("bot12", 4, 1, 30.5, 31.25)}, {gcid: ("bot12", 4, 1, 30.5, 31.25)},
             "pid 12 (gcid %d, nick bot12: no save in its row in the run)" % gcid),
            (stats((2, 30.5, 31.25)), {}, {gcid: ("bot12", 1, 1, 30.5, 31.25)},
             "pid 12 (gcid %d, nick bot12: saved at map 1 30.50,31.25, last stood at map 2 30.50,31.25)" % gcid),
            (stats((1, 30.5, 31.25)), {}, {}, "pid 12 (gcid %d, nick bot12: no row)" % gcid),
            # Cut off while it walked (its scene server killed, code 6): asked as well, however its bot ended.
            (stats((1, 30.5, 31.25), left=False), {gcid: ("bot12", 4, 1, 20.0, 20.0)},
             {gcid: ("bot12", 4, 1, 20.0, 20.0)}, "pid 12 (gcid %d, nick bot12: no save in its row in the run)" % gcid),
            (stats((1, 30.5, 31.25), left=False), {}, {}, "pid 12 (gcid %d, nick bot12: no row)" % gcid),
            # Saved in the run: its last moves may have gone with its connection, not with its state.
            (stats((1, 30.5, 31.25), left=False), {gcid: ("bot12", 4, 1, 20.0, 20.0)},
             {gcid: ("bot12", 5, 1, 29.0, 31.25)}, None),
            (stats(None), {}, {}, None),                            # never in the world
        ]
        for s, before, after, text in cases:
            with self.subTest(text=text, after=after):
                self.assertEqual(load.unsaved_characters({gcid: 12}, {12: s}, before, after),
                                 [text] if text else [])

    def test_a_probe_that_cannot_connect_counts_as_not_answered(self):
        with socket.socket() as s:              # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        report = load.LoadReport(bots=0, probes_sent=2)
        secrets = bots.Secrets(bytes(16), "salt", "", "")
        asyncio.run(load.probe_once(report, "127.0.0.1", port, secrets, 1, 2.0, 3))
        self.assertEqual((report.probes_sent, report.probes_short), (3, 1))
        self.assertIn("probes: 3 sent, 1 not answered by every tier", report.problems())


class Progress(unittest.TestCase):
    def test_progress_lines_count_the_bots_that_failed_so_far_and_name_each_cause_once(self):
        with socket.socket() as s:              # a gateway nobody runs: every bot fails as it starts
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        info = {"ports": {"client": port, "commander": port}, "programs": {}, "terrain_ids": [1]}
        secrets = {"encypt_key": "00" * 16, "register_salt": "salt", "admin_token": "token"}
        lines = []
        # Logins 2 s apart in two bot processes: the run lasts longer than the first progress lines.
        report = load.run_load(info, secrets, 4, 0.1, interval=0.1, spread=2.0, processes=2, first_pid=11,
                               settle_timeout=0, bot_timeout=5.0, probe_every=0.5, progress=lines.append,
                               progress_every=0.5)
        self.assertIn("4 bots failed", report.problems()[0])
        causes = [line for line in lines if " failed: " in line]
        self.assertEqual(len(causes), 1, lines)
        self.assertTrue(causes[0].startswith("bot 1") and "cannot connect to the gateway at 127.0.0.1:%d" % port
                        in causes[0], causes)
        done = next(i for i, line in enumerate(lines) if line.startswith("bots done"))
        self.assertTrue(lines[done].startswith("bots done, 4 failed;"), lines[done])
        during = [int(line.split(", ")[-1].split()[0]) for line in lines[:done] if " s of about " in line]
        self.assertTrue(during and max(during) > 0, lines)       # named while the run went on
        self.assertLess(lines.index(causes[0]), done)


    def test_bots_waiting_on_a_slow_account_service_name_it_and_not_the_gateway(self):
        # Bots connected first and asked for their tickets after: the service's pace showed as the gateway
        # closing connections "faster than Harbor.RegisterBurst", and hid the cause.
        key = "load-test-ticket-key"
        with AccountService(ticket_key=key) as service, socket.socket() as gateway, socket.socket() as closed:
            gateway.bind(("127.0.0.1", 0))
            gateway.listen(16)
            closed.bind(("127.0.0.1", 0))       # bound, not listening: the online count is refused at once
            issue = service.issue_ticket

            def slow_issue(name, password):
                time.sleep(0.5)
                return issue(name, password)
            service.issue_ticket = slow_issue
            info = {"ports": {"client": gateway.getsockname()[1], "commander": closed.getsockname()[1],
                              "account": service.port}, "programs": {}, "terrain_ids": [1]}
            secrets = {"encypt_key": "00" * 16, "register_salt": "salt", "admin_token": "token", "ticket_key": key}
            lines = []
            report = load.run_load(info, secrets, 4, 0.1, interval=0.1, spread=0.0, first_pid=11, settle_timeout=0,
                                   bot_timeout=1.0, probe_every=0.5, progress=lines.append, ticket_flight=1,
                                   ticket_wait=1.0, probe_timeout=1.0)
        errors = [s.error for s in report.stats]
        waited = [e for e in errors if e.startswith("no login ticket within 1 s in line: the account service gave")]
        self.assertTrue(waited, errors)
        self.assertFalse([e for e in errors if "Harbor.RegisterBurst" in e], errors)
        # Tickets came before any connection; those bots then met a gateway that never answers.
        self.assertEqual(len(waited) + sum(1 for e in errors if "register" in e or "Timeout" in e), 4, errors)
        self.assertTrue(any("no login ticket" in line for line in lines), lines)
        self.assertIn("no login ticket", report.problems()[0])


class Listener:
    """A port at `address` that takes each connection, notes the address it came from, and closes it: a gateway
    that never answers a register, a command port that admits nobody."""

    def __init__(self, address):
        self.sock = socket.create_server((address, 0))
        self.port, self.peers = self.sock.getsockname()[1], []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer[0])
            conn.close()

    def close(self):
        self.sock.close()


class AcrossHosts(unittest.TestCase):
    """A world across hosts as configure writes its bots' cluster.json: harbor, keystone and the tools each on an
    address of their own."""

    def run_against(self, harbor, keystone, **kw):
        gateway, command = Listener(harbor), Listener(keystone)
        self.addCleanup(gateway.close)
        self.addCleanup(command.close)
        info = {"ports": {"client": gateway.port, "commander": command.port}, "terrain_ids": [1],
                "addresses": {"harbor": harbor, "keystone": keystone, "tools": "127.0.0.3"}}
        secrets = {"encypt_key": "00" * 16, "register_salt": "salt", "admin_token": "token"}
        lines = []
        report = load.run_load(info, secrets, 3, 0.1, interval=0.1, spread=0.0, first_pid=11, bot_timeout=2.0,
                               probe_every=0.5, probe_timeout=1.0, progress=lines.append, progress_every=0.5, **kw)
        return report, lines, gateway, command

    def test_the_logout_check_asks_for_the_runs_own_characters_not_the_worlds_total(self):
        # 10 players of the world online and leaving while the run's own stayed unsaved: the total came back to
        # its count before the run, and the run said "invariants held".
        asked = []

        def held(online, gcids):
            asked.append(sorted(gcids))
            return {gcid for gcid in gcids if gcid & 0xFFFFFFFF == 12}
        with mock.patch.object(load.OnlineReport, "read", lambda online: 10), \
                mock.patch.object(load.OnlineReport, "held", held):
            report, lines, _, _ = self.run_against("127.0.0.1", "127.0.0.1", settle_timeout=1)
        self.assertIn("1 of the run's bots not logged out after the run (keystone still holds their characters): "
                      "[12]", report.problems())
        self.assertIn("players online before 10, at the peak 10, after 10", report.table())
        # Every character of the run at first, then only those keystone still held.
        self.assertEqual(asked[0], [(1 << 32) | pid for pid in (11, 12, 13)])
        self.assertEqual(asked[-1], [(1 << 32) | 12])
        # A world whose own players stay online: once none of the run's is held, the check holds at once.
        asked.clear()
        with mock.patch.object(load.OnlineReport, "read", lambda online: 5), \
                mock.patch.object(load.OnlineReport, "held", lambda online, gcids: set()):
            report, lines, _, _ = self.run_against("127.0.0.1", "127.0.0.1", settle_timeout=30)
        self.assertEqual([p for p in report.problems() if "online" in p or "logout" in p], [])
        self.assertFalse([line for line in lines if line.startswith("waiting for keystone")], lines)
        # The report read, the question per character not: the line named the report that had not failed.
        with mock.patch.object(load.OnlineReport, "read", lambda online: 5), \
                mock.patch.object(load.OnlineReport, "held", mock.Mock(side_effect=TimeoutError("timed out"))):
            report, lines, _, command = self.run_against("127.0.0.1", "127.0.0.1", settle_timeout=0)
        self.assertIn("not checked: every logout saved (keystone holds none of the run's characters after the run): "
                      "keystone at 127.0.0.1:%d cannot be asked whether it holds the run's characters from 127.0.0.3 "
                      "(TimeoutError: timed out)" % command.port, report.problems())

    def test_bots_probes_and_the_report_go_to_the_files_addresses_from_the_tools_host(self):
        # They dialled 127.0.0.1 and asked keystone's report there; a report never read ended "invariants held".
        report, lines, gateway, command = self.run_against("127.0.0.2", "127.0.0.4", settle_timeout=30)
        self.assertGreaterEqual(len(gateway.peers), 3)              # the bots, and the probes
        self.assertEqual(set(gateway.peers) | set(command.peers), {"127.0.0.3"})
        unread = [p for p in report.problems() if p.startswith(load.NOT_CHECKED)]
        self.assertEqual(len(unread), 1, report.problems())
        self.assertTrue(unread[0].startswith(
            "not checked: every logout saved (keystone holds none of the run's characters after the run): "
            "keystone at 127.0.0.4:%d cannot be asked whether it holds the run's characters from 127.0.0.3 ("
            % command.port), unread)
        # Said when it first failed, and no wait for a report the run never read.
        self.assertEqual(sum("cannot be read" in line for line in lines), 1, lines)
        self.assertFalse([line for line in lines if line.startswith("waiting for keystone")], lines)
        self.assertIn("players online before unknown, at the peak unknown, after unknown", report.table())

    def test_the_register_limit_hint_is_said_once_after_the_run(self):
        report, lines, _, _ = self.run_against("127.0.0.2", "127.0.0.4", settle_timeout=0)
        errors = [s.error for s in report.stats]
        self.assertTrue(all(bots.REGISTER_CLOSED in e for e in errors), errors)
        said = lines + report.problems()
        self.assertFalse([line for line in said if bots.REGISTER_HINT in line], said)
        self.assertEqual(report.hints(), [bots.REGISTER_UNANSWERED])


# Lines as a program writes them to its statistics log (two reports of one manager).
STAT_LOG = """
[STAT ][32044][1214 154059'755]  [NetThread] (P2CSocketMgr) NetStatic Period Max Changed(Snd):403 KB
[STAT ][32044][1214 154059'755]  [NetThread] {=====NetStatic(P2CSocketMgr) Total: Snd Sz=  2018 KB Avg=   403KB Count= 35900
[STAT ][32044][1214 154059'755]    =====Period: Snd Sz=  2018KB Avg=   403KB Count= 35900 
[STAT ][32044][1214 154059'755]    [4006    /4202    ]:TotalSndSz[  1776KB    355KB/s] Count[ 30133] MaxSz[    65]
[STAT ][32044][1214 154059'756]  [NetThread] {=====NetStatic(P2CSocketMgr) Total: Rcv:Sz=    40KB Avg=     8KB Count=   776  Handled:Count=   767=====
[STAT ][32044][1214 154059'756]    =====Period: Rcv:Sz=    40KB Avg=     8KB Count=   776 Handled:Count=   767=====
[STAT ][32044][1214 154059'756]    [1                ]:TotalRcvSz[    17KB      3KB/s] RcvCount[   236] MaxRcvSz[    74]
[STAT ][32044][1214 154104'760]  [NetThread] {=====NetStatic(P2CSocketMgr) Total: Snd Sz=  9189 KB Avg=  1837KB Count=169243
[STAT ][32044][1214 154104'760]    =====Period: Snd Sz=  7170KB Avg=  1434KB Count=133343 
[STAT ][32044][1214 154104'760]  [NetThread] {=====NetStatic(P2BSocketMgr) Total: Rcv:Sz=   102KB Avg=    20KB Count=  2000  Handled:Count=  1993=====
[STAT ][32044][1214 154104'760]    =====Period: Snd Sz=    61KB Avg=    12KB Count=  9999 
[STAT ][32044][1214 154109'760]  [NetThread] {=====NetStatic(P2CSocketMgr) Total: Snd Sz=  9300 KB Avg=    22KB Count=171000
[STAT ][32044][1214 154109'760]    =====Period: Snd Sz=   111KB Avg=    22KB Count=  1757 
"""


class TrafficReports(unittest.TestCase):
    def test_totals_and_busiest_period_per_manager_and_direction(self):
        got = load.net_statistics(STAT_LOG, period_s=5)
        self.assertEqual(got, {
            ("P2CSocketMgr", "Snd"): [171000, 133343 / 5.0],
            ("P2CSocketMgr", "Rcv"): [776, 776 / 5.0],
            # A period line of the other direction never counts for this report.
            ("P2BSocketMgr", "Rcv"): [2000, 0.0],
        })

    def test_copied_scripts_switch_the_reports_on_and_logs_are_read_per_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            scripts = load.scripts_with_net_statistics(Path(tmp) / "scripts", period_s=2)
            flags = (scripts / "include" / "DebugFlag.lua").read_text()
            self.assertIn("Debug.bPROFILE_ENABLE_NETSTATIC = 1", flags)
            self.assertIn("Debug.PROFILE_STAT_PERIOD_US = 2000000", flags)
            self.assertTrue((scripts / "include" / "opcodes.lua").is_file())
            log = Path(tmp) / "harbor" / "log"
            log.mkdir(parents=True)
            (log / "aa_stat_harbor.1").write_text(STAT_LOG)
            (Path(tmp) / "harbor" / "log.previous").mkdir()
            (Path(tmp) / "harbor" / "log.previous" / "aa_stat_harbor.1").write_text(STAT_LOG.replace("776", "5"))
            earlier = Path(tmp) / "harbor" / "previous" / "2026-01-02_03-04-05" / "log"     # the launcher's runs
            earlier.mkdir(parents=True)
            (earlier / "aa_stat_harbor.1").write_text(STAT_LOG.replace("776", "99999"))
            got = load.cluster_traffic(tmp, ["harbor", "vault"], period_s=5)
            self.assertEqual(got[("harbor", "P2CSocketMgr", "Rcv")], [776, 776 / 5.0])
            self.assertEqual(len(got), 3)


class Homes(unittest.TestCase):
    def test_grid_walks_stay_on_the_map_and_groups_share_a_home(self):
        # A move off the map is refused without a word, which would read as a lost message.
        homes = load.grid_homes(1000)
        for x, y in homes:
            for v in (x, y):
                self.assertGreaterEqual(v - load.GRID_ROAM, 0)
                self.assertLessEqual(v + load.GRID_ROAM, load.MAP_SIZE - 1)
        self.assertEqual(len(set(homes[:10])), 1)
        self.assertNotEqual(homes[9], homes[10])
        self.assertEqual(len(set(homes)), len(set(load.grid_homes(49 * 10))))


if __name__ == "__main__":
    unittest.main()
