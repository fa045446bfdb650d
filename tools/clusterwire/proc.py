"""Real program processes for the launcher and the tests: ports, binaries, configuration files, start, readiness, stop.

- `free_port()`: a TCP port on 127.0.0.1 that was free a moment ago, outside the
  kernel's ephemeral range; `port_block(size)`: the first of `size` ports below
  that range (a launcher's port base).
- `binary(name)`: a built program below $CLUSTER_BINARY_DIR (top level or tests/).
- `write_lua_config(path, dict)`: a Lua configuration file; each top-level key
  becomes a global assignment, nested dicts become tables (the sections), lists
  become array tables, strings are quoted, True/False become true/false, None is
  left out.
- `Program`: one child process whose stdout and stderr go to
  <name>.stdout.log / <name>.stderr.log in its working directory. Readiness is
  awaited on log lines or answers (`wait_for`), ports only as a last resort
  (`wait_port`); `stop` sends SIGINT and answers the exit code;
  `assert_no_sanitizer_reports` fails on any AddressSanitizer, LeakSanitizer,
  UndefinedBehaviorSanitizer or ThreadSanitizer report in its logs.
"""

import os
import random
import re
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

__all__ = ["free_port", "ephemeral_range", "port_block", "binary", "write_lua_config", "lua_value", "Program",
           "SANITIZER_MARKERS"]


_LOWEST_PORT = 10000
_given_ports = set()
# Parallel test jobs pick from the same ports: a port given here is held for this process's life by an abstract
# socket named after it (tests/support/free_port.h holds them alike), so no other job is given it meanwhile.
_held = {}


def _hold(ports):
    """Holds every one of `ports` for this process, or none of them when another process holds one."""
    held = []
    for port in ports:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind("\0clusterwire-port-%d" % port)
        except OSError:
            s.close()
            _release(held)
            return False
        _held[port] = s
        held.append(port)
    return True


def _release(ports):
    for port in ports:
        _held.pop(port).close()


def ephemeral_range():
    """The kernel's range for the local ports of outgoing connections and of bind(0)."""
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def free_port(host="127.0.0.1"):
    """A port outside the ephemeral range: a port from bind(0) can be handed, before
    the program under test binds it, to any outgoing connection on the machine (a
    vault's own MariaDB links, another suite's clients), which fails the start-up
    with EADDRINUSE. A port is given once among the processes that pick ports here."""
    low, high = ephemeral_range()
    candidates = [p for p in range(_LOWEST_PORT, 65536) if (p < low or p > high) and p not in _given_ports]
    random.shuffle(candidates)
    for port in candidates:
        if not _hold([port]):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                _release([port])
                continue
        _given_ports.add(port)
        return port
    raise OSError("no free port on %s from %d outside the range for outgoing connections %d-%d" % (
        host, _LOWEST_PORT, low, high))


def port_block(size):
    """The first port of `size` ports below the ephemeral range (a launcher's CLUSTER_PORT_BASE), free a moment
    ago; each block is given once among the processes that pick ports here."""
    low, _ = ephemeral_range()
    bases = [p for p in range(_LOWEST_PORT, low - size + 1, size)
             if not _given_ports.intersection(range(p, p + size))]
    random.shuffle(bases)
    for base in bases:
        if not _hold(range(base, base + size)):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", base))
            except OSError:
                _release(range(base, base + size))
                continue
        _given_ports.update(range(base, base + size))
        return base
    raise OSError("no free block of %d ports from %d below the range for outgoing connections" % (size, _LOWEST_PORT))


def binary(name):
    """Path of a built program; FileNotFoundError naming where it looked."""
    root = os.environ.get("CLUSTER_BINARY_DIR")
    if not root:
        raise FileNotFoundError("CLUSTER_BINARY_DIR is not set; run the tests through ctest or set it to the build dir")
    candidates = [Path(root) / name, Path(root) / "tests" / name, Path(root) / name / name]
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    raise FileNotFoundError("program %r not built: looked for %s" % (name, ", ".join(map(str, candidates))))


_LUA_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_LUA_KEYWORDS = {
    "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "if", "in",
    "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while",
}


def _lua_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif 32 <= byte < 127:
            out.append(ch)
        else:
            out.append("\\%03d" % byte)
    out.append('"')
    return "".join(out)


def _lua_key(key):
    if isinstance(key, str) and _LUA_NAME.match(key) and key not in _LUA_KEYWORDS:
        return key
    if isinstance(key, str):
        return "[%s]" % _lua_string(key)
    return "[%s]" % lua_value(key)


def lua_value(value, indent=0):
    """A Python value as a Lua expression."""
    pad = "  " * (indent + 1)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return _lua_string(value)
    if isinstance(value, dict):
        items = ["%s%s = %s," % (pad, _lua_key(k), lua_value(v, indent + 1))
                 for k, v in value.items() if v is not None]
        return "{\n%s\n%s}" % ("\n".join(items), "  " * indent) if items else "{}"
    if isinstance(value, (list, tuple)):
        items = ["%s%s," % (pad, lua_value(v, indent + 1)) for v in value]
        return "{\n%s\n%s}" % ("\n".join(items), "  " * indent) if items else "{}"
    raise TypeError("no Lua form for %r" % (value,))


def write_lua_config(path, config):
    """Writes a Lua configuration file from nested dicts; answers the path."""
    lines = ["-- written by the test"]
    for key, value in config.items():
        if value is None:
            continue
        if not (isinstance(key, str) and _LUA_NAME.match(key)):
            raise ValueError("top-level configuration key %r is not a Lua name" % (key,))
        lines.append("%s = %s" % (key, lua_value(value)))
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text("\n".join(lines) + "\n")
    return str(path)


# Lines the sanitizers write at the start of a report.
SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "ERROR: ThreadSanitizer",
    "UndefinedBehaviorSanitizer",
    "SUMMARY: AddressSanitizer",
    "SUMMARY: UndefinedBehaviorSanitizer",
    "SUMMARY: ThreadSanitizer",
    ": runtime error: ",
)


def _read_text(path):
    try:
        return Path(path).read_bytes().decode("utf-8", errors="replace")
    except OSError:
        return ""


class Program:
    """A started program. argv[0] may be a bare program name (looked up with binary())."""

    def __init__(self, argv, cwd, env=None, log_dir=None, name=None, nofile=None):
        """nofile: the program's descriptor limit (soft and hard), None to inherit ours."""
        argv = [str(a) for a in argv]
        if os.sep not in argv[0]:
            argv[0] = binary(argv[0])
        self.argv = argv
        self.cwd = Path(cwd)
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.name = name or Path(argv[0]).name
        self.log_dir = Path(log_dir) if log_dir else self.cwd
        self.stdout_path = self.cwd / ("%s.stdout.log" % self.name)
        self.stderr_path = self.cwd / ("%s.stderr.log" % self.name)
        full_env = dict(os.environ)
        # Sanitizer reports must end the program and land in its stderr.
        full_env.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1")
        full_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        if env:
            full_env.update({k: str(v) for k, v in env.items()})
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            self.proc = subprocess.Popen(argv, cwd=str(self.cwd), env=full_env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, start_new_session=True,
                                         preexec_fn=None if nofile is None else limit)
        self.pid = self.proc.pid

    def __repr__(self):
        return "<Program %s pid=%d %s>" % (self.name, self.pid, "running" if self.running else
                                            "exit=%s" % self.proc.returncode)

    @property
    def running(self):
        return self.proc.poll() is None

    @property
    def returncode(self):
        return self.proc.poll()

    def stdout(self):
        return _read_text(self.stdout_path)

    def stderr(self):
        return _read_text(self.stderr_path)

    def log_files(self):
        own = {self.stdout_path.resolve(), self.stderr_path.resolve()}
        if not self.log_dir.is_dir():
            return []
        return sorted(p for p in self.log_dir.rglob("*") if p.is_file() and p.resolve() not in own)

    def logs(self):
        """stderr, stdout and every file below the log directory, as one text
        (each part headed by a '==> name <==' line)."""
        parts = [("stderr", self.stderr()), ("stdout", self.stdout())]
        parts += [(str(p.relative_to(self.log_dir)), _read_text(p)) for p in self.log_files()]
        return "".join("==> %s <==\n%s\n" % (name, text) for name, text in parts)

    def _tail(self, text=None, lines=60):
        text = self.logs() if text is None else text
        return "\n".join(text.splitlines()[-lines:])

    def count(self, pattern):
        """How many times a regex matches the logs now (take it before an action,
        then wait_for(pattern, count=n + 1) for the line the action causes)."""
        return len(re.compile(pattern, re.M).findall(self.logs()))

    def wait_for(self, what, timeout=10.0, interval=0.05, count=1):
        """Waits until `what` holds on the logs: a regex (str or compiled; answers
        the count-th match) or a callable taking the log text (answers its true
        result). AssertionError when the program exits first or time runs out."""
        if isinstance(what, str):
            what = re.compile(what, re.M)
        if hasattr(what, "finditer"):
            def check(text, regex=what):
                matches = list(regex.finditer(text))
                return matches[count - 1] if len(matches) >= count else None
        else:
            check = what
        deadline = time.monotonic() + timeout
        while True:
            text = self.logs()
            result = check(text)
            if result:
                return result
            if not self.running:
                raise AssertionError("%s exited (code %s) before %r appeared; log tail:\n%s" % (
                    self.name, self.proc.returncode, getattr(what, "pattern", what), self._tail(text)))
            if time.monotonic() >= deadline:
                raise AssertionError("%r did not appear in the logs of %s within %.1f s; log tail:\n%s" % (
                    getattr(what, "pattern", what), self.name, timeout, self._tail(text)))
            time.sleep(interval)

    def wait_port(self, port, timeout=10.0, host="127.0.0.1"):
        """Waits until host:port accepts a connection (which is closed again)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                pass
            if not self.running:
                raise AssertionError("%s exited (code %s) before port %d opened; log tail:\n%s" % (
                    self.name, self.proc.returncode, port, self._tail()))
            if time.monotonic() >= deadline:
                raise AssertionError("port %d of %s not open within %.1f s; log tail:\n%s" % (
                    port, self.name, timeout, self._tail()))
            time.sleep(0.05)

    def send_signal(self, sig):
        if self.running:
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGINT, timeout=15.0):
        """Sends sig and waits for the exit; answers the exit code (negative: the
        signal that ended it). A program still running at the timeout is killed
        and AssertionError raised."""
        if self.running:
            os.kill(self.pid, sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not exit within %.1f s of signal %d; killed. Log tail:\n%s" % (
                self.name, timeout, sig, self._tail()))

    def wait(self, timeout=15.0):
        """Waits for an exit the program makes by itself; answers the exit code."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.1f s; log tail:\n%s" % (self.name, timeout, self._tail()))

    def kill(self):
        """SIGKILL and reap; answers the exit code."""
        if self.running:
            os.kill(self.pid, signal.SIGKILL)
        return self.proc.wait()

    def sanitizer_reports(self):
        """The log lines that carry a sanitizer marker, with their source."""
        found = []
        for name, text in [("stderr", self.stderr()), ("stdout", self.stdout())] + [
                (str(p), _read_text(p)) for p in self.log_files()]:
            for line in text.splitlines():
                if any(m in line for m in SANITIZER_MARKERS):
                    found.append("%s: %s" % (name, line))
        return found

    def assert_no_sanitizer_reports(self):
        found = self.sanitizer_reports()
        if found:
            raise AssertionError("%s has sanitizer reports:\n%s\n--- stderr tail ---\n%s" % (
                self.name, "\n".join(found[:20]), self._tail(self.stderr(), 120)))
