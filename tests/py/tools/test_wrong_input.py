"""The tools given what they cannot use: a run dir that is not there, a cluster.json that parses but holds a value
of another form or lacks what the tool reads, a wrong option or option value, a command line the account service
cannot take. Each is one line on standard error naming the file, value or option, with exit code 2, before
anything connects (no cluster is needed)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
TOOLS = SOURCE / "tools"
sys.path.insert(0, str(TOOLS))

from clusterwire import pids, proc  # noqa: E402
SECRETS = {"encypt_key": "00" * 16, "register_salt": "salt", "admin_token": "token", "bot_secret": "bots"}


class WrongInput(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="cw-input-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_dir(self, name, info, secrets=SECRETS):
        folder = self.tmp / name
        folder.mkdir()
        (folder / "cluster.json").write_text(json.dumps(info))
        (folder / "secrets.json").write_text(json.dumps(secrets))
        return folder

    def running_program(self, run_dir, name="vault"):
        """A process the run dir's pid file names, as a program of a cluster there (its command line names the
        run dir): `status` lists what runs, `stop` stops it."""
        sleeper = subprocess.Popen([sys.executable, "-c", "import signal, time; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                                    "time.sleep(120)", "%s/%s/%s.lua" % (run_dir, name, name)])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        (run_dir / name).mkdir()
        (run_dir / name / ("%s.pid" % name)).write_text("%d\n" % sleeper.pid)
        return sleeper

    def live_launcher(self, run_dir):
        """A process cluster.json names as its launcher: a demo joins its cluster."""
        launcher = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)", "cluster"])
        self.addCleanup(launcher.wait)
        self.addCleanup(launcher.kill)
        info = json.loads((run_dir / "cluster.json").read_text())
        info.update(launcher_pid=launcher.pid, launcher_started=pids.start_time(launcher.pid))
        (run_dir / "cluster.json").write_text(json.dumps(info))

    def fake_build(self):
        """A build dir with the four programs as the launcher looks for them (none of them runs here)."""
        build = self.tmp / "build"
        build.mkdir()
        for name in ("vault", "keystone", "terrain", "harbor"):
            (build / name).write_text("#!/bin/sh\n")
            (build / name).chmod(0o755)
        return build

    def test_each_wrong_input_is_one_line_naming_it_with_exit_2(self):
        typed = self.run_dir("typed", {"ports": {"client": "abc", "commander": "abc"}, "programs": {}})
        self.running_program(typed)
        portless = self.run_dir("portless", {"addresses": {"harbor": "127.0.0.1"}, "programs": {}})
        self.running_program(portless)
        missing = self.tmp / "nonexistent"
        bots_only = self.run_dir("bots", {"ports": {"client": 1, "commander": 1}},
                                 {k: v for k, v in SECRETS.items() if k != "admin_token"})
        admin = self.run_dir("admin", {"ports": {"client": 1, "commander": 1}}, {"admin_token": "token"})
        # A cluster.json without what status lists or the tools read, beside a running program: not "gone".
        commanderless = self.run_dir("commanderless", {"ports": {"client": 1}, "programs": {}})
        self.running_program(commanderless)
        pidless = self.run_dir("pidless", {"ports": {"client": 1, "commander": 1}, "programs": {"keystone": {}}})
        self.running_program(pidless)
        # A demo that joins a running cluster whose cluster.json lacks what the bots and the status line read.
        joined = self.run_dir("joined", {"ports": {"client": 1, "commander": 1}, "programs": {}})
        self.live_launcher(joined)
        # Removing it, as the line once advised without more, gave the bots a new account secret.
        damaged = self.run_dir("damaged", {"ports": {"client": 1, "commander": 1}}, {"encypt_key": "short"})
        # Filled in anew without a word, the bots' accounts made so far were refused.
        secretless = self.run_dir("secretless", {}, {})
        botless = self.run_dir("botless", {}, {k: v for k, v in SECRETS.items() if k != "bot_secret"})
        base = {"CLUSTER_PORT_BASE": proc.port_block(100)}
        build = self.fake_build()
        status = ["bash", str(SOURCE / "scripts" / "run.sh"), "status"]
        tests, fuzz = ["bash", SOURCE / "scripts" / "test.sh"], ["bash", SOURCE / "scripts" / "fuzz.sh"]
        nowhere = {"BUILD_DIR": self.tmp / "no-build"}
        service = [sys.executable, "-m", "clusterwire.account_service"]
        cases = [  # argv (a tool of tools/, or a command), environment, words of the one line
            (["bot", "--cluster", typed], {}, ['%s is damaged (ports.client is "abc"' % (typed / "cluster.json")]),
            (["load", "--cluster", typed], {}, ['%s is damaged (ports.client is "abc"' % (typed / "cluster.json")]),
            (["admin", "--cluster", typed, "online"], {},
             ['%s is damaged (ports.client is "abc"' % (typed / "cluster.json")]),
            (status, {"CLUSTER_RUN_DIR": typed}, ['%s is damaged (ports.client is "abc"' % (typed / "cluster.json")]),
            (["bot", "--cluster", missing], {}, ["--cluster %s" % missing, "no such folder"]),
            (["load", "--cluster", missing], {}, ["--cluster %s" % missing, "no such folder"]),
            (["admin", "--cluster", missing, "online"], {}, ["--cluster %s" % missing, "no such folder"]),
            (["bot"], {"CLUSTER_RUN_DIR": missing}, ["no cluster.json in %s (no such folder)" % missing]),
            (["bot", "--cluster", portless], {}, ["%s has no ports.client" % (portless / "cluster.json")]),
            (["load", "--cluster", portless], {}, ["%s has no ports.client" % (portless / "cluster.json")]),
            (["admin", "--cluster", portless, "online"], {},
             ["%s has no ports.commander" % (portless / "cluster.json")]),
            (status, {"CLUSTER_RUN_DIR": portless}, ["%s has no ports" % (portless / "cluster.json")]),
            (["load", "--cluster", bots_only], {}, ["--cluster %s" % bots_only, "no admin_token", "--admin"]),
            (["load", "--cluster", bots_only, "--admin", missing], {}, ["--admin %s" % missing, "no such folder"]),
            # Nothing answers at keystone's command port: the run could not check the logouts, so none starts.
            (["load", "--cluster", bots_only, "--admin", admin], {},
             ["online report at 127.0.0.1:1 cannot be read", "check every logout saved"]),
            (["admin", "--port", "1", "kick", "abc"], {}, ["'abc' is not a character key"]),
            (["admin", "--port", "1", "--token-file", missing, "online"], {}, ["--token-file %s" % missing]),
            (["bot", "--count", "many"], {}, ["argument --count: 'many' is not a number of bots"]),
            (["cluster", "--register-rate", "many", "start"], {}, ["argument --register-rate: 'many' is not"]),
            # Accepted before: no bot ran and the exit was 0; a port past 65535 failed each bot alike; harbor was
            # given a negative rate.
            (["bot", "--count", "-1"], {}, ["argument --count: '-1' is not a number of bots (1 or more)"]),
            (["bot", "--port", "70000"], {}, ["argument --port: '70000' is not a port (1 to 65535)"]),
            (["admin", "--port", "0", "online"], {}, ["argument --port: '0' is not a port"]),
            (["load", "--bots", "0"], {}, ["argument --bots: '0' is not a number of bots"]),
            (["cluster", "--register-rate", "-5", "start"], {}, ["argument --register-rate: '-5' is not"]),
            # Named as keystone's address that cannot be reached.
            (["admin", "--port", "1", "--source", "::1", "online"], {}, ["cannot connect from ::1"]),
            # An unknown option beside a missing command: only the command was named.
            (["cluster", "--bogus"], {}, ["unrecognized arguments: --bogus"]),
            (["admin", "--bogus"], {}, ["unrecognized arguments: --bogus"]),
            (status, {"CLUSTER_RUN_DIR": commanderless}, ["%s has no ports.commander" % (commanderless / "cluster.json")]),
            (status, {"CLUSTER_RUN_DIR": pidless}, ["%s has no programs.keystone.pid" % (pidless / "cluster.json")]),
            (["cluster", "--build", build, "--run-dir", joined, "--bots", "1", "demo"], {},
             ["%s has no terrain_ids" % (joined / "cluster.json")]),
            # The whole help text, or a traceback from the module's own entry.
            (["account-service"], {}, ["tools/account-service: it takes one CONFIG.json, not none"]),
            (["account-service", "--bogus"], {}, ["unknown option --bogus"]),
            (["account-service", missing, missing], {}, ["not 2 arguments"]),
            (service + [missing], {"PYTHONPATH": TOOLS}, ["%s: not a readable JSON file" % missing]),
            (["load", "--build", missing], {}, ["--build %s" % missing, "vault, keystone, terrain, harbor"]),
            (["bot", "--cluster", damaged], {}, ["%s is damaged" % (damaged / "secrets.json"), "keeping its bot_secret",
                                                "the bots' accounts made so far then no longer log in", "--first-pid"]),
            (["cluster", "--build", build, "--run-dir", secretless, "start"], base,
             ["%s lacks register_salt, encypt_key" % (secretless / "secrets.json"), "account or player taken",
              "--first-pid"]),
            (["cluster", "--build", build, "--run-dir", botless, "start"], base,
             ["%s lacks " % (botless / "secrets.json"), "bot_secret", "account or player taken"]),
            # A setup that took any word and exited 0.
            (["bash", SOURCE / "scripts" / "setup.sh", "--bogus"], {},
             ["scripts/setup.sh: --bogus is not an argument it takes"]),
            # Passed over by ctest, which then ran every test; given to the fuzzers as their time.
            (tests + ["--bogus"], nowhere, ["scripts/test.sh: --bogus is not a ctest option"]),
            (tests + ["-R"], nowhere, ["scripts/test.sh: -R needs a value"]),
            (tests + ["-R", "x", "stray"], nowhere, ["scripts/test.sh: stray is not an option"]),
            (fuzz + ["abc"], nowhere, ["scripts/fuzz.sh: abc is not a number of seconds"]),
            (fuzz + ["60", "nosuch"], nowhere, ["scripts/fuzz.sh: nosuch is not a fuzz target (the targets: "]),
        ]
        for argv, env, words in cases:
            argv = [str(a) for a in argv]
            with self.subTest(argv=argv, env=env):
                command = argv if argv[0] in ("bash", sys.executable) else \
                    [sys.executable, str(TOOLS / argv[0])] + argv[1:]
                res = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60,
                                     env=dict(os.environ, CLUSTER_ADMIN_TOKEN="token",
                                              **{k: str(v) for k, v in env.items()}))
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)
                self.assertNotIn("<lambda>", res.stderr)

    def test_a_stop_without_the_command_port_stops_on_and_names_it(self):
        # A traceback after harbor's stop left keystone and the scene server running.
        run_dir = self.run_dir("commanderless", {"ports": {"client": 1}, "programs": {}})
        programs = [self.running_program(run_dir, name) for name in ("harbor", "keystone", "terrain1")]
        res = subprocess.run([sys.executable, str(TOOLS / "cluster"), "--run-dir", str(run_dir), "stop"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual((res.returncode, res.stderr), (0, ""), res.stdout)
        self.assertIn("online report not available (%s has no ports.commander" % (run_dir / "cluster.json"),
                      res.stdout)
        self.assertEqual([p.wait(10) for p in programs], [-signal.SIGINT] * 3, res.stdout)


if __name__ == "__main__":
    unittest.main()
