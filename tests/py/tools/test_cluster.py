"""tools/cluster (through the end-to-end fixture clusterwire.cluster) with stand-ins for the four programs: start order and readiness, configuration
files and secrets, the sample world's table in a private MariaDB (clusterwire.mariadb), and the
stop in reverse order that waits for keystone's online report to reach 0."""

import contextlib
import io
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock
from pathlib import Path

from clusterwire import admin, bots, cluster, proc, tickets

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
        self.env = dict(os.environ, FAKE_EVENTS=str(self.events), PYTHONPATH=str(SOURCE / "tests" / "pylib"))
        for var in cluster.PORT_VARIABLES:
            self.env[var] = str(proc.free_port())

    def launcher(self, build, *args):
        return [sys.executable, str(LAUNCHER), "--build", str(build), "--run-dir", str(self.tmp / "run")] + list(args)

    def test_missing_program_is_named_and_nothing_starts(self):
        build = fake_build(self.tmp, programs=("vault", "keystone", "terrain"))
        res = subprocess.run(self.launcher(build, "start"), env=self.env, stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(res.returncode, 0)
        self.assertIn("Not built yet: harbor", res.stdout)
        self.assertEqual(self.events.read_text(), "")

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

            # The sample world's table is in the private server, reachable with the generated password.
            self.assertEqual(c.sql("SHOW TABLES"), [["characters"]])

            # tools/admin finds the port and the token through the run dir; so does the fixture.
            adm = subprocess.run([sys.executable, str(SOURCE / "tools" / "admin"), "--cluster", str(run), "online"],
                                 env=self.env, stdout=subprocess.PIPE, text=True, timeout=30)
            self.assertIn("all total:2", adm.stdout)
            with c.admin() as tool:
                self.assertEqual(admin.online_total(tool.online_report()), 2)

            # `stop` from another shell names each program as it ends, harbor first.
            res = subprocess.run(self.launcher(build, "stop"), env=self.env, stdout=subprocess.PIPE, text=True,
                                 timeout=300)
            self.assertEqual(res.returncode, 0, res.stdout)
            stopped = [line.split()[0] for line in res.stdout.splitlines() if " stopped after " in line]
            self.assertEqual(stopped[:1], ["harbor"], res.stdout)
            self.assertEqual(sorted(stopped), ["harbor", "keystone", "terrain1", "terrain2", "vault"], res.stdout)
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
            for command in ("start harbor", "kill nobody", "stop terrain1"):
                with self.subTest(command=command), self.assertRaises(AssertionError):
                    c.control(command)
            c.start_program("terrain2")
            self.assertNotEqual(c.info["programs"]["terrain2"]["pid"], old_pid)
            # The launcher stayed up through the kill; the program started again with the same
            # arguments and its logs hold both runs.
            self.assertEqual(self.events.read_text().split()[-2:], ["start", "terrain"])
            self.assertEqual(c.logs("terrain2").count("Map server 2 register to DB server OK"), 2)
            self.assertEqual(c.stop(), 0)
        finally:
            c.stop()
        stops = [e for e in self.events.read_text().splitlines() if e.startswith("stop")]
        self.assertEqual(stops, ["stop harbor", "stop terrain1", "stop terrain2", "stop keystone", "stop vault"])

    def test_a_restart_reads_readiness_from_its_own_run_only(self):
        # Lines of an earlier run stay in the run dir; they must not count as this run's readiness.
        run = self.tmp / "run"
        (run / "vault" / "log").mkdir(parents=True)
        (run / "vault" / "log" / "vault.1").write_text("Vault:Start listen socket(port=%s)\n" % self.env["CLUSTER_VAULT_PORT"])
        (run / "vault" / "vault.stdout.log").write_text("old\n")
        launcher = LauncherPieces.launcher
        launcher.keep_previous_logs(run / "vault", "vault")
        self.assertFalse((run / "vault" / "log").exists())
        self.assertTrue((run / "vault" / "log.previous" / "vault.1").is_file())
        self.assertEqual((run / "vault" / "vault.stdout.log.previous").read_text(), "old\n")
        launcher.keep_previous_logs(run / "vault", "vault")     # nothing new: nothing lost
        self.assertTrue((run / "vault" / "log.previous" / "vault.1").is_file())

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
            s = self.launcher.make_secrets()
            token = s["admin_token"]
            self.assertEqual((len(token), sum(c.isalpha() for c in token), sum(c.isdigit() for c in token)), (18, 14, 3))
            self.assertEqual(len(s["register_salt"]), 28)
            self.assertTrue(s["register_salt"].isprintable() and " " not in s["register_salt"])
            self.assertEqual(len(bytes.fromhex(s["encypt_key"])), 16)
            self.assertEqual((len(s["monitor_prefix"]), len(s["monitor_suffix"])), (11, 8))
            self.assertEqual(len(bytes.fromhex(s["ticket_key"])), 32)
        self.assertNotEqual(self.launcher.make_secrets(), self.launcher.make_secrets())

    def test_run_dir_of_an_older_launcher_keeps_its_secrets_and_gains_the_new_ones(self):
        run = Path(tempfile.mkdtemp(prefix="cw-secrets-"))
        self.addCleanup(shutil.rmtree, run, True)
        (run / "secrets.json").write_text(json.dumps({"admin_token": "old", "mysql_password": "kept"}))
        s = self.launcher.load_or_make_secrets(run)
        self.assertEqual((s["admin_token"], s["mysql_password"]), ("old", "kept"))
        self.assertEqual(set(s), set(self.launcher.make_secrets()))
        self.assertEqual(json.loads((run / "secrets.json").read_text()), s)
        self.assertEqual(stat.S_IMODE((run / "secrets.json").stat().st_mode), 0o600)
        self.assertEqual(self.launcher.load_or_make_secrets(run), s)

    def test_overrides_are_lua_assignments_after_the_sections(self):
        text = self.launcher.overrides([("Vault.Port", 27600), ("Harbor.RegisterSalt", 'a"b'), ("IsDeamon", 0),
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

    def test_ports_from_variables_defaults_or_free(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            taken = busy.getsockname()[1]
            given = proc.free_port()
            ports = self.launcher.choose_ports({"CLUSTER_PORT_BASE": str(taken), "CLUSTER_CLIENT_PORT": str(given)})
            self.assertEqual(ports["client"], given)
            self.assertNotEqual(ports["vault"], taken)          # the default was taken: a free one instead
            self.assertEqual(len(set(ports.values())), len(ports))
            with self.assertRaises(SystemExit):
                self.launcher.choose_ports({"CLUSTER_VAULT_PORT": str(taken)})


if __name__ == "__main__":
    unittest.main()
