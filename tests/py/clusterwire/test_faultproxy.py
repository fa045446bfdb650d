"""The fault proxy: it forwards both ways and counts, passes half closes on,
breaks links with FIN or RST on both sides, refuses while held, and holds the
target's bytes while stalled."""

import socket
import threading
import time
import unittest

from clusterwire import proc
from faultproxy import FaultProxy

TIMEOUT = 10.0


class Target:
    """A listener that keeps each accepted connection and echoes what it reads
    until end of stream, then closes its side."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.ends = []              # per connection: "eof", "reset" or another error text
        self.ready = threading.Semaphore(0)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        self.ready.release()
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    self.ends.append("eof")
                    break
                conn.sendall(data)
        except ConnectionResetError:
            self.ends.append("reset")
        except OSError as e:
            self.ends.append(str(e))
        conn.close()

    def wait_connection(self):
        if not self.ready.acquire(timeout=TIMEOUT):
            raise AssertionError("the proxy never connected to the target")

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)    # wakes the accept thread: the port is closed at once
        except OSError:
            pass
        self.listener.close()
        for c in self.conns:
            c.close()


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_until(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.0f s" % TIMEOUT)
        time.sleep(0.01)


def how_it_ends(sock):
    """What the client side sees next: "eof" or "reset"."""
    try:
        return "eof" if sock.recv(100) == b"" else "data"
    except ConnectionResetError:
        return "reset"


class FaultProxyTest(unittest.TestCase):
    def setUp(self):
        self.target = Target()
        self.addCleanup(self.target.close)
        self.proxy = FaultProxy(self.target.port).start()
        self.addCleanup(self.proxy.stop)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        self.target.wait_connection()
        return s

    def test_forwards_both_ways_counts_and_passes_a_half_close_on(self):
        c = self.connect()
        payload = bytes(range(256)) * 1000          # larger than one read
        c.sendall(payload)
        self.assertEqual(recv_exactly(c, len(payload)), payload)
        c.shutdown(socket.SHUT_WR)                  # the target sees the end and closes its side
        self.assertEqual(how_it_ends(c), "eof")
        self.assertEqual((self.proxy.bytes_up, self.proxy.bytes_down), (len(payload), len(payload)))
        self.assertEqual(self.target.ends, ["eof"])
        self.assertEqual(self.proxy.accepted, 1)

    def test_cut_and_reset_end_both_sides(self):
        for mode, seen in (("cut", "eof"), ("reset", "reset")):
            with self.subTest(mode=mode):
                ends_before = len(self.target.ends)
                c = self.connect()
                c.sendall(b"ping")
                self.assertEqual(recv_exactly(c, 4), b"ping")
                self.assertEqual(getattr(self.proxy, mode)(), 1)
                self.assertEqual(how_it_ends(c), seen)
                wait_until(lambda: len(self.target.ends) > ends_before)
                self.assertEqual(self.target.ends[ends_before:], [seen])
                self.assertEqual(self.proxy.open_links(), 0)

    def test_a_stall_holds_the_targets_bytes_and_the_cut_loses_them(self):
        c = self.connect()
        self.proxy.stall()
        c.sendall(b"lost")              # reaches the echoing target; its echo is held
        wait_until(lambda: self.proxy.bytes_up == 4)
        c.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.recv(100)
        self.assertEqual(self.proxy.cut(), 1)
        c.settimeout(TIMEOUT)
        self.assertEqual(how_it_ends(c), "eof")
        self.assertEqual(self.proxy.bytes_down, 0)
        # The next link flows again.
        d = self.connect()
        d.sendall(b"ping")
        self.assertEqual(recv_exactly(d, 4), b"ping")

    def test_hold_refuses_new_links_keeps_open_ones_and_release_accepts_on_the_same_port(self):
        c = self.connect()
        port = self.proxy.port
        self.proxy.hold()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
        c.sendall(b"still")
        self.assertEqual(recv_exactly(c, 5), b"still")
        self.proxy.release()
        self.assertEqual(self.proxy.port, port)
        # Bound again after the hold: a port from the outgoing connections' range could be taken by then.
        low, high = proc.ephemeral_range()
        self.assertFalse(low <= port <= high, "%d lies in %d-%d" % (port, low, high))
        d = self.connect()
        d.sendall(b"again")
        self.assertEqual(recv_exactly(d, 5), b"again")
        self.assertEqual(self.proxy.accepted, 2)

    def test_a_client_is_closed_when_the_target_is_down(self):
        self.target.close()
        c = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        self.assertIn(how_it_ends(c), ("eof", "reset"))
        self.assertEqual(self.proxy.open_links(), 0)


if __name__ == "__main__":
    unittest.main()
