"""A whole local cluster for end-to-end tests, started from sample/ by tools/cluster.

    with LocalCluster(build_dir, run_dir) as c:     # its own run dir and a block of free ports
        c.admin()                                   # a registered AdminClient
        c.bot_secrets()                             # what bots need to log in
        c.logs("keystone")                          # stdout, stderr and log files of one program
        c.kill("vault"); c.start_program("vault")   # kill -9 one program, start it again (same configuration)

`start` returns once the launcher printed that the cluster is up and where (the launcher
checks each program's readiness); `stop` runs `tools/cluster stop` and waits
for the launcher. `problems()` lists sanitizer reports and secrets found in any
program's output or log files (a secret must never be logged). The fast mode
(default) shortens the logout and shutdown-notice times. `kill` and
`start_program` go through the launcher's --control commands; a program
started again keeps its log files, so its logs hold every run. To put a proxy
between harbor and keystone, pass env={"CLUSTER_HARBOR_KEYSTONE_PORT": port}
and point the proxy at `env["CLUSTER_GATEWAY_LINK_PORT"]`.
"""

import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

from . import admin, bots, runinfo
from .proc import SANITIZER_MARKERS, free_port

__all__ = ["LocalCluster", "PORT_VARIABLES", "LAUNCHER"]

LAUNCHER = Path(__file__).resolve().parents[2] / "tools" / "cluster"
PORT_VARIABLES = ("CLUSTER_VAULT_PORT", "CLUSTER_GATEWAY_LINK_PORT", "CLUSTER_MAP_PORT", "CLUSTER_COMMANDER_PORT",
                  "CLUSTER_CLIENT_PORT", "CLUSTER_MYSQL_PORT", "CLUSTER_ACCOUNT_PORT")
# Secrets that never appear in output or logs.
SECRET_KEYS = ("admin_token", "register_salt", "encypt_key", "mysql_password", "region_token", "ticket_key",
               "cluster_secret")


class LocalCluster:
    def __init__(self, build, run_dir, env=None, fast=True, scripts=None, register_rate=None):
        self.build = Path(build)
        self.run_dir = Path(run_dir)
        self.env = dict(os.environ)
        self.env.update({var: str(free_port()) for var in PORT_VARIABLES})
        self.env.update(env or {})
        self.fast = fast
        self.scripts = scripts      # a script root in place of sample/scripts
        self.register_rate = register_rate    # harbor's register rate per address (None: its defaults)
        self.launcher = None
        self.output = []
        self._lines = queue.Queue()

    def _argv(self, command):
        argv = [sys.executable, str(LAUNCHER), "--build", str(self.build), "--run-dir", str(self.run_dir)]
        argv += ["--scripts", str(self.scripts)] if self.scripts else []
        argv += ["--register-rate", str(self.register_rate)] if self.register_rate else []
        return argv + (["--fast"] if self.fast else []) + (["--control"] if command == "start" else []) + [command]

    def start(self, timeout=300.0):
        self.launcher = subprocess.Popen(self._argv("start"), env=self.env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                         start_new_session=True)
        self._pumped = threading.Thread(target=self._pump, daemon=True)
        self._pumped.start()
        up = False
        while True:
            try:
                line = self._lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("cluster not up within %.0f s:\n%s" % (timeout, "".join(self.output)))
            if line is None:
                raise AssertionError("launcher ended (%s) before the cluster was up:\n%s" % (
                    self.launcher.wait(), "".join(self.output)))
            # The ready block ends with the stop line: a test that reads the block, or signals the launcher,
            # must not race its printing.
            up = up or "is up" in line
            if up and line.startswith("  stop "):
                return self

    def control(self, command, timeout=120.0):
        """Sends one --control command to the launcher and waits for its answer;
        AssertionError when it failed."""
        self.launcher.stdin.write(command + "\n")
        self.launcher.stdin.flush()
        prefix = "control: %s: " % command
        while True:
            try:
                line = self._lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no answer to %r within %.0f s" % (command, timeout))
            if line is None:
                raise AssertionError("launcher ended before answering %r:\n%s" % (command, "".join(self.output)))
            if line.startswith(prefix):
                answer = line[len(prefix):].strip()
                if answer != "done":
                    raise AssertionError("%s: %s" % (command, answer))
                return

    def kill(self, name):
        """SIGKILL one program (vault, keystone, terrain1, terrain2, harbor) or the MySQL server (mariadb)."""
        self.control("kill %s" % name)

    def stop_program(self, name, timeout=180.0):
        """Stops one program in order (SIGINT) and waits for its exit; start_program starts it again."""
        self.control("stop %s" % name, timeout)

    def interrupt(self, name):
        """Sends one program SIGINT through the launcher, which then takes its end for a stop, not a crash; its
        exit is not awaited (stop_program awaits it, and sends a second SIGINT while it runs)."""
        self.control("interrupt %s" % name)

    def start_program(self, name, timeout=120.0):
        """Starts a killed program (or mariadb) again; returns once it is ready."""
        self.control("start %s" % name, timeout)

    def wait_ended(self, timeout=120.0):
        """Waits until the launcher ended by itself (a program ended, and it stopped the rest) and all its
        output is read; answers its exit code."""
        code = self.launcher.wait(timeout)
        self._pumped.join(timeout)
        self.launcher.stdin.close()
        self.launcher.stdout.close()
        return code

    def _pump(self):
        for line in self.launcher.stdout:
            self.output.append(line)
            self._lines.put(line)
        self._lines.put(None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def info(self):
        return runinfo.load(self.run_dir)

    @property
    def secrets(self):
        return runinfo.load_secrets(self.run_dir)

    def admin(self, timeout=5.0):
        host = self.info.get("addresses", {}).get("keystone", "127.0.0.1")
        client = admin.AdminClient.connect(host, self.info["ports"]["commander"], timeout)
        client.register(self.secrets["admin_token"], timeout)
        return client

    def sql(self, query, timeout=30.0):
        """Rows (lists of texts) of one query on the sample database."""
        from .mariadb import MariaDBError, sample_query
        try:
            return sample_query(query, self.info["ports"]["mysql"], self.secrets["mysql_password"], timeout=timeout)
        except MariaDBError as e:
            raise AssertionError(str(e)) from None

    def bot_secrets(self):
        """Bots' secrets; their logins take tickets from the cluster's account-service stand-in."""
        return bots.cluster_secrets(self.secrets, self.info)

    def program_dirs(self):
        return {name: self.run_dir / name for name in (self.info or {}).get("programs", {})}

    def logs(self, name):
        """Standard output, standard error and every log file of one program, as one text."""
        folder = self.run_dir / name
        parts = []
        # Not its configuration, nor the logs of an earlier run kept aside by the launcher.
        for path in sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix not in (".lua", ".json")
                           and not runinfo.earlier_run(p.relative_to(folder))):
            parts.append("==> %s <==\n%s" % (path.relative_to(folder), path.read_bytes().decode("utf-8", "replace")))
        return "\n".join(parts)

    def problems(self):
        """Sanitizer reports and secrets in the programs' output and logs, and secrets in the launcher's."""
        found = []
        secrets = [v for k, v in (self.secrets or {}).items() if k in SECRET_KEYS]
        texts = [(name, self.logs(name)) for name in self.program_dirs()] + [("launcher", "".join(self.output))]
        for name, text in texts:
            for line in text.splitlines():
                if any(m in line for m in SANITIZER_MARKERS):
                    found.append("%s: %s" % (name, line))
            for secret in secrets:
                if secret in text:
                    found.append("%s: a secret appears in its output" % name)
        return found

    def stop(self, timeout=300.0):
        """Stops through `tools/cluster stop`; answers the launcher's exit code."""
        if self.launcher is None:
            return None
        try:
            subprocess.run(self._argv("stop"), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
            return self.launcher.wait(60)
        finally:
            if self.launcher.poll() is None:
                os.killpg(self.launcher.pid, signal.SIGKILL)
                self.launcher.wait()
            self.launcher.stdout.close()
            self.launcher.stdin.close()

    def remove(self):
        shutil.rmtree(self.run_dir, ignore_errors=True)

