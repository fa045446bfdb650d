"""The launcher's running cluster (tools/cluster start, demo): MariaDB, the account service and the four programs
started in order, each awaited by its readiness lines; --control's kill, stop and start of one program; the stop in
reverse order that waits for keystone's online report to reach 0. Runs on the launcher's main thread; its stop
signals end a start or a watch with KeyboardInterrupt (Cluster.on_stop_signal).
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import admin, pids, runinfo
from .client import ClientConn
from .configs import SAMPLE, account_argv, account_url, address_settings, load_or_make_secrets, program_settings, \
    write_config
from .proc import Program
from .settings import TERRAIN_IDS, SettingError, addresses, choose_ports, port_base, say

PROGRAMS = ("vault", "keystone", "terrain", "harbor")
READY_TIMEOUT = 60.0
KEEP_RUNS = 5               # earlier runs whose logs each program folder keeps
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
DEFAULT_PORT_BASE = "27600"
LOGOUT_WAIT = 90.0          # seconds the stop waits for keystone's online report to reach 0


def find_binaries(build):
    found, missing = {}, []
    for name in PROGRAMS:
        for path in (build / name, build / name / name):
            if path.is_file() and os.access(path, os.X_OK):
                found[name] = path
                break
        else:
            missing.append(name)
    return found, missing


def keep_previous_logs(folder, name, started=None, keep=KEEP_RUNS):
    """Moves the last run's logs to previous/<its start time>/, so that readiness is read from this run's
    lines only, and keeps the newest `keep` earlier runs. started: the last run's start time (a name from
    run_stamp), else the time of its standard output log."""
    items = [folder / item for item in ("log", "%s.stdout.log" % name, "%s.stderr.log" % name)]
    present = [path for path in items if path.exists()]
    if not present:
        return None
    if not started:
        started = run_stamp(max(path.stat().st_mtime for path in present))
    earlier = folder / runinfo.EARLIER_RUNS
    target, n = earlier / started, 1
    while target.exists():
        n += 1
        target = earlier / ("%s-%d" % (started, n))
    target.mkdir(parents=True)
    for path in present:
        path.rename(target / path.name)
    for old in sorted(p for p in earlier.iterdir() if p.is_dir())[:-keep or None]:
        shutil.rmtree(old, ignore_errors=True)
    return target


def run_stamp(when=None):
    """A start time as a folder name that sorts by time."""
    return time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(when))


def start_port_base(kept, env=os.environ):
    """This start's port base (a string) and the ports to keep, from what the run dir's last run that came up
    kept: a restart keeps its ports; a CLUSTER_PORT_BASE other than its base moves the cluster, said in one
    line."""
    given = env.get("CLUSTER_PORT_BASE") or ""
    last = str(kept.get("port_base") or "")
    if not last:
        return given or DEFAULT_PORT_BASE, None
    if given and port_base(env) != port_base({"CLUSTER_PORT_BASE": last}):     # 027600 is 27600
        say("CLUSTER_PORT_BASE=%s moves the cluster off the last run's ports (port base %s)" % (given, last))
        return given, None
    return last, kept.get("ports")


class Cluster:
    def __init__(self, build, run_dir, fast=False, scripts=None, register_rate=None):
        self.build, self.run_dir, self.fast, self.scripts = build, run_dir, fast, scripts
        self.register_rate = register_rate
        self.programs = []          # (name, Program) in start order
        self.recipes = {}           # name -> (argv, readiness lines, environment), to start a program again
        self.killed = set()         # programs killed on purpose and not started again yet
        self.binaries = {}          # name -> path of each program, for cluster.json
        self.db = None
        self.db_up = False          # MariaDB answered: a SIGTERM stops it (one in its first moments is lost)
        self.ports = None
        self.secrets = None
        self.started = run_stamp()
        self.last_run = {}          # cluster.json of the run dir's last run
        self.kept = {}              # ports and port base of the last run that came up, for the next start
        self.port_base = None       # this run's: CLUSTER_PORT_BASE, else the kept one, else the default
        self.hurry = threading.Event()      # set by a second stop request: the stop ends at once
        self.stop_asked = False             # a stop request came while a started program was not listed yet
        self.cut_short = False              # the stop killed a program: its unsaved work may be lost
        self._listing = 0
        self.log_marks = {}         # name -> log_marks when the program's current process started

    def on_stop_signal(self, sig, frame):
        """The first SIGINT, SIGTERM or SIGHUP: ends the start or the watch with KeyboardInterrupt, which
        stops the cluster; between a program's start and its listing it waits for the listing."""
        self.stop_asked = True
        if not self._listing:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def listing(self):
        """A program started in here is in the pid files and in self.programs before a stop request
        interrupts: one interrupted in between would run on where no stop looks for it."""
        self._listing += 1
        try:
            yield
        finally:
            self._listing -= 1
        if not self._listing and self.stop_asked:
            raise KeyboardInterrupt

    def start(self, binaries):
        from clusterwire.mariadb import MariaDB
        self.binaries = binaries
        self.run_dir.mkdir(parents=True, exist_ok=True)
        os.environ.setdefault("CLUSTER_BINARY_DIR", str(self.build))     # where the MariaDB template is kept
        self.last_run = runinfo.load(self.run_dir) or {}
        # The ports of the last run that came up: a start that failed leaves them as they were. (A run dir
        # of an older launcher has only the last run's.)
        self.kept = self.last_run.get("kept", {"ports": self.last_run.get("ports"),
                                               "port_base": self.last_run.get("port_base")}) or {}
        self.port_base, previous = start_port_base(self.kept)
        try:
            self.ports = choose_ports(dict(os.environ, CLUSTER_PORT_BASE=self.port_base), previous=previous)
        except SettingError as e:
            if self.kept.get("port_base") and not os.environ.get("CLUSTER_PORT_BASE"):
                # A refused kept base is named as such: nobody set the variable the line names.
                named = "CLUSTER_PORT_BASE=%d" % port_base({"CLUSTER_PORT_BASE": self.port_base})
                e.text = e.text.replace(named, named + " (the run dir's last port base)", 1)
            raise
        # After the ports: a start refused for want of them leaves no secrets that the next start would take.
        self.secrets = load_or_make_secrets(self.run_dir, local=True)
        subprocess.run([sys.executable, str(SAMPLE / "maps" / "make_maps.py"), str(self.run_dir / "maps")],
                       check=True, stdout=subprocess.DEVNULL)
        # Before anything starts: a stop or status from another shell finds this launcher, not MariaDB alone.
        self.write_info(binaries)

        say("starting MariaDB on port %d" % self.ports["mysql"])
        self.db = MariaDB(database="sample", username="sample", password=self.secrets["mysql_password"],
                          root=self.run_dir / "mariadb")
        self.db.port = self.ports["mysql"]
        self.db.start()
        self.db_up = True
        self.db.execute((SAMPLE / "sql" / "characters.sql").read_text())
        # vault's MySQL connections leave from its LocalAddress: its account admits that address.
        if addresses().get("vault", "127.0.0.1") != "127.0.0.1":
            self.db.admit_from(addresses()["vault"])
        self.launch("account", account_argv(self.run_dir, self.ports, self.secrets),
                    [r"account service listening on 127\.0\.0\.1:%d\b" % self.ports["account"]])

        configs = {}
        for name in PROGRAMS:
            settings = program_settings(name, self.ports, self.secrets, self.run_dir, account_url(self.ports),
                                        self.fast, self.scripts, self.register_rate)
            folders = ["terrain%d" % i for i in TERRAIN_IDS] if name == "terrain" else [name]
            for folder in folders:
                dials = [("Keystone.MapPort", self.ports["terrain1_keystone"])] \
                    if folder == "terrain1" and "terrain1_keystone" in self.ports else []
                # A scene server's vault link through another port (a fault proxy in between).
                vault_port = os.environ.get("CLUSTER_%s_VAULT_PORT" % folder.upper()) if name == "terrain" else None
                dials += [("Vault.Port", int(vault_port))] if vault_port else []
                configs[folder] = write_config(name, self.run_dir / folder,
                                               settings + address_settings(folder, addresses()) + dials)

        self.launch("vault", [binaries["vault"], configs["vault"]],
                    [r"Vault:Start listen socket\(port=%d\b" % self.ports["vault"]])
        self.launch("keystone", [binaries["keystone"], configs["keystone"]],
                    ["Base server register to DB server OK", r"Keystone:Start listen Command\(port="])
        for i in TERRAIN_IDS:
            self.launch("terrain%d" % i, [binaries["terrain"], configs["terrain%d" % i], i],
                        ["Map server %d register to DB server OK" % i])
        self.launch("harbor", [binaries["harbor"], configs["harbor"]], [r"Proxy:Start listen client\(port="])
        self.wait_client_ping()
        self.kept = {"ports": self.ports, "port_base": self.port_base}
        self.write_info(binaries)

    def launch(self, name, argv, ready_lines, again=False, env=None):
        """Starts a program and waits for its readiness lines. Started again
        (after a kill) it keeps its logs, and each line must appear once more."""
        say("starting %s" % name)
        folder = self.run_dir / name
        if not again:
            keep_previous_logs(folder, name, self.last_run.get("started"))
        (folder / "log").mkdir(parents=True, exist_ok=True)     # the programs do not make their log folder
        text = program_text(folder)
        seen = {line: len(re.findall(line, text, re.M)) for line in ready_lines}
        # Where this process's output begins: a program started again keeps its logs, and the reasons given
        # when it ends are its own, never an earlier process's.
        self.log_marks[name] = log_marks(folder)
        with self.listing():
            program = Program(argv, folder, env=env, log_dir=folder / "log", name=name)
            self.recipes[name] = (argv, ready_lines, env)
            self.programs = [(n, p) for n, p in self.programs if n != name] + [(name, program)]
            self.programs.sort(key=lambda item: list(self.recipes).index(item[0]))    # start order
            pids.write_pid(self.run_dir, name, program.pid)
        self.write_info(self.binaries)       # a stop from another shell names it as it ends, also during the start
        for line in ready_lines:
            try:
                program.wait_for(line, timeout=READY_TIMEOUT, interval=0.1, count=seen[line] + 1)
            except AssertionError:
                raise RuntimeError(not_ready_text(name, program, line, self.own_text(name))) from None

    def own_text(self, name):
        """The output of the program's current (or last) process alone."""
        return program_text(self.run_dir / name, self.log_marks.get(name))

    def ended_text(self, name):
        """The lines that say a program ended: its exit code, then its own reasons (of that process)."""
        program = dict(self.programs)[name]
        return ["%s ended (exit code %s); stopping the cluster" % (name, program.returncode)] + \
            ["  %s" % reason for reason in program_reasons(self.own_text(name))]

    def control(self, command, binaries):
        """One command of --control; answers the reply text."""
        words = command.split()
        programs = dict(self.programs)
        if len(words) != 2 or words[0] not in ("kill", "stop", "interrupt", "start") or \
                words[1] not in list(programs) + ["mariadb"] or \
                (words[0] in ("stop", "interrupt") and words[1] == "mariadb"):
            return "failed unknown command or program"
        verb, name = words
        try:
            if name == "mariadb":
                if verb == "kill":
                    self.db.kill()
                elif self.db.running:
                    return "failed mariadb is running"
                else:
                    self.db.start()
            elif verb == "kill":
                programs[name].kill()
                self.killed.add(name)
            elif verb == "interrupt":
                # SIGINT, its exit not awaited (a test that stops a program in steps): marked first, so that a
                # program that ends before the next look is not taken for one that crashed.
                self.killed.add(name)
                programs[name].send_signal(signal.SIGINT)
            elif verb == "stop":
                # An orderly stop (SIGINT, as at the end of the run), waited for as long as its exit drain may take.
                self.killed.add(name)
                programs[name].stop(signal.SIGINT, timeout=120.0)
            else:
                if programs[name].running:
                    return "failed %s is running" % name
                argv, ready_lines, env = self.recipes[name]
                self.killed.discard(name)
                self.launch(name, argv, ready_lines, again=True, env=env)
                self.write_info(binaries)
        except (AssertionError, OSError, RuntimeError) as e:     # MariaDBError is a RuntimeError
            return "failed %s" % str(e).splitlines()[0]
        return "done"

    def wait_client_ping(self):
        deadline = time.monotonic() + READY_TIMEOUT
        key = bytes.fromhex(self.secrets["encypt_key"])
        while True:
            try:
                with ClientConn.connect("127.0.0.1", self.ports["client"], 2.0, key=key) as c:
                    c.ping(2.0)
                    return
            except (OSError, TimeoutError):
                if time.monotonic() > deadline:
                    raise RuntimeError("harbor does not answer a client ping on port %d" % self.ports["client"])
                time.sleep(0.2)

    def write_info(self, binaries):
        info = {
            "run_dir": str(self.run_dir), "ports": self.ports, "launcher_pid": os.getpid(),
            "launcher_started": pids.start_time(os.getpid()),
            "started": self.started, "port_base": self.port_base, "kept": self.kept,
            "programs": {name: {"pid": p.pid, "log_dir": str(p.log_dir), "binary": str(p.argv[0])}
                         for name, p in self.programs},
            "terrain_ids": list(TERRAIN_IDS), "mysql_data": str(self.run_dir / "mariadb"),
            "addresses": addresses(),
            "binaries": {k: str(v) for k, v in binaries.items()},
        }
        runinfo.save_json(self.run_dir / "cluster.json", info)

    def failed_program(self):
        for name, p in self.programs:
            if not p.running and name not in self.killed:
                return name, p
        return None

    def online_total(self):
        with admin.AdminClient.connect(addresses().get("keystone", "127.0.0.1"), self.ports["commander"], 3.0) as c:
            c.register(self.secrets["admin_token"], 3.0)
            return admin.online_total(c.online_report(3.0))

    def stop(self):
        """Reverse order, SIGINT each program; never leaves a process behind. Answers whether anything had
        been started. With self.hurry set (a second stop request) whatever still runs is killed at once."""
        if not self.programs and self.db is None:
            return False
        procs = dict(self.programs)
        waits = "keystone" in procs and procs["keystone"].running
        # One that a stop or interrupt command ended in order (exit code 0, or 3: states kept) saved its players.
        gone = [name for name, p in procs.items() if name.startswith("terrain") and not p.running and
                not (name in self.killed and p.returncode in (0, 3))]
        killed = pids.stop_in_order(procs, say, self.hurry, notes=gone_notes(gone) if waits else None,
                                    before_scenes=(lambda: self.wait_logouts(gone=gone)) if waits else None)
        for name in procs:
            if not procs[name].running:
                pids.remove_pid(self.run_dir, name)
        if self.db:
            try:
                if self.db.running and not self.db_up:
                    say("  MariaDB was still starting; killed")
                    self.db.kill()
                if self.db.running and not self.hurry.is_set():
                    say("stopping MariaDB")
                    self.db.proc.send_signal(signal.SIGTERM)
                    began = time.monotonic()
                    # A second stop request ends this wait too.
                    while self.db.running and not self.hurry.is_set() and time.monotonic() - began < 60:
                        self.hurry.wait(0.05)
                    if self.db.running and not self.hurry.is_set():
                        say("  MariaDB did not stop within 60 s; killed")
                if self.db.running:
                    self.db.kill()
                    killed.append("mariadb")
            finally:
                shutil.rmtree(self.db._sockdir, ignore_errors=True)
        if killed:
            say("stop cut short: killed %s; logouts in progress may be unsaved" % ", ".join(killed))
            self.cut_short = True
        info_path = self.run_dir / "cluster.json"
        try:
            info = json.loads(info_path.read_text())
        except (OSError, ValueError):
            info = None         # gone or damaged meanwhile: the next start writes it anew
        if isinstance(info, dict):
            info["launcher_pid"] = None
            runinfo.save_json(info_path, info)
        return True

    def wait_logouts(self, timeout=LOGOUT_WAIT, gone=()):
        wait_logouts(self.online_total, self.hurry, timeout, gone)


def gone_notes(gone):
    """stop_in_order's notes for the scene servers `gone` (killed, crashed or ended unasked): they save none of
    their players, and keystone's stop does not wait for them, but says that a state may be unsaved."""
    if not gone:
        return {}
    return {"keystone": "  keystone does not wait for the saves of the players of %s, which is gone: with players "
                        "on it, it keeps its marker and ends with exit code 3" % ", ".join(gone)}


def wait_logouts(online_total, hurry, timeout=LOGOUT_WAIT, gone=()):
    """Until keystone's online report says 0 (every logout saved), the timeout, or a hurry; a line when the
    wait begins, naming what it waits for and its bound. Not at all with scene servers gone, whose players'
    saves cannot come: a line says so."""
    if gone:
        say("  %s is gone: its players' logouts cannot be saved; not waiting for keystone's online report "
            "to reach 0" % ", ".join(gone))
        return
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline and not hurry.is_set():
        try:
            now = online_total()
        except (OSError, TimeoutError, admin.AdminError, runinfo.RunDirError) as e:
            say("  online report not available (%s); stopping on" % e)
            return
        if now == 0:
            return
        if last is None:
            say("  %s players online: waiting up to %.0f s for keystone's online report to reach 0 (their "
                "logouts saved)" % (now, timeout))
        last = now
        hurry.wait(0.5)
    if not hurry.is_set():
        say("  %s players still online after %.0f s; stopping on" % (last, timeout))


def _output_files(folder):
    """Standard output, standard error and log files of a program folder (the ones Program reads), without its
    configuration (.lua, .json) and earlier runs' logs."""
    return [path for path in sorted(folder.rglob("*")) if path.is_file() and
            path.suffix not in (".lua", ".json", ".pid") and not runinfo.earlier_run(path.relative_to(folder))]


def log_marks(folder):
    """{output file's inode: its size now}: where the output a process writes from now on begins. By inode, not
    path: a log the program rotates is renamed (read from its mark) and made anew (read whole)."""
    marks = {}
    for path in _output_files(folder):
        with contextlib.suppress(OSError):
            st = path.stat()
            marks[st.st_ino] = st.st_size
    return marks


def program_text(folder, marks=None):
    """The text of a program folder's output files; with marks (log_marks), only what was written after them."""
    parts = []
    for path in _output_files(folder):
        with contextlib.suppress(OSError), open(path, "rb") as f:
            st = os.fstat(f.fileno())
            mark = (marks or {}).get(st.st_ino, 0)
            f.seek(mark if mark <= st.st_size else 0)       # shorter than its mark: written anew in place
            parts.append(f.read().decode("utf-8", "replace"))
    return "\n".join(parts)


def program_reasons(text, most=3):
    """The lines in a program's output that say why it stopped or failed: its fatal stop, else its
    CRIT lines, else its last ERROR lines."""
    lines = text.splitlines()
    for marks in (("CRITICAL_EXIT:",), ("[CRIT ]",), ("[ERROR]",)):
        found = [line.strip() for line in lines if any(mark in line for mark in marks)]
        if found:
            return list(dict.fromkeys(found))[-most:]
    return []


def not_ready_text(name, program, ready_line, text, tail=20):
    """Why a program did not become ready: its own reason first, then the end of its output (text: that of
    this process)."""
    if program.running:
        state = "is not ready after %.0f s (no line %r)" % (READY_TIMEOUT, ready_line)
    else:
        state = "exited (code %s) before it was ready" % program.returncode
    reasons = program_reasons(text)
    lines = ["%s %s%s" % (name, state, ":" if reasons else "; it logged no ERROR line")]
    lines += ["  %s" % reason for reason in reasons]
    lines.append("last lines of its output (all of it in %s):" % program.cwd)
    return "\n".join(lines + text.splitlines()[-tail:])
