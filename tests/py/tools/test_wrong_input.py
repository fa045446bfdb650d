"""The tools given what they cannot use: a run dir that is not there, a cluster.json that parses but holds a value
of another form or lacks the ports, a wrong option value. Each is one line on standard error naming the file,
value or option, with exit code 2, before anything connects (no cluster is needed)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
TOOLS = SOURCE / "tools"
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

    def running_program(self, run_dir):
        """A process the run dir's pid file names, as a program of a cluster there (its command line names the
        run dir): `status` lists what runs."""
        sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)",
                                    "%s/vault/vault.lua" % run_dir])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        (run_dir / "vault").mkdir()
        (run_dir / "vault" / "vault.pid").write_text("%d\n" % sleeper.pid)

    def test_each_wrong_input_is_one_line_naming_it_with_exit_2(self):
        typed = self.run_dir("typed", {"ports": {"client": "abc", "commander": "abc"}, "programs": {}})
        self.running_program(typed)
        portless = self.run_dir("portless", {"addresses": {"harbor": "127.0.0.1"}, "programs": {}})
        self.running_program(portless)
        missing = self.tmp / "nonexistent"
        bots_only = self.run_dir("bots", {"ports": {"client": 1, "commander": 1}},
                                 {k: v for k, v in SECRETS.items() if k != "admin_token"})
        admin = self.run_dir("admin", {"ports": {"client": 1, "commander": 1}}, {"admin_token": "token"})
        status = ["bash", str(SOURCE / "scripts" / "run.sh"), "status"]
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
            (["bot", "--count", "many"], {}, ["argument --count: invalid int value: 'many'"]),
            (["cluster", "--register-rate", "many", "start"], {}, ["argument --register-rate: invalid int value"]),
            (["load", "--build", missing], {}, ["--build %s" % missing, "vault, keystone, terrain, harbor"]),
        ]
        for argv, env, words in cases:
            argv = [str(a) for a in argv]
            with self.subTest(argv=argv, env=env):
                command = argv if argv[0] == "bash" else [sys.executable, str(TOOLS / argv[0])] + argv[1:]
                res = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60,
                                     env=dict(os.environ, CLUSTER_ADMIN_TOKEN="token",
                                              **{k: str(v) for k, v in env.items()}))
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)
                self.assertNotIn("<lambda>", res.stderr)


if __name__ == "__main__":
    unittest.main()
