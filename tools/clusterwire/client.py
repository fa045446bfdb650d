"""The game-client protocol toward the gateway: 7-byte client header, sequence numbers, scramble, admission messages.

Client header (7 bytes, little-endian), the only header on client links:

    offset width type  field
    0      4     u32   size     see below
    4      2     u16   code     the opcode (codes 0..49) or the Lua opcode (50 and up)
    6      1     u8    encode   0 JSON, 1 BIN, 2 PB

- Client -> gateway: header, body, then a u32 sequence number (never 0; first
  packet 1, then one more per packet). size counts all three: 7 + body + 4.
  The latency probe (code 49) bypasses the sequence check; it still carries a
  non-zero number but does not advance the count.
- Gateway -> client: header and body; size = 7 + body; nothing follows.

Scramble: every byte the client sends is XORed with key[(i + counter) & 15],
i counting from 0 within a chunk, the counter starting at 0 on connect and
growing by every byte sent (u32, wrapping). Scrambling and descrambling are the
same operation. Nothing is scrambled toward the client.

Messages (bodies raw little-endian, strings varint-prefixed):

    code 1 register     -> u32 aid, u32 pid, string digest [+ string login ticket]
                        <- u8 result (encode 1): 0 admitted, 1 no central-server link,
                           2 waiting, 3 aid or pid 0, 4 digest mismatch,
                           5 waiting list full (1, 3, 4, 5 close the connection)
    code 2 ping         -> empty;  <- empty (encode 1)
    code 3 queue query  -> empty;  <- i32 position (encode 1): 0 admitted, n place
    code 4 kicked by another connection of the same key: empty, then closed
    code 5 shutdown notice: u32 milliseconds until the gateway closes the connection
    code 7 kicked by an administrator: the tool's body (the sample tool: string reason), then closed
    code 8 refused address: string peer address, then closed
    code 9 role leave   -> empty, no answer
    code 49 probe       -> u32 pid, u32 aid, string digest, u64 stamp

Register digest: lowercase hex MD5 of salt + "|-|" + aid + "|-|" + pid + "|-|" +
ticket, both ids as signed 32-bit decimals, the ticket "" when none is sent
(clusterwire.tickets: what a ticket is and where a client gets one). Probe digest: MD5 hex of
first + "|-|" + pid + "|-|" + second (pid signed decimal). Salt, probe texts and
the scramble key are settings of the gateway, so every test passes its own.

Probe answer (code 49 back to the client, one per scene server plus one
from the database server): u64 client descriptor, u64 connection identity,
u64 the client's stamp, u64 gateway handler start, then the stamps of the way
(gateway send, central frame, central handler), u8 scene-server id (0 for the
database server's copy), then ten more u64 stamps (central send, far side frame,
handler and send, central frame, handler and send, gateway frame, handler and
send): 17 u64 and one u8, 137 bytes.

Policy file: a connection whose first bytes are POLICY_REQUEST (scrambled like
any other bytes) is answered with POLICY_RESPONSE and closed.
"""

import hashlib
import struct
import time
from dataclasses import dataclass

from . import body as _body
from .link import DEFAULT_MAX_PACKET, StreamConn, _as_bytes

__all__ = [
    "SMALL_HDR_SIZE", "CLIENT_OPCODE_END", "SEQ_SIZE", "POLICY_REQUEST", "POLICY_RESPONSE",
    "REGISTER_RESULTS", "RET_SUCCESS", "RET_NOTFOUNDKEYSTONE", "RET_MAXPLAYERNUM", "RET_PARAM_ERROR",
    "RET_MD5ERROR", "NOTIFY_LOGOUT", "CLIENT_KICKPLAYER_BY_GM", "RET_MAX_DELAY_PLAYER_NUM",
    "pack_client_header", "unpack_client_header", "pack_client_packet", "pack_server_packet",
    "scramble", "Scrambler", "signed32", "register_digest", "monitor_digest", "register_body",
    "probe_body", "read_probe_answer", "ClientPacket", "ClientConn",
]

SMALL_HDR_SIZE = 7
SEQ_SIZE = 4
CLIENT_OPCODE_END = 50

POLICY_REQUEST = b"<policy-file-request/>"
POLICY_RESPONSE = (b'<?xml version="1.0"?><cross-domain-policy><allow-access-from domain="*" '
                   b'to-ports="*" /></cross-domain-policy>')
assert len(POLICY_REQUEST) == 22 and len(POLICY_RESPONSE) == 109

CLIENT_REGISTER = 1
CLIENT_PING = 2
CLIENT_CHECKQUEUE = 3
CLIENT_KICKPLAYER_BY_OTHER = 4
NOTIFY_LOGOUT = 5
CLIENT_INIT_DATA_ERROR = 6      # the world dropped the player: log in again
CLIENT_KICKPLAYER_BY_GM = 7
CLIENT_IP_LIMIT = 8
CLIENT_ROLE_LEAVE = 9
MSG_DO_MONITOR = 49

RET_SUCCESS = 0
RET_NOTFOUNDKEYSTONE = 1
RET_MAXPLAYERNUM = 2
RET_PARAM_ERROR = 3
RET_MD5ERROR = 4
RET_MAX_DELAY_PLAYER_NUM = 5
REGISTER_RESULTS = {
    0: "RET_SUCCESS", 1: "RET_NOTFOUNDKEYSTONE", 2: "RET_MAXPLAYERNUM",
    3: "RET_PARAM_ERROR", 4: "RET_MD5ERROR", 5: "RET_MAX_DELAY_PLAYER_NUM",
}

_SMALL = struct.Struct("<IHB")


def pack_client_header(size, code, encode=0):
    return _SMALL.pack(size, code, encode)


def unpack_client_header(data):
    """Answers (size, code, encode) of the first 7 bytes."""
    if len(data) < SMALL_HDR_SIZE:
        raise _body.ShortBody("a client header needs 7 bytes, got %d" % len(data))
    return _SMALL.unpack_from(data, 0)


def pack_client_packet(code, body=b"", seq=1, encode=0, size=None):
    """A client -> gateway packet, unscrambled: header, body, u32 sequence number.
    size overrides the size field (for malformed packets)."""
    body = _as_bytes(body)
    if size is None:
        size = SMALL_HDR_SIZE + len(body) + SEQ_SIZE
    return pack_client_header(size, code, encode) + body + struct.pack("<I", seq)


def pack_server_packet(code, body=b"", encode=0):
    """A gateway -> client packet: header and body."""
    body = _as_bytes(body)
    return pack_client_header(SMALL_HDR_SIZE + len(body), code, encode) + body


def scramble(data, key, counter=0):
    """Answers (scrambled bytes, new counter); the same call descrambles."""
    if len(key) != 16:
        raise ValueError("the scramble key has 16 bytes, got %d" % len(key))
    out = bytes(b ^ key[(i + counter) & 15] for i, b in enumerate(data))
    return out, (counter + len(data)) & 0xFFFFFFFF


class Scrambler:
    """Per-connection scramble state: `apply(chunk)` scrambles and advances."""

    def __init__(self, key, counter=0):
        self.key = bytes(key)
        if len(self.key) != 16:
            raise ValueError("the scramble key has 16 bytes, got %d" % len(self.key))
        self.counter = counter

    def apply(self, data):
        out, self.counter = scramble(data, self.key, self.counter)
        return out


def signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def register_digest(salt, aid, pid, ticket=""):
    text = "%s|-|%d|-|%d|-|%s" % (salt, signed32(aid), signed32(pid), ticket)
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def monitor_digest(first, pid, second):
    text = "%s|-|%d|-|%s" % (first, signed32(pid), second)
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def register_body(aid, pid, digest, ticket=None):
    """ticket None sends no ticket field at all (an older client)."""
    w = _body.Writer().u32(aid).u32(pid).string(digest)
    if ticket is not None:
        w.string(ticket)
    return w.bytes()


def probe_body(pid, aid, digest, stamp=None):
    """The probe as a client sends it; stamp None sends only the first three fields."""
    w = _body.Writer().u32(pid).u32(aid).string(digest)
    if stamp is not None:
        w.u64(stamp)
    return w.bytes()


def read_probe_answer(body):
    """The probe answer as a dict: fd, identity, client_stamp, server_id and
    stamps (the 14 time stamps after the client's, gateway handler start first)."""
    r = _body.Reader(body)
    fd, identity, client_stamp = r.u64(), r.u64(), r.u64()
    stamps = [r.u64() for _ in range(4)]
    server_id = r.u8()
    stamps += [r.u64() for _ in range(10)]
    r.expect_end()
    return {"fd": fd, "identity": identity, "client_stamp": client_stamp,
            "server_id": server_id, "stamps": stamps}


@dataclass
class ClientPacket:
    """A gateway -> client packet."""

    code: int
    encode: int = 0
    body: bytes = b""
    size: int = None

    def reader(self):
        return _body.Reader(self.body)

    def code_or_opcode(self):
        return self.code


class ClientConn(StreamConn):
    """A game client: scrambles what it sends with `key`, numbers its packets,
    frames the gateway's 7-byte-header packets.

    `ClientConn.connect(host, port, timeout, key=..., salt=...)`."""

    def __init__(self, sock, key, salt=None, max_packet=DEFAULT_MAX_PACKET):
        super().__init__(sock, max_packet)
        self.scrambler = Scrambler(key)
        self.salt = salt
        self.next_seq = 1

    def _outgoing(self, data):
        return self.scrambler.apply(data)

    def send_raw(self, data, scrambled=True):
        """Writes bytes; scrambled=False bypasses the scramble (and its counter)."""
        if scrambled:
            super().send_raw(data)
        else:
            self.sock.settimeout(self.send_timeout)
            self.sock.sendall(bytes(data))

    min_size = SMALL_HDR_SIZE

    def _packet(self, data):
        _, code, encode = _SMALL.unpack_from(data, 0)
        return ClientPacket(code=code, encode=encode, body=data[SMALL_HDR_SIZE:], size=len(data))

    def send(self, code, body=b"", encode=0, seq=None, size=None):
        """Sends one packet and answers its sequence number. seq None takes the
        next number and advances it (except for the probe, code 49); an explicit
        seq is sent as given and leaves the count alone."""
        if seq is None:
            seq = self.next_seq
            if code != MSG_DO_MONITOR:
                self.next_seq = (self.next_seq + 1) & 0xFFFFFFFF
        self.send_raw(pack_client_packet(code, body, seq, encode, size))
        return seq

    def send_register(self, aid, pid, digest=None, ticket=None):
        """The register request; digest None computes it from the salt (and the ticket, when one is sent)."""
        if digest is None:
            if self.salt is None:
                raise ValueError("no salt given for the register digest")
            digest = register_digest(self.salt, aid, pid, ticket or "")
        return self.send(CLIENT_REGISTER, register_body(aid, pid, digest, ticket))

    def _reply(self, code, timeout):
        """A reader over the body of the next packet with that code."""
        return self.recv_until(code, timeout).reader()

    def register(self, aid, pid, digest=None, timeout=5.0, ticket=None):
        """Sends the register request and answers the result byte."""
        self.send_register(aid, pid, digest, ticket)
        return self._reply(CLIENT_REGISTER, timeout).u8()

    def queue_position(self, timeout=5.0):
        """Sends the queue query and answers the position (0 admitted)."""
        self.send(CLIENT_CHECKQUEUE)
        return self._reply(CLIENT_CHECKQUEUE, timeout).i32()

    def ping(self, timeout=5.0):
        """Sends a ping and waits for its answer; answers the answer packet."""
        self.send(CLIENT_PING)
        return self.recv_until(CLIENT_PING, timeout)

    def leave(self):
        """Role leave; the gateway sends no answer."""
        return self.send(CLIENT_ROLE_LEAVE)

    def send_probe(self, pid, aid, digest, stamp=None):
        """The latency probe; stamp None means the current time in microseconds."""
        if stamp is None:
            stamp = time.time_ns() // 1000
        return self.send(MSG_DO_MONITOR, probe_body(pid, aid, digest, stamp))

    def send_policy_request(self, scrambled=True):
        self.send_raw(POLICY_REQUEST, scrambled=scrambled)

    def recv_policy_response(self, timeout=5.0):
        """Reads until the peer closes; answers all bytes it sent (the policy
        answer is plain text, not a packet)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._fill(deadline)
            except ConnectionError:
                out = bytes(self._buf)
                self._buf.clear()
                return out

    def expect_refused(self, timeout=5.0):
        """A refused connection gets one code-8 packet holding its address as a
        string, then the close; answers the address."""
        packets = self.expect_closed(timeout)
        if len(packets) != 1 or packets[0].code != CLIENT_IP_LIMIT:
            raise AssertionError("expected one code-8 packet before the close, got %r" % (packets,))
        r = packets[0].reader()
        address = r.string()
        r.expect_end()
        return address
