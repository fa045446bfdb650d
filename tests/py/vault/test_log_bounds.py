"""A peer's long values cannot flood vault's log or its standard output.

A statement carrying a 60 KB value that the database refuses ("Data too long")
is written to the log cut, escaped and limited, and never to standard output.
Starts a private MariaDB (clusterwire.mariadb)."""

import os
import unittest

from clusterwire import body, proc
import programtest

from vault_rig import OP_PUT, VaultRig, answer, request, text

ATTEMPTS = 30
# Log growth allowed per hostile statement (the cut statement is at most about 1 KB, escaped up to 4 KB).
PER_ATTEMPT_BOUND = 4 * 1024


def log_bytes(rig):
    return sum(os.path.getsize(p) for p in rig.program.log_files())


class VaultLogBoundTest(programtest.ProgramTestCase):
    def test_long_values_are_cut_in_the_log_and_kept_off_stdout(self):
        rig = VaultRig(self, lua_threads=1, top={"Log": {"Path": str(self.tmp / "log" / "vault"), "Level": 2}})
        a, _ = rig.peer()
        # A first refused statement shows the line as written.
        value = "n\n" * (30 * 1024)  # 60 KB with a line feed in every other byte
        request(a, OP_PUT, text(value), cid=1)
        self.assertEqual(body.Reader(answer(a, OP_PUT).body).i32(), -1)
        rig.program.wait_for(r"Query: \[INSERT INTO kv", 10)
        logs_before, stdout_before = log_bytes(rig), os.path.getsize(rig.program.stdout_path)
        for i in range(ATTEMPTS):
            request(a, OP_PUT, text(value), cid=1, packet_id=i)
            self.assertEqual(body.Reader(answer(a, OP_PUT).body).i32(), -1)
        grown = log_bytes(rig) - logs_before
        print("vault log growth per hostile statement: %.0f bytes" % (grown / ATTEMPTS))
        self.assertLess(grown, ATTEMPTS * PER_ATTEMPT_BOUND)
        self.assertEqual(os.path.getsize(rig.program.stdout_path), stdout_before)
        logs = "".join(open(p, encoding="utf-8", errors="replace").read() for p in rig.program.log_files())
        query_lines = [l for l in logs.splitlines() if "Query: [INSERT INTO kv" in l]
        self.assertTrue(query_lines)
        for line in query_lines:
            # The script escaped the value for SQL (a backslash before each "n"); the log doubles backslashes.
            self.assertIn("n\\\\nn\\\\n", line)
            self.assertRegex(line, r"\.\.\.\(cut, \d+ bytes\)\]$")
        # The values never start a line of their own.
        self.assertFalse([l for l in logs.splitlines() if l.startswith("n")])


if __name__ == "__main__":
    unittest.main()
