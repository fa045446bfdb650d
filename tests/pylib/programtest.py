"""What only the process tests use: a unittest base that starts real programs and cleans up after them,
and freezing a process.

- `ProgramTestCase`: a temporary directory per test and a cleanup that always stops every program it
  started and then checks their logs for sanitizer reports. Set CLUSTER_KEEP_TMP=1 to keep the directories.
- `freeze(pid)` / `thaw(pid)`: SIGSTOP a process (a child or not) and return once every one of its threads
  has stopped; SIGCONT it.
- `non_loopback_address()`: an address of this machine outside 127.0.0.0/8, for a peer "from another host".
"""

import fcntl
import os
import shutil
import signal
import socket
import struct
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import proc

__all__ = ["ProgramTestCase", "freeze", "thaw", "thread_states"]


def thread_states(pid):
    """The state letter of each thread of pid (from /proc/<pid>/task/*/stat); empty when pid is gone."""
    states = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return states
    for tid in tasks:
        try:
            stat = Path("/proc/%d/task/%s/stat" % (pid, tid)).read_text()
        except OSError:
            continue                # the thread ended meanwhile
        states.append(stat.rsplit(")", 1)[1].split()[0])
    return states


def freeze(pid, timeout=30.0):
    """SIGSTOP pid and return once every one of its threads has stopped. kill() returns as soon as the
    signal is queued; each thread stops only when it next runs, and on a busy machine a thread can go on
    answering for a while. Works for any process (a child could also be awaited with WUNTRACED, but the
    cluster's programs are the launcher's children). AssertionError when pid is gone or a thread still
    runs at the timeout (the process is resumed then)."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    while True:
        states = thread_states(pid)
        if not states:
            raise AssertionError("process %d is gone" % pid)
        if all(s in "tTZX" for s in states):
            return
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGCONT)        # not left half stopped for the clean-up
            raise AssertionError("process %d: threads still running %.0f s after SIGSTOP (states %s)" % (
                pid, timeout, "".join(states)))
        time.sleep(0.005)


def thaw(pid):
    """SIGCONT pid (a counterpart of freeze)."""
    os.kill(pid, signal.SIGCONT)


class ProgramTestCase(unittest.TestCase):
    """Base for process tests: `self.tmp` is a fresh directory per test;
    `self.start(...)` starts a Program that the cleanup always stops (SIGINT,
    then SIGKILL) and checks for sanitizer reports."""

    stop_timeout = 15.0

    def setUp(self):
        super().setUp()
        self.tmp = Path(tempfile.mkdtemp(prefix="cw-%s-" % self._testMethodName[:24]))
        self.programs = []
        # Servers the programs use go down after the programs.
        self._after_programs = []
        self.addCleanup(self._remove_tmp)
        self.addCleanup(self._stop_services)
        self.addCleanup(self._stop_programs)

    def tmp_dir(self, name):
        path = self.tmp / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def start(self, argv, cwd=None, env=None, log_dir=None, name=None, nofile=None):
        name = name or Path(str(argv[0])).name
        cwd = Path(cwd) if cwd else self.tmp_dir(name)
        program = proc.Program(argv, cwd, env=env, log_dir=log_dir, name=name, nofile=nofile)
        self.programs.append(program)
        return program

    def start_mariadb(self, later=False, **kwargs):
        """A private MariaDB server (clusterwire.mariadb), cleaned up after the
        test; `later`: only made (its port and settings chosen), the test starts
        it. Tests that start one name "clusterwire.mariadb" in their file so
        that CTest runs them one at a time."""
        from clusterwire.mariadb import MariaDB
        db = MariaDB(**kwargs)
        self._after_programs.append(db.cleanup)
        return db if later else db.start()

    def start_account_service(self, **kwargs):
        """The account-service stand-in, stopped after the test."""
        from clusterwire.account_service import AccountService
        service = AccountService(**kwargs).start()
        self._after_programs.append(service.stop)
        return service

    def _stop_programs(self):
        problems = []
        for program in reversed(self.programs):
            if program.running:
                try:
                    program.stop(signal.SIGINT, self.stop_timeout)
                except AssertionError as e:
                    problems.append(str(e))
            try:
                program.assert_no_sanitizer_reports()
            except AssertionError as e:
                problems.append(str(e))
        if problems:
            raise AssertionError("\n\n".join(problems))

    def _stop_services(self):
        while self._after_programs:
            self._after_programs.pop()()

    def _remove_tmp(self):
        if os.environ.get("CLUSTER_KEEP_TMP") == "1":
            print("kept test directory %s" % self.tmp)
            return
        shutil.rmtree(self.tmp, ignore_errors=True)


def non_loopback_address():
    """An IPv4 address of this machine outside 127.0.0.0/8 (a peer "from another host" binds to it), or None
    when the machine has none."""
    siocgifaddr = 0x8915
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                raw = fcntl.ioctl(s.fileno(), siocgifaddr, struct.pack("256s", name.encode()[:15]))
            except OSError:
                continue
            address = socket.inet_ntoa(raw[20:24])
            if not address.startswith("127."):
                return address
    return None
