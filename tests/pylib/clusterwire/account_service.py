"""An HTTP stand-in for the outside account service, on a free 127.0.0.1 port.

What it receives from the database server, one request per call:

    POST <base path>?v=1.0&act=CRegion.balance      form api_token=<token>&pid=..&rid=..&uid=..
    POST <base path>?v=1.0&act=system.addGold       form api_token=<token>&user_id=..&user_name=..&...
    POST <base path>?v=1.0&act=CRegion.consumer     form api_token=<token>&pid=..&rid=..&uid=..&cid=..&...
    GET or POST <script's host>?<script's query>    form as the script gave it (no token)

The form is the raw request body; its values are inserted without URL
encoding, so `Request.form` splits it at "&" and the first "=" and decodes
nothing (`form_pairs` keeps order and repeats). The cookie header is ";".
A Content-Length past MAX_REQUEST_BODY (1 MiB) is answered 413, one that is
no count 400, unread and unrecorded.

Every request is recorded (`requests`, `wait_for_requests`). Answers follow
rules: `on(match, reply)` adds a rule (match: an `act` value, a path, or a
callable taking the Request; first match wins), `default` answers the rest.
A `Reply` gives the status, a body (bytes, str, or any JSON value with
json=...), a delay before answering, a body delivered in several pieces, or a
dropped connection without any answer.

With a `ticket_key` it is also the ticket desk of the game's logins
(clusterwire.tickets): POST /account opens an account (name, password, aid,
pid), POST /ticket answers a login ticket for an account and its password.
Accounts live in memory for the stand-in's life; passwords are kept only as
salted hashes. Desk requests are neither recorded nor matched by rules.
"""

import hashlib
import hmac
import json as _json
import os
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from .tickets import make_ticket

__all__ = ["AccountService", "Reply", "Request"]

# Longest request body read; the database server's forms and the ticket desk's stay far below it.
MAX_REQUEST_BODY = 1 << 20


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


class AccountService:
    """Start with start() or a with block; `url` is the base URL ("http://127.0.0.1:port/")."""

    def __init__(self, host="127.0.0.1", port=0, path="/", ticket_key=None, ticket_seconds=600):
        self.host = host
        self.path = path
        self.ticket_key = ticket_key
        self.ticket_seconds = ticket_seconds
        self._accounts = {}         # name -> (salt, password hash, aid, pid)
        self._holders = {}          # (aid, pid) -> name
        self.default = Reply()
        self._rules = []
        self._requests = []
        self._cond = threading.Condition()
        self._closing = threading.Event()
        self._server = ThreadingHTTPServer((host, port), self._handler_class())
        self._server.daemon_threads = True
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

    @staticmethod
    def _hash(salt, password):
        return hashlib.sha256(salt + password.encode("utf-8")).digest()

    def add_account(self, name, password, aid, pid):
        """Opens an account; answers False when the name or the player belongs to another account (the same
        account opened again is fine)."""
        with self._cond:
            held = self._accounts.get(name)
            if held is not None:
                salt, digest, h_aid, h_pid = held
                return (h_aid, h_pid) == (aid, pid) and hmac.compare_digest(digest, self._hash(salt, password))
            if (aid, pid) in self._holders:
                return False
            salt = os.urandom(16)
            self._accounts[name] = (salt, self._hash(salt, password), aid, pid)
            self._holders[(aid, pid)] = name
            return True

    def issue_ticket(self, name, password):
        """(status, answer) for a ticket request: 200 with the ticket, 403 wrong password, 404 no account."""
        with self._cond:
            held = self._accounts.get(name)
        if held is None:
            return 404, {"ret": 2, "msg": "no such account"}
        salt, digest, aid, pid = held
        if not hmac.compare_digest(digest, self._hash(salt, password)):
            return 403, {"ret": 1, "msg": "wrong account or password"}
        expiry = int(time.time()) + self.ticket_seconds
        return 200, {"ret": 0, "aid": aid, "pid": pid, "expiry": expiry,
                     "ticket": make_ticket(self.ticket_key, aid, pid, expiry)}

    def _desk(self, method, path, body):
        """(status, answer) of a ticket-desk request, or None for any other request."""
        base = self.path if self.path.endswith("/") else self.path + "/"
        if not self.ticket_key or method != "POST" or path not in (base + "account", base + "ticket"):
            return None
        form = dict(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        name, password = form.get("name", ""), form.get("password", "")
        if not name or not password:
            return 400, {"ret": 3, "msg": "name and password needed"}
        if path.endswith("/ticket"):
            return self.issue_ticket(name, password)
        try:
            aid, pid = int(form.get("aid", "")), int(form.get("pid", ""))
        except ValueError:
            return 400, {"ret": 3, "msg": "aid and pid needed"}
        if not (0 < aid <= 0xFFFFFFFF and 0 < pid <= 0xFFFFFFFF):
            return 400, {"ret": 3, "msg": "aid and pid needed"}
        if not self.add_account(name, password, aid, pid):
            return 409, {"ret": 1, "msg": "account or player taken"}
        return 200, {"ret": 0}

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

            def log_message(self, *args):
                pass

            def _serve(self):
                # Any local process reaches the stand-in: a body is read only when its length is sane.
                try:
                    length = int(self.headers.get("Content-Length") or 0)
                except ValueError:
                    length = -1
                if length < 0 or length > MAX_REQUEST_BODY:
                    self.send_error(413 if length > MAX_REQUEST_BODY else 400)
                    return
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                desk = service._desk(self.command, parts.path, body)
                if desk is not None:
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
                    form_pairs=pairs, form=form, time=time.time())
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

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        return Handler
