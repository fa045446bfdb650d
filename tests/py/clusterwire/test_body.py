"""Body value forms against bytes written out by hand."""

import unittest

from clusterwire.body import Reader, ShortBody, Writer


def h(text):
    return bytes.fromhex(text)


# (writer method, value, bytes); each is read back with the reader method of the same name.
RAW_CASES = [
    ("u8", 0xAB, h("ab")),
    ("i8", -1, h("ff")),
    ("u16", 0x1234, h("3412")),
    ("i16", -2, h("feff")),
    ("u32", 1, h("01000000")),
    ("i32", -2, h("feffffff")),
    ("u64", 0x0102030405060708, h("0807060504030201")),
    ("i64", -1, h("ffffffffffffffff")),
    ("f32", 1.5, h("0000c03f")),
    ("f64", -2.0, h("00000000000000c0")),
    ("boolean", True, h("01")),
    ("boolean", False, h("00")),
    ("string", "", h("00")),
    ("string", "ab", h("026162")),
    ("string", "x" * 200, h("c801") + b"x" * 200),
]

COMPACT_CASES = [
    ("cu32", 1, h("01")),
    ("cu32", 300, h("ac02")),
    ("ci32", -1, h("ffffffffffffffffff01")),
    ("ci16", -2, h("feffffffffffffffff01")),
    ("cu64", 2 ** 64 - 1, h("ffffffffffffffffff01")),
    ("sint", -5, h("0b")),
    ("sint", 5, h("0a")),
    ("float1000", 1.5, h("dc0b")),
    ("coord", 0.5, h("05")),
]


class BodyFormsTest(unittest.TestCase):
    def test_raw_and_compact_forms(self):
        for method, value, wire in RAW_CASES + COMPACT_CASES:
            with self.subTest(method=method, value=value):
                self.assertEqual(getattr(Writer(), method)(value).bytes(), wire)
                r = Reader(wire)
                self.assertEqual(getattr(r, method)(), value)
                self.assertEqual(r.remaining(), 0)

    def test_lossy_compact_forms(self):
        # int16 reread as unsigned; scaled floats keep the low 16 bits; coordinates truncate.
        self.assertEqual(Reader(Writer().ci16(-2).bytes()).cu16(), 65534)
        self.assertAlmostEqual(Reader(Writer().float10(7000).bytes()).float10(), 446.4, places=3)
        self.assertAlmostEqual(Reader(Writer().float1000(-1.5).bytes()).float1000(), 64.036, places=3)
        self.assertAlmostEqual(Reader(Writer().coord(12.34).bytes()).coord(), 12.3, places=5)
        self.assertEqual(Writer().coord(12.34).bytes(), h("7b"))

    def test_path_points_are_deltas_after_the_first_pair(self):
        w = Writer()
        for k, v in enumerate([1, 2, 1.5, 1], start=1):
            w.path(v, k)
        # 10, 20 absolute; +5 and -10 as sign-and-magnitude varints.
        self.assertEqual(w.bytes(), h("0a" "14" "0a" "15"))
        r = Reader(w.bytes())
        self.assertEqual([r.path(k) for k in range(1, 5)], [1.0, 2.0, 1.5, 1.0])

    def test_missing_string_and_bytes_strings(self):
        self.assertEqual(Writer().string(None).bytes(), b"\x10error nil string")
        self.assertEqual(Reader(h("03") + b"\xff\x00a").string_bytes(), b"\xff\x00a")

    def test_chained_body_reads_in_order(self):
        wire = Writer().u32(7).u32(9).string("k" * 32).u64(5).bytes()
        r = Reader(wire)
        self.assertEqual((r.u32(), r.u32(), r.string(), r.u64()), (7, 9, "k" * 32, 5))
        r.expect_end()

    def test_short_body_raises_and_keeps_the_position(self):
        cases = [
            (h("010203"), "u32"),
            (h(""), "u8"),
            (h("0562"), "string"),
            (h("80"), "varint"),
            (h("01000000"), "u64"),
        ]
        for wire, method in cases:
            with self.subTest(method=method, wire=wire.hex()):
                r = Reader(wire)
                with self.assertRaises(ShortBody) as ctx:
                    getattr(r, method)()
                self.assertEqual(r.pos, 0)
                self.assertIn("offset 0", str(ctx.exception))
        with self.assertRaises(ValueError):
            Reader(h("0100")).expect_end()


if __name__ == "__main__":
    unittest.main()
