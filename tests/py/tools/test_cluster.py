"""tools/cluster with stand-ins for the four programs: start order and readiness, configuration
files and secrets, the sample world's table in a private MariaDB (clusterwire.mariadb), and the
stop in reverse order that waits for keystone's online report to reach 0."""

import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from clusterwire import mariadb, proc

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
        for var in ("CLUSTER_VAULT_PORT", "CLUSTER_GATEWAY_LINK_PORT", "CLUSTER_MAP_PORT", "CLUSTER_COMMANDER_PORT",
                    "CLUSTER_CLIENT_PORT", "CLUSTER_MYSQL_PORT", "CLUSTER_ACCOUNT_PORT"):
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
        launcher = subprocess.Popen(self.launcher(build, "start"), env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, start_new_session=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in launcher.stdout], daemon=True).start()
        out = []
        try:
            while "is up" not in (out[-1] if out else ""):
                out.append(lines.get(timeout=240))
            self.assertEqual(self.events.read_text().split(),
                             ["start", "vault", "start", "keystone", "start", "terrain", "start", "terrain",
                              "start", "harbor"])
            info = json.loads((run / "cluster.json").read_text())
            self.assertEqual(info["ports"]["client"], int(self.env["CLUSTER_CLIENT_PORT"]))
            self.assertEqual(info["launcher_pid"], launcher.pid)

            secrets_path = run / "secrets.json"
            secrets = json.loads(secrets_path.read_text())
            self.assertEqual(stat.S_IMODE(secrets_path.stat().st_mode), 0o600)
            self.assertEqual(len(secrets["admin_token"]), 18)
            self.assertEqual(len(secrets["register_salt"]), 28)
            keystone_cfg = run / "keystone" / "keystone.lua"
            self.assertEqual(stat.S_IMODE(keystone_cfg.stat().st_mode), 0o600)
            self.assertIn('Keystone.CommanderToken = "%s"' % secrets["admin_token"], keystone_cfg.read_text())
            self.assertIn("Map server 2 register", (run / "terrain2" / "terrain2.stdout.log").read_text())
            self.assertTrue((run / "maps" / "map_2.bin").is_file())

            # The sample world's table is in the private server, reachable with the generated password.
            db = subprocess.run([mariadb.find_tool("mariadb"), "--no-defaults", "-h127.0.0.1",
                                 "-P%d" % info["ports"]["mysql"], "-usample", "-p" + secrets["mysql_password"],
                                 "-N", "-e", "SHOW TABLES", "sample"], stdout=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(db.stdout.split(), ["characters"])

            # tools/admin finds the port and the token through the run dir.
            adm = subprocess.run([sys.executable, str(SOURCE / "tools" / "admin"), "--cluster", str(run), "online"],
                                 env=self.env, stdout=subprocess.PIPE, text=True, timeout=30)
            self.assertIn("all total:2", adm.stdout)

            stop = subprocess.run(self.launcher(build, "stop"), env=self.env, stdout=subprocess.PIPE, text=True,
                                  timeout=300)
            self.assertEqual(stop.returncode, 0, stop.stdout)
            self.assertEqual(launcher.wait(60), 0)
        finally:
            if launcher.poll() is None:
                os.killpg(launcher.pid, signal.SIGKILL)
                launcher.wait()
            launcher.stdout.close()
        out += list(iter(lambda: lines.get(timeout=5) if not lines.empty() else None, None))
        text = "".join(out)
        for secret in secrets.values():
            self.assertNotIn(secret, text)
        events = [e for e in self.events.read_text().splitlines() if not e.startswith("start")]
        stops = [e for e in events if e.startswith("stop")]
        self.assertEqual(stops, ["stop harbor", "stop terrain1", "stop terrain2", "stop keystone", "stop vault"])
        # keystone said 0 players after harbor stopped and before any scene server did.
        self.assertLess(events.index("stop harbor"), events.index("online 0"))
        self.assertLess(events.index("online 0"), events.index("stop terrain1"))
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", info["ports"]["mysql"])), 0, "MariaDB still up")


if __name__ == "__main__":
    unittest.main()
