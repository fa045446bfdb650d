"""The administration protocol toward keystone's command port, as builders, readers and a small client.

Link header on every packet (see `link`); keystone overwrites the packet id of
each request with the tool's connection index and answers carry it. Bodies
raw little-endian:

    4009 register      -> Str token
                       <- U8 0 + U32 index | U8 1 wrong token | U8 2 no index free
    4010 map list      -> (empty)
                       <- U8 0, U8 n, n x {U16 scene-server id, Str address}, Str vault address
    4030 online        -> (empty)       <- the request body + Str report ending "all total:<n>\\n"
    4011 script reload -> U8 flags x 4 (keystone, scene servers, vault, gateway)
    4035 config reload -> U8 flags x 4
    7    kick          -> uid = character key (gcid), body passed to the client
                       <- the same packet with uid = player key; nothing for an unknown gcid

Reload answers, each tier with its own opcode:

    tier        scripts                 configuration
    keystone    4011 U8 ok              4035 U8 0
    terrain     4012 U8 ok, I16 id      4036 U8 1, I16 id
    vault       4013 U8 ok              4037 U8 ok
    harbor      4039 U8 ok              4038 U8 0
                (only with gateway scripts)

"ok" is 0 when the reload went through and 1 when it failed. vault reloads
its configuration at once and answers how it went; keystone, the scene
servers and the gateway answer before the reload at the end of their tick,
that they took it up (0, a scene server 1).

A 4011 body of 3 bytes leaves the gateway flag set; a 4035 body shorter than
4 bytes is not read at all (defaults 0, 0, 0, 1), so `reload_body` always
writes four bytes.
"""

import re
import time
from dataclasses import dataclass

from . import opcodes
from .body import Reader, Writer
from .link import LinkConn

__all__ = [
    "TIERS", "RELOAD_ANSWERS", "register_body", "read_register_answer", "read_map_list",
    "read_online_report", "online_total", "reload_body", "read_reload_answer", "expected_reload_answers",
    "ReloadAnswer", "reload_verdict", "OK", "FAILED", "TAKEN_UP", "AdminClient", "AdminError",
]

TIERS = ("keystone", "terrain", "vault", "harbor")

# opcode -> (tier, kind)
RELOAD_ANSWERS = {
    opcodes.CM2B_LUA_RELOAD: ("keystone", "scripts"),
    opcodes.M2B_LUA_RELOAD_RSP: ("terrain", "scripts"),
    opcodes.D2B_LUA_RELOAD_RSP: ("vault", "scripts"),
    opcodes.P2B_LUA_RELOAD_RSP: ("harbor", "scripts"),
    opcodes.CM2B_CFG_RELOAD: ("keystone", "config"),
    opcodes.M2B_CFG_RELOAD_RSP: ("terrain", "config"),
    opcodes.D2B_CFG_RELOAD_RSP: ("vault", "config"),
    opcodes.P2B_CFG_RELOAD_RSP: ("harbor", "config"),
}
REQUEST = {"scripts": opcodes.CM2B_LUA_RELOAD, "config": opcodes.CM2B_CFG_RELOAD}


class AdminError(RuntimeError):
    pass


def register_body(token):
    return Writer().string(token).bytes()


def read_register_answer(body):
    """(result, index or None)"""
    r = Reader(body)
    result = r.u8()
    index = r.u32() if result == 0 else None
    r.expect_end()
    return result, index


def read_map_list(body):
    """([(scene-server id, address), ...], vault address)"""
    r = Reader(body)
    if r.u8() != 0:
        raise AdminError("map list answer does not start with 0")
    servers = [(r.u16(), r.string()) for _ in range(r.u8())]
    vault = r.string()
    r.expect_end()
    return servers, vault


def read_online_report(body, request_body=b""):
    """The report text appended to the echoed request."""
    if not body.startswith(request_body):
        raise AdminError("online answer does not echo the request")
    r = Reader(body[len(request_body):])
    text = r.string()
    r.expect_end()
    return text


def online_total(report):
    """The player count of an online report ("all total:" n), or None."""
    m = re.search(r"all total:\s*(-?\d+)", report)
    return int(m.group(1)) if m else None


def reload_body(flags):
    """Four flag bytes in the order keystone, scene servers, vault, gateway."""
    flags = list(flags)
    if len(flags) != 4:
        raise ValueError("a reload takes four flags (keystone, terrain, vault, harbor), got %r" % (flags,))
    w = Writer()
    for f in flags:
        w.u8(1 if f else 0)
    return w.bytes()


@dataclass
class ReloadAnswer:
    tier: str
    kind: str
    result: int
    terrain_id: int = None


OK = "ok"
FAILED = "FAILED"
TAKEN_UP = "taken up"       # a configuration reload, done at the end of the program's tick


def reload_verdict(answer):
    """What one ReloadAnswer tells: every tier answers a script reload 0 when its scripts loaded (OK) and 1 when
    they did not (FAILED: its log names why). keystone, the gateway (0) and a scene server (1) answer a
    configuration reload when they took it up (TAKEN_UP); vault reloads at once and answers 0 or 1 (FAILED: its
    configuration file did not reload)."""
    if answer.kind == "config" and (answer.tier == "terrain" or (answer.tier != "vault" and answer.result == 0)):
        return TAKEN_UP
    return OK if answer.result == 0 else FAILED


def read_reload_answer(packet):
    """A ReloadAnswer for one of the eight answer opcodes, else None."""
    tier_kind = RELOAD_ANSWERS.get(packet.opcode)
    if tier_kind is None:
        return None
    tier, kind = tier_kind
    r = Reader(packet.body)
    result = r.u8()
    terrain_id = r.i16() if tier == "terrain" else None
    r.expect_end()
    return ReloadAnswer(tier, kind, result, terrain_id)


def expected_reload_answers(kind, flags, terrain_ids, harbor_has_scripts=True):
    """The (tier, terrain id or None) pairs a reload is answered with."""
    k, t, v, h = (bool(f) for f in flags)
    out = []
    if k:
        out.append(("keystone", None))
    if t:
        out += [("terrain", i) for i in sorted(terrain_ids)]
    if v:
        out.append(("vault", None))
    if h and (kind == "config" or harbor_has_scripts):
        out.append(("harbor", None))
    return out


class AdminClient:
    """One tool connection: `AdminClient.connect(host, port)`, then `register(token)`."""

    def __init__(self, conn):
        self.conn = conn
        self.index = None

    @classmethod
    def connect(cls, host, port, timeout=5.0, source=None):
        """source: the local address to connect from (keystone admits tools only from
        Keystone.CommanderAllowIPs); None: the system's choice."""
        return cls(LinkConn.connect(host, port, timeout, source=source))

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def register(self, token, timeout=5.0):
        """Answers (result, index); raises AdminError for a refusal."""
        self.conn.send(opcodes.CM2B_REGISTER, register_body(token))
        result, index = read_register_answer(self.conn.recv_until(opcodes.CM2B_REGISTER, timeout).body)
        if result == 1:
            raise AdminError("keystone refused the token")
        if result == 2:
            raise AdminError("keystone has no free tool index")
        self.index = index
        return result, index

    def map_list(self, timeout=5.0):
        self.conn.send(opcodes.CM2B_GET_MAP_LIST)
        return read_map_list(self.conn.recv_until(opcodes.CM2B_GET_MAP_LIST, timeout).body)

    def online_report(self, timeout=5.0):
        self.conn.send(opcodes.CM2B_GET_ONLINE_INFO)
        return read_online_report(self.conn.recv_until(opcodes.CM2B_GET_ONLINE_INFO, timeout).body)

    def reload(self, kind, flags, timeout=5.0, terrain_ids=None, harbor_has_scripts=True):
        """Sends a reload and collects the answers until every expected tier
        answered or the time is up. Answers (answers, missing): ReloadAnswers in
        arrival order, and the expected (tier, id) pairs that did not answer.
        terrain_ids None asks the map list first."""
        if kind not in REQUEST:
            raise ValueError("reload kind is 'scripts' or 'config', got %r" % (kind,))
        if terrain_ids is None:
            terrain_ids = [i for i, _ in self.map_list(timeout)[0]] if flags[1] else []
        expected = expected_reload_answers(kind, flags, terrain_ids, harbor_has_scripts)
        self.conn.send(REQUEST[kind], reload_body(flags))
        answers = []
        missing = list(expected)
        deadline = time.monotonic() + timeout
        while missing:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                packet = self.conn.recv(left)
            except TimeoutError:
                break
            answer = read_reload_answer(packet)
            if answer is None or answer.kind != kind:
                continue
            answers.append(answer)
            key = (answer.tier, answer.terrain_id)
            if key in missing:
                missing.remove(key)
        return answers, missing

    def held(self, gcids, timeout=5.0, batch=100):
        """The character keys of `gcids` whose players keystone still holds (those logging out included). keystone
        answers a kick only for a character it holds, in order, and passes it on to the gateway, which finds no
        client for a player who has left: a kick, each closed by a map-list request, asks of players who have
        left whether keystone still holds them. A player with a client is kicked. Callers that know players
        only by player key rely on the sample scripts, which make a character's key its player key."""
        gcids, held = list(gcids), set()
        wanted = lambda p: p.opcode in (opcodes.CLIENT_KICKPLAYER_BY_GM, opcodes.CM2B_GET_MAP_LIST)  # noqa: E731
        for start in range(0, len(gcids), batch):
            part = gcids[start:start + batch]
            for gcid in part:
                self.conn.send(opcodes.CLIENT_KICKPLAYER_BY_GM, uid=gcid)
                self.conn.send(opcodes.CM2B_GET_MAP_LIST)
            for gcid in part:
                if self.conn.recv_until(wanted, timeout).opcode == opcodes.CLIENT_KICKPLAYER_BY_GM:
                    held.add(gcid)
                    self.conn.recv_until(opcodes.CM2B_GET_MAP_LIST, timeout)
        return held

    def kick(self, gcid, body=b"", timeout=3.0):
        """Kicks the player of a character key; answers its player key, or None
        when keystone knows no such character (it sends nothing then)."""
        self.conn.send(opcodes.CLIENT_KICKPLAYER_BY_GM, body, uid=gcid)
        try:
            return self.conn.recv_until(opcodes.CLIENT_KICKPLAYER_BY_GM, timeout).uid
        except TimeoutError:
            return None
