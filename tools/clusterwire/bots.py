"""Game-client bots on asyncio for the sample world, and the latency probe.

A bot takes its login ticket from the account service when its secrets name
a ticket desk (before it connects: the gateway gives a connection only
Harbor.AuthDeadline to register, and the service hashes every password, so
tickets come at its pace; the bots of one event loop ask at most
TicketLine.flight at once and each waits its turn at most TicketLine.wait
seconds), connects to the gateway, registers (aid, pid, digest, ticket;
waits in the queue when asked to), logs in with message 64 (raw Str nick), waits for EnterMap,
then walks and chats near the spawn point, optionally drops its connection
half-way and logs in again (the character must be resumed), optionally steps
through the portal to map 2, and leaves with a role leave before it closes. Bots told to meet
others (`meet`: their player ids) hold on each map until they saw every one of them there, however
slow the machine: before the walk until each came into view, before the portal until each one's
walk was heard (a chat when this bot chats on its walk, else a move), and on the portal's map
before they leave until each came into view there. Every Move and Chat it sends carries the
bot's own sequence number (one counter for both); every Moved and ChatSeen it receives is
checked against the last number seen from that sender:

    same number again   a repeat (the world resends positions to newcomers)
    lower number        reordered
    higher by more than one
                        lost (bots stay in each other's view, so nothing may be missing)

A Moved with a nick (the sender just came into view), a Gone, a portal and a
reconnect start the count of the senders concerned afresh: what was said out
of view was never ours to see. A sender that came into view before its first
move shows the last number its character saved, from a session before, so
its next number may start again below it.

The sample world's messages come from sample/scripts: the schemas below
include/protobuf (`World.schema`) and the `opCodes` table of include/opcodes.lua.
Game messages are encoded in the compact layout (encode type 2); the login is
raw (encode type 1) because the gateway appends the client's address to it.
"""

import asyncio
import hashlib
import hmac
import random
import time
import weakref
from dataclasses import dataclass, field
from pathlib import Path

from . import body as _body
from .client import (
    CLIENT_CHECKQUEUE, CLIENT_INIT_DATA_ERROR, CLIENT_IP_LIMIT, CLIENT_KICKPLAYER_BY_GM, CLIENT_KICKPLAYER_BY_OTHER,
    CLIENT_PING, CLIENT_REGISTER, CLIENT_ROLE_LEAVE, MSG_DO_MONITOR, SMALL_HDR_SIZE, Scrambler, NOTIFY_LOGOUT,
    REGISTER_RESULTS, monitor_digest, pack_client_packet, read_probe_answer, register_body, register_digest,
    unpack_client_header,
)
from .schema import Registry, read_lua_opcodes
from .tickets import LOCAL_STATUS, DeskUnreachable, TicketDesk, TicketError

__all__ = ["World", "LoginFailed", "Secrets", "account_url", "cluster_secrets", "legacy_bot_secret", "BotStats",
           "Bot", "AsyncClient", "run_bots", "probe", "probe_tiers", "SAMPLE_SCRIPTS", "REGISTER_CLOSED",
           "REGISTER_HINT", "REGISTER_UNANSWERED", "without_register_hint"]

SAMPLE_SCRIPTS = Path(__file__).resolve().parents[2] / "sample" / "scripts"
ENCODE_BIN = 1
GAPS_KEPT = 10              # gaps a bot keeps to show where it lost or reordered
ENCODE_PB = 2
PING_EVERY = 5.0            # seconds between the pings of a client waiting for its login
# What the gateway says before it closes a connection (client code -> why, as a user reads it).
CLOSE_NOTICES = {
    CLIENT_KICKPLAYER_BY_OTHER: "another connection logged in with the same account",
    NOTIFY_LOGOUT: "the gateway is shutting down",
    CLIENT_KICKPLAYER_BY_GM: "kicked by an administrator",
    CLIENT_IP_LIMIT: "the gateway refused this address",
}
# The gateway closes a connection that registers over its per-address rate without an answer. A report of
# many bots says the hint once (REGISTER_CLOSED for each bot).
REGISTER_CLOSED = "the gateway closed the connection without answering the register"
REGISTER_HINT = (
    "it does so when one address registers faster than Harbor.RegisterBurst / Harbor.RegisterPerSecond allow "
    "(every local bot comes from 127.0.0.1: start the cluster with `bash scripts/run.sh --register-rate 1000`, "
    "or set those settings in harbor's configuration)")
REGISTER_UNANSWERED = "%s: %s" % (REGISTER_CLOSED, REGISTER_HINT)


def without_register_hint(error):
    """A bot's error without the register-limit hint, which a report of many bots says once, and whether it
    had it."""
    if REGISTER_UNANSWERED in error:
        return error.replace(REGISTER_UNANSWERED, REGISTER_CLOSED), True
    return error, False


class LoginFailed(Exception):
    """The world answered the login with LoginFailed (its reason is the text; one the world marks `permanent`
    says so: the same login is refused every time)."""


class NoTicket(Exception):
    """A bot got no login ticket; the text says why, in words that name the account service."""


# Tickets the bots of one event loop ask at once, and the longest wait of a bot for its turn (seconds).
TICKET_FLIGHT, TICKET_WAIT = 4, 120.0
# Seconds each of a ticket's requests (open the account, take the ticket) may take.
TICKET_REQUEST_TIMEOUT = 10.0


class TicketLine:
    """The login tickets the bots of one event loop ask the account service: at most `flight` at once, the
    others in line, each at most `wait` seconds. It counts what the service gave, so that a bot whose turn did
    not come can say how fast the service was."""

    _of_loop = weakref.WeakKeyDictionary()

    def __init__(self, flight=TICKET_FLIGHT, wait=TICKET_WAIT):
        self.flight, self.wait = flight, wait
        self.gate = asyncio.Semaphore(flight)
        self.given = 0
        self.first_ask = None

    @classmethod
    def of_loop(cls):
        """The running loop's line with the default bounds (one for all its bots that were given none)."""
        loop = asyncio.get_running_loop()
        line = cls._of_loop.get(loop)
        if line is None:
            line = cls._of_loop[loop] = cls()
        return line

    def pace(self, now):
        """Tickets given a second since the first was asked (None before any was asked)."""
        return None if self.first_ask is None else self.given / max(now - self.first_ask, 1e-3)

    async def ticket(self, desk, aid, pid):
        """A ticket for the player from the desk; NoTicket naming the account service when none came."""
        loop = asyncio.get_running_loop()
        began = loop.time()
        if self.first_ask is None:
            self.first_ask = began
        try:
            await asyncio.wait_for(self.gate.acquire(), self.wait)
        except asyncio.TimeoutError:
            raise NoTicket(
                "no login ticket within %.0f s in line: the account service gave %d in %.0f s (%.1f a second), "
                "slower than these bots asked for them (fewer bots, logins further apart, or a longer wait in "
                "line)" % (self.wait, self.given, began + self.wait - self.first_ask,
                           self.pace(began + self.wait))) from None
        try:
            # Each request has its own time-out, so the thread never outlives the bot's bounds by much.
            ticket = await loop.run_in_executor(None, desk.ticket, aid, pid, TICKET_REQUEST_TIMEOUT)
        except TicketError as e:
            raise NoTicket("the account service refused the login ticket: %s" % e) from None
        except DeskUnreachable as e:
            raise NoTicket(str(e)) from None
        except (OSError, ValueError) as e:
            raise NoTicket("the account service did not answer the login ticket within %.0f s per request "
                           "(%s: %s); it gave %d tickets in this run" % (
                               TICKET_REQUEST_TIMEOUT, type(e).__name__, e, self.given)) from None
        finally:
            self.gate.release()
        self.given += 1
        return ticket


class World:
    """Opcodes and schemas of a script tree (the sample world by default)."""

    def __init__(self, scripts=SAMPLE_SCRIPTS):
        scripts = Path(scripts)
        self.op = read_lua_opcodes(scripts / "include" / "opcodes.lua")
        self.schema = Registry.from_folder(scripts / "include" / "protobuf")
        self.names = {v: k for k, v in self.op.items()}

    def encode(self, message, table):
        return self.schema.encode("sample." + message, table)

    def decode(self, message, data):
        return self.schema.decode("sample." + message, data)


@dataclass
class Secrets:
    """What a client shares with the gateway (the gateway's settings)."""
    key: bytes                      # Harbor.EncyptKey, 16 bytes
    salt: str                       # Harbor.RegisterSalt
    monitor_prefix: str = ""        # Harbor.MonitorPrefix
    monitor_suffix: str = ""        # Harbor.MonitorSuffix
    tickets: TicketDesk = None      # where login tickets come from; None: registers without one
    status: str = "scripts/run.sh status"   # where to see whether the gateway runs (a world's: its unit)


def legacy_bot_secret(ticket_key):
    """The bots' account secret of a run dir made before it had a `bot_secret` of its own."""
    return hmac.new(ticket_key.encode("utf-8"), b"bot accounts", hashlib.sha256).hexdigest()


def _bot_account_secret(secrets):
    """What the bots' account passwords derive from: `bot_secret`, which only the operator's tools hold (never
    the register salt every client is given, or any client could log in as a bot; nor the ticket key, which
    makes a ticket for any player), else, for an older run dir, the ticket key. Neither: ValueError."""
    if secrets.get("bot_secret"):
        return secrets["bot_secret"]
    if secrets.get("ticket_key"):
        return legacy_bot_secret(secrets["ticket_key"])
    raise ValueError("bots take tickets only with bot_secret in the secrets: their account passwords derive "
                     "from it, never from the register salt every client has")


def account_url(info):
    """The account service of a cluster.json (its address and port), or None when it names none."""
    port = (info or {}).get("ports", {}).get("account")
    if not port:
        return None
    return "http://%s:%d/" % ((info.get("addresses") or {}).get("account", "127.0.0.1"), port)


def status_hint(info, program):
    """Where to see whether `program` (harbor, account) of a cluster.json's world runs: the launcher's status
    for a local cluster; for a world across hosts (configure's cluster.json names its "world"), its service unit
    on its host."""
    info = info or {}
    if not info.get("world"):
        return "scripts/run.sh status" if program == "harbor" else LOCAL_STATUS
    return "systemctl status world-%s on %s" % (program, (info.get("addresses") or {}).get(program, "its host"))


def cluster_secrets(secrets, info=None, accounts=None):
    """A bot's Secrets from a cluster's secrets.json. Its logins take tickets from the account service at
    `accounts` (a URL), else at the cluster's (cluster.json `info`) when the secrets give the bots' accounts;
    ValueError when `accounts` is given and the secrets do not."""
    if accounts is None and (secrets.get("bot_secret") or secrets.get("ticket_key")):
        accounts = account_url(info)
    desk = TicketDesk(accounts, _bot_account_secret(secrets), status=status_hint(info, "account")) if accounts \
        else None
    return Secrets(bytes.fromhex(secrets["encypt_key"]), secrets["register_salt"], secrets.get("monitor_prefix", ""),
                   secrets.get("monitor_suffix", ""), desk, status_hint(info, "harbor"))


@dataclass
class BotStats:
    sent: int = 0                   # packets sent
    received: int = 0               # packets received
    registered: bool = False
    queued: bool = False
    queue_places: list = field(default_factory=list)    # each new place a queue query answered (0: admitted)
    logged_in: bool = False
    portal_done: bool = False
    resumed: bool = False           # a reconnect found the character where it was
    left: bool = False
    enter_maps: int = 0
    terrains: list = field(default_factory=list)    # scene-server id of each EnterMap
    moves_seen: int = 0             # Moved from others
    chats_seen: int = 0             # ChatSeen from others
    own_chats_seen: int = 0
    gone_seen: int = 0
    repeats: int = 0
    lost: int = 0
    reordered: int = 0
    error: str = ""
    login_failed: int = 0           # LoginFailed answers (the world could not load the character)
    forced_out: int = 0             # the gateway said the world dropped the player (code 6) and closed
    ticket_asked: float = 0.0       # when the first login asked for its ticket (Unix seconds; 0: none asked)
    ticket_given: float = 0.0       # when that ticket came (0: none came)
    last_spot: tuple = None         # (map id, x, y) where the bot last stood: its last move, else its last EnterMap
    last_seq: dict = field(default_factory=dict)    # sender gpid -> last sequence number
    shown: set = field(default_factory=set)         # senders whose last number came with their coming into view
    gaps: list = field(default_factory=list)        # the first few (sender, last seen, got, kind) that lost some

    def note_seq(self, sender, seq, appear=False, kind="move"):
        """Checks one sequence number; `appear` marks a sender that just came
        into view, whose messages out of view were never ours to see."""
        last = self.last_seq.get(sender)
        if last is not None and appear and seq > last:
            last = None
        if last is not None and not appear and sender in self.shown and seq < last:
            last = None         # numbering again in a new session
        if appear:
            self.shown.add(sender)
        else:
            self.shown.discard(sender)
        if last is not None:
            if seq == last:
                self.repeats += 1
                return
            if seq < last:
                self.reordered += 1
                if len(self.gaps) < GAPS_KEPT:
                    self.gaps.append((sender, last, seq, kind))
                return
            if seq > last + 1:
                self.lost += seq - last - 1
                if len(self.gaps) < GAPS_KEPT:
                    self.gaps.append((sender, last, seq, kind))
        self.last_seq[sender] = seq

    def summary(self):
        return {k: v for k, v in self.__dict__.items() if k not in ("last_seq", "shown")}


class AsyncClient:
    """The client side of one gateway connection: scrambles and numbers what it
    sends, frames the gateway's 7-byte-header packets."""

    def __init__(self, reader, writer, key, stats=None):
        self.reader = reader
        self.writer = writer
        self.scrambler = Scrambler(key)
        self.next_seq = 1
        self.stats = stats

    @classmethod
    async def connect(cls, host, port, key, stats=None, timeout=10.0, source=None):
        """source: the local address to connect from (another loopback address looks like another host)."""
        local = (source, 0) if source else None
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, local_addr=local), timeout)
        return cls(reader, writer, key, stats)

    def send(self, code, body=b"", encode=0):
        seq = self.next_seq
        if code != MSG_DO_MONITOR:
            self.next_seq = (self.next_seq + 1) & 0xFFFFFFFF
        self.writer.write(self.scrambler.apply(pack_client_packet(code, body, seq, encode)))
        if self.stats:
            self.stats.sent += 1

    async def recv(self):
        """(code, encode, body); asyncio.IncompleteReadError when the gateway closes."""
        head = await self.reader.readexactly(SMALL_HDR_SIZE)
        size, code, encode = unpack_client_header(head)
        if size < SMALL_HDR_SIZE:
            raise ValueError("gateway sent a size field of %d" % size)
        data = await self.reader.readexactly(size - SMALL_HDR_SIZE)
        if self.stats:
            self.stats.received += 1
        return code, encode, data

    async def close(self):
        try:
            await self.writer.drain()
        except ConnectionError:
            pass
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except ConnectionError:
            pass


class Bot:
    def __init__(self, world, secrets, host, port, aid, pid, steps=20, chat_every=4, interval=0.2,
                 portal=False, linger=1.0, rng=None, timeout=30.0, reconnect=0.0, home=(32.0, 32.0), roam=8.0, resume_seq=0,
                 ticket_line=None, source=None, meet=()):
        self.world = world
        self.secrets = secrets
        self.host, self.port = host, port
        self.aid, self.pid = aid, pid
        self.gpid = (aid << 32) | pid
        self.nick = "bot%d" % pid
        self.steps, self.chat_every, self.interval = steps, chat_every, interval
        self.portal, self.linger, self.timeout = portal, linger, timeout
        self.reconnect = reconnect          # seconds offline half-way through the walk; 0 = stay connected
        self.home, self.roam = home, roam   # the walk stays within roam cells of home on each axis
        self.resumed = False
        self.rng = rng or random.Random(pid)
        self.source = source                # local address to connect from; None: the system's choice
        self.meet = {(aid << 32) | p for p in meet} - {self.gpid}     # the players to meet on each map
        self._heard = {}                    # sender gpid -> kinds ("view", "move", "chat") heard on this map
        self._news = asyncio.Event()        # something was heard: a meeting may be complete
        self.stats = BotStats()
        self.seq = 0
        # The last number an earlier client of this player sent: a session that resumes the player (an
        # earlier client left it online) goes on from there, as the player's own client would.
        self.resume_seq = resume_seq
        self.ticket_line = ticket_line      # None: the running loop's own (TicketLine.of_loop)
        self.map_id = None
        self.position = None                # (x, y) of the last EnterMap
        self._entered = asyncio.Event()
        self._failed = None                 # reason of a LoginFailed answer to the login under way
        self.entered = None                 # the last EnterMap, as decoded
        self._closing = None                # why the gateway said it closes the connection, when it did
        self._connected = False             # a connection was made at all

    async def run(self):
        try:
            # Every wait has its own time-out; this bound only catches a bot that hangs
            # (with room for a busy machine, where the walk itself runs slow), each login's ticket included.
            logins = 2 if self.reconnect else 1
            line_wait = self.ticket_line.wait if self.ticket_line else TICKET_WAIT
            ticket = logins * (line_wait + 2 * TICKET_REQUEST_TIMEOUT + 5) if self.secrets.tickets else 0
            meetings = 3 * self.timeout if self.meet else 0
            await asyncio.wait_for(self._run(),
                                   3 * self.timeout + 4 * self.steps * self.interval + self.linger + ticket + meetings)
        except Exception as e:  # noqa: BLE001 - a bot reports, it never takes the others down
            self.stats.error = self.stats.error or self._explain(e)
        return self.stats

    def _explain(self, e):
        """The bot's error in words a user can act on: a closed connection names what the gateway said."""
        if isinstance(e, NoTicket):
            return str(e)
        text = "%s: %s" % (type(e).__name__, e)
        if not self._connected and isinstance(e, (OSError, asyncio.TimeoutError)):
            return "cannot connect to the gateway at %s:%d: is the cluster running (%s)? (%s)" % (
                self.host, self.port, self.secrets.status, text)
        if not isinstance(e, (ConnectionError, asyncio.IncompleteReadError)):
            return text
        if self._closing:
            return "connection closed: %s (%s)" % (self._closing, text)
        if not self.stats.registered:
            return "%s (%s)" % (REGISTER_UNANSWERED, text)
        return "the gateway closed the connection without a notice; its log says why (%s)" % text

    async def _ticket(self):
        """The login ticket from the account service, taken before connecting; None when the secrets name no
        ticket desk."""
        if self.secrets.tickets is None:
            return None
        asked = time.time()
        ticket = await (self.ticket_line or TicketLine.of_loop()).ticket(self.secrets.tickets, self.aid, self.pid)
        if not self.stats.ticket_given:
            self.stats.ticket_asked, self.stats.ticket_given = asked, time.time()
        return ticket

    async def _login(self):
        """Takes a ticket, connects, registers, logs in and waits for EnterMap; answers (conn, reader task)."""
        ticket = await self._ticket()
        conn = await AsyncClient.connect(self.host, self.port, self.secrets.key, self.stats, source=self.source)
        self._connected = True
        reader = None
        try:
            await self._register(conn, ticket)
            reader = asyncio.ensure_future(self._read(conn))
            self._entered.clear()
            self._failed = None
            self._heard = {}                # a meeting counts on the map where it happens
            conn.send(self.world.op["C2B_CHARACTER_LOGIN"], _body.Writer().string(self.nick).bytes(), ENCODE_BIN)
            await self._await_entry(conn)
            if self._failed is not None:
                raise LoginFailed(self._failed)
            return conn, reader
        except BaseException:
            if reader:
                reader.cancel()
            await conn.close()
            raise

    async def _await_entry(self, conn):
        """Waits for EnterMap (or LoginFailed) up to the time-out, pinging meanwhile as a client does, so
        that a login that waits long (the world's database away) does not look like an idle connection."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.timeout
        while True:
            try:
                await asyncio.wait_for(self._entered.wait(), min(PING_EVERY, max(0.0, deadline - loop.time())))
                return
            except asyncio.TimeoutError:
                if loop.time() >= deadline:
                    raise
                conn.send(CLIENT_PING)

    async def _run(self):
        op = self.world.op
        conn, reader = await self._login()
        if self.resumed:
            self.seq = max(self.seq, self.resume_seq)
        try:
            self.stats.logged_in = True
            await self._meet({"view"}, reader)
            x, y = self.home
            for step in range(1, self.steps + 1):
                if self.reconnect and step == self.steps // 2 + 1:
                    # The connection drops without a leave; a login within the
                    # logout time-out resumes the character where it stands.
                    reader.cancel()
                    await conn.close()
                    await asyncio.sleep(self.reconnect)
                    self.stats.last_seq.clear()     # what others said meanwhile never reached us
                    conn, reader = await self._login()
                    self.stats.resumed = self.resumed
                self._check_open(reader)
                x = min(self.home[0] + self.roam, max(self.home[0] - self.roam, x + self.rng.uniform(-2, 2)))
                y = min(self.home[1] + self.roam, max(self.home[1] - self.roam, y + self.rng.uniform(-2, 2)))
                self.seq += 1
                move = self.world.encode("Move", {"seq": self.seq, "x": x, "y": y})
                conn.send(op["C2M_MOVE"], move, ENCODE_PB)
                sent = self.world.decode("Move", move)      # the world holds a coordinate to a tenth
                self.stats.last_spot = (self.map_id, sent["x"], sent["y"])
                if self.chat_every and step % self.chat_every == 0:
                    self.seq += 1
                    text = "hello from %s (%d)" % (self.nick, self.seq)
                    conn.send(op["C2M_CHAT"], self.world.encode("Chat", {"seq": self.seq, "text": text}), ENCODE_PB)
                await conn.writer.drain()
                await asyncio.sleep(self.interval)
            if self.portal:
                await self._meet({"chat"} if self.chat_every and self.steps >= self.chat_every else {"move"},
                                 reader)
                self.stats.last_seq.clear()         # everyone in view is left behind
                self._heard = {}
                self._entered.clear()
                conn.send(op["C2M_PORTAL"], self.world.encode("Portal", {"map_id": 2}), ENCODE_PB)
                await asyncio.wait_for(self._entered.wait(), self.timeout)
                self.stats.portal_done = self.map_id == 2
                await self._meet({"view"}, reader)
            # Lingering ends early when the gateway closes the connection (its shutdown, a kick).
            await asyncio.wait({reader}, timeout=self.linger)
            self._check_open(reader)
            conn.send(CLIENT_ROLE_LEAVE)
            self.stats.left = True
            await conn.writer.drain()
        finally:
            reader.cancel()
            await conn.close()

    async def _meet(self, kinds, reader):
        """Holds until every player to meet was heard on this map with each of `kinds` (at most the bot's
        time-out: the others may be slow to come on a busy machine, never that slow)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.timeout
        while True:
            missing = sorted(g & 0xFFFFFFFF for g in self.meet if not kinds <= self._heard.get(g, set()))
            if not missing:
                return
            self._check_open(reader)
            left = deadline - loop.time()
            if left <= 0:
                raise asyncio.TimeoutError("did not meet player(s) %s on map %s within %.0f s (%s heard)" % (
                    missing, self.map_id, self.timeout, "/".join(sorted(kinds))))
            self._news.clear()
            try:
                await asyncio.wait_for(self._news.wait(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass

    def _hear(self, sender, kind):
        if sender in self.meet:
            # Coming into view is a move too.
            self._heard.setdefault(sender, set()).update({kind, "move"} if kind == "view" else {kind})
            self._news.set()

    @staticmethod
    def _check_open(reader):
        """Raises when the reader has ended: the gateway closed the connection (or what it sent was unreadable)."""
        if reader.done():
            reader.result()             # its own error, when it failed
            raise ConnectionResetError("the gateway closed the connection")

    async def _register(self, conn, ticket):
        digest = register_digest(self.secrets.salt, self.aid, self.pid, ticket or "")
        conn.send(CLIENT_REGISTER, register_body(self.aid, self.pid, digest, ticket))
        # A resumed character's scene may already be talking to the new connection.
        code, data = None, b""
        while code != CLIENT_REGISTER:
            code, _, data = await asyncio.wait_for(conn.recv(), self.timeout)
        result = data[0] if data else -1
        if result == 2:                         # online cap reached: wait in the queue
            self.stats.queued = True
            while True:
                await asyncio.sleep(0.5)
                conn.send(CLIENT_CHECKQUEUE)
                code, _, data = await asyncio.wait_for(conn.recv(), self.timeout)
                if code != CLIENT_CHECKQUEUE:
                    continue
                place = _body.Reader(data).i32()
                if not self.stats.queue_places or self.stats.queue_places[-1] != place:
                    self.stats.queue_places.append(place)
                if place == 0:
                    break
        elif result != 0:
            raise RuntimeError("register refused with result %d (%s)" % (result, REGISTER_RESULTS.get(result, "?")))
        self.stats.registered = True

    def own_chat(self, seq):
        """The bot's own chat line `seq` came back to it (a bot that times its round trips overrides it)."""

    async def _read(self, conn):
        op = self.world.op
        while True:
            try:
                code, _, data = await conn.recv()
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            if code in CLOSE_NOTICES:
                self._closing = CLOSE_NOTICES[code]
                if code == CLIENT_KICKPLAYER_BY_GM and data:
                    try:
                        self._closing += ": %s" % _body.Reader(data).string()
                    except ValueError:
                        pass
            elif code == op["M2C_ENTER_MAP"]:
                m = self.world.decode("EnterMap", data)
                self.entered = m
                self.map_id = m["map_id"]
                self.position = (m.get("x"), m.get("y"))
                self.stats.last_spot = (self.map_id,) + self.position
                self.resumed = bool(m.get("resumed"))
                self.stats.enter_maps += 1
                self.stats.terrains.append(m.get("terrain_id"))
                self._entered.set()
            elif code == op["M2C_MOVED"]:
                m = self.world.decode("Moved", data)
                if m["gpid"] != self.gpid:
                    self.stats.moves_seen += 1
                    self.stats.note_seq(m["gpid"], m["seq"], appear="nick" in m)
                    self._hear(m["gpid"], "view" if "nick" in m else "move")
            elif code == op["M2C_CHAT"]:
                m = self.world.decode("ChatSeen", data)
                if m["gpid"] == self.gpid:
                    self.stats.own_chats_seen += 1
                    self.own_chat(m["seq"])
                else:
                    self.stats.chats_seen += 1
                    self.stats.note_seq(m["gpid"], m["seq"], kind="chat")
                    self._hear(m["gpid"], "chat")
            elif code == op.get("B2C_LOGIN_FAILED"):
                self.stats.login_failed += 1
                m = self.world.decode("LoginFailed", data)
                self._failed = m["reason"] + (" (permanent: do not log in again with it)" if m.get("permanent")
                                              else "")
                self._entered.set()
            elif code == CLIENT_INIT_DATA_ERROR:
                self.stats.forced_out += 1
                self._closing = "the world dropped the player: log in again"
            elif code == op["M2C_GONE"]:
                self.stats.gone_seen += 1
                self.stats.last_seq.pop(self.world.decode("Gone", data)["gpid"], None)


async def run_bots(world, secrets, host, port, count, aid=1, first_pid=1, spread=0.05, live=None, resume_seqs=None,
                   meet=False, **bot_args):
    """Runs count bots (player ids first_pid ...), starting one every `spread`
    seconds; answers their BotStats in player-id order. `live`, a list, gets
    the Bot objects at once (to read their counters while they run);
    `resume_seqs` maps a player id to the last number an earlier bot of it sent;
    `meet`: every bot meets all the others on each map (see Bot)."""
    resume_seqs = resume_seqs or {}
    pids = range(first_pid, first_pid + count)
    bots = [Bot(world, secrets, host, port, aid, pid, resume_seq=resume_seqs.get(pid, 0),
                meet=pids if meet else (), **bot_args) for pid in pids]
    if live is not None:
        live.extend(bots)

    async def start(i, bot):
        await asyncio.sleep(i * spread)
        return await bot.run()

    return await asyncio.gather(*(start(i, b) for i, b in enumerate(bots)))


async def probe(host, port, secrets, aid=1, pid=1, timeout=3.0, expect=None, source=None):
    """One latency probe from a connection that does not register (from the local address `source`, None: the
    system's choice): answers the decoded answers (one per scene server and one from vault) that arrive
    within the timeout, or until `expect` of them arrived, each with 'rtt_us'."""
    conn = await AsyncClient.connect(host, port, secrets.key, source=source)
    answers = []
    try:
        digest = monitor_digest(secrets.monitor_prefix, pid, secrets.monitor_suffix)
        stamp = time.time_ns() // 1000
        conn.send(MSG_DO_MONITOR, _body.Writer().u32(pid).u32(aid).string(digest).u64(stamp).bytes())
        deadline = time.monotonic() + timeout
        while expect is None or len(answers) < expect:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                code, _, data = await asyncio.wait_for(conn.recv(), left)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError):
                break
            if code == MSG_DO_MONITOR:
                a = read_probe_answer(data)
                a["rtt_us"] = time.time_ns() // 1000 - a["client_stamp"]
                answers.append(a)
    finally:
        await conn.close()
    return answers


def probe_tiers(answer):
    """Round trips of one probe answer in microseconds, by hop: the whole way,
    the cluster's share of it (gateway handler start to the gateway's send to
    the client, so without the client's own legs, which on a loaded machine
    are mostly the client process waiting for a CPU), gateway <-> keystone,
    keystone <-> the far side, and the far side's own time."""
    s = answer["stamps"]
    far = "vault" if answer["server_id"] == 0 else "terrain%d" % answer["server_id"]
    return {
        "total": answer["rtt_us"],
        "harbor handler->client send": s[13] - s[0],
        "harbor<->keystone": s[11] - s[1],
        "keystone<->%s" % far: s[8] - s[4],
        far: s[7] - s[5],
    }
