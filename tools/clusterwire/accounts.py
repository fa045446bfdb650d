"""The accounts of the account-service stand-in: who owns which player, and the proof of a password.

Rules (`Accounts`, any thread): a name holds one player (aid, pid) and a player one name; the same account
opened again (same name, ids and password) is no error; a player that already has a character row but no
account belongs to no one (its row was made without an account, or the accounts were lost), so nobody may
open one for it. A password is kept only as an scrypt hash with a salt of its own and the parameters beside
it, "scrypt$<n>$<r>$<p>$<salt hex>$<hash hex>", so stronger parameters later still check older hashes. Hashes
run on four threads (`HASHERS`), in turn per party: the account service makes each client address a party
(`hashing_for`), so one address with many hashes waiting gets its share and no more.

Stores: none (the accounts live for the process), or `MariaDBAccounts`: the table `accounts` of a
MariaDB database (made if absent at every start, read once then; the account service is its only writer),
reached with the `mariadb` command-line client (from `local_address` when given: that client cannot bind, so it
goes through a relay on a private Unix socket whose TCP connections leave from that address); a character row is
looked up in its `characters` table (gcid = aid << 32 | pid). A store that does not answer raises StoreError;
accounts already read still get their tickets. A row that a timed-out write left is its account's own when it is
opened again.
"""

import collections
import concurrent.futures
import contextlib
import contextvars
import hashlib
import hmac
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

__all__ = ["Account", "Accounts", "MariaDBAccounts", "StoreError", "strict_number", "hash_password",
           "check_password", "hashing_for", "FairHashers", "OPENED", "TAKEN"]

# scrypt at 16 MiB and some 40 ms a hash: slow for a guesser, affordable for a thousand bots' logins.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1
SCRYPT_MAXMEM = 64 << 20
MAX_NAME_BYTES = 64         # the table's column
# Longest wait for the store's turn: its client has given up by then, and opens queued behind a store that
# hangs would each hold a connection of the stand-in.
WRITER_WAIT = 10.0
# Accounts stored in one go: a write costs a client process and a commit however few rows it has, and a
# thousand bots open their accounts within seconds.
WRITE_BATCH = 256

OPENED, TAKEN = "opened", "taken"

_DIGITS = re.compile(r"[0-9]{1,20}")


class FairHashers:
    """Runs hashes on `threads` threads, taken in turn from each party's queue (any thread may submit): a party
    with many hashes waiting gets no more than its share of the threads, and a hash of another party waits
    behind at most one of each party's, not behind all of them."""

    def __init__(self, threads, name="scrypt"):
        self.threads, self.name = threads, name
        self._cond = threading.Condition()
        self._queues = {}                       # party -> its hashes waiting, oldest first
        self._turns = collections.deque()       # the parties with hashes waiting, the next to be served first
        self._started = False

    def submit(self, party, fn, *args, **kwargs):
        """A Future of fn(*args, **kwargs), run in party's turn."""
        future = concurrent.futures.Future()
        with self._cond:
            if not self._started:
                self._started = True
                for i in range(self.threads):
                    threading.Thread(target=self._work, name="%s_%d" % (self.name, i), daemon=True).start()
            queue = self._queues.get(party)
            if queue is None:
                queue = self._queues[party] = collections.deque()
                self._turns.append(party)
            queue.append((future, fn, args, kwargs))
            self._cond.notify()
        return future

    def _work(self):
        while True:
            with self._cond:
                while not self._turns:
                    self._cond.wait()
                party = self._turns.popleft()
                queue = self._queues[party]
                future, fn, args, kwargs = queue.popleft()
                if queue:
                    self._turns.append(party)       # its next hash after one of every other party's
                else:
                    del self._queues[party]
            if future.set_running_or_notify_cancel():
                try:
                    future.set_result(fn(*args, **kwargs))
                except BaseException as e:
                    future.set_exception(e)


# Hashes run on these few threads only: each hash takes 16 MiB, and the C allocator keeps such blocks in an
# arena per thread that used one, so hashes on the threads of a crowd of connections kept a gigabyte. They are
# shared out per client address, so one address cannot make every other login wait behind its hashes.
HASHERS = FairHashers(4)
_party = contextvars.ContextVar("hashing_party", default="")


@contextlib.contextmanager
def hashing_for(party):
    """The hashes of this thread within the block are party's (its turn in HASHERS)."""
    token = _party.set(party)
    try:
        yield
    finally:
        _party.reset(token)


def strict_number(text, high):
    """The value of text when it is only ASCII digits (no sign, space or other script's digits, which int()
    takes) and at most high; else None."""
    if not isinstance(text, str) or not _DIGITS.fullmatch(text):
        return None
    value = int(text)
    return value if value <= high else None


def _scrypt(password, salt, n, r, p):
    return HASHERS.submit(_party.get(), hashlib.scrypt, password.encode("utf-8"), salt=salt, n=n, r=r, p=p,
                          maxmem=SCRYPT_MAXMEM, dklen=32).result()


def hash_password(password):
    salt = os.urandom(16)
    digest = _scrypt(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P)
    return "scrypt$%d$%d$%d$%s$%s" % (SCRYPT_N, SCRYPT_R, SCRYPT_P, salt.hex(), digest.hex())


def check_password(stored, password):
    try:
        kind, n, r, p, salt, digest = stored.split("$")
        n, r, p, salt, digest = int(n), int(r), int(p), bytes.fromhex(salt), bytes.fromhex(digest)
    except ValueError:
        return False
    if kind != "scrypt":
        return False
    try:
        return hmac.compare_digest(_scrypt(password, salt, n, r, p), digest)
    except ValueError:          # parameters past the memory bound
        return False


_decoy = []


def _decoy_hash():
    """A hash that no password matches in practice, checked for an unknown name so that it costs the same
    time as a wrong password."""
    if not _decoy:
        _decoy.append(hash_password(os.urandom(16).hex()))
    return _decoy[0]


class StoreError(RuntimeError):
    """The account store did not answer. unreachable: no MySQL server took the connection (the relay's own
    connection failed, which the client reports only as a lost one)."""

    def __init__(self, text, unreachable=False):
        super().__init__(text)
        self.unreachable = unreachable


@dataclass(frozen=True)
class Account:
    name: str
    aid: int
    pid: int
    secret: str                 # hash_password's text


class _Open:
    """An open waiting for the store: its account, and its answer once written."""

    def __init__(self, account, password):
        self.account, self.password = account, password
        self.result = self.error = None
        self.done = threading.Event()


class Accounts:
    def __init__(self, store=None, writer_wait=WRITER_WAIT):
        self.store, self.writer_wait = store, writer_wait
        self._lock = threading.Lock()          # the two dicts
        self._writing = threading.Lock()       # accounts being stored
        self._by_name = {}
        self._by_player = {}
        self._pending = {}                     # name and (aid, pid) -> _Open, of opens not yet stored
        self._queue = []                       # opens waiting for a writer, oldest first
        for account in (store.load() if store else []):
            self._keep(account)

    def __len__(self):
        return len(self._by_name)

    def _keep(self, account):
        self._by_name[account.name] = account
        self._by_player[(account.aid, account.pid)] = account.name

    def get(self, name):
        with self._lock:
            return self._by_name.get(name)

    def check(self, name, password):
        """The account when the name exists and the password is its own, else None (in the same time)."""
        account = self.get(name)
        ok = check_password(account.secret if account else _decoy_hash(), password)
        return account if ok and account else None

    def open(self, name, password, aid, pid):
        """OPENED (new, or the same account again) or TAKEN; StoreError when the store does not answer."""
        held = self.get(name)
        if held is not None:
            same = (held.aid, held.pid) == (aid, pid) and check_password(held.secret, password)
            return OPENED if same else TAKEN
        with self._lock:
            if (aid, pid) in self._by_player:
                return TAKEN
        job = _Open(Account(name, aid, pid, hash_password(password)), password)
        with self._lock:
            if name in self._by_name or (aid, pid) in self._by_player or name in self._pending \
                    or (aid, pid) in self._pending:
                return TAKEN
            self._pending[name] = self._pending[(aid, pid)] = job
            self._queue.append(job)
        # One writer at a time, so that the checks and the store agree; it stores every open waiting by then
        # in one go. Whoever finds no writer at work becomes it.
        deadline = time.monotonic() + self.writer_wait
        while not job.done.is_set():
            if self._writing.acquire(timeout=max(0.0, deadline - time.monotonic())):
                try:
                    if not job.done.is_set():       # else the writer before wrote it; the next opens' own go
                        self._write_waiting()
                finally:
                    self._writing.release()
                continue
            with self._lock:
                if job in self._queue:          # no writer took it: it is not written later either
                    self._queue.remove(job)
                    self._forget_pending(job)
                    raise StoreError("the store is still busy with earlier accounts")
            if not job.done.wait(max(0.0, deadline - time.monotonic())):
                raise StoreError("the store is still busy with earlier accounts")
        if job.error is not None:
            raise job.error
        return job.result

    def _forget_pending(self, job):
        for key in (job.account.name, (job.account.aid, job.account.pid)):
            if self._pending.get(key) is job:
                del self._pending[key]

    def _write_waiting(self):
        """Stores the opens waiting now (under the writer lock) and gives each its answer."""
        with self._lock:
            batch, self._queue[:WRITE_BATCH] = self._queue[:WRITE_BATCH], []
        if not batch:
            return
        try:
            if self.store is None:
                stored = [True] * len(batch)
            elif hasattr(self.store, "insert_many"):
                stored = self.store.insert_many([job.account for job in batch])
            else:
                stored = [self.store.insert(job.account) for job in batch]
            for job, ok in zip(batch, stored):
                job.result = OPENED
                if not ok:
                    # An earlier try whose store timed out after writing left this very account's row.
                    a = job.account
                    kept = self.store.find(a.name)
                    if kept is None or (kept.aid, kept.pid) != (a.aid, a.pid) \
                            or not check_password(kept.secret, job.password):
                        job.result = TAKEN
                    else:
                        job.account = kept
        except StoreError as e:
            for job in batch:
                if job.result is None:
                    job.error = e
        finally:
            with self._lock:
                for job in batch:
                    if job.result == OPENED:
                        self._keep(job.account)
                    self._forget_pending(job)
            for job in batch:
                if job.result is None and job.error is None:
                    job.error = StoreError("the account was not stored")
                job.done.set()


class SourceRelay:
    """A Unix socket in a private folder whose every connection is carried on as a TCP connection to
    host:port leaving from local_address, so that the server's account for that address applies."""

    def __init__(self, host, port, local_address):
        self.target, self.source = (host, port), (local_address, 0)
        with socket.socket() as probe:          # an address this host does not have stops the start
            probe.bind(self.source)
        self.folder = tempfile.mkdtemp(prefix="cw-relay-")
        self.path = os.path.join(self.folder, "mysql.sock")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.failures, self.last_failure = 0, None      # its connections to host:port that failed, and why
        threading.Thread(target=self._accept, name="mysql-relay", daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._carry, args=(near,), daemon=True).start()

    def _carry(self, near):
        with near:
            try:
                far = socket.create_connection(self.target, timeout=10, source_address=self.source)
            except OSError as e:
                # The client reports this only as a lost connection: the reason is kept for the store's error.
                self.last_failure = "cannot connect to %s:%d from %s (%s)" % (
                    self.target + (self.source[0], e.strerror or e))
                self.failures += 1
                return
            with far:
                far.settimeout(None)
                back = threading.Thread(target=self._pump, args=(far, near), daemon=True)
                back.start()
                self._pump(near, far)
                back.join()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
                try:
                    s.shutdown(how)
                except OSError:
                    pass

    def close(self):
        # A close alone leaves the accept thread blocked on the listening socket for good; shut down, it returns.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def _hex(text):
    return "X'%s'" % text.encode("utf-8").hex()


class MariaDBAccounts:
    """The table `accounts` of `database` at host:port, through the `mariadb` client as `username` (the
    password goes in the client's environment, never on its command line)."""

    TABLE = ("CREATE TABLE IF NOT EXISTS accounts ("
             " name VARBINARY(%d) NOT NULL PRIMARY KEY,"
             " aid INT UNSIGNED NOT NULL, pid INT UNSIGNED NOT NULL,"
             " secret VARCHAR(255) CHARACTER SET ascii NOT NULL,"
             " created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
             " UNIQUE KEY player (aid, pid)) ENGINE=InnoDB" % MAX_NAME_BYTES)

    def __init__(self, host, port, database, username, password, characters="characters", timeout=10.0,
                 local_address=None):
        from .mariadb import find_tool
        if local_address:
            self.relay = SourceRelay(host, int(port), local_address)
            where = ["--protocol=SOCKET", "--socket=%s" % self.relay.path]
        else:
            self.relay = None
            where = ["-h", host, "-P", str(int(port))]
        self.argv = [find_tool("mariadb"), "--no-defaults"] + where + [
            "-u", username, "--connect-timeout=%d" % max(1, int(timeout)), "-N", "--batch", database]
        self.env = dict(os.environ, MYSQL_PWD=password)
        self.characters = characters
        self.timeout = timeout

    def _run(self, sql):
        relay_failures = self.relay.failures if self.relay else 0
        try:
            result = subprocess.run(self.argv, input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.env, timeout=self.timeout + 5)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise StoreError("mariadb client: %s" % e) from None
        if result.returncode != 0:
            if self.relay and self.relay.failures > relay_failures:
                raise StoreError(self.relay.last_failure, unreachable=True)
            raise StoreError(result.stderr.decode("utf-8", "replace").strip() or "mariadb client failed")
        return [line.split("\t") for line in result.stdout.decode("ascii", "replace").splitlines() if line]

    @staticmethod
    def _accounts(rows):
        return [Account(bytes.fromhex(h).decode("utf-8", "replace"), int(aid), int(pid), secret)
                for h, aid, pid, secret in rows]

    def load(self):
        return self._accounts(self._run("%s;\nSELECT HEX(name), aid, pid, secret FROM accounts;" % self.TABLE))

    def find(self, name):
        """The stored account of that name, or None."""
        found = self._accounts(self._run("SELECT HEX(name), aid, pid, secret FROM accounts WHERE name = %s;"
                                         % _hex(name)))
        return found[0] if found else None

    def insert(self, account):
        """True when stored; False when the player has a character row (or the name or player a row of
        this table that another writer made)."""
        values = "%s, %d, %d, '%s'" % (_hex(account.name), account.aid, account.pid, account.secret)
        if self.characters:
            sql = "INSERT INTO accounts (name, aid, pid, secret) SELECT %s FROM DUAL WHERE NOT EXISTS " \
                  "(SELECT 1 FROM `%s` WHERE gcid = %d);" % (values, self.characters,
                                                                (account.aid << 32) | account.pid)
        else:
            sql = "INSERT INTO accounts (name, aid, pid, secret) VALUES (%s);" % values
        try:
            rows = self._run(sql + "\nSELECT ROW_COUNT();")
        except StoreError as e:
            if "ERROR 1062" in str(e):          # a duplicate key
                return False
            raise
        return rows == [["1"]]

    def insert_many(self, accounts):
        """insert's answer for each account, in one client call and one commit."""
        statements = []
        for a in accounts:
            values = "%s, %d, %d, '%s'" % (_hex(a.name), a.aid, a.pid, a.secret)
            # IGNORE: a duplicate name or player stores nothing (no error that would end the batch).
            where = " WHERE NOT EXISTS (SELECT 1 FROM `%s` WHERE gcid = %d)" % (
                self.characters, (a.aid << 32) | a.pid) if self.characters else ""
            statements.append("INSERT IGNORE INTO accounts (name, aid, pid, secret) SELECT %s FROM DUAL%s;\n"
                              "SELECT ROW_COUNT();" % (values, where))
        rows = self._run("START TRANSACTION;\n%s\nCOMMIT;" % "\n".join(statements))
        if len(rows) != len(accounts):
            raise StoreError("the store answered %d of %d rows" % (len(rows), len(accounts)))
        return [row == ["1"] for row in rows]
