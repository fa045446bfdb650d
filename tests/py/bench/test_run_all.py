"""bench/run_all against stand-in benchmarks: a benchmark that hangs, that leaves a program running, that fails a
case or that runs clean; run_all must end, kill what is left, say why and exit non-zero on any failure."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

from clusterwire.pids import alive

RUN_ALL = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "bench" / "run_all"

# A Google Benchmark stand-in: writes the JSON run_all reads (--benchmark_out=PATH) with the cases of the
# area-of-interest row, then does what BEHAVIOUR says.
STAND_IN = textwrap.dedent("""\
    #!{python}
    import json, os, subprocess, sys, time
    out = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out=")][0]
    error = {error!r}
    cases = [{{"name": "BM_AoiCrossCell", "cpu_time": 1.0}}, {{"name": "BM_ModelCrossCell", "cpu_time": 2.0}}]
    if error:
        cases[0].update(error_occurred=True, error_message=error)
    with open(out, "w") as f:
        json.dump({{"benchmarks": cases}}, f)
    with open({record!r}, "w") as f:
        f.write(os.environ.get("CLUSTER_BENCH_QUICK", "") + " " + os.environ.get("CLUSTER_BENCH_LIMIT_S", ""))
    {behaviour}
    """)


class RunAllTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = Path(self.tmp.name)
        (self.build / "bench").mkdir()
        self.record = self.build / "record"
        self.child_pid = self.build / "child.pid"

    def tearDown(self):
        # Whatever the outcome, nothing a stand-in started outlives the test.
        if self.child_pid.exists():
            pid = int(self.child_pid.read_text())
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def stand_in(self, behaviour="sys.exit(0)", error=""):
        exe = self.build / "bench" / "bench_aoi"
        exe.write_text(STAND_IN.format(python=sys.executable, error=error, record=str(self.record),
                                       behaviour=behaviour))
        exe.chmod(0o755)

    def start_child(self):
        """Stand-in code that starts a long sleep in its process group and notes its pid."""
        return ("p = subprocess.Popen(['sleep', '300']); open(%r, 'w').write(str(p.pid))" % str(self.child_pid))

    def run_all(self, *args, only="aoi"):
        """Runs the stand-in alone by default: the script benchmarks run from the source tree whatever the build,
        and the real ones take longer than these runs' bounds."""
        started = time.monotonic()
        only_args = ["--only", only] if only else []
        proc = subprocess.run([sys.executable, str(RUN_ALL), "--build", str(self.build), *only_args, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        return proc.returncode, proc.stdout, time.monotonic() - started

    def test_outcomes(self):
        # (what the benchmark does, the case's error, exit status of run_all, words of its report)
        cases = [
            ("sys.exit(0)", "", 0, ["aoi", "cross-cell move vs model", "2.00 / 2.00 / 2.00"]),
            ("sys.exit(0)", "the scene link got nothing", 1,
             ["bench_aoi FAILED", "BM_AoiCrossCell: the scene link got nothing"]),
            ("sys.exit(3)", "", 1, ["bench_aoi FAILED", "exit status 3"]),
            (self.start_child() + "; sys.exit(0)", "", 1,
             ["bench_aoi FAILED", "left running after it ended, killed: sleep"]),
            (self.start_child() + "; time.sleep(300)", "", 1, ["bench_aoi FAILED", "no end within 4 s, killed"]),
        ]
        for behaviour, error, status, words in cases:
            with self.subTest(behaviour=behaviour, error=error):
                if self.child_pid.exists():
                    self.child_pid.unlink()
                self.stand_in(behaviour, error)
                code, out, took = self.run_all("--runs", "1", "--timeout", "2")
                self.assertEqual(code, status, out)
                for w in words + ["1 runs each; full output in"]:     # the report runs to its end
                    self.assertIn(w, out)
                self.assertLess(took, 30, out)
                if self.child_pid.exists():
                    pid = int(self.child_pid.read_text())
                    deadline = time.monotonic() + 5
                    while alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertFalse(alive(pid), "the benchmark's child is still running")

    def test_quick_runs_each_benchmark_once_with_its_bound(self):
        self.stand_in()
        code, out, _ = self.run_all("--quick")
        self.assertEqual(code, 0, out)
        self.assertEqual(out.count("run 1/1: bench_aoi"), 1, out)
        self.assertNotIn("run 2/", out)
        self.assertEqual(self.record.read_text(), "1 300")
        self.assertIn("no measurement", out)

    def test_only_names_a_missing_benchmark(self):
        self.stand_in()
        code, out, _ = self.run_all(only="aoi,nosuch")
        self.assertNotEqual(code, 0)
        self.assertIn("no bench_nosuch", out)


if __name__ == "__main__":
    unittest.main()
