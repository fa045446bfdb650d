"""The account-service stand-in: recording requests and answering by rule, and its ticket desk."""

import concurrent.futures
import http.client
import json
import select
import socket
import threading
import time
import unittest
import urllib.parse
from unittest import mock

from clusterwire import accounts, bots, tickets
from clusterwire.account_service import AccountService, Reply, TryLimit, store_failure
from clusterwire.accounts import StoreError


class AccountServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = AccountService().start()
        self.addCleanup(self.service.stop)

    def request(self, method, target, body=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=timeout)
        self.addCleanup(conn.close)
        headers = {"Cookie": ";"}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, target, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()

    def test_records_a_post_with_its_form_undecoded(self):
        self.service.on("CRegion.balance", Reply(json={"ret": 0, "gold": 42}))
        form = b"api_token=tok&pid=1&rid=2&uid=3&memo=a&b=c%20d"
        status, body = self.request("POST", "/?v=1.0&act=CRegion.balance", form)
        self.assertEqual((status, body), (200, b'{"ret": 0, "gold": 42}'))
        (req,) = self.service.wait_for_requests(1)
        self.assertEqual((req.method, req.path, req.act, req.query["v"]), ("POST", "/", "CRegion.balance", "1.0"))
        self.assertEqual(req.body, form)
        self.assertEqual(req.form["api_token"], "tok")
        # Values are not encoded, so "&" in a memo splits it and "%20" stays as sent.
        self.assertEqual(req.form_pairs[-2:], [("memo", "a"), ("b", "c%20d")])
        self.assertEqual(req.headers["cookie"], ";")
        self.assertEqual(req.headers["content-type"], "application/x-www-form-urlencoded")

    def test_rules_statuses_pieces_huge_and_slow_replies(self):
        self.service.on(lambda r: r.path == "/missing", Reply(status=404, body="no such page"))
        self.service.on("/big", Reply.huge(5 * 1024 * 1024))
        self.service.on("/pieces", Reply(body=b"0123456789", pieces=3, piece_delay=0.05))
        self.service.on("/slow", Reply(body=b"late", delay=0.3))
        self.service.default = Reply(status=500, body=b"boom")
        self.assertEqual(self.request("GET", "/missing"), (404, b"no such page"))
        status, body = self.request("GET", "/big")
        self.assertEqual((status, len(body)), (200, 5 * 1024 * 1024))
        self.assertEqual(self.request("GET", "/pieces"), (200, b"0123456789"))
        start = time.monotonic()
        self.assertEqual(self.request("GET", "/slow"), (200, b"late"))
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(self.request("GET", "/other?x=1"), (500, b"boom"))
        self.assertEqual([r.path for r in self.service.requests], ["/missing", "/big", "/pieces", "/slow", "/other"])
        self.assertEqual(self.service.requests[0].form, {})

    def test_a_request_body_of_no_sane_length_is_refused_unread(self):
        # Any local process reaches the stand-in: a body it announces as huge, negative or not a number must
        # neither be read into memory nor hold the connection, and the request is not recorded.
        for length, status in (("1000000000", 413), ("-1", 400), ("abc", 400)):
            with self.subTest(length=length):
                with socket.create_connection(("127.0.0.1", self.service.port), timeout=5) as s:
                    s.sendall(b"POST /ticket HTTP/1.1\r\nHost: x\r\nContent-Length: %s\r\n\r\nname=a"
                              % length.encode())
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 %d " % status))
        self.assertEqual(self.service.requests, [])

    def test_the_program_answers_the_database_servers_requests_and_keeps_nothing(self):
        # The launcher points vault's balance, top-up and consumption requests at the program; answering 404 to
        # all but its desk gave every such script call code 404 and two ERROR lines in vault's log.
        program = AccountService(ticket_key="k" * 32, record=False).start()
        self.addCleanup(program.stop)
        token = "api_token=" + "t%2B" * 40
        top_up = token + "&user_id=7&user_name=ann&product_id=1&region_id=2&gold=5&adduser=gm&memo=" + "m" * 900
        cases = [
            # (request line's target, body, curl's "Expect: 100-continue", status)
            ("/?v=1.0&act=CRegion.balance", token + "&pid=1&rid=2&uid=7", False, 200),
            ("/?v=1.0&act=system.addGold", top_up, True, 200),
            ("/?v=1.0&act=CRegion.consumer", token + "&pid=1&rid=2&uid=7&cid=9&type=1&used=3&goodsid=4&coins=5"
                                             "&nums=1&ext=x", False, 200),
            ("/?v=1.0&act=CRegion.balance", token + "x" * (1 << 20), True, 413),
            ("/?v=1.0&act=CRegion.refund", token, False, 404),
            ("/?v=1.0&act=CRegion.balance&act=CRegion.refund", token, False, 404),
            ("/gold?v=1.0&act=CRegion.balance", token, False, 404),
        ]
        for target, body, expect, status in cases:
            with self.subTest(target=target, status=status):
                with socket.create_connection(("127.0.0.1", program.port), timeout=10) as s:
                    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nCookie: ;\r\nContent-Length: %d\r\n%s\r\n" % (
                        target.encode(), len(body), b"Expect: 100-continue\r\n" if expect else b""))
                    answer = b""
                    if expect:
                        answer = s.recv(4096)
                        if answer.startswith(b"HTTP/1.1 100 "):
                            answer = answer.partition(b"\r\n\r\n")[2]
                            s.sendall(body.encode())
                    else:
                        s.sendall(body.encode())
                    s.shutdown(socket.SHUT_WR)
                    while b"\r\n\r\n" not in answer or (status == 200 and not answer.endswith(b"}")):
                        more = s.recv(4096)
                        if not more:
                            break
                        answer += more
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                if status == 200:
                    self.assertTrue(answer.endswith(b'\r\n\r\n{"ret":0}'), answer)
        self.assertEqual(program.requests, [])

    def test_a_request_head_past_its_bound_ends_the_connection_unanswered(self):
        # A hundred headers of up to 64 KiB each were read whole: 6 MB a connection, 64 connections at once.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as s:
            try:
                s.sendall(b"GET /x HTTP/1.1\r\n" + b"X-Filler: %s\r\n" % (b"y" * 1000) * 90 + b"\r\n")
                answer = s.recv(4096)
            except ConnectionError:         # reset: the rest of the head was never read
                answer = b""
        self.assertEqual(answer, b"")
        self.assertEqual(self.service.requests, [])

    def test_a_silent_connection_is_closed(self):
        quick = AccountService(timeout=0.5).start()
        self.addCleanup(quick.stop)
        for opening in (b"", b"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"):
            with self.subTest(opening=opening):
                with socket.create_connection(("127.0.0.1", quick.port), timeout=30) as s:
                    s.sendall(opening)
                    # Closed by the server (an empty read), long before our own time-out.
                    self.assertEqual(s.recv(4096), b"")

    def test_a_request_trickled_in_is_cut_at_its_time_out(self):
        # Each read waits at most the time-out; a byte now and then renewed it, so one connection held its
        # thread and its headers (up to 6 MB) for as long as the sender liked.
        quick = AccountService(timeout=1.0).start()
        self.addCleanup(quick.stop)
        with socket.create_connection(("127.0.0.1", quick.port), timeout=30) as s:
            s.sendall(b"POST /ticket HTTP/1.1\r\n")
            cut = False
            for _ in range(100):
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    cut = True
                    break
                if select.select([s], [], [], 0.3)[0]:
                    cut = True      # the error answer or the end of the connection
                    break
            self.assertTrue(cut, "30 s of a trickled request and the connection is still open")

    def test_connections_held_at_once_are_bounded(self):
        # A thread and up to 6 MB of headers each: a crowd of open connections grew the stand-in without bound.
        few = AccountService(timeout=30, connections=4).start()
        self.addCleanup(few.stop)
        held = []
        for _ in range(12):
            s = socket.create_connection(("127.0.0.1", few.port), timeout=30)
            self.addCleanup(s.close)
            s.sendall(b"GET /x HTTP/1.1\r\n")
            held.append(s)
        time.sleep(0.5)
        handlers = [t for t in threading.enumerate() if "process_request" in t.name]
        self.assertLessEqual(len(handlers), 4)
        # Once they end, the stand-in answers again.
        for s in held:
            s.close()
        conn = http.client.HTTPConnection("127.0.0.1", few.port, timeout=30)
        self.addCleanup(conn.close)
        conn.request("GET", "/x")
        self.assertEqual(conn.getresponse().status, 200)

    def test_idle_and_trickling_connections_give_their_slots_to_real_requests(self):
        # Connections that asked nothing held every slot for the whole time-out (20 s), and opened again, for
        # ever: real requests waited or were closed unanswered.
        few = AccountService(timeout=30, connections=4).start()
        self.addCleanup(few.stop)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def crowd(trickle):
            """Keeps 8 connections open that never finish a request, opening a new one for each one closed."""
            held = []
            while not stop.is_set():
                while len(held) < 8:
                    s = socket.create_connection(("127.0.0.1", few.port), timeout=30)
                    if trickle:
                        s.sendall(b"POST /ticket HTTP/1.1\r\n")
                    held.append(s)
                for s in list(held):
                    try:
                        if trickle:
                            s.send(b"X")
                        if select.select([s], [], [], 0)[0] and not s.recv(1):
                            raise ConnectionResetError
                    except OSError:
                        s.close()
                        held.remove(s)
                stop.wait(0.2)
            for s in held:
                s.close()
        for trickle in (False, True):
            threading.Thread(target=crowd, args=(trickle,), daemon=True).start()
        time.sleep(1.5)         # the slots are theirs by now, and have been for longer than the grace
        for _ in range(3):
            began = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", few.port, timeout=30)
            self.addCleanup(conn.close)
            conn.request("GET", "/x")
            self.assertEqual(conn.getresponse().status, 200)
            self.assertLess(time.monotonic() - began, 5.0)

    def test_dropped_connection_and_missing_requests(self):
        self.service.on("/drop", Reply(drop=True))
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.request("GET", "/drop")
        with self.assertRaises(AssertionError):
            self.service.wait_for_requests(2, timeout=0.1)


class Clock:
    """A monotonic clock the test moves."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class TryLimitTest(unittest.TestCase):
    @staticmethod
    def failures_let_through(limit, clock, tries, step):
        """How many of tries ((address, account) each, one every step seconds, each failing) reach a password."""
        through = 0
        for address, account in tries:
            handle = limit.take(address, account)
            if handle not in (TryLimit.SPENT, TryLimit.BUSY):
                limit.settle(handle, failed=True)
                through += 1
            clock.now += step
        return through

    def test_an_hour_of_failures_stays_within_its_address_and_account_bounds(self):
        # Counted against the account alone once the address had failed on it, one address's guesses spread over
        # accounts went on at the pace of the hashing: 191,181 in an hour against a bound of 610.
        hour, step, burst, every = 3600, 0.05, 10, 6.0
        cases = [
            # (what, the n-th try's (address, account))
            ("one address over 600 accounts", lambda n: ("10.0.0.1", "user%d" % (n % 600))),
            ("one address on one account", lambda n: ("10.0.0.1", "ann")),
            ("600 addresses on one account", lambda n: ("10.1.%d.%d" % (n % 600 // 200, n % 200), "ann")),
        ]
        for what, nth in cases:
            with self.subTest(what):
                clock = Clock()
                limit = TryLimit(burst, every, clock=clock)
                through = self.failures_let_through(limit, clock, map(nth, range(int(hour / step))), step)
                self.assertLessEqual(through, burst + hour / every + 1)

    def test_fresh_failures_from_a_crowd_of_addresses_do_not_make_a_spent_account_forgotten(self):
        # Past its capacity the table forgot the entry idle longest, spent or not: failures from fresh addresses
        # on fresh names pushed a spent account out, and its guessers had a whole burst again.
        clock = Clock()
        limit = TryLimit(3, 3600, capacity=8, clock=clock)
        self.assertEqual(self.failures_let_through(limit, clock, [("10.2.0.%d" % i, "ann") for i in range(5)], 1), 3)
        self.failures_let_through(limit, clock, [("10.3.0.%d" % i, "x%d" % i) for i in range(20)], 1)
        self.assertEqual(limit.take("10.4.0.1", "ann"), TryLimit.SPENT)
        # Entries whose failures are made up make room: the table takes new tries again.
        clock.now += 3 * 3600 + 2
        handle = limit.take("10.4.0.1", "bob")
        self.assertNotIn(handle, (TryLimit.SPENT, TryLimit.BUSY))
        limit.settle(handle, failed=False)


class FairHashersTest(unittest.TestCase):
    def test_a_hash_of_another_address_waits_behind_one_of_each_not_all(self):
        # Hashes were taken in the order they came: an address with many waiting made every other login wait
        # behind all of them.
        pool = accounts.FairHashers(2, name="fair-test")
        gate, order = threading.Event(), []

        def hash_(tag):
            gate.wait(30)
            order.append(tag)
        futures = [pool.submit("127.0.0.1", hash_, "a%d" % i) for i in range(40)]
        futures.append(pool.submit("127.0.0.2", hash_, "b"))
        gate.set()
        concurrent.futures.wait(futures, timeout=30)
        self.assertEqual(len(order), 41)
        self.assertIn("b", order[:4], order)


class StoreFailureTest(unittest.TestCase):
    def test_the_line_names_the_setting_and_the_code_by_the_clients_error_number_alone(self):
        # Digits anywhere in the text were taken for an error number: a database or a user whose name held
        # "2002" or "2013" was reported as no MySQL server answering. A server that does not answer may be late
        # and ends the start with 4, which a service manager restarts; a refusal is a setting (2).
        mysql = {"host": "127.0.0.1", "port": 3306, "database": "w2002", "username": "u2013", "password": "x"}
        cases = [
            ("ERROR 1049 (42000): Unknown database 'w2002'", "mysql.database: ", 2),
            ("ERROR 1045 (28000): Access denied for user 'u2013'@'localhost' (using password: YES)",
             "mysql.username and mysql.password: ", 2),
            ("ERROR 1142 (42000): CREATE command denied to user 'u2013'@'localhost' for table 'accounts'",
             "mysql.username: ", 2),
            ("ERROR 2003 (HY000): Can't connect to MySQL server on '127.0.0.1' (111)",
             "mysql.host and mysql.port: no MySQL server answers at 127.0.0.1:3306 (", 4),
            ("mariadb client: Command '['mariadb', '-h', '127.0.0.1']' timed out after 15 seconds",
             "mysql.host and mysql.port: ", 4),
            ("ERROR 1040 (HY000): Too many connections",
             "mysql.host and mysql.port: the MySQL server at 127.0.0.1:3306 takes no connection now (", 4),
            ("ERROR 1105 (HY000): Unknown error 2002", "mysql: the accounts could not be read (", 2),
        ]
        for text, line, code in cases:
            with self.subTest(text):
                failure = store_failure(mysql, StoreError(text))
                self.assertTrue(str(failure).startswith(line), str(failure))
                self.assertEqual(failure.code, code, str(failure))
                # The line names the code it ends with when that is not the one of a setting.
                self.assertEqual(str(failure).endswith("exiting with code 4"), code == 4, str(failure))


class TicketDeskTest(unittest.TestCase):
    KEY = "desk-key-0123456789abcdef"

    def setUp(self):
        self.service = AccountService(ticket_key=self.KEY, ticket_seconds=120).start()
        self.addCleanup(self.service.stop)
        self.url = self.service.url

    def refused(self, call, *args):
        with self.assertRaises(tickets.TicketError) as caught:
            call(self.url, *args)
        return caught.exception.status

    def test_tickets_only_for_an_account_and_its_password(self):
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        before = int(time.time())
        answer = tickets.request_ticket(self.url, "ann", "pw-ann")
        self.assertEqual((answer["aid"], answer["pid"]), (7, 1001))
        self.assertTrue(before + 120 <= answer["expiry"] <= int(time.time()) + 120)
        self.assertEqual(answer["ticket"], tickets.make_ticket(self.KEY, 7, 1001, answer["expiry"]))
        cases = [
            # (what, call, arguments, status)
            ("wrong password", tickets.request_ticket, ("ann", "pw-bob"), 403),
            ("empty password", tickets.request_ticket, ("ann", ""), 400),
            ("no such account", tickets.request_ticket, ("bob", "pw-ann"), 403),
            ("the name again, another password", tickets.open_account, ("ann", "other", 7, 1001), 409),
            ("ann's player for another name", tickets.open_account, ("eve", "pw-eve", 7, 1001), 409),
            ("player id 0", tickets.open_account, ("eve", "pw-eve", 7, 0), 400),
        ]
        for what, call, args, status in cases:
            with self.subTest(what):
                self.assertEqual(self.refused(call, *args), status)
        # Opening the same account again is no error; the desk's traffic is not recorded.
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        self.assertEqual(self.service.requests, [])

    def test_desk_for_bots_opens_its_accounts_once(self):
        desk = tickets.TicketDesk(self.url, "bot secret")
        first = desk.ticket(7, 55)
        self.assertEqual(first, tickets.make_ticket(self.KEY, 7, 55, int(first.split(":")[0])))
        self.assertTrue(desk.ticket(7, 55))
        # Another secret does not log in as the same bot.
        with self.assertRaises(tickets.TicketError):
            tickets.TicketDesk(self.url, "another").ticket(7, 55)

    def test_a_clusters_bot_accounts_are_not_open_to_the_register_salt(self):
        # Every client writer is given the register salt; a bot's password must not follow from it, or any
        # client could fetch a bot's ticket and take its player over.
        secrets = {"encypt_key": "00" * 16, "register_salt": "salt-every-client-has", "ticket_key": self.KEY}
        bots.cluster_secrets(secrets, accounts=self.url).tickets.ticket(7, 56)
        with self.assertRaises(tickets.TicketError) as caught:
            tickets.TicketDesk(self.url, secrets["register_salt"]).ticket(7, 56)
        self.assertEqual(caught.exception.status, 409)      # the bot's name with another password

    def post(self, path, form, source="127.0.0.1"):
        """(status, answer) of one desk request from the address source."""
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10, source_address=(source, 0))
        self.addCleanup(conn.close)
        conn.request("POST", path, body=urllib.parse.urlencode(form),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        return response.status, json.loads(response.read())

    def test_an_unknown_name_and_a_wrong_password_get_the_same_answer(self):
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        self.assertEqual(self.post("/ticket", {"name": "nobody", "password": "pw"}),
                         self.post("/ticket", {"name": "ann", "password": "pw"}))

    def test_ids_are_plain_ascii_digits(self):
        # int() takes a sign, spaces around and the digits of other scripts; the desk takes none of them.
        for text in (" 7", "7 ", "+8", "-8", "\u0663", "\uff17", "7_0", "0x7", "", "0", "4294967296"):
            with self.subTest(aid=text):
                status, _ = self.post("/account", {"name": "ann", "password": "pw", "aid": text, "pid": "5"})
                self.assertEqual(status, 400)
                status, _ = self.post("/account", {"name": "ann", "password": "pw", "aid": "5", "pid": text})
                self.assertEqual(status, 400)
        self.assertEqual(self.post("/account", {"name": "ann", "password": "pw", "aid": "4294967295", "pid": "07"}),
                         (200, {"ret": 0}))
        self.assertEqual(self.service.accounts.get("ann").pid, 7)
        # A Content-Length is digits only too.
        for length in ("+6", " 6", "\u0666"):
            with self.subTest(length=length):
                with socket.create_connection(("127.0.0.1", self.service.port), timeout=5) as s:
                    s.sendall(b"POST /ticket HTTP/1.1\r\nHost: x\r\nContent-Length: %s\r\n\r\nname=a"
                              % length.encode())
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 400 "))

    def test_passwords_are_kept_as_salted_scrypt_hashes(self):
        for name in ("ann", "bob"):
            tickets.open_account(self.url, name, "the same password", 7, len(name) + ord(name[0]))
        kept = [self.service.accounts.get(name).secret for name in ("ann", "bob")]
        for secret in kept:
            kind, n, r, p, salt, digest = secret.split("$")
            self.assertEqual((kind, int(n), int(r), int(p), len(salt), len(digest)), ("scrypt", 1 << 14, 8, 1, 32, 64))
            self.assertNotIn("the same password", secret)
            self.assertTrue(accounts.check_password(secret, "the same password"))
        self.assertNotEqual(kept[0].split("$")[4], kept[1].split("$")[4], "each account has its own salt")

    def test_one_player_one_account_when_opened_at_the_same_time(self):
        # Each open hashes its password (tens of ms) between its check and its store: only one may win.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda i: self.service.add_account("name%d" % i, "pw", 7, 5), range(8)))
        self.assertEqual(results.count(True), 1, results)

    def test_an_open_waits_a_bounded_time_behind_a_store_that_hangs(self):
        # Opens are stored one at a time; behind a store that hangs each waited its turn (15 s per open before
        # it), and the waiting opens took the connections tickets need.
        class HungStore:
            def __init__(self):
                self.entered, self.release = threading.Event(), threading.Event()

            def load(self):
                return []

            def insert(self, account):
                self.entered.set()
                self.release.wait(60)
                return True

        store = HungStore()
        self.addCleanup(store.release.set)
        kept = accounts.Accounts(store, writer_wait=0.5)
        first = threading.Thread(target=kept.open, args=("ann", "pw", 7, 1))
        first.start()
        self.addCleanup(first.join)
        self.assertTrue(store.entered.wait(30))
        outcome = []

        def second():
            try:
                outcome.append(kept.open("bob", "pw", 7, 2))
            except accounts.StoreError as e:
                outcome.append(e)
        waiting = threading.Thread(target=second)
        waiting.start()
        waiting.join(30)
        self.assertFalse(waiting.is_alive(), "the second open still waits behind the hung store")
        self.assertIsInstance(outcome[0], accounts.StoreError)
        store.release.set()
        first.join(30)
        self.assertEqual(kept.open("bob", "pw", 7, 2), accounts.OPENED)

    def test_failed_tries_are_limited_per_account_and_per_address(self):
        self.service.tries = TryLimit(3, 3600)
        for i, name in enumerate(("ann", "bob", "carl")):
            tickets.open_account(self.url, name, "pw-" + name, 7, 1001 + i)
        # One address fails on ann again and again: ann's tries are spent, from every address, the right
        # password too, before anything is looked at; and so are the address's, on every account (counted
        # against ann only, its guesses went on over as many accounts as it liked).
        guesses = [self.post("/ticket", {"name": "ann", "password": "guess%d" % i}, source="127.0.2.1")[0]
                   for i in range(5)]
        self.assertEqual(guesses, [403, 403, 403, 429, 429])
        self.assertEqual(self.post("/ticket", {"name": "ann", "password": "pw-ann"}, source="127.0.2.2")[0], 429)
        self.assertEqual(self.post("/ticket", {"name": "bob", "password": "pw-bob"}, source="127.0.2.1")[0], 429)
        # Failures on as many accounts as the limit spend the address: nothing more from it is looked at.
        tries = [("/ticket", {"name": "bob", "password": "guess"}), ("/ticket", {"name": "nobody", "password": "x"}),
                 ("/account", {"name": "carl", "password": "guess", "aid": 7, "pid": 1003})]
        self.assertEqual([self.post(*t, source="127.0.3.1")[0] for t in tries], [403, 403, 409])
        self.assertEqual(self.post("/ticket", {"name": "new", "password": "pw"}, source="127.0.3.1")[0], 429)
        self.assertEqual(self.post("/account", {"name": "new", "password": "pw", "aid": 7, "pid": 9},
                                   source="127.0.3.1")[0], 429)
        # Another address is not held up by it, and bob, carl and new keep tries of their own.
        self.assertEqual(self.post("/ticket", {"name": "carl", "password": "pw-carl"}, source="127.0.3.2")[0], 200)
        self.assertEqual(self.post("/ticket", {"name": "bob", "password": "pw-bob"}, source="127.0.3.2")[0], 200)

    def test_the_limits_hold_for_tries_made_at_once_from_many_addresses(self):
        # A try was counted only once it had failed, and only against its address: guesses sent together, from
        # one fresh address or from an address each, were all checked.
        self.service.tries = TryLimit(3, 3600)
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        cases = [
            # (what, [(source, form)] sent at once)
            ("one account from 30 addresses",
             [("127.0.4.%d" % i, {"name": "ann", "password": "guess%d" % i}) for i in range(1, 31)]),
            ("30 accounts from one fresh address",
             [("127.0.5.1", {"name": "user%d" % i, "password": "guess"}) for i in range(30)]),
        ]
        for what, tries in cases:
            with self.subTest(what):
                with concurrent.futures.ThreadPoolExecutor(len(tries)) as pool:
                    statuses = list(pool.map(lambda t: self.post("/ticket", t[1], source=t[0])[0], tries))
                self.assertEqual(sorted(statuses), [403] * 3 + [429] * 27)

    def test_tries_made_at_once_spend_the_limit_too(self):
        # A try was counted only once its password had been checked (tens of ms): guesses sent together all
        # passed the check of the limit first, 16 where 2 were left.
        self.service.tries = TryLimit(3, 3600)
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        self.assertEqual(self.post("/ticket", {"name": "ann", "password": "guess"})[0], 403)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(lambda i: self.post("/ticket", {"name": "ann", "password": "guess%d" % i})[0],
                                     range(16)))
        self.assertEqual(sorted(statuses), [403] * 2 + [429] * 14)

    def test_a_crowd_from_an_address_whose_failures_are_made_up_goes_at_once(self):
        # Bots share 127.0.0.1: one failure long ago must not cap how many of them take tickets together.
        self.service.tries = TryLimit(3, 0.1)
        tickets.open_account(self.url, "ann", "pw-ann", 7, 1001)
        self.assertEqual(self.post("/ticket", {"name": "ann", "password": "guess"})[0], 403)
        time.sleep(0.3)     # well past the 0.1 s that makes the failure up
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(lambda i: self.post("/ticket", {"name": "ann", "password": "pw-ann"})[0],
                                     range(16)))
        self.assertEqual(statuses, [200] * 16)

    def test_a_login_from_another_address_waits_behind_one_hash_of_a_crowds(self):
        # Hashes went in the order they came: behind an address with many under way, every other login waited.
        for i, name in enumerate(("ann", "bob")):
            tickets.open_account(self.url, name, "pw-" + name, 7, 1001 + i)
        pool, gate = accounts.FairHashers(1, name="desk-test"), threading.Event()
        pool.submit("someone", gate.wait, 30)         # holds the one hashing thread until the crowd is in line
        crowd = "127.0.8.1"

        def wait_in_line(party, count):
            """Until count hashes of the party wait in the pool."""
            for _ in range(1000):
                with pool._cond:
                    if len(pool._queues.get(party, ())) >= count:
                        return
                time.sleep(0.01)
            gate.set()
            self.fail("%d hashes of %s never waited as that address's" % (count, party))
        with mock.patch.object(accounts, "HASHERS", pool), concurrent.futures.ThreadPoolExecutor(9) as requests:
            logins = [requests.submit(self.post, "/ticket", {"name": "ann", "password": "pw-ann"}, crowd)
                      for _ in range(8)]
            wait_in_line(crowd, 8)
            other = requests.submit(self.post, "/ticket", {"name": "bob", "password": "pw-bob"}, "127.0.8.2")
            wait_in_line("127.0.8.2", 1)
            gate.set()
            ended = [f for f in concurrent.futures.as_completed(logins + [other], timeout=60)]
        self.assertEqual([f.result()[0] for f in ended], [200] * 9)
        self.assertIn(other, ended[:3])

    def test_without_a_key_there_is_no_desk(self):
        plain = AccountService().start()
        self.addCleanup(plain.stop)
        answer = tickets.request_ticket(plain.url, "ann", "pw-ann")
        self.assertEqual(answer, {"ret": 0})          # the default reply, recorded like any request
        self.assertEqual([r.path for r in plain.requests], ["/ticket"])


if __name__ == "__main__":
    unittest.main()
