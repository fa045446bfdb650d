"""A private MariaDB server (clusterwire.mariadb): start, accounts, file access, queries, crash and restart."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock
from pathlib import Path

from clusterwire.mariadb import SERVER_OPTIONS, MariaDB, MariaDBError, find_tool


def tcp_login(db, user, password):
    """The mariadb client over TCP to the server of `db` as `user`."""
    s = db.settings()
    return subprocess.run(
        [find_tool("mariadb"), "--no-defaults", "-h", s["hostname"], "-P", str(s["port"]), "-u", user,
         "-N", "-e", "SELECT 1"], capture_output=True, timeout=30, env=dict(os.environ, MYSQL_PWD=password))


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

    def test_no_account_without_password_and_files_only_in_its_own_folder(self):
        with MariaDB(database="locked_test") as db:
            s = db.settings()
            # Over TCP only the password account gets in; root and an anonymous user are refused.
            for user, password, allowed in (("root", "", False), ("nobody", "", False), (s["username"], "", False),
                                            (s["username"], s["password"], True)):
                with self.subTest(user=user, password=password):
                    result = tcp_login(db, user, password)
                    self.assertEqual(result.returncode == 0, allowed, result.stderr)
                    if not allowed:
                        self.assertIn(b"Access denied", result.stderr)
            # Root keeps only its socket account.
            self.assertEqual([r for r in db.query("SELECT user, host FROM mysql.user", database=None)
                              if r[0] in ("root", "")], [("root", "localhost")])
            # Files are written below the server's own folder and nowhere else.
            outside = Path(tempfile.mkdtemp(prefix="cw-outfile-")) / "written.txt"
            self.addCleanup(shutil.rmtree, outside.parent, ignore_errors=True)
            with self.assertRaisesRegex(MariaDBError, "secure-file-priv"):
                db.execute("SELECT 'x' INTO OUTFILE '%s'" % outside)
            self.assertFalse(outside.exists())
            inside = db.files / "written.txt"
            db.execute("SELECT 'x' INTO OUTFILE '%s'" % inside)
            self.assertEqual(inside.read_text(), "x\n")

    def test_data_of_an_older_template_loses_its_open_root_accounts(self):
        # Data made when root had no password (from 127.0.0.1 too), as older run dirs keep it.
        root = Path(tempfile.mkdtemp(prefix="cw-mariadb-open-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        made = subprocess.run(
            [find_tool("mariadb-install-db"), "--no-defaults", "--user=%s" % pwd.getpwuid(os.getuid()).pw_name,
             "--datadir=%s" % (root / "data"), "--skip-test-db", "--auth-root-authentication-method=normal"]
            + SERVER_OPTIONS, capture_output=True, timeout=180, env=dict(os.environ, TMPDIR=str(root)))
        self.assertEqual(made.returncode, 0, made.stdout[-2000:])
        with MariaDB(database="open_test", root=root) as db:
            refused = tcp_login(db, "root", "")
            self.assertNotEqual(refused.returncode, 0)
            self.assertRegex(refused.stderr, rb"Access denied|is not allowed to connect")
            self.assertEqual([r for r in db.query("SELECT user, host FROM mysql.user", database=None)
                              if r[0] in ("root", "")], [("root", "localhost")])

    def test_a_machine_named_localhost_keeps_roots_socket_account(self):
        # Some machines are named "localhost": root's socket account is then no "root@<machine>" to close.
        with mock.patch("clusterwire.mariadb.socket.gethostname", return_value="LocalHost"):
            with MariaDB(database="named_localhost_test") as db:
                db.restart()
                self.assertEqual(db.query("SELECT user FROM mysql.user WHERE user = 'root'", database=None),
                                 [("root",)])

    def test_a_missing_tool_is_an_error_naming_the_package(self):
        with self.assertRaisesRegex(MariaDBError, "mariadb-server"):
            find_tool("mariadbd-not-installed")


if __name__ == "__main__":
    unittest.main()
