"""The account service's MySQL relay (clusterwire.accounts.SourceRelay): each connection to its Unix socket is
carried on to host:port from the source address, both ways, and close() ends it all: no thread stays
behind waiting on a socket that is gone."""

import socket
import threading
import time
import unittest

from clusterwire.accounts import SourceRelay

SOURCE = "127.0.0.3"


class SourceRelayTest(unittest.TestCase):
    def test_carries_from_the_source_address_and_closes_completely(self):
        with socket.create_server(("127.0.0.1", 0)) as server:
            before = set(threading.enumerate())
            relay = SourceRelay("127.0.0.1", server.getsockname()[1], SOURCE)
            try:
                with socket.socket(socket.AF_UNIX) as near:
                    near.settimeout(10)
                    near.connect(relay.path)
                    server.settimeout(10)
                    far, peer = server.accept()
                    with far:
                        self.assertEqual(peer[0], SOURCE)
                        near.sendall(b"ping")
                        self.assertEqual(far.recv(16), b"ping")
                        far.sendall(b"pong")
                        self.assertEqual(near.recv(16), b"pong")
            finally:
                relay.close()
            deadline = time.monotonic() + 10
            while set(threading.enumerate()) - before and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([t.name for t in set(threading.enumerate()) - before], [])


if __name__ == "__main__":
    unittest.main()
