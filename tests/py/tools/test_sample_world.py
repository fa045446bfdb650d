"""The sample world's files as the tools read them: schema codec against hand-written bytes, the
sample schemas and opcodes, and the generated map files."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from clusterwire import bots
from clusterwire.body import ShortBody
from clusterwire.schema import Registry, SchemaError, read_lua_opcodes

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3]))
SAMPLE = SOURCE / "sample"

EXAMPLE = """package t
// a comment line
message M {
required uint32 a = 1
optional string s = 3    // the line
}
message L
repeated path p = 1
inthash uint32 h = 2
optional int32 plain = 3
optional int32 signed [Sign_Bit_Sole] = 4
optional Inner inner = 5
repeated byte bytes_ = 200
message Inner
required sbyte b = 1
"""


class Codec(unittest.TestCase):
    def setUp(self):
        self.reg = Registry().load_text(EXAMPLE, "example.proto")
        self.reg.resolve()

    def test_encodings_byte_for_byte(self):
        cases = [
            ("t.M", {"a": 300}, "03 02 02 00 ac 02"),
            ("t.M", {"a": 1, "s": "hi"}, "03 0a 01 00 01 03 00 02 68 69"),
            ("t.L", {"p": [12.5, 45.5, 13.0, 45.0]}, "c8 02" + " 00" * 25 + " 06 00 04 7d c7 03 0a 0b"),
            ("t.L", {"h": {7: 1}}, "c8 04" + " 00" * 25 + " 04 00 01 00 07 01"),
            ("t.L", {"plain": -1, "signed": -1}, "c8 18" + " 00" * 25 + " 05 00 ff ff ff ff 0f 01 00 03"),
            ("t.L", {"inner": {"b": -2}}, "c8 20" + " 00" * 25 + " 05 00 01 02 01 00 fe"),
            ("t.L", {}, "c8" + " 00" * 26),
        ]
        for name, table, hexed in cases:
            with self.subTest(table=table):
                data = self.reg.encode(name, table)
                self.assertEqual(data.hex(" "), hexed)
                self.assertEqual(self.reg.decode(name, data), table)

    def test_decoder_skips_unknown_ids_and_refuses_bad_input(self):
        # id 2 is unknown to M: its 3 bytes are skipped
        self.assertEqual(self.reg.decode("t.M", bytes.fromhex("03 06 01 00 05 03 00 aa bb cc")), {"a": 5})
        with self.assertRaisesRegex(ValueError, "required field not found: t.M.a"):
            self.reg.decode("t.M", bytes.fromhex("03 00"))
        with self.assertRaisesRegex(ValueError, "1 bytes left"):
            self.reg.decode("t.M", bytes.fromhex("03 02 02 00 ac 02 00"))
        with self.assertRaises(ShortBody):
            self.reg.decode("t.M", bytes.fromhex("03 06 01 00 05 03 00 aa"))

    def test_encoder_refusals(self):
        cases = [({"s": "x"}, "required"), ({"a": -1}, "overflows"), ({"a": 2 ** 32}, "overflows")]
        for table, text in cases:
            with self.assertRaisesRegex(ValueError, text):
                self.reg.encode("t.M", table)

    def test_grammar_errors(self):
        cases = [
            ("message M\nrequired int32 a = 1\n", "before the package"),
            ("package p\npackage q\n", "second package"),
            ("package p\nmessage M\nrequired int32 a = 256\n", "outside 1..255"),
            ("package p\nmessage M\nrequired int32 a = 1\nrequired int32 b = 1\n", "used twice"),
            ("package p\nmessage M\nrequire int32 a = 1\n", "unknown rule"),
            ("package p\nmessage M\nrequired Missing a = 1\n", "not defined"),
        ]
        for text, error in cases:
            with self.subTest(error=error), self.assertRaisesRegex(SchemaError, error):
                Registry().load_text(text, "bad.proto").resolve()


class SampleFiles(unittest.TestCase):
    def test_sample_schemas_and_opcodes_load(self):
        world = bots.World(SAMPLE / "scripts")
        self.assertEqual(world.op["C2B_CHARACTER_LOGIN"], 64)
        # client -> scene server messages must lie above 4000, keystone's internal ones above 1000
        for name, code in world.op.items():
            if name.startswith("C2M_"):
                self.assertGreater(code, 4000, name)
            if name.startswith(("B2D_", "D2B_", "M2D_", "M2B_")):
                self.assertTrue(1000 < code <= 4000, name)
        moved = {"gpid": (1 << 32) | 9, "seq": 3, "x": 32.5, "y": 1.0, "nick": "a"}
        self.assertEqual(world.decode("Moved", world.encode("Moved", moved)), moved)
        self.assertEqual(len(set(world.op.values())), len(world.op), "opcodes must be distinct")

    def test_opcode_reader_takes_only_assignments(self):
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
            f.write("-- X = 1 in a comment is still a plain entry\nopCodes = {\n  A = 5,\n  B_C = 6, -- note\n}\n")
        self.addCleanup(os.unlink, f.name)
        self.assertEqual(read_lua_opcodes(f.name), {"X": 1, "A": 5, "B_C": 6})

    def test_generated_maps_follow_the_file_format(self):
        out = Path(tempfile.mkdtemp(prefix="cw-maps-"))
        subprocess.run([sys.executable, str(SAMPLE / "maps" / "make_maps.py"), str(out)], check=True,
                       stdout=subprocess.DEVNULL)
        for map_id in (1, 2):
            data = (out / ("map_%d.bin" % map_id)).read_bytes()
            token, _, version, mid, width, height, *_ = struct.unpack_from("<9I", data)
            self.assertEqual((token, version, mid), (0x0070616D, 1, map_id))
            self.assertTrue(width < 512 and height < 512)
            self.assertEqual(len(data), (width * height + 9) * 4)
            spawn = 36 + 4 * (32 + 32 * width)
            self.assertEqual(data[spawn] & 0x0F, 1, "the spawn cell must be walkable")


if __name__ == "__main__":
    unittest.main()
