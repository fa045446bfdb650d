"""The processes of a run dir, found from the pid files the launcher leaves beside them, so that a stop or a
status works when the launcher that started them is gone (a closed terminal, a kill -9).

    <run dir>/<program>/<program>.pid   the process id of vault, keystone, terrain1, terrain2, harbor
    <run dir>/mariadb/mariadbd.pid      written by the MySQL server itself

A pid file counts only while its process runs and the process's command line names the run dir (its
configuration file or data directory lies there): an id that went to another process does not count.
`stop_in_order` stops such processes (or the launcher's own Program objects) in the launcher's order.
"""

import os
import signal
import time
from pathlib import Path

__all__ = ["Leftover", "find", "lock_holder", "pid_file", "remove_pid", "stop_in_order", "write_pid", "alive", "start_time"]

MARIADB = "mariadb"


def pid_file(run_dir, name):
    if name == MARIADB:
        return Path(run_dir) / MARIADB / "mariadbd.pid"
    return Path(run_dir) / name / ("%s.pid" % name)


def write_pid(run_dir, name, pid):
    path = pid_file(run_dir, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("%d\n" % pid)


def remove_pid(run_dir, name):
    try:
        pid_file(run_dir, name).unlink()
    except FileNotFoundError:
        pass


def alive(pid):
    """True while pid runs (a finished process nobody reaped yet counts as gone)."""
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def start_time(pid):
    """When pid started (clock ticks since boot), None when it does not run: with the id it tells a
    process from a later one that was given the same id."""
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[19])


def _belongs(pid, run_dir):
    try:
        cmdline = Path("/proc/%d/cmdline" % pid).read_bytes()
    except OSError:
        return False
    return (str(Path(run_dir).resolve()) + "/").encode() in cmdline


def _read_pid(path):
    try:
        return int(path.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def find(run_dir):
    """{name: pid} of the run dir's processes that still run, in stop order."""
    run_dir = Path(run_dir)
    found = {}
    for path in sorted(run_dir.glob("*/*.pid")):
        name = MARIADB if path.name == "mariadbd.pid" else path.stem
        if path != pid_file(run_dir, name):
            continue
        pid = _read_pid(path)
        if pid and alive(pid) and _belongs(pid, run_dir):
            found[name] = pid
    return {name: found[name] for name in stop_order(found)}


def lock_holder(path):
    """The process that holds a flock on path (the launcher on its launcher.lock), from /proc/locks; None when
    none does. Looked at without taking the lock, which would refuse a start in that moment."""
    try:
        st = os.stat(path)
        table = Path("/proc/locks").read_text()
    except OSError:
        return None
    where = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in table.splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[1] == "->":       # a waiter, not a holder
            continue
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == where and fields[4].isdigit():
            return int(fields[4])
    return None


def stop_order(names):
    """harbor first (its clients get the notice), then the scene servers, keystone, vault, anything else,
    MariaDB last."""
    rank = {"harbor": 0, "keystone": 2, "vault": 3, MARIADB: 5}
    return sorted(names, key=lambda n: (rank.get(n, 1 if n.startswith("terrain") else 4), n))


class Leftover:
    """A process of the run dir that is not our child; quacks like clusterwire.proc.Program for a stop."""

    def __init__(self, name, pid, run_dir):
        self.name, self.pid, self.run_dir = name, pid, run_dir

    @property
    def running(self):
        return alive(self.pid) and _belongs(self.pid, self.run_dir)

    def send_signal(self, sig):
        if self.running:
            os.kill(self.pid, sig)

    def kill(self):
        self.send_signal(signal.SIGKILL)
        while self.running:
            time.sleep(0.02)


def stop_in_order(procs, say, hurry, timeout=120.0, before_scenes=None, notes=None):
    """Stops {name: process} in stop order: SIGINT to each (SIGTERM to MariaDB), waiting for its end up to
    timeout (then SIGKILL). before_scenes() runs once harbor is gone (the logout wait). notes: name -> a line
    said once its stop began (why it may take long). When hurry (a
    threading.Event) is set the stop ends at once: whatever still runs is killed and named. Answers the
    names killed, at the timeout or in a hurry: their unsaved work may be lost."""
    order = stop_order(procs)
    killed = []
    for name in order:
        if name.startswith("terrain") and before_scenes is not None:
            if not hurry.is_set() and any(procs[n].running for n in order if n != MARIADB):
                before_scenes()
            before_scenes = None
        if hurry.is_set():
            break
        p = procs[name]
        if not p.running:
            continue
        say("stopping %s" % name)
        if (notes or {}).get(name):
            say(notes[name])
        began = time.monotonic()
        p.send_signal(signal.SIGTERM if name == MARIADB else signal.SIGINT)
        while p.running and not hurry.is_set() and time.monotonic() - began < timeout:
            time.sleep(0.05)
        if hurry.is_set():
            break
        if p.running:
            p.kill()
            killed.append(name)
            say("  %s did not stop within %.0f s; killed" % (name, timeout))
        else:
            code = getattr(p, "returncode", 0)
            say("  %s %s after %.1f s" % (name, "stopped" if not code else "exited with %s" % code,
                                          time.monotonic() - began))
    if hurry.is_set():
        for name in order:
            if procs[name].running:
                procs[name].kill()
                killed.append(name)
    return killed
