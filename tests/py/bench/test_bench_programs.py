"""A benchmark program that fails exits non-zero and leaves none of its programs running: bench_harbor run with
a stand-in for harbor (HARBOR_BIN) that breaks the registration, and one that never answers."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

from clusterwire.pids import alive

BENCH = Path(os.environ.get("CLUSTER_BINARY_DIR", "build/test")) / "bench" / "bench_harbor"

# Notes its pid and configuration (argv[1], in the benchmark's folder for harbor), then does what BEHAVIOUR says.
STAND_IN = textwrap.dedent("""\
    #!{python}
    import os, re, socket, sys, time
    open({config_file!r}, "w").write(sys.argv[1])
    open({pid_file!r}, "w").write(str(os.getpid()))
    port = int(re.search(r'ProxyPort = "([0-9]+)"', open(sys.argv[1]).read()).group(1))
    {behaviour}
    """)


@unittest.skipUnless(BENCH.exists(), "no bench_harbor in this build (configure with -DCLUSTER_BENCH=ON)")
class FailingBenchmarkTest(unittest.TestCase):
    def test_failures(self):
        # (what the stand-in harbor does, bound in s, exit status, words of the output)
        cases = [
            # Connects as harbor would, then closes without registering: the case fails at once.
            ("socket.create_connection(('127.0.0.1', port)).close(); time.sleep(300)", 60, 1,
             ["the gateway sent no registration", "1 benchmark case(s) failed"]),
            # Connects and says nothing: the program's own time bound ends it.
            ("s = socket.create_connection(('127.0.0.1', port)); time.sleep(300)", 3, 124,
             ["no end within 3 s (CLUSTER_BENCH_LIMIT_S), stopped"]),
        ]
        for behaviour, bound, status, words in cases:
            with self.subTest(behaviour=behaviour), tempfile.TemporaryDirectory() as tmp:
                pid_file, config_file = Path(tmp) / "harbor.pid", Path(tmp) / "config"
                stand_in = Path(tmp) / "harbor"
                stand_in.write_text(STAND_IN.format(python=sys.executable, pid_file=str(pid_file),
                                                    config_file=str(config_file), behaviour=behaviour))
                stand_in.chmod(0o755)
                env = dict(os.environ, HARBOR_BIN=str(stand_in), CLUSTER_BENCH_LIMIT_S=str(bound))
                proc = subprocess.run([str(BENCH), "--benchmark_filter=BM_Probe/0"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
                                      start_new_session=True)
                try:
                    self.assertEqual(proc.returncode, status, proc.stdout)
                    for w in words:
                        self.assertIn(w, proc.stdout)
                    pid = int(pid_file.read_text())
                    deadline = time.monotonic() + 5
                    while alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertFalse(alive(pid), "the stand-in harbor outlived the benchmark")
                finally:
                    if pid_file.exists() and alive(int(pid_file.read_text())):
                        os.kill(int(pid_file.read_text()), signal.SIGKILL)
                    # A failed run keeps the benchmark's harbor folder for its logs.
                    if config_file.exists():
                        shutil.rmtree(Path(config_file.read_text()).parent, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
