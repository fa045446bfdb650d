"""Each program started by hand, as an operator would: from the sample's file with the values the operator
adds, and one wrong setting. Every case ends the start with exit code 2 and one line on stderr naming the
setting and what it needs (never an assertion or another setting's name); a missing log folder is made."""

import os
import re
import unittest
from pathlib import Path

from clusterwire import link, proc
import programtest

REPO = Path(__file__).resolve().parents[3]
SAMPLE = REPO / "sample"
SECRET = "x" * 40
# The configuration reload signal (tools/admin reload config sends the same request).
SIG_RELOAD_CFG = 39

# What an operator adds to each sample file before the first start (tools/cluster appends the same kinds).
OWN = {
    "vault": 'RegionServerToken = "token-of-the-test"\n',
    "keystone": 'Keystone.CommanderToken = "token-of-the-test"\n',
    "terrain": "",
    "harbor": "",
}
ARGS = {"terrain": ["1"]}
# The programs whose log ends with "<name> stops, exit code N", by that name.
STOP_NAMES = {"keystone": "keystone", "terrain": "scene server", "harbor": "harbor", "vault": "vault"}

# (program, lines appended, the setting named, a further text of the line)
CASES = [
    # A per-host fragment that replaces the sample's whole table.
    ("vault", 'Vault = { BindAddress = "127.0.0.1", AllowPeers = "127.0.0.1" }',
     "Vault.ScriptDir", "missing from table Vault (a later `Vault = { ... }` replaces the whole table"),
    ("vault", 'Vault.Port = nil', "Vault.Port", "missing from table Vault"),
    ("vault", 'Vault.Port = 70000', "Vault.Port", "70000 is out of range; it needs a port number 1-65535"),
    ("vault", 'RegionServerToken = ""', "RegionServerToken", "empty"),
    ("vault", 'LuaThreadCount = 0', "LuaThreadCount", "0 is out of range"),
    ("vault", 'RegionThreadCount = "two"', "RegionThreadCount", '"two" is not a whole number'),
    ("vault", 'Mysql = { hostname = "127.0.0.1", database = "sample", username = "sample" }', "Mysql.port",
     "missing from table Mysql"),
    ("vault", 'Mysql = nil', "Mysql.hostname", "missing (there is no table Mysql)"),
    ("vault", 'ClusterSecret = "short-secret"', "ClusterSecret", "12 characters; it needs at least 32"),
    ("keystone", 'Vault = { Host = "127.0.0.1", AllowPeers = "127.0.0.1" }', "Vault.Port",
     "missing from table Vault"),
    ("keystone", 'Keystone = { ProxyPort = 27601, MapPort = 27602, CommanderPort = 27603 }',
     "Keystone.CommanderToken", "missing from table Keystone"),
    ("keystone", 'Keystone.CommanderToken = ""', "Keystone.CommanderToken", "empty"),
    ("keystone", 'Keystone.MapPort = "map"', "Keystone.MapPort", '"map" is not a whole number'),
    ("keystone", 'Keystone.ScriptDir = ""', "Keystone.ScriptDir", "empty"),
    ("keystone", 'ARENA_ID = 0', "ARENA_ID", "0 is out of range"),
    ("keystone", 'LocalAddress = "300.1.1.1"', "LocalAddress", '"300.1.1.1" is not an IPv4 address'),
    ("keystone", 'ClusterSecret = "%s"' % ("k" * 31), "ClusterSecret", "31 characters"),
    ("terrain", 'Keystone = { Host = "127.0.0.1" }', "Keystone.MapPort", "missing from table Keystone"),
    ("terrain", 'Vault.Port = 0', "Vault.Port", "0 is out of range"),
    ("terrain", 'MapDataScenePath = ""', "MapDataScenePath", "empty"),
    ("terrain", 'Terrain.ScriptDir = {}', "Terrain.ScriptDir", "is a table"),
    # A bound of nothing: the start would end at keystone's first message.
    ("terrain", 'Keystone.BeforeWorldMaxBytes = 0', "Keystone.BeforeWorldMaxBytes",
     "0 is out of range; it needs a byte count above 0"),
    ("harbor", 'Harbor = { TicketKey = "" }', "Harbor.Port", "missing from table Harbor"),
    ("harbor", 'Keystones = {}', "Keystones", "has no entry"),
    ("harbor", 'Keystones = { { Host = "127.0.0.1" } }', "Keystones[1].ProxyPort", "missing"),
    ("harbor", 'ClientNetThreadNum = 0', "ClientNetThreadNum", "0 is out of range"),
    ("harbor", 'ScriptDir = nil', "ScriptDir", "missing"),
    ("terrain", 'ScriptDir = "/nowhere/"', "ScriptDir", '"/nowhere/" holds no loadfirst_noreload/OptimizeSetting.lua'),
    # A listener's address with a typo: named before vault tries MySQL, not a failed listen naming an address.
    ("vault", 'Vault.BindAddress = "10.0.0.300"', "Vault.BindAddress", '"10.0.0.300" does not resolve'),
    ("vault", 'Vault.BindAddress = {}', "Vault.BindAddress", "is a table"),
    ("keystone", 'Keystone.MapListenAddress = "10.0.0.3,10.0.0.4"', "Keystone.MapListenAddress",
     '"10.0.0.3,10.0.0.4" does not resolve'),
    ("keystone", 'Keystone.CommanderListenAddress = "no-such-host.invalid"', "Keystone.CommanderListenAddress",
     "does not resolve"),
]
# terrain's scene-server id, its second argument: one a keystone refuses would otherwise run on, unregistered.
ID_CASES = [
    ("0", "0 is out of range"),
    ("128", "128 is out of range"),
    ("abc", '"abc" is not a whole number'),
    ("1x", '"1x" is not a whole number'),
    ("-1", '"-1" is not a whole number'),
]


# An address no host has (a range kept for documentation): a listen address the host does not have.
ABSENT = "192.0.2.1"
EADDRNOTAVAIL = "Cannot assign requested address"
BIND = r"Bind unsuccessful on port \d+ iErr:\d+"  # a failed bind's stdout line


def operator_file(run, name, extra):
    """The sample file as an operator completes it, then `extra` appended (later assignments win)."""
    text = (SAMPLE / "config" / ("%s.lua" % name)).read_text()
    text += '\nScriptDir = "%s/"\nconfDir = "%s/"\nClusterSecret = "%s"\n' % (
        SAMPLE / "scripts", SAMPLE / "config", SECRET)
    text += OWN[name] + extra + "\n"
    path = run / ("%s.lua" % name)
    path.write_text(text)
    return path


class StartSettingsTest(programtest.ProgramTestCase):
    def run_program(self, name, run, extra, args=None):
        path = operator_file(run, name, extra)
        return self.start([proc.binary(name), path] + (args or ARGS.get(name, [])), cwd=run, log_dir=run / "log",
                          name="%s_%s" % (name, run.name))

    def test_each_wrong_setting_ends_the_start_with_its_line(self):
        started = []
        for i, (name, extra, setting, text) in enumerate(CASES):
            started.append((self.run_program(name, self.tmp_dir("case%02d" % i), extra), name, extra, setting, text))
        for i, (argument, text) in enumerate(ID_CASES):
            started.append((self.run_program("terrain", self.tmp_dir("id%02d" % i), "", [argument]), "terrain",
                            "id " + argument, "scene-server id (terrain's second argument)", text))
        for program, name, extra, setting, text in started:
            with self.subTest(program=name, extra=extra):
                code = program.wait(60)
                err = program.stderr()
                self.assertEqual(code, 2, program.logs()[-3000:])
                lines = [line for line in err.splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("bad setting %s: " % setting), lines[0])
                self.assertIn(text, lines[0])
                self.assertIn("it needs ", lines[0])
                for wrong in ("ASSERT", "CRITICAL_EXIT", "had you configured", "Log init failed"):
                    self.assertNotIn(wrong, program.stdout())
                if "Log init successful" in program.logs():     # not a start that ended before its log opened
                    self.assertIn("%s starts, pid %d" % (name, program.pid), program.logs())
                    if name in STOP_NAMES:
                        self.assertEqual(self.last_line(program), "%s stops, exit code 2" % STOP_NAMES[name])

    def last_line(self, program):
        """The text of the last line of the main log (the file the start's first line is in)."""
        starts = re.compile(r" starts, pid %d$" % program.pid, re.M)
        for path in program.log_files():
            text = path.read_text(errors="replace")
            if starts.search(text):
                lines = [line for line in text.splitlines() if line.strip()]
                return re.sub(r"^.*?\]\s+", "", lines[-1]) if lines else ""
        self.fail("no main log")

    def test_each_start_error_is_one_line_naming_the_file_or_setting_and_the_reason(self):
        # A configuration file that cannot be read or run, and a listener that cannot listen: the start ends
        # with exit code 2 and one line on stderr naming the file (the Lua fault with its line) or the setting
        # (the address and port, the system's reason, what it needs), never a setting the file does set.
        taken = link.LinkListener()  # a port another process listens on
        self.addCleanup(taken.close)
        busy = taken.port

        def ports(**given):
            keys = {"Proxy": proc.free_port(), "Map": proc.free_port(), "Commander": proc.free_port()}
            keys.update(given)
            return "; ".join("Keystone.%sPort = %d" % kv for kv in keys.items()) + "\n"

        def keystone_listener(section, address, port):
            # The address setting names a host's address it lacks; the port setting a port someone holds.
            extra = ports(**({section: port} if port else {}))
            if address:
                extra += 'Keystone.%sListenAddress = "%s"\n' % (section, address)
            return "keystone", extra

        # (case, program, lines appended or a path maker, texts of the line (after the file's path and line
        # are put in), the kept stdout line that must still be there, or None)
        cases = [
            ("syntax error", "vault", "Vault.Port = = 3", ["configuration file {path} did not run: {path}:{line}: ",
                                                           "unexpected symbol near '='"], None),
            ("syntax error", "terrain", "Terrain.Port 5", ["configuration file {path} did not run: {path}:{line}: ",
                                                           "'=' expected near '5'"], None),
            ("run-time error", "keystone", "Nowhere.Port = 1", ["configuration file {path} did not run: {path}:{line}: ",
                                                                "attempt to index global 'Nowhere'"], None),
            ("missing file", "harbor", lambda run: run / "absent.lua",
             ["cannot read the configuration file {path}: No such file or directory"], None),
            ("folder in place of the file", "terrain", lambda run: run,
             ["cannot read the configuration file {path}: Is a directory"], None),
            ("proxy address absent", *keystone_listener("Proxy", ABSENT, 0),
             ["bad setting Keystone.ProxyListenAddress: cannot listen on %s:" % ABSENT, EADDRNOTAVAIL,
              "it needs an address of this host"], BIND),
            ("map address absent", *keystone_listener("Map", ABSENT, 0),
             ["bad setting Keystone.MapListenAddress: cannot listen on %s:" % ABSENT, EADDRNOTAVAIL], BIND),
            ("command address absent", *keystone_listener("Commander", ABSENT, 0),
             ["bad setting Keystone.CommanderListenAddress: cannot listen on %s:" % ABSENT, EADDRNOTAVAIL], BIND),
            ("map port taken", *keystone_listener("Map", "", busy),
             ["bad setting Keystone.MapPort: cannot listen on 127.0.0.1:%d: Address already in use" % busy,
              "it needs a port no other process on this host listens on"], BIND),
        ]

        def broken_optimize(run):
            # The settings file read from the script root, with a syntax error on its second line.
            root = run / "scripts"
            (root / "include").mkdir(parents=True)
            (root / "loadfirst_noreload").mkdir()
            opcodes = SAMPLE / "scripts" / "include" / "opcodes.lua"
            (root / "include" / "opcodes.lua").write_text(opcodes.read_text())
            (root / "loadfirst_noreload" / "OptimizeSetting.lua").write_text("OptimizeSetting = {\n  A = = 1\n}\n")
            return operator_file(run, "harbor", 'ScriptDir = "%s/"' % root)

        cases.append(("tuning file syntax error", "harbor", broken_optimize,
                      ["configuration file {path.parent}/scripts/loadfirst_noreload/OptimizeSetting.lua did not run: ",
                       "OptimizeSetting.lua:2: unexpected symbol near '='"],
                      r"!!failed to load ConfigOptimize\.strFolder:\S*OptimizeSetting\.lua\."))
        if os.geteuid() != 0:  # root reads a file whatever its mode
            def unreadable(run):
                path = operator_file(run, "vault", "")
                path.chmod(0)
                return path
            cases.append(("unreadable file", "vault", unreadable,
                          ["cannot read the configuration file {path}: Permission denied"], None))
        started = []
        for i, (case, name, extra, texts, kept) in enumerate(cases):
            run = self.tmp_dir("error%02d" % i)
            if callable(extra):
                path = extra(run)
                line = 0
            else:
                path = operator_file(run, name, extra)
                line = path.read_text().count("\n")  # the appended line is the last one
            program = self.start([proc.binary(name), path] + ARGS.get(name, []), cwd=run, log_dir=run / "log",
                                 name="%s_%s" % (name, run.name))
            started.append((case, name, program, [t.format(path=path, line=line) for t in texts], kept))
        for case, name, program, texts, kept in started:
            with self.subTest(case=case, program=name):
                self.assertEqual(program.wait(60), 2, program.logs()[-3000:])
                lines = [line for line in program.stderr().splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, program.stderr())
                for text in texts:
                    self.assertIn(text, lines[0])
                self.assertNotIn("bad setting ScriptDir", lines[0])
                if kept:
                    self.assertRegex(program.stdout(), kept)

    def test_a_missing_log_folder_is_made_and_one_that_cannot_be_is_named(self):
        # Started by hand where no log/ exists: the folder is made, parents too, and the start goes on to
        # the settings (a wrong one here, so that the program ends by itself).
        run = self.tmp_dir("fresh")
        program = self.run_program("vault", run, 'Log.Path = "log/deep/er/vault"\nVault.Port = nil')
        self.assertEqual(program.wait(60), 2, program.logs()[-3000:])
        self.assertIn("bad setting Vault.Port", program.stderr())
        self.assertTrue(list((run / "log" / "deep" / "er").glob("vault*")), "the log file is in the made folder")
        # A file where a folder should be.
        run = self.tmp_dir("blocked")
        (run / "blocker").write_text("not a folder")
        program = self.run_program("keystone", run, 'Log.Path = "blocker/sub/keystone"')
        self.assertEqual(program.wait(60), 2, program.logs()[-3000:])
        lines = [line for line in program.stderr().splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("cannot create the log folder of Log.Path (blocker/sub/keystone), blocker/sub", lines[0])

    def test_each_start_marks_where_its_lines_begin_in_the_log_it_appends_to(self):
        # Two starts with one log: each run's lines follow a line naming the program and its pid.
        run = self.tmp_dir("twice")
        pids = []
        for _ in range(2):
            program = self.run_program("vault", run, "Vault.Port = nil")
            self.assertEqual(program.wait(60), 2, program.logs()[-3000:])
            pids.append(program.pid)
        log, = (run / "log").glob("vault.*")
        lines = log.read_text().splitlines()
        starts = [n for n, line in enumerate(lines) if " starts, pid " in line]
        self.assertEqual([lines[n].split("]  ", 1)[1] for n in starts], ["vault starts, pid %d" % pid for pid in pids])
        self.assertEqual(starts[0], 0, "the first line of the run")
        self.assertIn("[APP  ]", lines[starts[1]])

    def test_a_reload_whose_log_folder_cannot_be_made_keeps_the_program_and_its_log(self):
        # A running program ends only by its orderly stop: a reload naming a log folder it cannot make
        # (a file in the way here) is an ERROR line in the log in use, not an exit that loses every unsaved state.
        run = self.tmp_dir("reload")
        (run / "blocker").write_text("not a folder")
        ports = "Keystone.ProxyPort = %d; Keystone.MapPort = %d; Keystone.CommanderPort = %d" % (
            proc.free_port(), proc.free_port(), proc.free_port())
        program = self.run_program("keystone", run, ports)
        program.wait_for(r"Keystone:Start listen Command\(port=", 60)
        path = run / "keystone.lua"
        path.write_text(path.read_text() + 'Log.Path = "blocker/sub/keystone"\n')
        program.send_signal(SIG_RELOAD_CFG)
        program.wait_for(r"config reload: cannot create the log folder of Log.Path \(blocker/sub/keystone\), "
                         r"blocker/sub.*; the log stays at ", 30)
        self.assertTrue(program.running)
        self.assertEqual(program.count("keystone starts, pid"), 1, "a reload is no start")
        self.assertIsNotNone(program.stop(timeout=60))
        program.assert_no_sanitizer_reports()


if __name__ == "__main__":
    unittest.main()
