"""A stranger's connections to a peer port that never prove themselves: each sends the header of a
registration declared `declared` bytes long and as much of its body as the listener reads (all but `missing`
bytes), and holds the connection open. For the tests and benchmarks of the bounds on unproven connections."""

import socket
import time

from . import link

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
