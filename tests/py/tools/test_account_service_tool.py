"""tools/account-service, the account service's own command: a wrong configuration is one line naming what is
wrong and exit 2, before anything listens; a MySQL server that does not answer is one line and exit 4."""

import json
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = Path(__file__).resolve().parents[3] / "tools" / "account-service"
GOOD = {"host": "127.0.0.1", "port": 1, "ticket_key": "k" * 32, "log": "log/account.log",
        "mysql": {"host": "127.0.0.1", "port": 3306, "database": "sample", "username": "accounts", "password": "pw"}}


def without(key, table=None):
    config = json.loads(json.dumps(GOOD))
    del (config[table] if table else config)[key]
    return config


class AccountServiceCommand(unittest.TestCase):
    def run_tool(self, config):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "account.json"
            path.write_text(config if isinstance(config, str) else json.dumps(config))
            res = subprocess.run([sys.executable, str(TOOL), str(path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=60, cwd=tmp)
        return res.returncode, res.stderr

    def test_a_wrong_configuration_is_one_line_and_exit_2(self):
        cases = [
            ("not JSON", "{", "not a readable JSON file"),
            ("no port", without("port"), "port is missing"),
            ("no ticket key", without("ticket_key"), "ticket_key is missing"),
            ("a short ticket key", dict(GOOD, ticket_key="short"), "ticket_key has 5 characters"),
            ("no MySQL password", without("password", "mysql"), "mysql.password is missing"),
            ("mysql not a table", dict(GOOD, mysql="db"), "mysql is missing or not a JSON object"),
            ("a source address of another host", dict(GOOD, local_address="192.0.2.1"),
             "local_address '192.0.2.1' is not an address of this host"),
            ("a listening address of another host", dict(GOOD, host="192.0.2.1"), "host '192.0.2.1' is not an address of this host"),
            # A traceback, or a MySQL error that named no setting, and exit 1:
            ("a port out of range", dict(GOOD, port=70000), "port 70000 is not a port number (1 to 65535)"),
            ("port 0", dict(GOOD, port=0), "port 0 is not a port number"),
            ("a port that is true", dict(GOOD, port=True), "port is missing or not a number"),
            ("a MySQL port out of range", dict(GOOD, mysql=dict(GOOD["mysql"], port=-5)),
             "mysql.port -5 is not a port number"),
            ("ticket seconds not a number", dict(GOOD, ticket_seconds="600"), "ticket_seconds '600' is not a whole"),
            ("a log path under a file", dict(GOOD, log="account.json/account.log"),
             "log: cannot write account.json/account.log (account.json is a file, not a folder)"),
        ]
        for what, config, line in cases:
            with self.subTest(what):
                code, err = self.run_tool(config)
                self.assertEqual(code, 2, err)
                self.assertIn(line, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertTrue(err.startswith("tools/account-service: "), err)

    def test_each_start_marks_where_its_lines_begin_in_the_log_it_appends_to(self):
        config = dict(GOOD, mysql=dict(GOOD["mysql"], port=1))      # it opens its log, then cannot start
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "account.json"
            path.write_text(json.dumps(config))
            pids = []
            for _ in range(2):
                run = subprocess.Popen([sys.executable, str(TOOL), str(path)], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, cwd=tmp)
                self.assertEqual(run.wait(60), 4)
                pids.append(run.pid)
            lines = (Path(tmp) / "log" / "account.log").read_text().splitlines()
        starts = [line.split(" ", 2)[2] for line in lines if " starts, pid " in line]
        self.assertEqual(starts, ["account service starts, pid %d" % pid for pid in pids])
        self.assertIn(starts[0], lines[0])

    def test_a_mysql_that_does_not_answer_is_one_line_and_the_code_a_service_manager_restarts(self):
        # It may be late at boot (on another host no unit order waits for it): 2 left the service down for good.
        cases = [  # local_address, the reason the line gives
            (None, "(ERROR 2002 (HY000): Can't connect"),
            # Through its relay the client saw only a lost connection at the handshake, and said so.
            ("127.0.0.1", "(cannot connect to 127.0.0.1:1 from 127.0.0.1 (Connection refused))"),
        ]
        for local_address, reason in cases:
            with self.subTest(local_address=local_address):
                config = dict(GOOD, mysql=dict(GOOD["mysql"], port=1))
                if local_address:
                    config["local_address"] = local_address
                code, err = self.run_tool(config)
                self.assertEqual(code, 4, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("mysql.host and mysql.port: no MySQL server answers at 127.0.0.1:1 " + reason, err)
                self.assertTrue(err.rstrip().endswith(
                    "; start MySQL there or correct these settings; exiting with code 4"), err)

    def test_a_second_service_on_a_taken_port_writes_nothing_into_the_log(self):
        # It wrote "account service starts, pid N" into the log of the service that holds the port.
        with socket.create_server(("127.0.0.1", 0)) as held, tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "account.json"
            path.write_text(json.dumps(dict(GOOD, port=held.getsockname()[1])))
            res = subprocess.run([sys.executable, str(TOOL), str(path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=60, cwd=tmp)
            self.assertEqual(res.returncode, 2, res.stderr)
            self.assertEqual(res.stderr.splitlines(), ["tools/account-service: %s: host and port: cannot listen on "
                                                       "127.0.0.1:%d (Address already in use)" % (
                                                           path, held.getsockname()[1])])
            self.assertFalse((Path(tmp) / "log").exists())

    def test_help_names_every_setting(self):
        res = subprocess.run([sys.executable, str(TOOL), "--help"], stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(res.returncode, 0)
        for key in list(GOOD) + ["local_address", "SELECT, INSERT and CREATE"]:
            self.assertIn(key, res.stdout)


if __name__ == "__main__":
    unittest.main()
