"""The client header, sequence numbers, scramble and admission messages against bytes written out by hand."""

import hashlib
import socket
import unittest

from clusterwire import client
from clusterwire.client import ClientConn, Scrambler, pack_client_packet, pack_server_packet
from clusterwire.link import LinkListener, StreamConn


def h(text):
    return bytes.fromhex(text)


KEY = bytes(range(0x10, 0x20))


class ClientHeaderTest(unittest.TestCase):
    def test_client_to_gateway_packets(self):
        cases = [
            # code 2, empty body, sequence 1: size 11.
            (dict(code=2, seq=1), h("0b000000" "0200" "00" "01000000")),
            # one body byte: size 12 (7 + 1 + 4), Lua opcode 1001 as code.
            (dict(code=1001, body=b"\x7f", seq=2, encode=2), h("0c000000" "e903" "02" "7f" "02000000")),
            # forced size field for malformed-packet tests.
            (dict(code=1, seq=0xFFFFFFFF, size=9), h("09000000" "0100" "00" "ffffffff")),
        ]
        for kwargs, wire in cases:
            with self.subTest(kwargs=kwargs):
                self.assertEqual(pack_client_packet(**kwargs), wire)
                size, code, encode = client.unpack_client_header(wire)
                self.assertEqual((code, encode), (kwargs["code"], kwargs.get("encode", 0)))

    def test_gateway_to_client_packets(self):
        self.assertEqual(pack_server_packet(1, b"\x04", encode=1), h("08000000" "0100" "01" "04"))
        self.assertEqual(pack_server_packet(3, h("02000000"), 1), h("0b000000" "0300" "01" "02000000"))

    def test_scramble_uses_the_running_counter(self):
        key = bytes(range(16))
        # Byte i of a chunk takes key[(i + counter) & 15]; the counter grows by the chunk.
        out, counter = client.scramble(b"\x00" * 3, key, 14)
        self.assertEqual((out, counter), (h("0e0f00"), 17))
        self.assertEqual(client.scramble(b"\xff", key, 0xFFFFFFFF), (h("f0"), 0))
        s = Scrambler(KEY)
        data = bytes(range(256)) * 3
        chunks = [data[:5], data[5:40], data[40:]]
        scrambled = b"".join(s.apply(c) for c in chunks)
        self.assertEqual(s.counter, len(data))
        self.assertEqual(client.scramble(scrambled, KEY)[0], data)
        with self.assertRaises(ValueError):
            Scrambler(b"short")

    def test_digests(self):
        salt = "0123456789abcdefghij!#$%&()*"
        cases = [
            ((3, 7), "%s|-|3|-|7|-|" % salt),
            # ids travel as u32 but enter the digest as signed 32-bit numbers.
            ((0xFFFFFFFF, 0x80000000), "%s|-|-1|-|-2147483648|-|" % salt),
        ]
        for (aid, pid), text in cases:
            with self.subTest(aid=aid, pid=pid):
                self.assertEqual(client.register_digest(salt, aid, pid), hashlib.md5(text.encode()).hexdigest())
        self.assertEqual(client.monitor_digest("elevenchars", 5, "eightchr"),
                         hashlib.md5(b"elevenchars|-|5|-|eightchr").hexdigest())
        self.assertEqual(client.register_body(1, 2, "ab"), h("01000000" "02000000" "02" "6162"))
        self.assertEqual(client.probe_body(2, 1, "ab", 5), h("02000000" "01000000" "02" "6162" "0500000000000000"))

    def test_probe_answer_layout(self):
        def u64(v):
            return v.to_bytes(8, "little")
        wire = u64(7) + u64(0xABC) + u64(100) + b"".join(u64(101 + i) for i in range(4)) + h("02") + \
            b"".join(u64(105 + i) for i in range(10))
        self.assertEqual(len(wire), 137)
        answer = client.read_probe_answer(wire)
        self.assertEqual((answer["fd"], answer["identity"], answer["client_stamp"], answer["server_id"]),
                         (7, 0xABC, 100, 2))
        self.assertEqual(answer["stamps"], list(range(101, 115)))
        with self.assertRaises(ValueError):
            client.read_probe_answer(wire[:-1])


class FakeGateway:
    """Descrambles what a client sends and frames its packets."""

    def __init__(self, sock):
        self.conn = StreamConn(sock)
        self.scrambler = Scrambler(KEY)
        self.plain = bytearray()

    def read_packet(self, timeout=5):
        sock = self.conn.sock
        sock.settimeout(timeout)
        while True:
            if len(self.plain) >= 4:
                size = int.from_bytes(self.plain[:4], "little")
                if len(self.plain) >= size:
                    packet = bytes(self.plain[:size])
                    del self.plain[:size]
                    return packet
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("client closed")
            self.plain += self.scrambler.apply(chunk)

    def send(self, data):
        self.conn.sock.sendall(data)


class ClientConnTest(unittest.TestCase):
    def setUp(self):
        self.listener = LinkListener(conn_class=lambda sock: FakeGateway(sock))
        self.addCleanup(self.listener.close)
        self.salt = "s" * 28
        self.client = ClientConn.connect("127.0.0.1", self.listener.port, timeout=5, key=KEY, salt=self.salt)
        self.addCleanup(self.client.close)
        self.gateway = self.listener.accept(5)
        self.addCleanup(self.gateway.conn.close)

    def test_numbered_scrambled_requests_and_replies(self):
        self.gateway.send(pack_server_packet(1, b"\x02", 1) + pack_server_packet(3, h("01000000"), 1))
        self.assertEqual(self.client.register(3, 7), client.RET_MAXPLAYERNUM)
        digest = client.register_digest(self.salt, 3, 7).encode()
        self.assertEqual(self.gateway.read_packet(),
                         h("34000000" "0100" "00" "03000000" "07000000" "20") + digest + h("01000000"))
        self.assertEqual(self.client.queue_position(), 1)
        self.assertEqual(self.gateway.read_packet(), h("0b000000" "0300" "00" "02000000"))
        # The probe carries the next number without using it up.
        self.client.send_probe(7, 3, "d", stamp=9)
        self.assertEqual(self.gateway.read_packet(),
                         h("1d000000" "3100" "00" "07000000" "03000000" "01" "64" "0900000000000000" "03000000"))
        self.client.leave()
        self.assertEqual(self.gateway.read_packet(), h("0b000000" "0900" "00" "03000000"))
        self.client.send(2, seq=1)
        self.assertEqual(self.gateway.read_packet()[-4:], h("01000000"))
        self.assertEqual(self.client.next_seq, 4)

    def test_refused_address_then_close(self):
        self.gateway.send(pack_server_packet(8, b"\x09127.0.0.1"))
        self.gateway.conn.sock.shutdown(socket.SHUT_RDWR)
        self.assertEqual(self.client.expect_refused(5), "127.0.0.1")

    def test_policy_request_is_scrambled_and_the_answer_read_to_the_close(self):
        self.client.send_policy_request()
        sock = self.gateway.conn.sock
        sock.settimeout(5)
        got = b""
        while len(got) < 22:
            got += sock.recv(64)
        self.assertEqual(client.scramble(got, KEY)[0], client.POLICY_REQUEST)
        self.gateway.send(client.POLICY_RESPONSE)
        sock.shutdown(socket.SHUT_RDWR)
        self.assertEqual(self.client.recv_policy_response(5), client.POLICY_RESPONSE)


if __name__ == "__main__":
    unittest.main()
