"""Strangers on a peer port that never prove themselves, for the benchmarks and tests of the bounds on unproven
connections. `WrongProofRegistrations`: fresh connections at a steady rate, each sending one whole registration of
the largest legal size with a wrong proof, held until the listener closes it. The floods only the tests use live
beside them (`attacks`)."""

import os
import socket
import threading
import time

from . import link
from .body import Writer

# The most capacity segments a scene server's registration may carry (keystone's bound).
SCENE_REGISTRATION_MAX_SEGMENTS = 4096


def maximal_scene_fields():
    """A scene server's registration fields at their largest legal size: every segment one map id wide, within
    the ids a registration may claim."""
    w = Writer().boolean(True).u16(9).u32(SCENE_REGISTRATION_MAX_SEGMENTS)
    for i in range(SCENE_REGISTRATION_MAX_SEGMENTS):
        w.u64(((5000 + i) << 32) | (5000 + i)).i32(10)
    return w.bytes()


def vault_fields():
    """Keystone's registration fields with vault (they have one size): index 0, no sid yet."""
    return Writer().u16(0).u32(0).bytes()


def wrong_proof_registration(opcode, fields):
    """A registration packet of these fields with a fresh nonce and a proof of no secret."""
    body = fields + Writer().string(os.urandom(16).hex()).string(os.urandom(32).hex()).bytes()
    return link.pack_header(size=link.HEADER_SIZE + len(body), opcode=opcode) + body


class InThread:
    """A stranger that runs `_run` in a thread of its own from start() to stop()."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
            self._thread = None

    def _run(self):
        raise NotImplementedError


class WrongProofRegistrations(InThread):
    """`per_second` fresh connections a second to `port` until stop(), each sending
    `packet()` (bytes) at once and held until the listener closes it (at most `hold` seconds). A thread of its own.
    Counted: `opened`, `refused_at_connect` (the connect failed), `closed_by_listener`, `held_too_long`."""

    def __init__(self, port, packet, per_second=100, hold=5.0, host="127.0.0.1"):
        self.port, self.packet, self.per_second, self.hold, self.host = port, packet, per_second, hold, host
        self.opened = self.refused_at_connect = self.closed_by_listener = self.held_too_long = 0
        self.began = self.ended = None
        super().__init__()

    def rate(self):
        """Connections opened a second while it ran."""
        end = self.ended or time.monotonic()
        return self.opened / max(end - self.began, 1e-6) if self.began else 0.0

    def _run(self):
        held = {}           # socket -> when it was opened
        self.began = time.monotonic()
        due = self.began
        try:
            while not self._stop.is_set():
                now = time.monotonic()
                # One connection every 1/per_second, caught up when the thread fell behind.
                while due <= now:
                    self._open(held, now)
                    due += 1.0 / self.per_second
                self._reap(held, now)
                self._stop.wait(max(0.0, min(due - time.monotonic(), 0.005)))
            self.ended = time.monotonic()
            # The last ones get their answer too.
            deadline = time.monotonic() + self.hold
            while held and time.monotonic() < deadline:
                self._reap(held, time.monotonic())
                time.sleep(0.01)
        finally:
            for s in held:
                s.close()
                self.held_too_long += 1

    def _open(self, held, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(2.0)
            s.connect((self.host, self.port))
            s.sendall(self.packet())
            s.setblocking(False)
        except OSError:
            s.close()
            self.refused_at_connect += 1
            return
        self.opened += 1
        held[s] = now

    def _reap(self, held, now):
        for s, opened in list(held.items()):
            try:
                while True:
                    data = s.recv(65536)     # the challenge, then the close
                    if not data:
                        raise ConnectionResetError
            except BlockingIOError:
                if now - opened > self.hold:
                    self.held_too_long += 1
                    del held[s]
                    s.close()
            except OSError:
                self.closed_by_listener += 1
                del held[s]
                s.close()
