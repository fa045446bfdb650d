"""An HTTP stand-in for the outside account service, on a free 127.0.0.1 port.

What it receives from the database server, one request per call:

    POST <base path>?v=1.0&act=CRegion.balance      form api_token=<token>&pid=..&rid=..&uid=..
    POST <base path>?v=1.0&act=system.addGold       form api_token=<token>&user_id=..&user_name=..&...
    POST <base path>?v=1.0&act=CRegion.consumer     form api_token=<token>&pid=..&rid=..&uid=..&cid=..&...
    GET or POST <script's host>?<script's query>    form as the script gave it (no token)

The form is the raw request body; its values are inserted without URL
encoding, so `Request.form` splits it at "&" and the first "=" and decodes
nothing (`form_pairs` keeps order and repeats). The cookie header is ";".
A Content-Length past MAX_REQUEST_BODY (1 MiB; MAX_DESK_BODY, 4 KiB, for the
ticket desk) is answered 413, one that is not plain ASCII digits 400, unread
and unrecorded; a request line and headers past MAX_REQUEST_HEAD (16 KiB) end
the connection unanswered.

Every request is recorded (`requests`, `wait_for_requests`), unless made with
record=False (the program below): then the database server's balance, top-up
and consumption requests (VAULT_ACTS at the base path) are answered 200
{"ret":0} as by a service without payments, whatever else is not the ticket
desk 404, and no body is kept, nor read past a few KiB. Answers follow
rules: `on(match, reply)` adds a rule (match: an `act` value, a path, or a
callable taking the Request; first match wins), `default` answers the rest.
A `Reply` gives the status, a body (bytes, str, or any JSON value with
json=...), a delay before answering, a body delivered in several pieces, or a
dropped connection without any answer.

With a `ticket_key` it is also the ticket desk of the game's logins
(clusterwire.tickets): POST /account opens an account (name, password, aid,
pid), POST /ticket answers a login ticket for an account and its password.
The accounts and their rules are clusterwire.accounts: in memory for the
stand-in's life, or in a MariaDB table
(`accounts=Accounts(MariaDBAccounts(...))`). An unknown name and a
wrong password get the same answer. Tries are limited per account and per
address (`TryLimit`): each may fail `fail_burst` times, then once per
`fail_every` seconds, every failure counting against both; a try counts from
its start, so tries made at once do not pass the limit together, and one past
it is answered 429 before any password is looked at. Passwords are hashed on
a few threads shared out per address in turn (clusterwire.accounts), so one
address's hashes do not hold up another's logins. Desk requests are neither
recorded nor matched by rules. When every connection slot is taken, a new
connection takes the slot of the one that has waited longest (over
IDLE_GRACE) for its request to arrive whole, so idle or trickling connections
cannot keep real requests out.

Every connection's reads and writes time out after `timeout` seconds, and a
request must arrive whole within as long (an idle, stalled or trickling client
does not hold its thread); at most `connections` are served at once. Run as
a program (`tools/account-service CONFIG.json`, which explains CONFIG's keys)
it serves the desk with its accounts in MariaDB until SIGINT or SIGTERM,
keeping no request.
"""

import collections
import io
import itertools
import json as _json
import os
import re
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from .accounts import MAX_NAME_BYTES, OPENED, Accounts, MariaDBAccounts, StoreError, hashing_for, strict_number
from .tickets import make_ticket

__all__ = ["AccountService", "Reply", "Request", "StartFailure", "TryLimit", "serve"]

# Longest request body read for the requests a test records; the database server's forms stay far below it.
MAX_REQUEST_BODY = 1 << 20
# Longest body of a ticket-desk request: a name of at most 64 bytes, a password and two ids, URL-encoded.
MAX_DESK_BODY = 4096
# Longest request line and headers of a request: a client's are some hundred bytes; unbounded, 64 connections
# could each hold 6 MB of them.
MAX_REQUEST_HEAD = 16384
# Most of an unanswerable request's body read (and dropped) before its 404; past it the connection is closed.
MAX_DROPPED_BODY = 4096
# The database server's account-service requests (its balance, top-up and consumption, each POSTed to the base
# path with its act in the query): the program has no payments and answers them all {"ret":0}, as it always did.
VAULT_ACTS = ("CRegion.balance", "system.addGold", "CRegion.consumer")
# Longest body of one of them read (and dropped): a form of at most 1021 characters after the URL-encoded token.
MAX_VAULT_BODY = 16384
# Seconds a connection may stay silent in a read or a write, and a request may take to arrive whole: far
# above any local client's pause.
CONNECTION_TIMEOUT = 20.0
# Connections served at once (a thread and a request within its bounds each); more wait in the listen backlog.
MAX_CONNECTIONS = 64
# Failed tries an account or an address may make at once, then one per FAIL_EVERY seconds.
FAIL_BURST, FAIL_EVERY = 10, 6.0
# Accounts and addresses whose tries are remembered (some 350 bytes each, 23 MB in all). An entry is forgotten
# once its failures are made up, FAIL_EVERY seconds a failure: a failed try adds two entries at most, so keeping
# the table full takes over 5000 failed tries a second (far more than the service answers), each from another
# address or for another account.
FAIL_KEYS = 65536
# Longest wait of a try for the tries under way before it to end (they may give back the room it needs); below
# the bots' time-out of a request.
TRY_WAIT = 8.0
# Seconds a connection may wait for its request before a new connection may take its slot, when all are taken.
IDLE_GRACE = 1.0


@dataclass
class Reply:
    status: int = 200
    body: bytes = b'{"ret":0}'
    json: object = None
    content_type: str = None
    delay: float = 0.0          # seconds before the status line
    pieces: int = 1             # the body written in this many parts
    piece_delay: float = 0.05   # pause between parts
    drop: bool = False          # close the connection without an answer
    headers: dict = field(default_factory=dict)

    def payload(self):
        if self.json is not None:
            return _json.dumps(self.json).encode("utf-8"), self.content_type or "application/json"
        body = self.body.encode("utf-8") if isinstance(self.body, str) else bytes(self.body)
        return body, self.content_type or "application/json"

    @classmethod
    def huge(cls, size, status=200, byte=b"x"):
        """A reply body of size bytes."""
        return cls(status=status, body=byte * size, content_type="text/plain")


@dataclass
class Request:
    method: str
    path: str                 # without the query string
    query_string: str
    query: dict               # first value of each query parameter
    headers: dict             # header names lower-cased
    body: bytes
    form_pairs: list          # (name, value) in order, undecoded
    form: dict                # first value of each form field
    time: float
    peer: str = ""            # the address the request came from

    @property
    def act(self):
        return self.query.get("act")


def _split_form(body):
    text = body.decode("utf-8", errors="replace")
    pairs = []
    for part in text.split("&") if text else []:
        name, _, value = part.partition("=")
        pairs.append((name, value))
    form = {}
    for name, value in pairs:
        form.setdefault(name, value)
    return pairs, form


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Bots open their connections by the dozen at once; the default backlog of 5 turned some away.
    request_queue_size = 128

    def __init__(self, address, handler, connections, timeout, grace=IDLE_GRACE):
        super().__init__(address, handler)
        self.slots, self.slot_wait, self.grace = threading.BoundedSemaphore(connections), timeout, grace
        self._lock = threading.Lock()
        self._waiting = collections.OrderedDict()       # connection -> since when it waits for its request

    def waiting(self, connection):
        """The connection waits for its (next) request from now on."""
        with self._lock:
            self._waiting.pop(connection, None)
            self._waiting[connection] = time.monotonic()

    def working(self, connection):
        """The connection's request has arrived whole (or the connection ended)."""
        with self._lock:
            self._waiting.pop(connection, None)

    def _evict_idle(self):
        """Ends the connection that has waited longest for its request, once that is over the grace; answers
        whether one was ended."""
        with self._lock:
            for connection, since in self._waiting.items():
                if time.monotonic() - since < self.grace:
                    return False
                del self._waiting[connection]
                try:
                    connection.shutdown(socket.SHUT_RDWR)       # its reader sees the end and frees the slot
                except OSError:
                    pass
                return True
            return False

    def process_request(self, request, client_address):
        # A connection with nothing to ask keeps its slot only while no one else needs it. Every slot frees
        # within a request's time-out anyway, so none free in that long means a crowd: this one goes.
        deadline = time.monotonic() + self.slot_wait
        while not self.slots.acquire(timeout=0.05):
            if not self._evict_idle() and time.monotonic() >= deadline:
                self.shutdown_request(request)
                return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.working(request)
            self.slots.release()


class _OverBound(Exception):
    """A request sent more than its bound: its connection ends unanswered."""


class _DeadlineReader(io.RawIOBase):
    """A connection's reads, each waiting at most until its handler's `deadline` (a trickle of bytes renews
    no time-out), and together no more than its handler's `allowance` of bytes."""

    def __init__(self, handler):
        self.handler = handler

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self.handler.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("request not whole within its time-out")
        if self.handler.allowance <= 0:
            raise _OverBound("request past its bound")
        self.handler.connection.settimeout(min(left, self.handler.timeout))
        got = self.handler.connection.recv_into(buffer, min(len(buffer), self.handler.allowance))
        self.handler.allowance -= got
        return got


class TryLimit:
    """Tries of the ticket desk, limited per account and per address (any thread): each may fail `burst`
    times at once, then once per `every` seconds; every failure counts against both, so neither one address
    spreading over accounts nor many addresses on one account get past either bound. A try counts against its
    account and its address from its start, and gives its count back when it succeeds, so tries made at once
    cannot pass the limit together: one past what is left waits (at most `wait` seconds) for the tries under
    way, which may give room back, and is refused once they have spent it. At most `capacity` accounts and
    addresses are remembered, and one is forgotten only once its failures are made up: a table full of
    others' fresh failures refuses tries that need a new entry rather than forget an account's."""

    SPENT, BUSY = "spent", "busy"

    def __init__(self, burst, every, capacity=FAIL_KEYS, wait=TRY_WAIT, clock=time.monotonic):
        self.burst, self.every, self.capacity, self.wait, self.clock = burst, every, capacity, wait, clock
        self._cond = threading.Condition()
        self._spent = {}                            # key -> [failures, when counted, tries under way]
        self._waiting = {}                          # key -> arrival numbers of the tries waiting for it
        self._arrivals = itertools.count()
        self._swept = None                          # when the table was last swept of made-up entries

    def _room(self, key, now):
        """(tries the key may start now, its tries under way); its failures are made up at 1/every a second."""
        entry = self._spent.get(key)
        if entry is None:
            return self.burst, 0
        entry[0], entry[1] = max(0.0, entry[0] - (now - entry[1]) / self.every), now
        return self.burst - entry[0] - entry[2], entry[2]

    def _has_space(self, new, now):
        """Whether new more entries fit; sweeps out made-up entries (at most once a second: a table full of
        fresh failures stays so for a while, and a sweep reads all of it)."""
        if len(self._spent) + new <= self.capacity:
            return True
        if self._swept is None or now - self._swept >= 1.0:
            self._swept = now
            for key in [key for key, (failures, when, under_way) in self._spent.items()
                        if not under_way and failures - (now - when) / self.every <= 0]:
                del self._spent[key]
        return len(self._spent) + new <= self.capacity

    def take(self, address, account):
        """A try of the account from the address: its handle for `settle`; SPENT when the account or the address
        has no tries left, BUSY when the tries under way left it none for `wait` seconds (or no entry is free
        for it). Tries that wait for the same account or address go in the order they came."""
        deadline = self.clock() + self.wait
        keys = [("account", account), ("address", address)]
        with self._cond:
            seq = next(self._arrivals)
            queued = []
            try:
                while True:
                    now = self.clock()
                    rooms = [self._room(key, now) for key in keys]
                    # Only tries under way can give room back.
                    if any(room < 1 and not under_way for room, under_way in rooms):
                        return self.SPENT
                    first = all(min(self._waiting.get(key) or [seq]) >= seq for key in keys)
                    if first and all(room >= 1 for room, _ in rooms):
                        if not self._has_space(sum(key not in self._spent for key in keys), now):
                            return self.BUSY
                        for key in keys:
                            self._spent.setdefault(key, [0.0, now, 0])[2] += 1
                        return address, account, keys
                    if now >= deadline:
                        return self.BUSY
                    for key in keys:
                        if key not in queued:
                            self._waiting.setdefault(key, []).append(seq)
                            queued.append(key)
                    self._cond.wait(min(deadline - now, 0.5))
            finally:
                for key in queued:
                    self._waiting[key].remove(seq)
                    if not self._waiting[key]:
                        del self._waiting[key]
                if queued:
                    self._cond.notify_all()

    def settle(self, handle, failed):
        """Counts the outcome of the try that `take` answered with handle."""
        address, account, keys = handle
        with self._cond:
            now = self.clock()
            for key in keys:
                self._room(key, now)
                entry = self._spent.get(key)
                if entry is None:           # a key with a try under way is never forgotten
                    continue
                entry[2] -= 1
                if failed:
                    entry[0] += 1
                elif entry[0] == 0 and entry[2] == 0:
                    del self._spent[key]
            self._cond.notify_all()


class AccountService:
    """Start with start() or a with block; `url` is the base URL ("http://127.0.0.1:port/")."""

    def __init__(self, host="127.0.0.1", port=0, path="/", ticket_key=None, ticket_seconds=600, accounts=None,
                 timeout=CONNECTION_TIMEOUT, fail_burst=FAIL_BURST, fail_every=FAIL_EVERY,
                 connections=MAX_CONNECTIONS, idle_grace=IDLE_GRACE, record=True):
        self.host = host
        # A test's stand-in keeps every request for the test to read; the program keeps none (any stranger
        # reaches it) and answers 404 to whatever is neither its desk nor the database server's requests.
        self.record = record
        self.path = path
        self.ticket_key = ticket_key
        self.ticket_seconds = ticket_seconds
        self.accounts = accounts if accounts is not None else Accounts()
        self.timeout = timeout
        self.tries = TryLimit(fail_burst, fail_every)
        self.default = Reply()
        self._rules = []
        self._requests = []
        self._cond = threading.Condition()
        self._closing = threading.Event()
        self._server = _Server((host, port), self._handler_class(), connections, timeout, idle_grace)
        self.port = self._server.server_address[1]
        self._thread = None

    @property
    def url(self):
        return "http://%s:%d%s" % (self.host, self.port, self.path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, name="account-service", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(10)

    def on(self, match, reply):
        """Adds a rule; answers self so rules chain."""
        if isinstance(match, str):
            text = match
            match = lambda req: req.act == text or req.path == text  # noqa: E731
        with self._cond:
            self._rules.append((match, reply))
        return self

    def clear_rules(self):
        with self._cond:
            self._rules.clear()

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    def wait_for_requests(self, count, timeout=10.0):
        """The first count requests; AssertionError if fewer arrive in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("account service got %d of %d requests within %.1f s: %r" % (
                        len(self._requests), count, timeout, self._requests))
                self._cond.wait(left)
            return list(self._requests[:count])

    def add_account(self, name, password, aid, pid):
        """Opens an account; answers False when the name or the player belongs to another account (the same
        account opened again is fine)."""
        return self.accounts.open(name, password, aid, pid) == OPENED

    def issue_ticket(self, name, password):
        """(status, answer) for a ticket request: 200 with the ticket, else 403, the same for an unknown name
        and a wrong password."""
        account = self.accounts.check(name, password)
        if account is None:
            return 403, {"ret": 1, "msg": "wrong account or password"}
        expiry = int(time.time()) + self.ticket_seconds
        return 200, {"ret": 0, "aid": account.aid, "pid": account.pid, "expiry": expiry,
                     "ticket": make_ticket(self.ticket_key, account.aid, account.pid, expiry)}

    def _is_desk(self, method, path):
        base = self.path if self.path.endswith("/") else self.path + "/"
        return bool(self.ticket_key) and method == "POST" and path in (base + "account", base + "ticket")

    def _is_vault_call(self, method, path, query):
        """Whether the request is one of the database server's that the program answers without a rule."""
        if method != "POST" or path != self.path:
            return False
        acts = [value for name, value in parse_qsl(query, keep_blank_values=True) if name == "act"]
        return len(acts) == 1 and acts[0] in VAULT_ACTS

    def _desk(self, path, body, address):
        """(status, answer) of a ticket-desk request."""
        form = dict(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        name, password = form.get("name", ""), form.get("password", "")
        if not name or not password or len(name.encode("utf-8")) > MAX_NAME_BYTES:
            return 400, {"ret": 3, "msg": "name (at most %d bytes) and password needed" % MAX_NAME_BYTES}
        ticket = path.endswith("/ticket")
        aid, pid = strict_number(form.get("aid"), 0xFFFFFFFF), strict_number(form.get("pid"), 0xFFFFFFFF)
        if not ticket and (not aid or not pid):
            return 400, {"ret": 3, "msg": "aid and pid needed: decimal digits, 1 to 4294967295"}
        handle = self.tries.take(address, name)
        if handle == TryLimit.SPENT:
            return 429, {"ret": 5, "msg": "too many failed tries for this account or from this address; "
                                          "try again later"}
        if handle == TryLimit.BUSY:
            return 429, {"ret": 5, "msg": "too many tries under way for this account or from this address; "
                                          "try again later"}
        answer = None
        try:
            with hashing_for(address):
                answer = self.issue_ticket(name, password) if ticket else self._open(name, password, aid, pid)
            return answer
        finally:
            # A refused ticket or a taken account is a failed try; anything else costs none.
            self.tries.settle(handle, answer is not None and answer[0] in (403, 409))

    def _open(self, name, password, aid, pid):
        try:
            opened = self.add_account(name, password, aid, pid)
        except StoreError:
            return 503, {"ret": 4, "msg": "the account store does not answer; try again later"}
        return (200, {"ret": 0}) if opened else (409, {"ret": 1, "msg": (
            "account or player taken (a player whose character was made without an account is no one's)")})

    def _record_and_choose(self, request):
        with self._cond:
            self._requests.append(request)
            self._cond.notify_all()
            for match, reply in self._rules:
                if match(request):
                    return reply
            return self.default

    def _handler_class(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            # 1.1 answers "Expect: 100-continue" at once; every reply has a length.
            protocol_version = "HTTP/1.1"

            # Each read and write of the connection (the socket's own time-out).
            timeout = service.timeout

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                self.rfile.close()          # the socket stays; only this reader of it goes
                self.deadline = time.monotonic() + self.timeout
                self.rfile = io.BufferedReader(_DeadlineReader(self))

            def handle_one_request(self):
                # The wait for a request counts too: an idle connection ends after one time-out as before, or
                # sooner when its slot is needed.
                self.deadline = time.monotonic() + self.timeout
                self.allowance = MAX_REQUEST_HEAD
                self.server.waiting(self.connection)
                try:
                    super().handle_one_request()
                except _OverBound:
                    self.close_connection = True

            def handle_expect_100(self):
                # What nothing here answers gets its 404 at once, and a body past its bound its 413, not a "go
                # on" for a body that is not read.
                parts = urlsplit(self.path)
                bound = MAX_DESK_BODY if service._is_desk(self.command, parts.path) else MAX_REQUEST_BODY \
                    if service.record else MAX_VAULT_BODY if service._is_vault_call(
                        self.command, parts.path, parts.query) else -1
                length = strict_number(self.headers.get("Content-Length", "0"), 1 << 62)
                if length is not None and length <= bound:
                    return super().handle_expect_100()
                return True

            def _serve(self):
                # Any stranger reaches the service: a body is read only when its length is sane, and only as
                # much as what it asks for needs.
                parts = urlsplit(self.path)
                desk = service._is_desk(self.command, parts.path)
                text = self.headers.get("Content-Length")
                length = 0 if text is None else strict_number(text, 1 << 62)
                if not desk and not service.record:
                    if service._is_vault_call(self.command, parts.path, parts.query):
                        self._answer_vault_call(length)
                        return
                    # A small body is read and dropped, so that the client sees the answer rather than a reset.
                    if length is not None and 0 < length <= MAX_DROPPED_BODY:
                        self.allowance += length
                        self.rfile.read(length)
                    self.server.working(self.connection)
                    self.send_error(404, "no such page")     # and the connection ends
                    return
                if length is None or length > (MAX_DESK_BODY if desk else MAX_REQUEST_BODY):
                    self.send_error(400 if length is None else 413)
                    return
                self.allowance += length
                body = self.rfile.read(length) if length else b""
                self.server.working(self.connection)
                # Read whole: the answer's writes get the plain time-out, however long the reading took.
                self.connection.settimeout(self.timeout)
                if desk:
                    desk = service._desk(parts.path, body, self.client_address[0])
                    payload = _json.dumps(desk[1]).encode("utf-8")
                    self.send_response(desk[0])
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                pairs, form = _split_form(body)
                request = Request(
                    method=self.command, path=parts.path, query_string=parts.query,
                    query=dict(reversed(parse_qsl(parts.query, keep_blank_values=True))),
                    headers={k.lower(): v for k, v in self.headers.items()}, body=body,
                    form_pairs=pairs, form=form, time=time.time(), peer=self.client_address[0])
                reply = service._record_and_choose(request)
                if reply.delay and service._closing.wait(reply.delay):
                    self.close_connection = True
                    return
                if reply.drop:
                    self.close_connection = True
                    return
                payload, content_type = reply.payload()
                self.send_response(reply.status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                pieces = max(1, reply.pieces)
                step = max(1, -(-len(payload) // pieces))
                for i in range(0, len(payload), step):
                    if i:
                        self.wfile.flush()
                        time.sleep(reply.piece_delay)
                    self.wfile.write(payload[i:i + step])

            def _answer_vault_call(self, length):
                """{"ret":0} to a request of the database server, its body read in pieces and dropped."""
                if length is None or length > MAX_VAULT_BODY:
                    self.send_error(400 if length is None else 413)
                    return
                self.allowance += length
                while length > 0:
                    got = len(self.rfile.read(min(length, 4096)))
                    if not got:
                        self.close_connection = True        # it ended before its body did
                        return
                    length -= got
                self.server.working(self.connection)
                self.connection.settimeout(self.timeout)
                payload = Reply().body
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        return Handler


class StartFailure(Exception):
    """What keeps the program from starting; its text is one line naming the setting and the reason, `code` the
    exit code: 2 for what only a changed setting mends, 4 (STORE_LATE_EXIT_CODE) for a MySQL server that did not
    answer, which may be late (a service manager starts the service again)."""

    def __init__(self, line, code=2):
        super().__init__(line)
        self.code = code


# The exit code of a start that found no MySQL server answering, as a program that gave up on a peer.
STORE_LATE_EXIT_CODE = 4

# What the mariadb client's error numbers say of the settings: (numbers, the settings to check, what is wrong,
# whether a later start may find it mended); a client that ran out of time ("timed out") is one that no server
# answered, and a server with no connection to spare (1040) or shutting down (1053) may answer later too.
_STORE_FAULTS = [
    (("2002", "2003", "2005", "2006", "2013", "timed out"), "mysql.host and mysql.port",
     "no MySQL server answers at %(host)s:%(port)s", True),
    (("1040", "1053"), "mysql.host and mysql.port", "the MySQL server at %(host)s:%(port)s takes no connection now",
     True),
    (("1045",), "mysql.username and mysql.password", "MySQL refused the account %(username)s", False),
    (("1044", "1049"), "mysql.database", "the database %(database)s is not there or not open to %(username)s",
     False),
    (("1142", "1143"), "mysql.username", "the account %(username)s lacks a grant (SELECT, INSERT and CREATE on "
                                         "`accounts`, SELECT on `characters`)", False),
]
# The client's "ERROR <number> (<state>): <text>": only the number says which fault it is (the text may hold a
# database's or a user's name with any digits in it).
_STORE_ERROR = re.compile(r"\bERROR (\d+)\b")


def store_failure(mysql, error):
    """The StartFailure of a store that could not be read at the start."""
    text = "; ".join(line.strip() for line in str(error).splitlines() if line.strip())
    number = _STORE_ERROR.search(text)
    for marks, settings, what, late in _STORE_FAULTS:
        if getattr(error, "unreachable", False) or ((number.group(1) in marks) if number else "timed out" in text):
            if late:
                return StartFailure("%s: %s (%s); start MySQL there or correct these settings; exiting with code %d"
                                    % (settings, what % mysql, text, STORE_LATE_EXIT_CODE), STORE_LATE_EXIT_CODE)
            return StartFailure("%s: %s (%s)" % (settings, what % mysql, text))
    return StartFailure("mysql: the accounts could not be read (%s)" % text)


def serve(config_path):
    """The stand-in as a program (tools/account-service): the ticket desk with its accounts in MariaDB, its
    MySQL connections leaving from local_address when given, until SIGINT or SIGTERM; whatever is neither the
    desk nor the database server's requests (VAULT_ACTS) is answered 404, and no request is kept. Answers the exit
    code; StartFailure when a setting keeps it from starting (the log file, MySQL, the listening address)."""
    config = _json.loads(open(config_path).read())
    # A port another service holds (a second start beside a running one) ends the start before it writes into
    # the log that the running one appends to.
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)     # as the server binds it
        try:
            probe.bind((config["host"], config["port"]))
        except (OSError, OverflowError) as e:
            raise StartFailure("host and port: cannot listen on %s:%s (%s)" % (
                config["host"], config["port"], getattr(e, "strerror", None) or e)) from None
    try:
        Path(config["log"]).parent.mkdir(parents=True, exist_ok=True)
        log = open(config["log"], "a", buffering=1)
    except OSError as e:
        # "File exists" says little of a folder on the way that is a file.
        blocked = next((str(up) for up in reversed(Path(config["log"]).parents) if up.exists() and not up.is_dir()),
                       None)
        raise StartFailure("log: cannot write %s (%s)" % (
            config["log"], "%s is a file, not a folder" % blocked if blocked else e.strerror or e)) from None

    def say(text):
        log.write("%s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), text))

    # The log is appended to across starts: this line tells where this run's lines begin.
    say("account service starts, pid %d" % os.getpid())

    def stop(sig, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, stop)
    try:
        accounts = Accounts(MariaDBAccounts(local_address=config.get("local_address"), **config["mysql"]))
    except (StoreError, OSError) as e:
        failure = store_failure(config["mysql"], e)
        say("cannot start: %s" % failure)
        raise failure from None
    try:
        service = AccountService(host=config["host"], port=config["port"], ticket_key=config["ticket_key"],
                                 ticket_seconds=config.get("ticket_seconds", 600), accounts=accounts, record=False)
    except (OSError, OverflowError) as e:
        if accounts.store.relay:
            accounts.store.relay.close()
        failure = StartFailure("host and port: cannot listen on %s:%s (%s)" % (
            config["host"], config["port"], getattr(e, "strerror", None) or e))
        say("cannot start: %s" % failure)
        raise failure from None
    say("account service listening on %s:%d (%d accounts)" % (config["host"], service.port, len(accounts)))
    try:
        service._server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        service._server.server_close()
        if accounts.store.relay:
            accounts.store.relay.close()
    say("account service stopped")
    return 0


# What a configuration file must hold (tools/account-service says what each is).
NEEDED = {"host": str, "port": int, "ticket_key": str, "log": str, "mysql": dict}
MYSQL_NEEDED = {"host": str, "port": int, "database": str, "username": str, "password": str}
TICKET_KEY_MIN = 32


def config_problem(path, whole=True):
    """None when the configuration at path is usable, else the line that says what is wrong. whole False: only
    whether it is a readable JSON object (the tests' and benchmarks' entry takes what they give it)."""
    try:
        config = _json.loads(Path(path).read_text())
    except (OSError, ValueError) as e:
        return "%s: not a readable JSON file (%s)" % (path, e)
    if not isinstance(config, dict) or not whole:
        return None if isinstance(config, dict) else "%s: not a JSON object" % path
    for where, needed in (("", NEEDED), ("mysql.", MYSQL_NEEDED)):
        table = config["mysql"] if where else config     # a mysql that is no object stops the first round
        for key, kind in needed.items():
            if not isinstance(table.get(key), kind) or table.get(key) in ("", None) or \
                    isinstance(table.get(key), bool):
                return "%s: %s%s is missing or not a %s" % (path, where, key, "number" if kind is int else
                                                            "text" if kind is str else "JSON object")
    for where, table in (("", config), ("mysql.", config["mysql"])):
        if not 1 <= table["port"] <= 65535:       # a number, not true, by now
            return "%s: %sport %r is not a port number (1 to 65535)" % (path, where, table["port"])
    seconds = config.get("ticket_seconds", 600)
    if isinstance(seconds, bool) or not isinstance(seconds, int) or seconds < 1:
        return "%s: ticket_seconds %r is not a whole number of seconds above 0" % (path, seconds)
    if len(config["ticket_key"]) < TICKET_KEY_MIN:
        return "%s: ticket_key has %d characters, it needs at least %d (the same as Harbor.TicketKey)" % (
            path, len(config["ticket_key"]), TICKET_KEY_MIN)
    for key in ("host", "local_address"):
        if config.get(key) is None:
            continue
        try:
            with socket.socket() as s:
                s.bind((config[key], 0))
        except (OSError, TypeError, OverflowError) as e:
            return "%s: %s %r is not an address of this host (%s)" % (
                path, key, config[key], getattr(e, "strerror", None) or e)
    return None


def usage_problem(argv, prog):
    """Why a command line is not one CONFIG.json, in one line; None when it is."""
    options = [arg for arg in argv if arg.startswith("-")]
    if options:
        return "unknown option %s: it takes one CONFIG.json (%s --help)" % (options[0], prog)
    if len(argv) != 1:
        return "it takes one CONFIG.json, not %s (%s --help)" % (
            "%d arguments: %s" % (len(argv), " ".join(argv)) if argv else "none", prog)
    return None


def run_program(argv, prog, help_text, whole=True):
    """The program's command line (tools/account-service, python3 -m clusterwire.account_service): a wrong one
    or a wrong configuration (whole False: one that is no readable JSON object) is one line on standard error
    naming it, exit code 2, before anything listens."""
    if argv[:1] in (["-h"], ["--help"]):
        print(help_text)
        return 0
    problem = usage_problem(argv, prog) or config_problem(argv[0], whole)
    if problem:
        print("%s: %s" % (prog, problem), file=sys.stderr)
        return 2
    try:
        return serve(argv[0])
    except StartFailure as failure:
        print("%s: %s: %s" % (prog, argv[0], failure), file=sys.stderr)
        return failure.code
    except KeyboardInterrupt:       # stopped while it was starting
        return 0


if __name__ == "__main__":
    sys.exit(run_program(sys.argv[1:], "python3 -m clusterwire.account_service",
                         "python3 -m clusterwire.account_service CONFIG.json: the account service as "
                         "tools/account-service runs it (tools/account-service --help says what CONFIG holds)",
                         whole=False))
