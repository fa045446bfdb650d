"""The account-service stand-in as the launcher runs it: a program whose accounts live in a table of a private
MariaDB (clusterwire.mariadb), so that a restart keeps who owns which player."""

import concurrent.futures
import http.client
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

from clusterwire import accounts, proc, runinfo, tickets
import programtest

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
KEY = "store-key-0123456789abcdef"


def rss_mib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    raise AssertionError("no VmRSS for %d" % pid)


class AccountStore(programtest.ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.db = self.start_mariadb(database="sample", username="sample", password="pw-sample")
        self.db.execute((SOURCE / "sample" / "sql" / "characters.sql").read_text())
        self.port = proc.free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.config = self.tmp / "account" / "account.json"
        self.config.parent.mkdir()
        runinfo.save_json(self.config, {
            "host": "127.0.0.1", "port": self.port, "ticket_key": KEY, "log": str(self.tmp / "account" / "log"),
            "mysql": {"host": "127.0.0.1", "port": self.db.port, "database": "sample", "username": "sample",
                      "password": "pw-sample"}}, private=True)

    def start_service(self, count=1):
        service = self.start([sys.executable, "-m", "clusterwire.account_service", self.config],
                             cwd=self.tmp / "account", log_dir=self.tmp / "account", name="account")
        # The log file goes on from the earlier run: the count-th line is this run's.
        service.wait_for(r"account service listening on 127\.0\.0\.1:%d " % self.port, timeout=60, count=count)
        return service

    def refused(self, *args):
        with self.assertRaises(tickets.TicketError) as caught:
            tickets.open_account(self.url, *args)
        return caught.exception.status

    def add_character(self, pid, aid=1):
        self.db.execute("INSERT INTO characters (gcid, nick, map_id, x, y) VALUES (%d, 'bot%d', 1, 32, 32)" % (
            (aid << 32) | pid, pid))

    def test_a_restart_keeps_who_owns_which_player(self):
        service = self.start_service()
        bot = tickets.TicketDesk(self.url, "bot secret")
        bot.ticket(1, 101)
        self.add_character(101)         # its first login made the row
        self.add_character(102)         # a row made without an account (a gateway without a ticket key)
        self.assertEqual(service.stop(), 0)

        self.start_service(count=2)
        cases = [
            # (what, name, password, aid, pid, status)
            ("a stranger for the bot's player", "eve", "pw-eve", 1, 101, 409),
            ("a stranger for a player whose row has no account", "eve", "pw-eve", 1, 102, 409),
            ("the bot's name with another password", "bot-1-101", "guess", 1, 101, 409),
        ]
        for what, *args, status in cases:
            with self.subTest(what):
                self.assertEqual(self.refused(*args), status)
        # The owner keeps its account and its tickets; a player without a row is free to open.
        fresh = tickets.TicketDesk(self.url, "bot secret")
        answer = tickets.request_ticket(self.url, *fresh.account(1, 101))
        self.assertEqual((answer["aid"], answer["pid"]), (1, 101))
        fresh.ticket(1, 101)
        tickets.open_account(self.url, "eve", "pw-eve", 1, 103)
        # The table holds hashes, never a password.
        rows = self.db.query("SELECT CAST(name AS CHAR), aid, pid, secret FROM accounts ORDER BY pid")
        self.assertEqual([r[:3] for r in rows], [("bot-1-101", "1", "101"), ("eve", "1", "103")])
        self.assertTrue(accounts.check_password(rows[1][3], "pw-eve"))
        self.assertNotIn("pw-eve", json.dumps(rows))

    def test_a_crowd_of_logins_leaves_the_memory_of_a_few_hashes(self):
        # Each scrypt hash takes 16 MiB; hashed on the thread of each connection, the allocator kept one such
        # block per thread: 1.6 GB after a thousand bots' first logins.
        service = self.start_service()
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda pid: tickets.TicketDesk(self.url, "crowd").ticket(1, pid), range(1, 161)))
        self.assertLess(rss_mib(service.pid), 256)

    def test_what_strangers_send_is_not_kept(self):
        # Every request but the desk's was kept with its body, for good: 200 anonymous POSTs of 1 MiB took the
        # service from 25 MB to 426 MB.
        service = self.start_service()
        body = b"x" * (1 << 20)
        for i in range(200):
            # nothing there, the desk's bound, and vault's requests' bound
            path = (b"/anything", b"/ticket", b"/?v=1.0&act=system.addGold")[i % 3]
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                try:
                    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (path, len(body)))
                    s.sendall(body)
                except OSError:
                    pass            # answered and closed before the body was all sent: the point
        self.assertLess(rss_mib(service.pid), 64)
        # A small stray request gets its answer; the desk still works.
        cases = [("GET", "/anything", None, 404), ("POST", "/favicon.ico", b"a=b", 404),
                 ("POST", "/ticket", b"x" * 5000, 413),
                 ("POST", "/?v=1.0&act=CRegion.balance", b"api_token=t&pid=1&rid=2&uid=3", 200)]
        for method, path, sent, status in cases:
            with self.subTest(path=path, status=status):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.addCleanup(conn.close)
                conn.request(method, path, body=sent)
                self.assertEqual(conn.getresponse().status, status)
        # A client that waits for a "go on" before its body gets the 404 instead.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"POST /anything HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                      % len(body))
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404 "))
        tickets.open_account(self.url, "ann", "pw-ann", 1, 7)
        self.assertEqual(tickets.request_ticket(self.url, "ann", "pw-ann")["pid"], 7)

    def test_a_start_without_its_store_is_one_line_and_the_code_that_mends_it(self):
        # MySQL's refusal came as "cannot read the accounts: ERROR 1045 ..." naming no setting, exit 1. A MySQL
        # not started yet ended it with 2 as well, which a service manager does not restart: on another host
        # no unit order waits for MySQL, and the service stayed down for good.
        good = dict(json.loads(self.config.read_text()), ticket_key="k" * 32)
        tool = [sys.executable, str(SOURCE / "tools" / "account-service"), str(self.config)]
        late = "mysql.host and mysql.port: no MySQL server answers at 127.0.0.1:%d (" % self.db.port
        cases = [
            ("a wrong MySQL password", {"mysql": dict(good["mysql"], password="guess")}, 2,
             "mysql.username and mysql.password: MySQL refused the account sample ("),
            ("a database that is not there", {"mysql": dict(good["mysql"], database="nowhere")}, 2,
             "mysql.database: the database nowhere is not there or not open to sample ("),
            ("a port another program listens on", {"port": self.db.port}, 2,
             "host and port: cannot listen on 127.0.0.1:%d (Address already in use)" % self.db.port),
            ("MySQL not started yet", {}, 4, late),
        ]
        for what, change, code, line in cases:
            with self.subTest(what):
                if code == 4:
                    self.db.stop()
                runinfo.save_json(self.config, dict(good, **change), private=True)
                res = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(res.returncode, code, res.stderr)
                self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
                self.assertIn(line, res.stderr)
                self.assertEqual(res.stderr.rstrip().endswith("exiting with code 4"), code == 4, res.stderr)
        # Started again once MySQL is up (as its unit does 5 s after the code 4), it serves.
        self.db.start()
        self.start_service(count=1)
        tickets.open_account(self.url, "ann", "pw-ann", 1, 7)
        self.assertEqual(tickets.request_ticket(self.url, "ann", "pw-ann")["pid"], 7)

    def test_a_store_that_does_not_answer_refuses_new_accounts_but_serves_known_ones(self):
        self.start_service()
        tickets.open_account(self.url, "ann", "pw-ann", 1, 7)
        self.db.stop()
        self.assertEqual(self.refused("bob", "pw-bob", 1, 8), 503)
        self.assertEqual(tickets.request_ticket(self.url, "ann", "pw-ann")["pid"], 7)


    def test_an_account_the_store_kept_before_its_time_out_is_its_owners(self):
        # The client's time-out can fall after the server wrote the row: the next try found its own row a
        # duplicate, answered 409 and gave no ticket until a restart.
        class LateStore(accounts.MariaDBAccounts):
            late = True

            def insert_many(self, accounts_):
                stored = super().insert_many(accounts_)
                if self.late:
                    self.late = False
                    raise accounts.StoreError("mariadb client: timed out")
                return stored

        kept = accounts.Accounts(LateStore("127.0.0.1", self.db.port, "sample", "sample", "pw-sample"))
        with self.assertRaises(accounts.StoreError):
            kept.open("ann", "pw-ann", 1, 7)
        # The row is no one else's: not with another password, not under another name.
        self.assertEqual(kept.open("ann", "guess", 1, 7), accounts.TAKEN)
        self.assertEqual(kept.open("eve", "pw-eve", 1, 7), accounts.TAKEN)
        self.assertEqual(kept.open("ann", "pw-ann", 1, 7), accounts.OPENED)
        self.assertEqual(kept.check("ann", "pw-ann").pid, 7)

if __name__ == "__main__":
    import unittest
    unittest.main()
