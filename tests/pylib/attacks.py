"""Strangers on a peer port that only the tests of the bounds on unproven connections use.
`UnfinishedRegistrations`: each connection sends the header of a registration declared `declared` bytes long and
as much of its body as the listener reads (all but `missing` bytes), and holds the connection open. `SlotHolder`: a
stranger that holds connections from several addresses and opens each again at once when the listener closes it.
`retry_refused`: a refused peer trying again and again; `error_kinds` and `unlimited_error_kinds` count the lines
it makes a program write. The benchmarks' flood (clusterwire.flood) stays with the tools."""

import collections
import re
import selectors
import socket
import struct
import time

from clusterwire import link
from clusterwire.flood import InThread, WrongProofRegistrations

CHUNK = 256 * 1024


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


class UnfinishedRegistrations:
    """`count` connections to `port` from `source`; close() ends them. `held` counts those still open after
    send(), `refused` those the listener reset or closed."""

    def __init__(self, port, count, opcode, declared=4 * 1024 * 1024, missing=64 * 1024, source="127.0.0.1",
                 host="127.0.0.1"):
        self.socks = []
        self.refused = 0
        self._header = link.pack_header(size=declared, opcode=opcode)
        self._total = len(self._header) + declared - missing
        self._sent = {}
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source, 0))
            try:
                s.connect((host, port))
            except OSError:
                s.close()
                self.refused += 1
                continue
            s.setblocking(False)
            self.socks.append(s)
            self._sent[s] = 0
        self._zeros = memoryview(b"\0" * CHUNK)

    def _send_some(self, s):
        """Bytes sent now (0: the listener takes no more for the moment); None once it closed the connection."""
        sent = self._sent[s]
        try:
            if sent < len(self._header):
                n = s.send(self._header[sent:])
            else:
                n = s.send(self._zeros[:min(CHUNK, self._total - sent)])
        except BlockingIOError:
            return 0
        except OSError:
            return None
        self._sent[s] = sent + n
        return n

    def send(self, seconds=10.0, stall=1.0):
        """Sends round-robin until every connection sent its part, no byte went out for `stall` seconds, or
        `seconds` passed. Answers the bytes sent."""
        total = 0
        deadline = time.monotonic() + seconds
        last_progress = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - last_progress < stall:
            moved = False
            for s in list(self.socks):
                if self._sent[s] >= self._total:
                    continue
                n = self._send_some(s)
                if n is None:
                    self._drop(s)
                elif n > 0:
                    total += n
                    moved = True
            if moved:
                last_progress = time.monotonic()
            elif all(self._sent[s] >= self._total for s in self.socks):
                break
            else:
                time.sleep(0.01)
        return total

    def _drop(self, s):
        self.socks.remove(s)
        del self._sent[s]
        s.close()
        self.refused += 1

    def reap(self):
        """Drops the connections the listener closed meanwhile; answers how many are still open."""
        for s in list(self.socks):
            try:
                if s.recv(65536, socket.MSG_PEEK) == b"":
                    self._drop(s)
            except BlockingIOError:
                pass
            except OSError:
                self._drop(s)
        return len(self.socks)

    @property
    def held(self):
        return len(self.socks)

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


def error_kinds(log_text):
    """The ERROR lines of a program's log counted by kind: their text with every number, address and name of
    a connection blanked, so that the lines one attempt writes again and again count as one kind."""
    kinds = collections.Counter()
    for line in log_text.splitlines():
        m = re.match(r"\[ERROR\]\[\s*\d+\]\[[^\]]*\]\s*(.*)", line)
        if m:
            kinds[re.sub(r"0x[0-9a-f]+|\d+|name=[^,) ]*", "#", m.group(1))] += 1
    return kinds


def retry_refused(port, packet, seconds=3.0):
    """A peer with another secret trying again every 10 ms (as a refused connector does) for `seconds`;
    answers how many of its tries the listener closed."""
    retrying = WrongProofRegistrations(port, packet, per_second=100).start()
    time.sleep(seconds)
    retrying.stop()
    return retrying.closed_by_listener


def unlimited_error_kinds(log_text, limit):
    """The kinds of ERROR line (error_kinds) written more than `limit` + 1 times (+1: a window's line
    written as the count of the last one is reported), with their counts."""
    return {kind: n for kind, n in error_kinds(log_text).items() if n > limit + 1}


class SlotHolder(InThread):
    """`per_address` silent connections to `port` from each of `sources`, held in a thread of its own from
    start() to stop(); each one the listener closes or refuses is opened again at once, from its address.
    Counted: `opened` (connects that succeeded, refused ones included), `closed_by_listener`."""

    def __init__(self, port, sources, per_address, host="127.0.0.1"):
        self.port, self.sources, self.per_address, self.host = port, list(sources), per_address, host
        self.opened = self.closed_by_listener = 0
        super().__init__()

    def _open(self, sel, source):
        while not self._stop.is_set():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Closed with a reset: no connection of ours lingers on either side.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            try:
                s.bind((source, 0))
                s.settimeout(2.0)
                s.connect((self.host, self.port))
                s.setblocking(False)
            except OSError:
                s.close()
                continue
            self.opened += 1
            sel.register(s, selectors.EVENT_READ, source)
            return

    def _run(self):
        sel = selectors.DefaultSelector()
        try:
            for source in self.sources:
                for _ in range(self.per_address):
                    self._open(sel, source)
            while not self._stop.is_set():
                for key, _ in sel.select(0.05):
                    s = key.fileobj
                    try:
                        data = s.recv(65536)       # a challenge is read and ignored
                        if data:
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    self.closed_by_listener += 1
                    sel.unregister(s)
                    s.close()
                    self._open(sel, key.data)
        finally:
            for key in list(sel.get_map().values()):
                key.fileobj.close()
            sel.close()
