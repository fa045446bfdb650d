"""Server-to-server links: the 33-byte link header, framing, a connecting peer and a listener.

Every packet on a link between the programs (and on the administration tool
link) starts with this header, little-endian, followed by the body:

    offset width type  field        meaning
    0      4     u32   size         header + body in bytes (33 .. receive-buffer size)
    4      2     u16   opcode       internal opcode (0 = plain script message)
    6      2     u16   lua_opcode   script message number, 0 = none
    8      1     u8    encode       0 JSON, 1 BIN, 2 PB
    9      8     u64   uid          low u32 (offset 9) = local id (cid/pid),
                                    high u32 (offset 13) = area id (aid)
    17     4     u32   packet_id
    21     4     u32   proxy_type
    25     8     u64   uid_saved    low u32 (offset 25) = saved local id,
                                    high u32 (offset 29) = saved area id

Bytes 9..32 are the cookie block (six u32 cookies). A uid is (aid << 32) | local id.

Routing prefix of to-client packets (first bytes of the body, raw whatever the
body's mode): i8 to_all; when 0, u16 n and n u64 player keys; the client body follows.

`LinkConn` frames whole packets out of the stream (`recv`), `LinkListener` plays a
server that a program connects to. Timeouts raise TimeoutError; a peer that
closes raises ConnectionError (subclass `PeerClosed`).
"""

import select
import socket
import struct
import time
from dataclasses import dataclass

from . import body as _body
from . import messages as _messages
from . import opcodes

__all__ = [
    "HEADER_SIZE", "HEADER_LAYOUT", "ENCODE_TYPE_JSON", "ENCODE_TYPE_BIN", "ENCODE_TYPE_PB",
    "FIELD_MSGSIZE_POS", "FIELD_OPCODE_POS", "FIELD_LUAOPCODE_POS", "FIELD_ENCODE_POS",
    "FIELD_COOKIES_POS", "FIELD_COOKIES_BYTES", "FIELD_COOKIES_UID_POS", "FIELD_COOKIES_AID_POS",
    "FIELD_COOKIES_PACKETID_POS", "FIELD_COOKIES_PROXY_TYPE_POS", "FIELD_COOKIES_UID_SAVED_POS",
    "FIELD_COOKIES_AID_SAVED_POS", "DEFAULT_MAX_PACKET",
    "make_uid", "split_uid", "pack_header", "unpack_header", "LinkPacket",
    "pack_routing_prefix", "unpack_routing_prefix",
    "PeerClosed", "FramingError", "StreamConn", "LinkConn", "LinkListener",
]

HEADER_SIZE = 33
FIELD_MSGSIZE_POS = 0
FIELD_OPCODE_POS = 4
FIELD_LUAOPCODE_POS = 6
FIELD_ENCODE_POS = 8
FIELD_COOKIES_POS = 9
FIELD_COOKIES_BYTES = 24
FIELD_PER_COOKIE_BYTE = 4
FIELD_COOKIES_UID_POS = 9
FIELD_COOKIES_AID_POS = 13
FIELD_COOKIES_PACKETID_POS = 17
FIELD_COOKIES_PROXY_TYPE_POS = 21
FIELD_COOKIES_UID_SAVED_POS = 25
FIELD_COOKIES_AID_SAVED_POS = 29

ENCODE_TYPE_JSON = 0
ENCODE_TYPE_BIN = 1
ENCODE_TYPE_PB = 2

# A link refuses packets of its receive-buffer size or more (4 MiB by default).
DEFAULT_MAX_PACKET = 4 * 1024 * 1024

# (offset, struct code, field name): the header as a table, in wire order.
HEADER_LAYOUT = (
    (FIELD_MSGSIZE_POS, "I", "size"),
    (FIELD_OPCODE_POS, "H", "opcode"),
    (FIELD_LUAOPCODE_POS, "H", "lua_opcode"),
    (FIELD_ENCODE_POS, "B", "encode"),
    (FIELD_COOKIES_UID_POS, "Q", "uid"),
    (FIELD_COOKIES_PACKETID_POS, "I", "packet_id"),
    (FIELD_COOKIES_PROXY_TYPE_POS, "I", "proxy_type"),
    (FIELD_COOKIES_UID_SAVED_POS, "Q", "uid_saved"),
)
_HEADER = struct.Struct("<" + "".join(code for _, code, _ in HEADER_LAYOUT))
assert _HEADER.size == HEADER_SIZE
_FIELD_NAMES = tuple(name for _, _, name in HEADER_LAYOUT)


def make_uid(aid, local_id):
    return ((aid & 0xFFFFFFFF) << 32) | (local_id & 0xFFFFFFFF)


def split_uid(uid):
    """Answers (aid, local id)."""
    return uid >> 32, uid & 0xFFFFFFFF


def _fold_uid_parts(fields, uid_key, aid_key, cid_key):
    aid = fields.pop(aid_key, None)
    cid = fields.pop(cid_key, None)
    if aid is None and cid is None:
        return
    if fields.get(uid_key):
        raise ValueError("give %s or %s/%s, not both" % (uid_key, aid_key, cid_key))
    fields[uid_key] = make_uid(aid or 0, cid or 0)


def _normalise_fields(fields):
    fields = dict(fields)
    _fold_uid_parts(fields, "uid", "aid", "cid")
    _fold_uid_parts(fields, "uid_saved", "aid_saved", "cid_saved")
    unknown = set(fields) - set(_FIELD_NAMES)
    if unknown:
        raise TypeError("unknown header fields: %s" % ", ".join(sorted(unknown)))
    return fields


def pack_header(**fields):
    """The 33 header bytes. Fields as in the layout (missing ones are 0, size
    defaults to 33); aid/cid and aid_saved/cid_saved may stand for uid and uid_saved."""
    fields = _normalise_fields(fields)
    values = {name: 0 for name in _FIELD_NAMES}
    values["size"] = HEADER_SIZE
    values.update(fields)
    return _HEADER.pack(*(values[name] for name in _FIELD_NAMES))


def unpack_header(data):
    """Header fields of the first 33 bytes as a dict (size, opcode, lua_opcode,
    encode, uid, packet_id, proxy_type, uid_saved)."""
    if len(data) < HEADER_SIZE:
        raise _body.ShortBody("a link header needs 33 bytes, got %d" % len(data))
    return dict(zip(_FIELD_NAMES, _HEADER.unpack_from(data, 0)))


def _as_bytes(body):
    if hasattr(body, "bytes") and callable(body.bytes):
        return body.bytes()
    return bytes(body)


@dataclass
class LinkPacket:
    """One link packet: header fields and body. `size` is the size field as
    received; when building, None means 33 + len(body)."""

    opcode: int = 0
    lua_opcode: int = 0
    encode: int = 0
    uid: int = 0
    packet_id: int = 0
    proxy_type: int = 0
    uid_saved: int = 0
    body: bytes = b""
    size: int = None

    @property
    def cid(self):
        return self.uid & 0xFFFFFFFF

    @property
    def aid(self):
        return self.uid >> 32

    @property
    def cid_saved(self):
        return self.uid_saved & 0xFFFFFFFF

    @property
    def aid_saved(self):
        return self.uid_saved >> 32

    @property
    def name(self):
        return opcodes.name(self.opcode)

    def reader(self):
        return _body.Reader(self.body)

    def code_or_opcode(self):
        return self.opcode

    def header_fields(self):
        return {name: getattr(self, name) for name in _FIELD_NAMES if name != "size"}

    def to_bytes(self):
        size = HEADER_SIZE + len(self.body) if self.size is None else self.size
        return pack_header(size=size, **self.header_fields()) + bytes(self.body)

    @classmethod
    def from_bytes(cls, data):
        """A packet from exactly one framed packet (header and body)."""
        fields = unpack_header(data)
        return cls(body=bytes(data[HEADER_SIZE:]), **fields)


def pack_routing_prefix(to_all, keys=()):
    """The routing prefix: i8 to_all; when 0, u16 count and the u64 keys."""
    w = _body.Writer().i8(to_all)
    if to_all == 0:
        w.u16(len(keys))
        for key in keys:
            w.u64(key)
    return w.bytes()


def unpack_routing_prefix(data):
    """Answers (to_all, keys, client body)."""
    r = _body.Reader(data)
    to_all = r.i8()
    keys = []
    if to_all == 0:
        keys = [r.u64() for _ in range(r.u16())]
    return to_all, keys, r.rest()


class PeerClosed(ConnectionError):
    """The peer closed the connection (or reset it)."""


class FramingError(ValueError):
    """The stream holds a size field no packet can have."""


class StreamConn:
    """A TCP connection that frames size-prefixed packets (u32 size first,
    counting the whole packet) out of a byte stream. Subclasses set `min_size`,
    build packets in `_packet(bytes)` and may transform outgoing bytes (`_outgoing`)."""

    min_size = 4
    send_timeout = 10.0

    def __init__(self, sock, max_packet=DEFAULT_MAX_PACKET):
        self.max_packet = max_packet
        self.sock = sock
        self._buf = bytearray()
        self.peer_closed = False
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @classmethod
    def connect(cls, host, port, timeout=5.0, source=None, **kwargs):
        """Connects, retrying refused connects until the timeout (a program may
        still be opening its port). source: the local address to connect from
        (None: the system's choice)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                sock = socket.create_connection((host, port), timeout=max(0.05, deadline - time.monotonic()),
                                                source_address=(source, 0) if source else None)
                return cls(sock, **kwargs)
            except ConnectionRefusedError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _outgoing(self, data):
        return data

    def send_raw(self, data):
        """Writes bytes as they are (after the connection's outgoing transform, if any)."""
        self.sock.settimeout(self.send_timeout)
        self.sock.sendall(self._outgoing(bytes(data)))

    def _packet(self, data):
        return data

    def _frame(self):
        """Cuts one packet off the buffer, or answers None when none is complete."""
        if len(self._buf) < 4:
            return None
        size = struct.unpack_from("<I", self._buf, 0)[0]
        if size < self.min_size or size > self.max_packet:
            raise FramingError("%s: size field %d outside %d..%d; stream starts %s" % (
                type(self).__name__, size, self.min_size, self.max_packet, bytes(self._buf[:48]).hex(" ")))
        if len(self._buf) < size:
            return None
        data = bytes(self._buf[:size])
        del self._buf[:size]
        return self._packet(data)

    def _incoming(self, data):
        return data

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no complete packet within the timeout (%d bytes buffered)" % len(self._buf))
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no complete packet within the timeout (%d bytes buffered)" % len(self._buf))
        except ConnectionResetError as e:
            self.peer_closed = True
            raise PeerClosed("connection reset by peer (%d bytes buffered)" % len(self._buf)) from e
        if not chunk:
            self.peer_closed = True
            raise PeerClosed("peer closed the connection (%d unframed bytes buffered)" % len(self._buf))
        self._buf += self._incoming(chunk)

    def recv(self, timeout=5.0):
        """The next packet; TimeoutError when none is complete in time,
        PeerClosed when the peer closes first."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self._frame()
            if packet is not None:
                return packet
            self._fill(deadline)

    def recv_until(self, predicate, timeout=5.0):
        """The first packet for which predicate(packet) is true; the others are
        skipped (kept in `.skipped`). An int predicate matches that opcode (link)
        or code (client)."""
        if isinstance(predicate, int):
            wanted = predicate
            predicate = lambda p: p.code_or_opcode() == wanted  # noqa: E731
        self.skipped = []
        deadline = time.monotonic() + timeout
        while True:
            packet = self.recv(max(0.001, deadline - time.monotonic()))
            if predicate(packet):
                return packet
            self.skipped.append(packet)
            if time.monotonic() >= deadline:
                raise TimeoutError("no matching packet within %.1f s (skipped %d)" % (timeout, len(self.skipped)))

    def expect_closed(self, timeout=5.0):
        """Waits for the peer to close; answers the packets that came before the
        close. AssertionError when the connection is still open at the timeout."""
        deadline = time.monotonic() + timeout
        packets = []
        while True:
            try:
                packets.append(self.recv(max(0.001, deadline - time.monotonic())))
            except PeerClosed:
                return packets
            except TimeoutError:
                raise AssertionError("connection still open after %.1f s (received %d packets)" % (
                    timeout, len(packets)))

    def is_readable(self, timeout=0.0):
        """True when bytes (or a close) are waiting."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        return bool(r) or bool(self._buf)


class LinkConn(StreamConn):
    """A link peer speaking the 33-byte header (as a program, a tool or a fake server)."""

    min_size = HEADER_SIZE
    # The proofs of the cluster secret on this connection (messages.Handshake); None: none.
    handshake = None

    def _packet(self, data):
        return LinkPacket.from_bytes(data)

    def challenge(self, secret):
        """As a listener with the cluster secret: a fresh challenge, on accept and after a refusal."""
        self.handshake = _messages.Handshake.listening(secret)
        self.send(opcodes.MSG_PEER_CHALLENGE, _messages.peer_challenge(self.handshake.challenge))

    def send(self, opcode, body=b"", **header_fields):
        """Sends one packet; header fields as for pack_header (size defaults to
        33 + body length; give it to send a wrong one). Answers the bytes sent."""
        body = _as_bytes(body)
        header_fields.setdefault("size", HEADER_SIZE + len(body))
        data = pack_header(opcode=opcode, **header_fields) + body
        self.send_raw(data)
        return data

    def send_packet(self, packet):
        data = packet.to_bytes()
        self.send_raw(data)
        return data


class LinkListener:
    """A listening socket on host:port (port 0 picks a free one); `accept`
    answers a connection object (LinkConn by default). With a cluster secret
    it challenges each connection as the programs' listeners do (conn.handshake)."""

    def __init__(self, host="127.0.0.1", port=0, conn_class=LinkConn, backlog=16, secret=None):
        self.conn_class = conn_class
        self.secret = secret
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(backlog)
        self.host = host
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=10.0):
        """The next connection; TimeoutError when none arrives in time."""
        self.sock.settimeout(timeout)
        try:
            sock, _ = self.sock.accept()
        except socket.timeout:
            raise TimeoutError("no connection on port %d within %.1f s" % (self.port, timeout))
        sock.settimeout(None)
        conn = self.conn_class(sock)
        if self.secret:
            conn.challenge(self.secret)
        return conn

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
