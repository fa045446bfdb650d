"""tools/cluster (through the end-to-end fixture clusterwire.cluster) with stand-ins for the four programs: start order and readiness, configuration
files and secrets, the sample world's table in a private MariaDB (clusterwire.mariadb), the
stop in reverse order that waits for keystone's online report to reach 0, stop signals, programs left
without their launcher, kept ports and logs, and bad settings."""

import contextlib
import io
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
from unittest import mock
from pathlib import Path

from clusterwire import admin, bots, cluster, configs, pids, proc, runinfo, settings, tickets
from clusterwire import launcher as cluster_launcher
import programtest

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
LAUNCHER = SOURCE / "tools" / "cluster"
FAKE = SOURCE / "tests" / "fixtures" / "cluster" / "fake_program.py"


def fake_build(root, programs=("vault", "keystone", "terrain", "harbor")):
    build = Path(root) / "build"
    build.mkdir()
    for name in programs:
        path = build / name
        path.write_text('#!/bin/sh\nexec "%s" "%s" %s "$@"\n' % (sys.executable, FAKE, name))
        path.chmod(0o755)
    return build


class Launcher(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        if os.environ.get("CLUSTER_KEEP_TMP") != "1":
            self.addCleanup(shutil.rmtree, self.tmp, True)
        self.events = self.tmp / "events"
        self.events.write_text("")
        self.env = dict(os.environ, FAKE_EVENTS=str(self.events), PYTHONPATH=str(SOURCE / "tools"))
        for var in cluster.PORT_VARIABLES:
            self.env[var] = str(proc.free_port())

    def launcher(self, build, *args):
        return [sys.executable, str(LAUNCHER), "--build", str(build), "--run-dir", str(self.tmp / "run")] + list(args)

    def test_missing_program_is_named_and_nothing_starts(self):
        build = fake_build(self.tmp, programs=("vault", "keystone", "terrain"))
        res = subprocess.run(self.launcher(build, "start"), env=self.env, stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(res.returncode, 1)         # nothing started is a failure to a script that runs it
        self.assertIn("Not built yet: harbor", res.stdout)
        self.assertEqual(self.events.read_text(), "")

    def test_bad_settings_are_one_line_and_nothing_starts(self):
        build = fake_build(self.tmp)
        a_file = self.tmp / "a-file"
        a_file.write_text("")
        vault = self.env["CLUSTER_VAULT_PORT"]
        low, high = proc.ephemeral_range()
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", proc.free_port()))
            busy.listen(1)
            cases = [  # command, settings, the line (None: the variable, its value and this text)
                ("start", {"CLUSTER_CLIENT_PORT": "abc"}, "is not a port from 1 to 65535"),
                ("start", {"CLUSTER_CLIENT_PORT": "99999"}, "is not a port from 1 to 65535"),
                ("start", {"CLUSTER_HARBOR_KEYSTONE_PORT": "0"}, "is not a port from 1 to 65535"),
                ("start", {"CLUSTER_PORT_BASE": "65500"}, "is not a port base from 1 to 65445"),
                ("start", {"CLUSTER_PLAYER_LOGOUT_TIMEOUT": "soon"}, "is not a number of seconds from 0 to 86400"),
                ("start", {"CLUSTER_VAULT_PORT": str(busy.getsockname()[1])}, "is in use"),
                ("demo", {"CLUSTER_VAULT_PORT": str(busy.getsockname()[1])}, "is in use"),
                # Taken without a word once, where a base there was refused.
                ("start", {"CLUSTER_CLIENT_PORT": str(low + 1)},
                 "is in the range for outgoing connections %d-%d (/proc/sys/net/ipv4/ip_local_port_range), where "
                 "any connection may take it before its program binds it: set it below %d or above %d" % (
                     low, high, low, high)),
                ("start", {"CLUSTER_CLIENT_PORT": vault},
                 "is also CLUSTER_VAULT_PORT: each of the cluster's ports needs its own"),
                ("start", {"CLUSTER_RUN_DIR": str(a_file)}, "is not a folder"),
                ("status", {"CLUSTER_RUN_DIR": str(a_file)}, "is not a folder"),
                ("start", {"CLUSTER_RUN_DIR": str(a_file / "run")},
                 "is not a folder the launcher can write (Not a directory)"),
                ("start", {"CLUSTER_ADDRESSES": "harbor=300.1.1.1"}, ": 300.1.1.1 is not an IPv4 address"),
                ("start", {"CLUSTER_ADDRESSES": "garbage"}, ": garbage is not program=address"),
                ("start", {"CLUSTER_ADDRESSES": "vault=127.0.0.2,mariadb=127.0.0.3"},
                 ": mariadb is not a program (vault, keystone, terrain1, terrain2, harbor)"),
                ("start", {"CLUSTER_ADDRESSES": "vault=127.0.0.2,vault=127.0.0.3"}, ": vault is named twice"),
                ("start", {"CLUSTER_ADDRESSES": "harbor=192.0.2.1"},        # a documentation address: not ours
                 ": harbor=192.0.2.1 is not an address of this host (Cannot assign requested address)"),
            ]
            for command, given, text in cases:
                with self.subTest(command=command, settings=given):
                    env = dict(self.env, **given)
                    argv = self.launcher(build, "--fast", command)
                    if "CLUSTER_RUN_DIR" in given:
                        argv.remove("--run-dir")
                        argv.remove(str(self.tmp / "run"))
                    res = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         timeout=120)
                    self.assertEqual(res.returncode, 2, res.stderr)
                    var, value = next(iter(given.items()))
                    self.assertEqual(res.stderr.splitlines(), ["tools/cluster: %s=%s%s%s" % (
                        var, value, "" if text.startswith(":") else " ", text)])
                    self.assertEqual(res.stdout, "")        # nothing had started
                    self.assertEqual(self.events.read_text(), "")
                    # Nor written: a port in use once left the run dir with launcher.lock in it.
                    run = self.tmp / "run"
                    self.assertFalse(run.exists(), sorted(p.name for p in run.iterdir()) if run.is_dir() else run)

    def test_a_port_base_in_the_range_for_outgoing_connections_is_refused_at_once_leaving_nothing(self):
        # It was refused one variable a start (seven starts to learn seven names), the failed start left
        # launcher.lock and secrets.json behind, and configure took it without a word.
        low, high = proc.ephemeral_range()
        if high - low < 2 * settings.PORT_BLOCK:
            self.skipTest("the range for outgoing connections is too small to hold a block")
        base = low + settings.PORT_BLOCK
        build = fake_build(self.tmp)
        env = {k: v for k, v in self.env.items() if k not in cluster.PORT_VARIABLES}
        env["CLUSTER_PORT_BASE"] = str(base)
        hosts = ",".join("%s=10.0.0.%d" % (name, i + 1) for i, name in enumerate(LauncherPieces.launcher.WORLD_HOSTS))
        every = set(cluster.PORT_VARIABLES)
        cases = [  # launcher arguments, variables set, the variables the line names
            (["start"], {}, every),
            (["demo"], {"CLUSTER_VAULT_PORT": str(proc.free_port())}, every - {"CLUSTER_VAULT_PORT"}),
            (["configure", "--hosts", hosts], {}, every),
        ]
        for i, (argv, given, named) in enumerate(cases):
            with self.subTest(argv=argv, given=given):
                run = self.tmp / ("run-%d" % i)
                res = subprocess.run([sys.executable, str(LAUNCHER), "--build", str(build), "--run-dir", str(run)]
                                     + argv, env=dict(env, **given), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, timeout=120)
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                lines = res.stderr.splitlines()
                self.assertEqual(len(lines), 1, res.stderr)
                self.assertTrue(lines[0].startswith("tools/cluster: CLUSTER_PORT_BASE=%d " % base), lines[0])
                self.assertIn("ip_local_port_range", lines[0])
                self.assertEqual(set(re.findall(r"CLUSTER_\w+_PORT\b", lines[0])), named, lines[0])
                # Nothing written that the next start would find: no run dir, so no lock and no secrets.
                self.assertFalse(run.exists(), sorted(p.name for p in run.iterdir()) if run.is_dir() else run)
                self.assertEqual(self.events.read_text(), "")

    def test_a_start_refused_for_want_of_a_free_port_leaves_nothing(self):
        # Refused after it took the lock, it once left the run dir (or launcher.lock in one that was there).
        base = proc.port_block(settings.PORT_BLOCK)     # given to no other test job meanwhile
        build = fake_build(self.tmp)
        env = {k: v for k, v in self.env.items() if k not in cluster.PORT_VARIABLES}
        env["CLUSTER_PORT_BASE"] = str(base)
        taken = []
        self.addCleanup(lambda: [s.close() for s in taken])
        for port in range(base, base + settings.PORT_BLOCK):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
                s.listen(1)
                taken.append(s)
            except OSError:
                s.close()           # taken by another process: as good
        there = self.tmp / "there"
        (there / "vault").mkdir(parents=True)
        for run in (self.tmp / "new" / "run", there):
            with self.subTest(run=run):
                res = subprocess.run([sys.executable, str(LAUNCHER), "--build", str(build), "--run-dir", str(run),
                                      "start"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     timeout=120)
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                lines = res.stderr.splitlines()
                self.assertEqual(len(lines), 1, res.stderr)
                self.assertTrue(lines[0].startswith("tools/cluster: CLUSTER_PORT_BASE=%d: no free port for " % base),
                                lines[0])
                self.assertEqual(self.events.read_text(), "")
                if run == there:
                    self.assertEqual(sorted(p.name for p in run.iterdir()), ["vault"])
                else:
                    self.assertFalse((self.tmp / "new").exists())

    def test_status_of_a_damaged_cluster_json_is_one_line(self):
        run = self.tmp / "run"
        run.mkdir()
        for damage in ('{"ports": {"client": 1', '["not", "an", "object"]'):
            with self.subTest(damage=damage):
                (run / "cluster.json").write_text(damage)
                res = subprocess.run(["bash", str(SOURCE / "scripts" / "run.sh"), "status"],
                                     env=dict(self.env, BUILD_DIR=str(self.tmp / "build"), CLUSTER_RUN_DIR=str(run)),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                self.assertIn("tools/cluster: %s is damaged" % (run / "cluster.json"), res.stderr)

    def wait_launcher_end(self, c, timeout=120):
        try:
            return c.launcher.wait(timeout)
        finally:
            c.stop()

    def test_a_start_that_failed_on_mariadbs_port_leaves_a_run_dir_the_next_start_uses(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        launcher = LauncherPieces.launcher
        with socket.socket() as held:
            held.bind(("127.0.0.1", int(self.env["CLUSTER_MYSQL_PORT"])))
            held.listen(1)
            # The port was free when the launcher looked; another program took it before MariaDB bound it.
            with mock.patch.object(settings, "port_is_free", lambda port: True), \
                    mock.patch.dict(os.environ, self.env), contextlib.redirect_stdout(io.StringIO()):
                first = launcher.Cluster(build, run)
                try:
                    # Its reason comes first, before the error log's tail.
                    with self.assertRaisesRegex(RuntimeError, r"^mariadbd exited [^\n]*\[ERROR\][^\n]*in use"):
                        first.start(launcher.find_binaries(build)[0])
                finally:
                    first.stop()
        self.assertTrue((run / "mariadb" / "data").is_dir())
        c = cluster.LocalCluster(build, run, env=self.env, fast=False)
        try:
            c.start(timeout=240)
            self.assertIn(["characters"], c.sql("SHOW TABLES"))
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()

    def test_a_start_that_failed_keeps_the_last_runs_ports_and_names_the_programs_reason_first(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        env = {var: value for var, value in self.env.items() if var not in cluster.PORT_VARIABLES}
        env["CLUSTER_PORT_BASE"] = str(proc.port_block(settings.PORT_BLOCK))

        def local_cluster(base=True, **extra):
            c = cluster.LocalCluster(build, run, env=dict(env, **extra), fast=False)
            for var in cluster.PORT_VARIABLES + (() if base else ("CLUSTER_PORT_BASE",)):
                del c.env[var]                      # ports by default or kept, not by variable
            return c

        c = local_cluster()
        try:
            c.start(timeout=240)
            ports = c.info["ports"]
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        with socket.socket() as held:           # the last run's client port is taken meanwhile
            held.bind(("127.0.0.1", ports["client"]))
            held.listen(1)
            failed = local_cluster(FAKE_FAIL="harbor")
            try:
                with self.assertRaises(AssertionError):
                    failed.start(timeout=240)
                self.assertEqual(failed.launcher.wait(60), 1)
            finally:
                failed.stop()
        output = "".join(failed.output).splitlines()
        self.assertIn("port %d (client) of the last run is taken; using " % ports["client"], "\n".join(output))
        at = next(i for i, line in enumerate(output) if line.startswith("start-up failed: "))
        self.assertEqual(output[at:at + 2], ["start-up failed: harbor exited (code 3) before it was ready:",
                                             "  [ERROR] harbor cannot use its settings"])
        # Started again without the port base: the run dir's ports, not the default base's.
        again = local_cluster(base=False)
        try:
            again.start(timeout=240)
            self.assertEqual(again.info["ports"], ports)
            self.assertEqual(again.stop(), 0)
        finally:
            again.stop()
        self.assertNotIn("moves the cluster", "".join(again.output))

    def test_run_sh_passes_options_to_the_launcher_and_is_quiet_when_nothing_is_rebuilt(self):
        build = fake_build(self.tmp)
        (build / "build.ninja").write_text("ninja_required_version = 1.5\n")    # a build with nothing to do
        run = self.tmp / "run"
        env = dict(self.env, BUILD_DIR=str(build), CLUSTER_RUN_DIR=str(run))
        run_sh = ["bash", str(SOURCE / "scripts" / "run.sh")]

        class ThroughRunSh(cluster.LocalCluster):
            def _argv(self, command):
                return run_sh + (["--register-rate", "1000"] if command == "start" else [command])

        c = ThroughRunSh(build, run, env=env)
        try:
            c.start(timeout=240)
            self.assertIn("Harbor.RegisterBurst = 1000", (run / "harbor" / "harbor.lua").read_text())
            # Nothing was rebuilt: the launcher's own lines come first.
            self.assertTrue(c.output[0].startswith("starting MariaDB"), c.output[:5])
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        # A word that is no command nor an option's value, or an option the launcher does not know, is named by
        # its parser before the build (which would fail here).
        (build / "build.ninja").write_text("rule fail\n  command = echo no compiler here; false\nbuild x: fail\n")
        cases = [  # words, what the one line names
            (["strat"], "argument command: invalid choice: 'strat'"),
            (["--fast", "strat"], "argument command: invalid choice: 'strat'"),
            (["--register-rate=5", "strat"], "argument command: invalid choice: 'strat'"),
            (["--bogus"], "unrecognized arguments: --bogus"),
            (["--register-rate", "5", "--bogus", "demo"], "unrecognized arguments: --bogus"),
            # Not "invalid choice: '5'": the option is what is wrong.
            (["--count", "5"], "--count is not a launcher option: bots are `tools/bot --count N`"),
        ]
        for words, named in cases:
            with self.subTest(words=words):
                res = subprocess.run(run_sh + words, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, timeout=60)
                self.assertEqual((res.returncode, res.stdout), (2, ""))
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                self.assertIn("tools/cluster: %s" % named, res.stderr)
        # Help after a command word was printed, then everything built, then printed again.
        for words in (["--help"], ["start", "--help"], ["--fast", "demo", "-h"]):
            with self.subTest(words=words):
                res = subprocess.run(run_sh + words, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, timeout=60)
                self.assertEqual((res.returncode, res.stdout.count("usage: ")), (0, 1), res.stdout)
                self.assertNotIn("no compiler here", res.stdout)
        # A build that fails is shown and ends run.sh before the launcher.
        res = subprocess.run(run_sh, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("no compiler here", res.stdout)
        self.assertNotIn("starting MariaDB", res.stdout)

    def test_stop_signals_stop_every_program_in_order(self):
        build = fake_build(self.tmp)
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.events.write_text("")
                c = cluster.LocalCluster(build, self.tmp / "run", env=self.env, fast=False)
                c.start(timeout=240)
                programs = dict(c.info["programs"])
                os.kill(c.launcher.pid, sig)        # a closed terminal, a system shutdown
                self.assertEqual(self.wait_launcher_end(c), 0, "".join(c.output))
                stops = [e for e in self.events.read_text().splitlines() if e.startswith("stop")]
                self.assertEqual(stops, ["stop harbor", "stop terrain1", "stop terrain2", "stop keystone",
                                         "stop vault"])
                self.assertEqual([n for n, p in programs.items() if pids.alive(p["pid"])], [])
                self.assertEqual(pids.find(self.tmp / "run"), {})       # MariaDB too

    def test_a_second_stop_request_kills_what_still_runs(self):
        build = fake_build(self.tmp)
        env = dict(self.env, FAKE_STUCK="harbor")      # harbor never finishes its stop
        # The second request comes to the launcher (a second Ctrl-C in its terminal), or to a `stop` run in
        # another shell, which passes it on and answers 1 as the launcher does.
        for second in ("launcher", "stop command"):
            with self.subTest(second=second):
                self.events.write_text("")
                c = cluster.LocalCluster(build, self.tmp / "run", env=env, fast=False)
                c.start(timeout=240)
                # A failure below must not leave the launcher in a stop that waits for harbor.
                self.addCleanup(lambda c=c: c.launcher.poll() is None and os.kill(c.launcher.pid, signal.SIGINT))
                programs = dict(c.info["programs"])
                stop = None
                if second == "launcher":
                    os.kill(c.launcher.pid, signal.SIGINT)
                else:
                    stop = subprocess.Popen(self.launcher(build, "stop"), env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True)
                deadline = time.monotonic() + 60
                while "stop harbor" not in self.events.read_text() and time.monotonic() < deadline:
                    time.sleep(0.1)
                began = time.monotonic()
                os.kill(c.launcher.pid if stop is None else stop.pid, signal.SIGINT)
                if stop is not None:
                    said = stop.communicate(timeout=120)[0]
                    self.assertEqual(stop.returncode, 1, said)
                    self.assertNotIn("Traceback", said)
                    self.assertEqual(said.splitlines()[-1], "cluster stopped (cut short: see the launcher's output)")
                self.assertEqual(self.wait_launcher_end(c), 1)      # a stop cut short is no clean one
                self.assertLess(time.monotonic() - began, 30)       # not the 120 s a program gets for its stop
                output = "".join(c.output)
                self.assertIn("stop cut short: killed harbor, terrain1, terrain2, keystone, vault, account, mariadb; "
                              "logouts in progress may be unsaved", output)
                self.assertEqual([n for n, p in programs.items() if pids.alive(p["pid"])], [])

    def test_a_second_stop_request_also_ends_a_mariadb_stop_that_hangs(self):
        build = fake_build(self.tmp)
        c = cluster.LocalCluster(build, self.tmp / "run", env=self.env, fast=False)
        c.start(timeout=240)
        mariadb = pids.find(self.tmp / "run")["mariadb"]
        programtest.freeze(mariadb)                # it cannot answer SIGTERM
        try:
            os.kill(c.launcher.pid, signal.SIGINT)
            deadline = time.monotonic() + 120
            while "stopping MariaDB" not in "".join(c.output) and time.monotonic() < deadline:
                time.sleep(0.1)
            began = time.monotonic()
            os.kill(c.launcher.pid, signal.SIGINT)
            self.assertEqual(self.wait_launcher_end(c), 1, "".join(c.output))
            self.assertLess(time.monotonic() - began, 30)       # not the 60 s MariaDB gets for its stop
            self.assertIn("stop cut short: killed mariadb; logouts in progress may be unsaved", "".join(c.output))
            self.assertFalse(pids.alive(mariadb))
        finally:
            if pids.alive(mariadb):
                os.kill(mariadb, signal.SIGKILL)

    def test_a_stop_during_the_start_names_the_programs_started_so_far(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        env = dict(self.env, FAKE_UNREADY="keystone")      # the start waits for keystone
        launcher = subprocess.Popen(self.launcher(build, "start"), env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 120
            while "start keystone" not in self.events.read_text() and time.monotonic() < deadline:
                time.sleep(0.1)
            res = subprocess.run(self.launcher(build, "stop"), env=env, stdout=subprocess.PIPE, text=True,
                                 timeout=300)
            self.assertEqual(launcher.wait(120), 0)
        finally:
            if launcher.poll() is None:
                launcher.send_signal(signal.SIGINT)
            output = launcher.communicate(timeout=120)[0]
        self.assertEqual(res.returncode, 0, res.stdout)
        lines = res.stdout.splitlines()
        self.assertEqual(lines[0], "asked the launcher (pid %d) to stop the cluster: keystone, vault, account"
                         % launcher.pid)
        self.assertEqual([line.split()[0] for line in lines if " stopped after " in line],
                         ["keystone", "vault", "account"])
        self.assertIn("stopping the cluster", output)
        self.assertEqual(pids.find(run), {})

    def test_programs_left_without_launcher_are_named_refused_and_stopped(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        c = cluster.LocalCluster(build, run, env=self.env, fast=False)
        c.start(timeout=240)
        programs = dict(c.info["programs"])
        os.killpg(c.launcher.pid, signal.SIGKILL)        # the launcher vanishes; its programs run on
        c.launcher.wait()
        try:
            left = pids.find(run)
            self.assertEqual(list(left), ["harbor", "terrain1", "terrain2", "keystone", "vault", "account", "mariadb"])
            self.assertEqual(left["vault"], programs["vault"]["pid"])
            # The account service is one of them: bots still take their tickets.
            self.assertTrue(c.bot_secrets().tickets.ticket(1, 42))

            res = subprocess.run(self.launcher(build, "status"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertEqual(res.returncode, 0)
            self.assertIn("no launcher runs", res.stdout)
            self.assertIn("keystone  pid %d" % programs["keystone"]["pid"], res.stdout)
            self.assertIn("account   pid %d" % programs["account"]["pid"], res.stdout)

            events = self.events.read_text()
            res = subprocess.run(self.launcher(build, "start"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertEqual(res.returncode, 1)
            self.assertIn("vault (pid %d)" % programs["vault"]["pid"], res.stdout)
            self.assertIn("tools/cluster --run-dir %s stop ends them" % run.resolve(), res.stdout)
            self.assertEqual(self.events.read_text(), events)      # nothing started beside them

            res = subprocess.run(self.launcher(build, "stop"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=300)
            self.assertEqual(res.returncode, 0, res.stdout)
            self.assertIn("stopping account", res.stdout)
            stops = [e for e in self.events.read_text().splitlines() if e.startswith("stop")]
            self.assertEqual(stops, ["stop harbor", "stop terrain1", "stop terrain2", "stop keystone", "stop vault"])
            # keystone said 0 players before the scene servers went, as with the launcher.
            events = self.events.read_text().splitlines()
            self.assertLess(events.index("online 0"), events.index("stop terrain1"))
            self.assertEqual(pids.find(run), {})
            res = subprocess.run(self.launcher(build, "status"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertEqual(res.returncode, 1)
            self.assertIn("No cluster is running", res.stdout)
            # Nothing left to stop: said, and no failure (as the help and docs/local.md say).
            res = subprocess.run(self.launcher(build, "stop"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertEqual((res.returncode, res.stdout), (0, "No cluster is running from %s.\n" % run.resolve()))
        finally:
            for name, pid in pids.find(run).items():
                os.kill(pid, signal.SIGKILL)
            c.stop()

    def test_a_stop_without_launcher_cut_short_exits_1(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        env = dict(self.env, FAKE_STUCK="harbor")      # harbor never finishes its stop
        c = cluster.LocalCluster(build, run, env=env, fast=False)
        c.start(timeout=240)
        os.killpg(c.launcher.pid, signal.SIGKILL)        # the launcher vanishes; its programs run on
        c.launcher.wait()
        try:
            stop = subprocess.Popen(self.launcher(build, "stop"), env=env, stdout=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 60
            while "stop harbor" not in self.events.read_text() and time.monotonic() < deadline:
                time.sleep(0.1)
            stop.send_signal(signal.SIGINT)             # the second request: end the stop at once
            output = stop.communicate(timeout=60)[0]
            self.assertEqual(stop.returncode, 1, output)
            self.assertIn("stop cut short: killed harbor, ", output)
            self.assertEqual(pids.find(run), {})
        finally:
            for name, pid in pids.find(run).items():
                os.kill(pid, signal.SIGKILL)
            c.stop()

    def test_an_account_service_that_is_gone_is_named_by_status_and_the_tools(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        c = cluster.LocalCluster(build, run, env=self.env, fast=False)
        try:
            c.start(timeout=240)
            account = c.info["programs"]["account"]["pid"]
            os.killpg(c.launcher.pid, signal.SIGKILL)
            c.launcher.wait()
            os.kill(account, signal.SIGKILL)
            while pids.alive(account):
                time.sleep(0.05)
            res = subprocess.run(self.launcher(build, "status"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertIn("  account   gone (pid %d ended" % account, res.stdout)
            self.assertEqual(res.returncode, 3, res.stdout)         # a health check sees it
            url = "http://127.0.0.1:%d/" % c.info["ports"]["account"]
            for tool in ("bot", "load"):
                with self.subTest(tool=tool):
                    res = subprocess.run([sys.executable, str(SOURCE / "tools" / tool), "--cluster", str(run)],
                                         env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         timeout=60)
                    self.assertEqual(res.returncode, 1)
                    self.assertEqual(res.stderr.splitlines(), [
                        "tools/%s: the account service at %s does not answer (Connection refused); scripts/run.sh "
                        "status (or tools/cluster status) says whether it runs" % (tool, url)])
        finally:
            for pid in pids.find(run).values():
                os.kill(pid, signal.SIGKILL)
            c.stop()

    def test_a_restart_keeps_who_owns_which_player(self):
        # Measured before: after a restart a stranger's account for player 101 was opened, and its login
        # entered the map as bot101.
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        for start in range(2):
            c = cluster.LocalCluster(build, run, env=self.env, fast=False)
            try:
                c.start(timeout=240)
                desk = c.bot_secrets().tickets
                url = desk.url
                if start == 0:
                    desk.ticket(1, 101)
                    # Its first login made its row; another row has no account (made without a ticket).
                    c.sql("INSERT INTO characters (gcid, nick, map_id, x, y) VALUES "
                          "(%d, 'bot101', 1, 32, 32), (%d, 'bot102', 1, 32, 32)" % ((1 << 32) | 101, (1 << 32) | 102))
                    continue
                answers = []
                for pid in (101, 102):
                    try:
                        tickets.open_account(url, "stranger", "pw-stranger", 1, pid)
                        answers.append(200)
                    except tickets.TicketError as e:
                        answers.append(e.status)
                self.assertEqual(answers, [409, 409], "a stranger opened an account for a character")
                self.assertEqual(tickets.request_ticket(url, *desk.account(1, 101))["pid"], 101)
            finally:
                self.assertEqual(c.stop(), 0)

    def test_a_killed_launchers_id_given_to_another_process_is_not_the_launcher(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        run.mkdir()
        # A later process holds the id the killed launcher left in cluster.json, and its command line says
        # "cluster" as any program of a run dir does.
        other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)", str(run / "cluster")])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        (run / "cluster.json").write_text(json.dumps({
            "launcher_pid": other.pid, "launcher_started": pids.start_time(other.pid) - 1,
            "ports": {}, "programs": {}}))
        for command, code, text in (("status", 1, "No cluster is running"), ("stop", 0, "No cluster is running")):
            with self.subTest(command=command):
                res = subprocess.run(self.launcher(build, command), env=self.env, stdout=subprocess.PIPE,
                                     text=True, timeout=60)
                self.assertEqual((res.returncode, res.stdout.strip().splitlines()[:1]),
                                 (code, ["%s from %s." % (text, run.resolve())]))
                self.assertIsNone(other.poll(), "the other process got the stop signal")

    def test_a_start_while_another_launcher_starts_there_is_refused(self):
        import fcntl
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        run.mkdir()
        # The other launcher holds the run dir's lock and is not in cluster.json yet: it has started nothing, or
        # its MariaDB wrote a pid file already (which is no program left without its launcher).
        mariadb = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)",
                                    "--datadir=%s/mariadb/data" % run.resolve()])
        self.addCleanup(mariadb.wait)
        self.addCleanup(mariadb.kill)
        for started in ([], ["mariadb"]):
            with self.subTest(started=started):
                if started:
                    (run / "mariadb").mkdir()
                    (run / "mariadb" / "mariadbd.pid").write_text("%d\n" % mariadb.pid)
                try:
                    with open(run / "launcher.lock", "a") as held:
                        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        res = subprocess.run(self.launcher(build, "--fast", "start"), env=self.env,
                                             stdout=subprocess.PIPE, text=True, timeout=60)
                finally:
                    for name, pid in pids.find(run).items():     # a launcher that started beside the other one
                        if pid != mariadb.pid:
                            os.kill(pid, signal.SIGKILL)
                self.assertEqual(res.returncode, 1, res.stdout)
                self.assertEqual(res.stdout, "Another launcher is starting or running a cluster from %s; "
                                 "tools/cluster --run-dir %s stop ends it.\n" % (run.resolve(), run.resolve()))
                self.assertEqual(self.events.read_text(), "")
                self.assertIsNone(mariadb.poll())

    def test_start_then_stop_in_reverse_order(self):
        build = fake_build(self.tmp)
        run = self.tmp / "run"
        c = cluster.LocalCluster(build, run, env=self.env, fast=False)
        try:
            c.start(timeout=240)
            self.assertEqual(self.events.read_text().split(),
                             ["start", "vault", "start", "keystone", "start", "terrain", "start", "terrain",
                              "start", "harbor"])
            info = c.info
            self.assertEqual(info["ports"]["client"], int(self.env["CLUSTER_CLIENT_PORT"]))
            self.assertEqual(info["launcher_pid"], c.launcher.pid)
            # The ready message's stop command is the one for this run dir (start returns at its first line).
            stop_line = "Ctrl-C here, or tools/cluster --run-dir %s stop\n" % run.resolve()
            deadline = time.monotonic() + 30
            while stop_line not in "".join(c.output) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(stop_line, "".join(c.output))

            secrets_path = run / "secrets.json"
            secrets = c.secrets
            self.assertEqual(stat.S_IMODE(secrets_path.stat().st_mode), 0o600)
            self.assertEqual(len(secrets["admin_token"]), 18)
            self.assertEqual(len(secrets["register_salt"]), 28)
            keystone_cfg = run / "keystone" / "keystone.lua"
            self.assertEqual(stat.S_IMODE(keystone_cfg.stat().st_mode), 0o600)
            self.assertIn('Keystone.CommanderToken = "%s"' % secrets["admin_token"], keystone_cfg.read_text())
            # harbor and the account-service stand-in share the run dir's ticket key.
            self.assertIn('Harbor.TicketKey = "%s"' % secrets["ticket_key"], (run / "harbor" / "harbor.lua").read_text())
            ticket = bots.cluster_secrets(secrets, info).tickets.ticket(1, 42)
            self.assertEqual(ticket, tickets.make_ticket(secrets["ticket_key"], 1, 42, int(ticket.split(":")[0])))
            self.assertIn("Map server 2 register", c.logs("terrain2"))
            self.assertTrue((run / "maps" / "map_2.bin").is_file())

            # The sample world's table and the accounts are in the private server, reachable with the generated
            # password.
            self.assertEqual(c.sql("SHOW TABLES"), [["accounts"], ["characters"]])

            # tools/admin finds the port and the token through the run dir; so does the fixture.
            adm = subprocess.run([sys.executable, str(SOURCE / "tools" / "admin"), "--cluster", str(run), "online"],
                                 env=self.env, stdout=subprocess.PIPE, text=True, timeout=30)
            self.assertIn("all total:2", adm.stdout)
            with c.admin() as tool:
                self.assertEqual(admin.online_total(tool.online_report()), 2)

            # status: 0 while every program runs; 3 with cluster.json removed under the running launcher, which
            # it finds by its lock (it once said "No launcher runs").
            status = subprocess.run(self.launcher(build, "status"), env=self.env, stdout=subprocess.PIPE, text=True,
                                    timeout=60)
            self.assertEqual(status.returncode, 0, status.stdout)
            (run / "cluster.json").rename(run / "cluster.json.aside")
            try:
                status = subprocess.run(self.launcher(build, "status"), env=self.env, stdout=subprocess.PIPE,
                                        text=True, timeout=60)
            finally:
                (run / "cluster.json.aside").rename(run / "cluster.json")
            self.assertEqual(status.returncode, 3, status.stdout)
            self.assertTrue(status.stdout.startswith("launcher pid %d, run dir %s; its cluster.json is gone" % (
                c.launcher.pid, run.resolve())), status.stdout)
            self.assertIn("  harbor    pid %d" % info["programs"]["harbor"]["pid"], status.stdout)

            # A damaged cluster.json under the running launcher: status said "remove it and start the cluster
            # again", and that start was refused. It says to stop first, and what the file keeps; the stop finds
            # the launcher by its lock.
            kept = (run / "cluster.json").read_text()
            (run / "cluster.json").write_text('{"ports": ')
            status = subprocess.run(self.launcher(build, "status"), env=self.env, stderr=subprocess.PIPE, text=True,
                                    timeout=60)
            self.assertEqual(status.returncode, 2, status.stderr)
            self.assertEqual(len(status.stderr.splitlines()), 1, status.stderr)
            self.assertIn("is damaged (", status.stderr)
            self.assertIn(": stop the cluster first if one runs from it (bash scripts/run.sh stop), then remove it "
                          "and start the cluster again, which writes it anew: the file keeps the ports and port base "
                          "a restart keeps", status.stderr)

            # `stop` from another shell names each program as it ends, harbor first.
            try:
                res = subprocess.run(self.launcher(build, "stop"), env=self.env, stdout=subprocess.PIPE, text=True,
                                     timeout=300)
            finally:
                (run / "cluster.json").write_text(kept)
            self.assertEqual(res.returncode, 0, res.stdout)
            stopped = [line.split()[0] for line in res.stdout.splitlines() if " stopped after " in line]
            self.assertEqual(stopped[:1], ["harbor"], res.stdout)
            self.assertEqual(sorted(stopped), ["account", "harbor", "keystone", "terrain1", "terrain2", "vault"],
                             res.stdout)
            self.assertEqual(res.stdout.splitlines()[-1], "cluster stopped")
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        self.assertEqual(c.problems(), [])
        events = [e for e in self.events.read_text().splitlines() if not e.startswith("start")]
        stops = [e for e in events if e.startswith("stop")]
        self.assertEqual(stops, ["stop harbor", "stop terrain1", "stop terrain2", "stop keystone", "stop vault"])
        # keystone said 0 players after harbor stopped and before any scene server did.
        self.assertLess(events.index("stop harbor"), events.index("online 0"))
        self.assertLess(events.index("online 0"), events.index("stop terrain1"))
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", info["ports"]["mysql"])), 0, "MariaDB still up")

    def test_control_kills_and_starts_one_program_again_with_its_configuration(self):
        build = fake_build(self.tmp)
        env = dict(self.env, CLUSTER_HARBOR_KEYSTONE_PORT="4567")      # a proxy's port, say
        c = cluster.LocalCluster(build, self.tmp / "run", env=env, fast=False)
        try:
            c.start(timeout=240)
            self.assertIn('ProxyPort = "4567"', (self.tmp / "run" / "harbor" / "harbor.lua").read_text())
            old_pid = c.info["programs"]["terrain2"]["pid"]
            c.kill("terrain2")
            self.assertFalse(Path("/proc/%d" % old_pid).exists())       # killed and reaped
            for command in ("start harbor", "kill nobody", "pause terrain1", "stop mariadb"):
                with self.subTest(command=command), self.assertRaises(AssertionError):
                    c.control(command)
            c.start_program("terrain2")
            self.assertNotEqual(c.info["programs"]["terrain2"]["pid"], old_pid)
            # The launcher stayed up through the kill; the program started again with the same
            # arguments and its logs hold both runs.
            self.assertEqual(self.events.read_text().split()[-2:], ["start", "terrain"])
            self.assertEqual(c.logs("terrain2").count("Map server 2 register to DB server OK"), 2)
            # An orderly stop of one program: its exit signal, awaited; it starts again the same way.
            old_pid = c.info["programs"]["terrain1"]["pid"]
            c.stop_program("terrain1")
            self.assertFalse(Path("/proc/%d" % old_pid).exists())
            c.start_program("terrain1")
            # A stop in steps (a test's SIGINT, then its own waits): a program that ends before the launcher
            # hears of the stop was once taken for a crash, and the whole cluster stopped.
            old_pid = c.info["programs"]["terrain1"]["pid"]
            c.interrupt("terrain1")
            deadline = time.monotonic() + 60
            while pids.alive(old_pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(pids.alive(old_pid))
            with self.assertRaises(AssertionError):
                c.control("kill nobody")        # answered, then the launcher looks at its programs once more
            c.stop_program("terrain1")
            c.start_program("terrain1")
            self.assertNotIn("ended", "".join(c.output))
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        stops = [e for e in self.events.read_text().splitlines() if e.startswith("stop")]
        self.assertEqual(stops, ["stop terrain1", "stop terrain1", "stop harbor", "stop terrain1", "stop terrain2",
                                 "stop keystone", "stop vault"])

    def test_a_stop_after_a_scene_server_is_gone_waits_neither_for_its_players_nor_their_saves(self):
        # It waited some 3.5 minutes for saves that could not come, with no line for most of it.
        build = fake_build(self.tmp)
        c = cluster.LocalCluster(build, self.tmp / "run", env=self.env, fast=False)
        try:
            c.start(timeout=240)
            c.kill("terrain2")
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        c._pumped.join(30)
        out = "".join(c.output)
        self.assertIn("  terrain2 is gone: its players' logouts cannot be saved; not waiting for keystone's online "
                      "report to reach 0\n", out)
        self.assertIn("stopping keystone\n  keystone does not wait for the saves of the players of terrain2, which "
                      "is gone: with players on it, it keeps its marker and ends with exit code 3\n", out)
        events = self.events.read_text().splitlines()
        self.assertFalse([e for e in events[events.index("stop harbor"):] if e.startswith("online")], events)

    def test_a_restart_reads_readiness_from_its_own_run_only(self):
        # Lines of an earlier run stay in the run dir; they must not count as this run's readiness.
        run = self.tmp / "run"
        (run / "vault" / "log").mkdir(parents=True)
        (run / "vault" / "log" / "vault.1").write_text("Vault:Start listen socket(port=%s)\n" % self.env["CLUSTER_VAULT_PORT"])
        (run / "vault" / "vault.stdout.log").write_text("old\n")
        launcher = LauncherPieces.launcher
        cluster_launcher.keep_previous_logs(run / "vault", "vault", "2026-01-02_03-04-05")
        self.assertFalse((run / "vault" / "log").exists())
        earlier = run / "vault" / "previous" / "2026-01-02_03-04-05"
        self.assertTrue((earlier / "log" / "vault.1").is_file())
        self.assertEqual((earlier / "vault.stdout.log").read_text(), "old\n")
        self.assertNotIn("Vault:Start", cluster_launcher.program_text(run / "vault"))
        cluster_launcher.keep_previous_logs(run / "vault", "vault")     # nothing new: nothing lost
        self.assertTrue((earlier / "log" / "vault.1").is_file())

    def test_the_last_runs_logs_are_kept_by_start_time(self):
        launcher = LauncherPieces.launcher
        folder = self.tmp / "keystone"
        starts = ["2026-01-0%d_10-00-00" % day for day in range(1, 9)] + ["2026-01-08_10-00-00"]  # two in one second
        for n, started in enumerate(starts):
            (folder / "log").mkdir(parents=True)
            (folder / "log" / "keystone.1").write_text("run %d\n" % n)
            (folder / "keystone.stdout.log").write_text("run %d\n" % n)
            cluster_launcher.keep_previous_logs(folder, "keystone", started, keep=5)
        kept = sorted(p.name for p in (folder / "previous").iterdir())
        self.assertEqual(kept, ["2026-01-04_10-00-00", "2026-01-05_10-00-00", "2026-01-06_10-00-00",
                                "2026-01-07_10-00-00", "2026-01-08_10-00-00", "2026-01-08_10-00-00-2"][-5:])
        self.assertEqual((folder / "previous" / kept[-1] / "log" / "keystone.1").read_text(), "run 8\n")
        self.assertEqual((folder / "previous" / kept[0] / "keystone.stdout.log").read_text(), "run 4\n")

    def test_problems_names_secrets_and_sanitizer_reports(self):
        run = self.tmp / "run"
        (run / "harbor" / "log").mkdir(parents=True)
        (run / "secrets.json").write_text(json.dumps({"admin_token": "Tok3nTok3nTok3n12!", "monitor_prefix": "abc"}))
        (run / "cluster.json").write_text(json.dumps({"programs": {"harbor": {}}}))
        (run / "harbor" / "log" / "harbor.1").write_text("[INFO ] token Tok3nTok3nTok3n12!\n")
        (run / "harbor" / "harbor.stderr.log").write_text("==1==ERROR: AddressSanitizer: heap-use-after-free\n")
        (run / "harbor" / "harbor.lua").write_text('Keystone.CommanderToken = "Tok3nTok3nTok3n12!"\n')
        problems = cluster.LocalCluster(self.tmp, run).problems()
        self.assertEqual(len(problems), 2, problems)
        self.assertIn("AddressSanitizer", problems[0])
        self.assertIn("a secret appears", problems[1])

    def test_sql_keeps_the_password_out_of_its_errors(self):
        run = self.tmp / "run"
        run.mkdir()
        password = "Pa55wordPa55word77"
        (run / "secrets.json").write_text(json.dumps({"mysql_password": password}))
        with socket.socket() as silent:         # accepts connections and never greets
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            (run / "cluster.json").write_text(json.dumps({"ports": {"mysql": silent.getsockname()[1]}}))
            with self.assertRaises(subprocess.TimeoutExpired) as caught:
                cluster.LocalCluster(self.tmp, run).sql("SELECT 1", timeout=1.0)
        self.assertNotIn(password, str(caught.exception))
        self.assertNotIn(password, " ".join(caught.exception.cmd))


def load_launcher():
    from importlib.machinery import SourceFileLoader
    from importlib.util import module_from_spec, spec_from_loader
    loader = SourceFileLoader("cluster_launcher", str(LAUNCHER))
    module = module_from_spec(spec_from_loader("cluster_launcher", loader))
    loader.exec_module(module)
    return module


class LauncherPieces(unittest.TestCase):
    launcher = load_launcher()

    def test_secrets_have_the_forms_the_programs_expect(self):
        for _ in range(20):
            s = configs.make_secrets()
            token = s["admin_token"]
            self.assertEqual((len(token), sum(c.isalpha() for c in token), sum(c.isdigit() for c in token)), (18, 14, 3))
            self.assertEqual(len(s["register_salt"]), 28)
            self.assertTrue(s["register_salt"].isprintable() and " " not in s["register_salt"])
            self.assertEqual(len(bytes.fromhex(s["encypt_key"])), 16)
            self.assertEqual((len(s["monitor_prefix"]), len(s["monitor_suffix"])), (11, 8))
            self.assertEqual(len(bytes.fromhex(s["ticket_key"])), 32)
        self.assertNotEqual(configs.make_secrets(), configs.make_secrets())

    def test_a_secrets_file_lacking_a_secret_is_refused_but_an_older_bot_secret_is_derived(self):
        run = Path(tempfile.mkdtemp(prefix="cw-secrets-"))
        self.addCleanup(shutil.rmtree, run, True)
        full = configs.make_secrets()
        # A run dir of an older launcher: the bots' passwords derived from the ticket key, and go on doing so.
        older = {k: v for k, v in full.items() if k != "bot_secret"}
        (run / "secrets.json").write_text(json.dumps(older))
        s = configs.load_or_make_secrets(run)
        self.assertEqual(s, dict(older, bot_secret=bots.legacy_bot_secret(full["ticket_key"])))
        self.assertEqual(json.loads((run / "secrets.json").read_text()), s)
        self.assertEqual(stat.S_IMODE((run / "secrets.json").stat().st_mode), 0o600)
        # Filled in anew they once were, without a word: every bot account made so far was then refused.
        clients = ("encypt_key", "register_salt", "monitor_prefix", "monitor_suffix")
        cases = [  # the file, a local run dir's, the keys named, words of the cost (None: none of these)
            ({}, False, list(full), ["account or player taken", "clients given the old", "a world's hosts"]),
            ({}, True, [k for k in full if k in clients + ("ticket_key", "bot_secret")],
             ["account or player taken", "clients given the old", None]),
            ({k: v for k, v in full.items() if k not in ("bot_secret", "ticket_key")}, False,
             ["ticket_key", "bot_secret"], ["account or player taken", "a world's hosts given the old ticket_key"]),
            ({k: v for k, v in full.items() if k not in ("bot_secret", "ticket_key", "cluster_secret")}, True,
             ["ticket_key", "bot_secret"], ["account or player taken", "derives from ticket_key", None]),
            (dict(full, monitor_prefix=""), True, ["monitor_prefix"],
             ["clients given the old monitor_prefix no longer connect"]),
            (dict(full, cluster_secret=""), False, ["cluster_secret"],
             ["a world's hosts given the old cluster_secret"]),
        ]
        for given, local, named, words in cases:
            with self.subTest(given=sorted(given), local=local):
                (run / "secrets.json").write_text(json.dumps(given))
                with self.assertRaises(runinfo.RunDirError) as refused:
                    configs.load_or_make_secrets(run, local=local)
                text = str(refused.exception)
                self.assertIn("%s lacks %s," % (run / "secrets.json", ", ".join(named)), text)
                for w in words + ["remove the file and start again", "--first-pid"]:
                    if w is None:
                        self.assertNotIn("a world's hosts", text)       # a local run dir's hosts hold none
                    else:
                        self.assertIn(w, text)
                self.assertEqual(json.loads((run / "secrets.json").read_text()), given)     # left as it was

    def test_a_local_run_dir_regains_the_secrets_each_start_writes_anew(self):
        # An older launcher's file, without cluster_secret and account_mysql_password, was refused: the advice to
        # put them back named keys that never existed, or a new bot_secret that locks the bots' accounts out.
        run = Path(tempfile.mkdtemp(prefix="cw-secrets-"))
        self.addCleanup(shutil.rmtree, run, True)
        full = configs.make_secrets()
        for lacking in (("cluster_secret", "account_mysql_password"), configs.LOCAL_FREE_SECRETS):
            with self.subTest(lacking=lacking):
                given = {k: v for k, v in full.items() if k not in lacking}
                (run / "secrets.json").write_text(json.dumps(given))
                s = configs.load_or_make_secrets(run, local=True)
                self.assertEqual({k: v for k, v in s.items() if k not in lacking}, given)  # bot_secret kept
                self.assertTrue(all(s[k] for k in lacking))
                self.assertEqual(json.loads((run / "secrets.json").read_text()), s)
                self.assertEqual(configs.load_or_make_secrets(run, local=True), s)          # made once

    def test_the_exit_save_wait_bounds_the_scene_servers_and_keystones_stop_alike(self):
        # keystone stops after the scene servers and waits for their saves as long: one bound for a stop.
        ports = {name: 1 for name in ("vault", "gateway_link", "map", "commander", "client", "mysql")}
        secrets = configs.make_secrets()
        for value, expected in (("7", [7]), (None, [])):
            env = {"CLUSTER_EXIT_SAVE_WAIT_SECONDS": value} if value else {}
            with self.subTest(value=value), mock.patch.dict(os.environ, env):
                if value is None:
                    os.environ.pop("CLUSTER_EXIT_SAVE_WAIT_SECONDS", None)
                for name in ("keystone", "terrain"):
                    values = configs.program_settings(name, ports, secrets, Path("/run"), "http://a/")
                    self.assertEqual([v for k, v in values if k == "ExitSaveWaitSeconds"], expected, name)

    def test_overrides_are_lua_assignments_after_the_sections(self):
        text = configs.overrides([("Vault.Port", 27600), ("Harbor.RegisterSalt", 'a"b'), ("IsDeamon", 0),
                                  ("Keystones", [{"Host": "h", "ProxyPort": "2"}]), ("Vault.Host", "x")])
        lines = text.splitlines()
        self.assertEqual(lines[:3], ["Vault = Vault or {}", "Vault.Port = 27600", "Harbor = Harbor or {}"])
        self.assertIn('Harbor.RegisterSalt = "a\\"b"', lines)
        self.assertIn("IsDeamon = 0", lines)
        self.assertEqual(lines.count("Vault = Vault or {}"), 1)
        self.assertIn('Host = "h"', text)

    def test_stop_names_programs_in_stop_order_when_several_end_between_two_looks(self):
        # A slow machine: every program ended before `stop` looked again. It names them in the order the
        # launcher stops them, not in the order of the run file (start order).
        names = ("vault", "keystone", "terrain1", "terrain2", "harbor")
        info = {"launcher_pid": 99, "programs": {name: {"pid": 10 + i} for i, name in enumerate(names)}}
        alive = {99} | {p["pid"] for p in info["programs"].values()}
        out = io.StringIO()
        with mock.patch.object(self.launcher, "runinfo", types.SimpleNamespace(load=lambda run_dir: info)), \
                mock.patch.object(self.launcher, "launcher_alive", lambda run_dir: 99), \
                mock.patch.object(self.launcher, "process_alive", lambda pid: pid in alive), \
                mock.patch.object(self.launcher.os, "kill", lambda pid, sig: alive.clear()), \
                contextlib.redirect_stdout(out):
            self.assertEqual(self.launcher.cmd_stop(types.SimpleNamespace(run_dir=Path("run"))), 0)
        stopped = [line.split()[0] for line in out.getvalue().splitlines() if " stopped after " in line]
        self.assertEqual(stopped, ["harbor", "terrain1", "terrain2", "keystone", "vault"], out.getvalue())

    def test_a_stop_skips_the_logout_wait_only_for_a_scene_server_that_ended_unsaved(self):
        # A scene server stopped in order was called gone ("its players' logouts cannot be saved"), and a stop
        # without the launcher waited 90 s for the players of one that had crashed.
        run = Path(tempfile.mkdtemp(prefix="cw-gone-"))
        self.addCleanup(shutil.rmtree, run, True)

        class Ended:
            def __init__(self, returncode):
                self.running, self.returncode = returncode is None, returncode

        def stop_in_order(procs, say, hurry, notes=None, before_scenes=None):
            before_scenes()
            say((notes or {}).get("keystone", "no note"))
            return []
        gone_line = "  terrain2 is gone: its players' logouts cannot be saved; not waiting for keystone's online " \
            "report to reach 0"
        note = "  keystone does not wait for the saves of the players of terrain2, which is gone: with players on " \
            "it, it keeps its marker and ends with exit code 3"
        cases = [  # terrain2's exit code (None: running), whether the launcher was asked to end it, gone
            (None, False, False),
            (-9, True, True),           # kill NAME
            (0, True, False),           # stop NAME
            (3, True, False),           # interrupt NAME, then the stop's second SIGINT: its states kept
            (-11, True, True),          # crashed during its stop
            (0, False, True),           # ended unasked
        ]
        for code, asked, gone in cases:
            with self.subTest(code=code, asked=asked):
                c = cluster_launcher.Cluster(run, run)
                c.programs = [(name, Ended(None)) for name in ("vault", "keystone", "terrain1", "harbor")]
                c.programs.insert(3, ("terrain2", Ended(code)))
                c.killed = {"terrain2"} if asked else set()
                asked_online, out = [], io.StringIO()
                c.online_total = lambda: asked_online.append(1) or 0
                with mock.patch.object(cluster_launcher.pids, "stop_in_order", stop_in_order), \
                        mock.patch.dict(os.environ, {"CLUSTER_EXIT_SAVE_WAIT_SECONDS": ""}), \
                        contextlib.redirect_stdout(out):
                    c.stop()
                lines = out.getvalue().splitlines()
                self.assertEqual((gone_line in lines, note in lines, not asked_online), (gone, gone, gone), lines)
        # Without the launcher, how it ended is unknown: a scene server of the last start not running is gone.
        info = {"programs": {name: {"pid": 10 + i} for i, name in enumerate(
            ("vault", "keystone", "terrain1", "terrain2", "harbor"))}}
        for found, gone in ((("vault", "keystone", "terrain1", "harbor"), True), (tuple(info["programs"]), False)):
            with self.subTest(found=found):
                asked_online, out = [], io.StringIO()

                def lookup(*args):
                    asked_online.append(1)
                    raise OSError("nothing there")
                files = types.SimpleNamespace(load=lambda run_dir: info, load_secrets=lambda run_dir: {
                    "admin_token": "t"}, lookup=lookup)
                with mock.patch.object(self.launcher, "runinfo", files), \
                        mock.patch.object(self.launcher.pids, "stop_in_order", stop_in_order), \
                        mock.patch.object(self.launcher.signal, "signal"), \
                        mock.patch.dict(os.environ, {"CLUSTER_EXIT_SAVE_WAIT_SECONDS": ""}), \
                        contextlib.redirect_stdout(out):
                    self.launcher.stop_without_launcher(run, {n: info["programs"][n]["pid"] for n in found})
                lines = out.getvalue().splitlines()
                self.assertEqual((gone_line in lines, note in lines, not asked_online), (gone, gone, gone), lines)

    def test_the_launcher_is_in_cluster_json_before_mariadb_starts(self):
        # A stop or status while MariaDB starts must find the launcher: else a stop takes MariaDB for a
        # program left without it, or finds no cluster while one comes up.
        from clusterwire import mariadb
        tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        seen = []

        class Starting:
            running, _sockdir = False, tmp / "sock"

            def __init__(self, **kwargs):
                pass

            def start(self):
                seen.append(self_info(tmp / "run"))
                raise mariadb.MariaDBError("stopped here")

        def self_info(run):
            info = json.loads((run / "cluster.json").read_text()) if (run / "cluster.json").exists() else {}
            return info.get("launcher_pid"), info.get("launcher_started")

        build = fake_build(tmp)
        c = self.launcher.Cluster(build, tmp / "run")
        env = {var: str(proc.free_port()) for var in cluster.PORT_VARIABLES}
        with mock.patch.object(mariadb, "MariaDB", Starting), mock.patch.dict(os.environ, env), \
                contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaisesRegex(RuntimeError, "stopped here"):
                c.start(self.launcher.find_binaries(build)[0])
            c.stop()
        self.assertEqual(seen, [(os.getpid(), pids.start_time(os.getpid()))])
        self.assertIsNone(json.loads((tmp / "run" / "cluster.json").read_text())["launcher_pid"])

    def test_a_start_that_fails_in_a_tool_it_runs_is_named_in_one_line(self):
        # A MariaDB that does not answer the client within its time, say: no traceback, exit 1.
        from clusterwire import mariadb
        tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        self.addCleanup(shutil.rmtree, tmp, True)

        class Hanging:
            running, _sockdir = False, tmp / "sock"

            def __init__(self, **kwargs):
                pass

            def start(self):
                raise subprocess.TimeoutExpired(["mariadb", "--batch"], 10)

        args = types.SimpleNamespace(build=fake_build(tmp), run_dir=tmp / "run", fast=False, scripts=None,
                                     register_rate=None, control=False, bots=1)
        env = {var: str(proc.free_port()) for var in cluster.PORT_VARIABLES}
        handlers = {sig: signal.getsignal(sig) for sig in self.launcher.STOP_SIGNALS}
        out = io.StringIO()
        try:
            with mock.patch.object(mariadb, "MariaDB", Hanging), mock.patch.dict(os.environ, env), \
                    contextlib.redirect_stdout(out):
                code = self.launcher.cmd_start(args)
        finally:
            for sig, handler in handlers.items():
                signal.signal(sig, handler)
        self.assertEqual(code, 1)
        self.assertIn("start-up failed: Command '['mariadb', '--batch']' timed out after 10 seconds\n",
                      out.getvalue())

    def test_a_program_killed_at_the_end_of_its_stop_time_cuts_the_stop_short(self):
        import functools
        tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        deaf = proc.Program([sys.executable, "-c", "import signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                             "print('deaf', flush=True); time.sleep(120)"], tmp / "vault", name="vault")
        self.addCleanup(deaf.kill)
        deaf.wait_for("deaf", timeout=60)
        c = self.launcher.Cluster(tmp / "build", tmp / "run")
        c.programs = [("vault", deaf)]
        out = io.StringIO()
        with mock.patch.object(pids, "stop_in_order", functools.partial(pids.stop_in_order, timeout=1)), \
                contextlib.redirect_stdout(out):
            c.stop()
        self.assertFalse(deaf.running)
        self.assertIn("vault did not stop within 1 s; killed", out.getvalue())
        self.assertIn("stop cut short: killed vault; logouts in progress may be unsaved", out.getvalue())
        self.assertTrue(c.cut_short)        # the launcher exits 1

    def test_the_logout_wait_says_when_it_begins_what_it_waits_for_and_its_bound(self):
        counts, lines = iter([3, 1, 0]), []
        with mock.patch.object(cluster_launcher, "say", lines.append):
            cluster_launcher.wait_logouts(lambda: next(counts), threading.Event(), timeout=90)
        self.assertEqual(lines, ["  3 players online: waiting up to 90 s for keystone's online report to reach 0 "
                                 "(their logouts saved)"])

    def test_a_stop_while_mariadb_starts_kills_it_at_once(self):
        # A SIGTERM in the first moments of mariadbd's start leaves it running and deaf to the next ones: a
        # stop then would wait its whole minute for nothing. It holds no saved work yet.
        tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        deaf = subprocess.Popen([sys.executable, "-c", "import signal, time; "
                                 "signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); time.sleep(120)"],
                                stdout=subprocess.PIPE)
        self.addCleanup(deaf.wait)
        self.addCleanup(deaf.kill)
        deaf.stdout.readline()          # it ignores SIGTERM from here on

        class Starting:
            proc, _sockdir = deaf, tmp / "sock"
            running = property(lambda self: deaf.poll() is None)

            def kill(self):
                deaf.kill()
                deaf.wait()

        c = self.launcher.Cluster(tmp / "build", tmp / "run")
        c.db = Starting()                 # its start was interrupted before it answered
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            c.stop()
        # Not "stopping MariaDB" and its minute.
        self.assertEqual(out.getvalue(), "  MariaDB was still starting; killed\n")
        self.assertFalse(c.cut_short)       # nothing could be saved in it yet

    def test_a_stop_signal_right_after_a_program_started_still_stops_it(self):
        tmp = Path(tempfile.mkdtemp(prefix="cw-cluster-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        started = []

        class SignalledAtOnce(proc.Program):
            """The stop request arrives as the program has just started, before the launcher lists it."""
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                started.append(self)
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.05)    # the handler runs here

        c = self.launcher.Cluster(tmp / "build", tmp / "run")
        (tmp / "run").mkdir()
        previous = signal.signal(signal.SIGINT, c.on_stop_signal)
        try:
            with mock.patch.object(cluster_launcher, "Program", SignalledAtOnce), \
                    contextlib.redirect_stdout(io.StringIO()):
                with self.assertRaises(KeyboardInterrupt):
                    c.launch("vault", ["/bin/sleep", "120"], [])
                c.stop()
            left = [p.name for p in started if p.running]
        finally:
            signal.signal(signal.SIGINT, previous)
            for p in started:
                if p.running:
                    p.kill()
        self.assertEqual((len(started), left), (1, []), "the program runs on unseen")

    def test_ports_from_variables_defaults_or_free(self):
        base = proc.port_block(settings.PORT_BLOCK)
        low, high = proc.ephemeral_range()
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", base))
            busy.listen(1)
            given = proc.free_port()
            ports = settings.choose_ports({"CLUSTER_PORT_BASE": str(base), "CLUSTER_CLIENT_PORT": str(given)})
            self.assertEqual(ports["client"], given)
            # The default was taken: a free one of the run's block instead, never one of the range outgoing
            # connections take their ports from, nor another port's default.
            self.assertIn(ports["vault"], range(base + 1, base + settings.PORT_BLOCK))
            self.assertFalse(low <= ports["vault"] <= high, ports)
            self.assertNotIn(ports["vault"] - base, [offset for _, _, offset in settings.PORTS])
            self.assertEqual(len(set(ports.values())), len(ports))
            with self.assertRaises(SystemExit):
                settings.choose_ports({"CLUSTER_VAULT_PORT": str(base)})
        if high - low > 2 * settings.PORT_BLOCK:
            # A block inside that range has no port to give: one line naming the setting and the range.
            with self.assertRaisesRegex(SystemExit, "") as raised, contextlib.redirect_stdout(io.StringIO()):
                settings.choose_ports({"CLUSTER_PORT_BASE": str(low + settings.PORT_BLOCK)})
            self.assertIn("ip_local_port_range", raised.exception.text)
            self.assertIn("CLUSTER_PORT_BASE=%d" % (low + settings.PORT_BLOCK), raised.exception.text)

    def test_ports_of_the_last_run_are_kept(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            taken = busy.getsockname()[1]
            kept, base, given = proc.free_port(), proc.port_block(settings.PORT_BLOCK), proc.free_port()
            with socket.socket() as s:                  # free, but in the range outgoing connections take from
                s.bind(("127.0.0.1", 0))
                outgoing = s.getsockname()[1]
            cases = [  # the last run's port, variable, expected
                (kept, None, kept),                     # kept across the restart
                (taken, None, base + 20),               # taken now: the default
                (outgoing, None, base + 20),            # an older launcher's pick from that range: the default
                (kept, str(given), given),              # a variable wins
            ]
            for previous, var, expected in cases:
                with self.subTest(previous=previous, var=var):
                    env = {"CLUSTER_PORT_BASE": str(base)}
                    if var:
                        env["CLUSTER_MYSQL_PORT"] = var
                    with contextlib.redirect_stdout(io.StringIO()):
                        ports = settings.choose_ports(env, previous={"mysql": previous})
                    self.assertEqual(ports["mysql"], expected)

    def test_a_program_that_ended_is_named_with_its_own_lines_not_an_earlier_processs(self):
        # A script error fixed minutes before, logged by an earlier process of it, was quoted as the cause.
        run = Path(tempfile.mkdtemp(prefix="cw-ended-"))
        self.addCleanup(shutil.rmtree, run, True)
        c = self.launcher.Cluster(run, run)
        self.addCleanup(lambda: [p.kill() for _, p in c.programs])

        def process(*lines, code=None):
            script = "".join("print(%r, flush=True)\n" % line for line in lines + ("ready",))
            return [sys.executable, "-c", script + ("raise SystemExit(%d)" % code if code is not None else
                                                    "import time\ntime.sleep(60)")]
        cases = [  # the lines the ended process logged, the report
            ((), ["terrain1 ended (exit code 5); stopping the cluster"]),
            (("[ERROR] scene 3 has no map",), ["terrain1 ended (exit code 5); stopping the cluster",
                                               "  [ERROR] scene 3 has no map"]),
        ]
        with contextlib.redirect_stdout(io.StringIO()):
            c.launch("terrain1", process("[ERROR] script syntax error near 'end'"), ["ready"])
            for logged, report in cases:
                with self.subTest(logged=logged):
                    dict(c.programs)["terrain1"].kill()
                    c.launch("terrain1", process(*logged, code=5), ["ready"], again=True)
                    dict(c.programs)["terrain1"].proc.wait(30)
                    self.assertEqual(c.ended_text("terrain1"), report)
        self.assertIn("script syntax error", cluster_launcher.program_text(run / "terrain1"))   # kept in its logs

    def test_the_ended_processs_lines_are_found_across_a_rotation_of_its_log(self):
        # Marks were kept by path: the log made anew by a rotation was read from past its end (the process's
        # lines lost), and the renamed one whole (an earlier process's ERROR quoted as the cause).
        def rotate(log):
            log.rename(log.with_name("terrain1.log.1.log"))
            log.write_text("[ERROR] after the rotation\n")

        def rewrite(log):
            log.write_text("[ERROR] written anew\n")
        cases = [  # what the new process did to its log after its first line, what its own text holds
            (lambda log: None, ["[ERROR] before"]),
            (rotate, ["[ERROR] before", "[ERROR] after the rotation"]),
            (rewrite, ["[ERROR] written anew"]),
        ]
        for act, own in cases:
            with self.subTest(own=own):
                folder = Path(tempfile.mkdtemp(prefix="cw-marks-"))
                self.addCleanup(shutil.rmtree, folder, True)
                log = folder / "log" / "terrain1.log"
                log.parent.mkdir()
                log.write_text("[ERROR] an earlier process's\n" * 50)
                marks = cluster_launcher.log_marks(folder)
                with open(log, "a") as f:
                    f.write("[ERROR] before\n")
                act(log)
                text = cluster_launcher.program_text(folder, marks)
                self.assertEqual(sorted(line for line in text.splitlines() if line), sorted(own), text)

    def test_a_restart_keeps_the_last_runs_port_base_unless_another_is_given(self):
        kept = {"port_base": "22300", "ports": {"client": 22310}}
        cases = [  # kept, CLUSTER_PORT_BASE, expected base and ports to keep, a line said
            (kept, None, ("22300", kept["ports"]), False),
            (kept, "22300", ("22300", kept["ports"]), False),
            (kept, "23400", ("23400", None), True),
            (kept, "022300", ("22300", kept["ports"]), False),     # the same base: was moved, its ports lost
            ({}, None, ("27600", None), False),
            ({}, "23400", ("23400", None), False),
        ]
        for last, given, expected, said in cases:
            with self.subTest(last=last, given=given):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertEqual(cluster_launcher.start_port_base(last, {"CLUSTER_PORT_BASE": given} if given
                                                                      else {}), expected)
                self.assertEqual(out.getvalue().splitlines(), [
                    "CLUSTER_PORT_BASE=23400 moves the cluster off the last run's ports (port base 22300)"]
                    if said else [])

    def test_a_refused_kept_port_base_is_named_as_the_run_dirs(self):
        # The line named "CLUSTER_PORT_BASE=N", a variable nobody had set.
        run = Path(tempfile.mkdtemp(prefix="cw-kept-"))
        self.addCleanup(shutil.rmtree, run, True)
        low, _ = proc.ephemeral_range()
        base = str(low + 1000)
        (run / "cluster.json").write_text(json.dumps({"kept": {"port_base": base, "ports": {}}}))
        for given, named in ((None, True), (base, False)):
            with self.subTest(given=given), mock.patch.dict(os.environ, {"CLUSTER_PORT_BASE": given or ""}), \
                    self.assertRaises(settings.SettingError) as refused:
                cluster_launcher.Cluster(run, run).start({})
            self.assertEqual("CLUSTER_PORT_BASE=%s (the run dir's last port base) puts" % base in
                             refused.exception.text, named, refused.exception.text)
            self.assertIn("CLUSTER_PORT_BASE=%s" % base, refused.exception.text)

    def test_a_port_base_partly_in_the_range_for_outgoing_connections(self):
        low, _ = proc.ephemeral_range()
        env = {"CLUSTER_PORT_BASE": str(low - 50)}      # every default below the range but the account port's
        settings.check_port_base(env)              # a start takes a port of the block below the range for it
        with self.assertRaises(SystemExit) as raised:   # a world's ports are the base plus offset, none replaced
            settings.check_port_base(env, spares=False)
        self.assertEqual(re.findall(r"CLUSTER_\w+_PORT\b", raised.exception.text), ["CLUSTER_ACCOUNT_PORT"])
        settings.check_port_base(dict(env, CLUSTER_ACCOUNT_PORT=str(low - 60)), spares=False)

    def test_the_highest_port_base_a_refusal_names_is_taken_and_the_next_is_not(self):
        # 40000 was refused with "at most 32668" while 32700 was taken.
        low, _ = proc.ephemeral_range()
        for spares in (True, False):
            with self.subTest(spares=spares):
                with self.assertRaises(SystemExit) as raised:
                    settings.check_port_base({"CLUSTER_PORT_BASE": str(low + 1000)}, spares=spares)
                highest = int(re.search(r"at most (\d+);", raised.exception.text).group(1))
                settings.check_port_base({"CLUSTER_PORT_BASE": str(highest)}, spares=spares)
                with self.assertRaises(SystemExit):
                    settings.check_port_base({"CLUSTER_PORT_BASE": str(highest + 1)}, spares=spares)

    def test_a_port_whose_connections_wait_out_time_wait_is_free(self):
        # MariaDB's port right after its stop: the closed connections linger in TIME_WAIT on it.
        with socket.socket() as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            port = server.getsockname()[1]
            client = socket.create_connection(("127.0.0.1", port))
            conn, _ = server.accept()
            conn.close()                # the server side closes first: its side waits out TIME_WAIT
            client.recv(1)
            client.close()
        self.assertTrue(settings.port_is_free(port))


if __name__ == "__main__":
    unittest.main()
