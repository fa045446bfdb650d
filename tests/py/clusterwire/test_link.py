"""The link header and link connections against bytes written out by hand."""

import socket
import threading
import unittest

from clusterwire import link, opcodes
from clusterwire.link import LinkConn, LinkListener, LinkPacket, pack_header, unpack_header


def h(text):
    return bytes.fromhex(text)


# (fields, the 33 bytes written out field by field)
HEADER_CASES = [
    (dict(size=33),
     h("21000000" "0000" "0000" "00" "0000000000000000" "00000000" "00000000" "0000000000000000")),
    (dict(size=0x01020304, opcode=4020, lua_opcode=0, encode=1),
     h("04030201" "b40f" "0000" "01" "0000000000000000" "00000000" "00000000" "0000000000000000")),
    # uid = (aid 3 << 32) | cid 5: low half first at offset 9, area id at 13.
    (dict(size=40, opcode=0, lua_opcode=1001, encode=2, uid=(3 << 32) | 5, packet_id=1001),
     h("28000000" "0000" "e903" "02" "05000000" "03000000" "e9030000" "00000000" "0000000000000000")),
    (dict(size=33, opcode=49, proxy_type=7, uid_saved=(0x11223344 << 32) | 0xAABBCCDD, packet_id=0xFFFFFFFF),
     h("21000000" "3100" "0000" "00" "0000000000000000" "ffffffff" "07000000" "ddccbbaa" "44332211")),
    (dict(size=0xFFFFFFFF, opcode=0xFFFF, lua_opcode=0xFFFF, encode=0xFF, uid=2**64 - 1,
          packet_id=0, proxy_type=0xFFFFFFFF, uid_saved=2**64 - 1),
     h("ffffffff" "ffff" "ffff" "ff" "ffffffffffffffff" "00000000" "ffffffff" "ffffffffffffffff")),
]


class HeaderLayoutTest(unittest.TestCase):
    def test_pack_and_unpack_against_hand_written_bytes(self):
        for fields, wire in HEADER_CASES:
            with self.subTest(fields=fields):
                self.assertEqual(len(wire), link.HEADER_SIZE)
                self.assertEqual(pack_header(**fields), wire)
                expected = dict.fromkeys(("size", "opcode", "lua_opcode", "encode", "uid", "packet_id",
                                          "proxy_type", "uid_saved"), 0)
                expected.update(fields)
                self.assertEqual(unpack_header(wire), expected)

    def test_uid_halves_and_named_offsets(self):
        wire = pack_header(aid=3, cid=5, aid_saved=9, cid_saved=8)
        packet = LinkPacket.from_bytes(wire)
        self.assertEqual((packet.aid, packet.cid, packet.aid_saved, packet.cid_saved), (3, 5, 9, 8))
        self.assertEqual(wire[link.FIELD_COOKIES_UID_POS], 5)
        self.assertEqual(wire[link.FIELD_COOKIES_AID_POS], 3)
        self.assertEqual(wire[link.FIELD_COOKIES_UID_SAVED_POS], 8)
        self.assertEqual(wire[link.FIELD_COOKIES_AID_SAVED_POS], 9)
        with self.assertRaises(ValueError):
            pack_header(uid=1, aid=2)
        with self.assertRaises(TypeError):
            pack_header(opcod=1)

    def test_packet_round_trip_sets_size(self):
        packet = LinkPacket(opcode=opcodes.P2B_REGISTER, packet_id=7, body=b"\x01\x02")
        wire = packet.to_bytes()
        self.assertEqual(wire[:4], h("23000000"))
        back = LinkPacket.from_bytes(wire)
        self.assertEqual((back.size, back.opcode, back.packet_id, back.body), (35, 4020, 7, b"\x01\x02"))
        self.assertEqual(back.name, "P2B_REGISTER")

    def test_routing_prefix(self):
        cases = [
            ((0, [1, 2 ** 40]), h("00" "0200" "0100000000000000" "0000000000010000")),
            ((1, [5, 6]), h("01")),
            ((0, []), h("000000")),
        ]
        for (to_all, keys), wire in cases:
            with self.subTest(to_all=to_all, keys=keys):
                self.assertEqual(link.pack_routing_prefix(to_all, keys), wire)
                self.assertEqual(link.unpack_routing_prefix(wire + b"body"),
                                 (to_all, keys if to_all == 0 else [], b"body"))

    def test_opcode_names(self):
        self.assertEqual(opcodes.name(1001), "B2D_REGISTER")
        self.assertEqual(opcodes.name(0), "")
        self.assertEqual(opcodes.name(2004), "")
        self.assertEqual(opcodes.name(65535), "OPCODE_MAX")
        self.assertEqual(opcodes.MSG_DO_MONITOR, 49)
        self.assertEqual(opcodes.LUA_C2B_BEGIN, 1001)


class LinkConnTest(unittest.TestCase):
    def setUp(self):
        self.listener = LinkListener()
        self.addCleanup(self.listener.close)
        self.client = LinkConn.connect("127.0.0.1", self.listener.port, timeout=5)
        self.addCleanup(self.client.close)
        self.server = self.listener.accept(timeout=5)
        self.addCleanup(self.server.close)

    def test_packets_split_and_joined_in_the_stream_are_framed_once_each(self):
        first = pack_header(size=33 + 3, opcode=1001, packet_id=1) + b"abc"
        second = pack_header(size=33, opcode=4002)
        stream = first + second
        # One packet in two chunks (10 + rest), the next glued to the first.
        self.client.send_raw(stream[:10])
        with self.assertRaises(TimeoutError):
            self.server.recv(timeout=0.2)
        self.client.send_raw(stream[10:])
        a = self.server.recv(timeout=5)
        b = self.server.recv(timeout=5)
        self.assertEqual((a.opcode, a.packet_id, a.body, a.size), (1001, 1, b"abc", 36))
        self.assertEqual((b.opcode, b.body), (4002, b""))

    def test_send_recv_until_and_close(self):
        self.server.send(opcodes.B2M_NEW_MAP, b"x", aid=1, cid=2)
        self.server.send(opcodes.D2B_REGISTER_RSP, b"\x00\x05\x00\x00\x00", packet_id=9)
        got = self.client.recv_until(opcodes.D2B_REGISTER_RSP, timeout=5)
        self.assertEqual(got.packet_id, 9)
        self.assertEqual([p.opcode for p in self.client.skipped], [opcodes.B2M_NEW_MAP])
        self.assertEqual(self.client.skipped[0].uid, (1 << 32) | 2)
        self.server.send(7)
        self.server.close()
        before_close = self.client.expect_closed(timeout=5)
        self.assertEqual([p.opcode for p in before_close], [7])
        with self.assertRaises(ConnectionError):
            self.client.recv(timeout=1)

    def test_expect_closed_fails_on_an_open_connection(self):
        with self.assertRaises(AssertionError):
            self.client.expect_closed(timeout=0.2)

    def test_bad_size_field_is_reported(self):
        self.client.send_raw(pack_header(size=32))
        with self.assertRaises(link.FramingError):
            self.server.recv(timeout=5)

    def test_accept_times_out(self):
        with self.assertRaises(TimeoutError):
            self.listener.accept(timeout=0.1)


if __name__ == "__main__":
    unittest.main()
