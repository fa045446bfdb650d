"""Program processes, readiness, stop codes, sanitizer markers and the Lua configuration writer."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import unittest
from pathlib import Path
from unittest import mock

from clusterwire import proc
import programtest

# A stand-in program: logs to stdout and to a nested log file, listens on a port,
# exits with 3 on SIGINT.
CHILD = textwrap.dedent("""
    import os, signal, socket, sys, time
    port = int(sys.argv[1])
    os.makedirs("log/sub", exist_ok=True)
    with open("log/sub/app.log.1", "w") as f:
        f.write("[INFO ] nested log line\\n")
    def on_int(*_):
        print("stopping", flush=True)
        sys.exit(3)
    signal.signal(signal.SIGINT, on_int)
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(4)
    print("listening on", port, flush=True)
    if len(sys.argv) > 2:
        print(sys.argv[2], file=sys.stderr, flush=True)
    while True:
        time.sleep(0.05)
""")


class ProgramTest(programtest.ProgramTestCase):
    def child(self, *extra):
        script = self.tmp / "child.py"
        script.write_text(CHILD)
        port = proc.free_port()
        return self.start([sys.executable, script, port, *extra], name="child"), port

    def test_start_wait_and_stop_with_exit_code(self):
        program, port = self.child()
        match = program.wait_for(r"listening on (\d+)", timeout=10)
        self.assertEqual(int(match.group(1)), port)
        program.wait_port(port, timeout=5)
        program.wait_for(lambda text: "nested log line" in text, timeout=5)
        self.assertIn("==> log/sub/app.log.1 <==", program.logs())
        self.assertEqual(program.stop(signal.SIGINT, timeout=10), 3)
        self.assertIn("stopping", program.stdout())
        self.assertFalse(program.running)

    def test_wait_for_a_later_occurrence(self):
        program = self.start([sys.executable, "-u", "-c",
                              "import time\nfor i in range(40):\n    print('tick', i)\n    time.sleep(0.02)"],
                             name="ticker")
        program.wait_for(r"^tick", timeout=10)
        seen = program.count(r"^tick")
        match = program.wait_for(r"^tick (\d+)", timeout=10, count=seen + 2)
        self.assertGreaterEqual(int(match.group(1)), seen + 1)

    def test_wait_for_fails_fast_when_the_program_exits(self):
        program = self.start([sys.executable, "-c", "print('bye')"], name="short")
        with self.assertRaisesRegex(AssertionError, "exited"):
            program.wait_for("never printed", timeout=10)
        self.assertEqual(program.wait(5), 0)

    def test_kill_and_sanitizer_markers(self):
        report = "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"
        program, _ = self.child(report)
        program.wait_for("AddressSanitizer", timeout=10)
        self.assertEqual(program.kill(), -signal.SIGKILL)
        with self.assertRaisesRegex(AssertionError, "heap-use-after-free"):
            program.assert_no_sanitizer_reports()
        self.programs.remove(program)  # the report is planted, not a finding

    def test_cleanup_stops_a_running_program(self):
        program, _ = self.child()
        program.wait_for("listening", timeout=10)
        self.doCleanups()
        self.assertEqual(program.returncode, 3)

    def test_binary_lookup_finds_programs_and_names_where_it_looked(self):
        (self.tmp / "tests").mkdir()
        exe = self.tmp / "tests" / "tool"
        exe.write_text("#!/bin/sh\n")
        exe.chmod(0o755)
        with mock.patch.dict(os.environ, {"CLUSTER_BINARY_DIR": str(self.tmp)}):
            self.assertEqual(proc.binary("tool"), str(exe))
            with self.assertRaisesRegex(FileNotFoundError, "no-such-program"):
                proc.binary("no-such-program")

    def test_free_port_is_bindable(self):
        port = proc.free_port()
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))

    def test_free_ports_stay_out_of_the_ephemeral_range_and_apart(self):
        # An outgoing connection's local port comes from that range and would take the port first.
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        ports = [proc.free_port() for _ in range(20)]
        self.assertEqual(len(set(ports)), len(ports), ports)
        for port in ports:
            self.assertFalse(low <= port <= high, "%d is in %d-%d" % (port, low, high))

    def test_port_blocks_lie_below_the_ephemeral_range_and_apart(self):
        low, _ = proc.ephemeral_range()
        bases = [proc.port_block(100) for _ in range(5)] + [proc.free_port() for _ in range(5)]
        for base in bases[:5]:
            self.assertLess(base + 99, low)
            with socket.socket() as s:
                s.bind(("127.0.0.1", base))
        blocks = [set(range(b, b + 100)) for b in bases[:5]]
        for i, block in enumerate(blocks):
            self.assertFalse(block & set(bases[5:]), "a free port inside a block given before")
            for other in blocks[i + 1:]:
                self.assertFalse(block & other)

    def test_a_port_given_to_one_process_is_not_given_to_another(self):
        # Parallel test jobs pick from the same ports: one's port, free until its program binds it, or a port of
        # its launcher's block, must not be given to another job meanwhile. The other job here may only pick
        # from the ports this one was given.
        for first, size in ((proc.free_port(), 1), (proc.port_block(100), 100)):
            with self.subTest(size=size):
                other = textwrap.dedent("""
                    from clusterwire import proc
                    proc.ephemeral_range = lambda: (%d, 65535)
                    proc._LOWEST_PORT = %d
                    try:
                        print(proc.free_port())
                    except OSError:
                        print("none")
                """ % (first + size, first))
                res = subprocess.run([sys.executable, "-c", other], stdout=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(res.stdout.strip(), "none", "given %d-%d here" % (first, first + size - 1))


# Threads that never block: each must be stopped by the signal while it runs.
SPINNERS = textwrap.dedent("""
    import threading
    def spin():
        n = 0
        while True:
            n += 1
    for _ in range(4):
        threading.Thread(target=spin, daemon=True).start()
    print("spinning", flush=True)
    spin()
""")


class FreezeTest(programtest.ProgramTestCase):
    def test_freeze_returns_once_every_thread_stopped_and_thaw_resumes(self):
        script = self.tmp / "spin.py"
        script.write_text(SPINNERS)
        program = self.start([sys.executable, script], name="spinner")
        program.wait_for("spinning", timeout=10)
        for _ in range(3):
            programtest.freeze(program.pid)
            states = programtest.thread_states(program.pid)
            self.assertEqual((len(states), set(states) - {"T", "t"}), (5, set()))
            programtest.thaw(program.pid)
        # Running again: a stop by signal still ends it.
        self.assertEqual(program.stop(signal.SIGTERM, timeout=10), -signal.SIGTERM)


class LuaConfigTest(unittest.TestCase):
    def test_nested_sections_and_values(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            path = proc.write_lua_config(Path(d) / "cfg" / "vault.lua", {
                "ARENA_ID": 3,
                "Debug": False,
                "Skip": None,
                "Vault": {"Port": 7001, "Ratio": 0.5, "Name": 'a"b\\c\n', "Ids": [1, 2],
                          "end": 1, "Nested": {}},
            })
            text = Path(path).read_text()
        self.assertEqual(text, textwrap.dedent('''\
            -- written by the test
            ARENA_ID = 3
            Debug = false
            Vault = {
              Port = 7001,
              Ratio = 0.5,
              Name = "a\\"b\\\\c\\n",
              Ids = {
                1,
                2,
              },
              ["end"] = 1,
              Nested = {},
            }
            '''))
        with self.assertRaises(ValueError):
            proc.write_lua_config("/dev/null", {"not a name": 1})


if __name__ == "__main__":
    unittest.main()
