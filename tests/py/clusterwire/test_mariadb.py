"""A private MariaDB server (clusterwire.mariadb): start, account, queries, crash and restart."""

import os
import subprocess
import unittest

from clusterwire.mariadb import MariaDB, MariaDBError, find_tool


class MariaDBTest(unittest.TestCase):
    def test_start_query_kill_restart_stop(self):
        with MariaDB(database="vault_test") as db:
            db.execute("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), note TEXT); "
                       "INSERT INTO t VALUES (1, 'one', NULL), (2, 'two', 'x')")
            self.assertEqual(db.query("SELECT id, name, note FROM t ORDER BY id"),
                             [("1", "one", None), ("2", "two", "x")])
            with self.assertRaisesRegex(MariaDBError, "doesn't exist"):
                db.query("SELECT * FROM missing")
            # The password account of the settings reaches the database over TCP.
            s = db.settings()
            result = subprocess.run(
                [find_tool("mariadb"), "--no-defaults", "-h", s["hostname"], "-P", str(s["port"]),
                 "-u", s["username"], "-N", "-e", "SELECT COUNT(*) FROM t", s["database"]],
                capture_output=True, timeout=30, env=dict(os.environ, MYSQL_PWD=s["password"]))
            self.assertEqual((result.returncode, result.stdout), (0, b"2\n"), result.stderr)
            db.kill()
            self.assertFalse(db.running)
            db.restart()
            self.assertEqual(db.query("SELECT COUNT(*) FROM t"), [("2",)])
            self.assertEqual(db.settings()["port"], s["port"])
            self.assertEqual(db.stop(), 0)

    def test_a_missing_tool_is_an_error_naming_the_package(self):
        with self.assertRaisesRegex(MariaDBError, "mariadb-server"):
            find_tool("mariadbd-not-installed")


if __name__ == "__main__":
    unittest.main()
