"""docs/client.md against the tests' client library: a client written from the page alone must speak what the
library speaks. Its message table, its field table and every byte example are read from the page and checked
here, so the page cannot drift from the sample world's schemas and opcodes or from the framing."""

import json
import os
import re
import unittest
from pathlib import Path

from clusterwire import bots, client
from clusterwire.body import Writer

ROOT = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3])
PAGE = ROOT / "docs" / "client.md"


def rows(text, header):
    """The cells of the markdown table whose header row starts with `header` (a list of cell texts)."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[:len(header)] == header:
            out = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                out.append([c.strip() for c in row.strip().strip("|").split("|")])
            return out
    raise AssertionError("no table with header %s in %s" % (header, PAGE))


def hex_bytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def blocks_after(text, marker):
    """The indented lines of the first code block after the line containing `marker`, hex pairs only."""
    lines = text[text.index(marker):].splitlines()[1:]
    start = next(i for i, line in enumerate(lines) if line.startswith("    "))
    out = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        out.append(line)
    return out


class ClientPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = PAGE.read_text()
        cls.world = bots.World()

    def test_messages_have_the_codes_and_schemas_of_the_sample_world(self):
        table = rows(self.text, ["code", "name in opcodes.lua"])
        self.assertGreaterEqual(len(table), 9)
        for code, name, schema, *_ in table:
            with self.subTest(name=name):
                self.assertEqual(self.world.op[name.strip("`")], int(code))
                if schema.startswith("`"):
                    self.world.schema.message("sample." + schema.strip("`"))
        listed = {name.strip("`") for _, name, *_ in table}
        game = {n for n, c in self.world.op.items() if 4100 < c < 4300}
        self.assertEqual(sorted(game - listed), [], "game messages of opcodes.lua the page does not list")

    def test_field_table_is_the_schema(self):
        listed = {(m.strip("`"), int(i), f, t, rule) for m, i, f, t, rule in rows(self.text, ["schema", "id"])}
        schema = set()
        for name in {m for m, *_ in listed}:
            msg = self.world.schema.message("sample." + name)
            schema |= {(name, f.fid, f.name, f.type_text, "optional" if f.optional else "required")
                       for f in msg.fields.values()}
        self.assertEqual(listed, schema)
        documented = {m for m, *_ in listed}
        every = {n.split(".", 1)[1] for n in self.world.schema.messages if n.startswith("sample.")}
        self.assertEqual(documented, every)

    def test_body_examples_encode_and_decode_as_shown(self):
        table = rows(self.text, ["schema", "value", "body"])
        self.assertEqual(len(table), 8)
        for schema, value, body in table:
            name = schema.strip("`")
            with self.subTest(schema=name):
                value = json.loads(value.strip("`"))
                data = hex_bytes(body.strip("`"))
                self.assertEqual(self.world.encode(name, value), data)
                self.assertEqual(self.world.decode(name, data), value)

    def test_whole_packets_frame_as_shown(self):
        move = self.world.encode("Move", {"seq": 1, "x": 12.5, "y": 30.0})
        line = blocks_after(self.text, "As a whole packet with code 4101")[0]
        self.assertEqual(hex_bytes(line), client.pack_client_packet(4101, move, 1, 2))

        digest = client.register_digest("salt", 1, 7)
        self.assertIn("`%s`" % digest, self.text)
        register = client.pack_client_packet(1, client.register_body(1, 7, digest), 1, 0)
        shown = blocks_after(self.text, "the first packet of the connection is")[0]
        head, tail = shown.split("...")
        self.assertTrue(register.startswith(hex_bytes(head)), register.hex(" "))
        self.assertTrue(register.endswith(hex_bytes(tail)), register.hex(" "))
        self.assertIn("size %d" % len(register), self.text)

        login = client.pack_client_packet(64, Writer().string("bot7").bytes(), 2, 1)
        self.assertIn("`%s`" % login.hex(" "), self.text)

    def test_scramble_rule_as_written(self):
        # "XOR byte n of the stream with key[n & 15]", whatever the send boundaries.
        key = bytes(range(100, 116))
        stream = bytes(range(40))
        by_rule = bytes(b ^ key[n & 15] for n, b in enumerate(stream))
        s = client.Scrambler(key)
        self.assertEqual(s.apply(stream[:5]) + s.apply(stream[5:23]) + s.apply(stream[23:]), by_rule)


if __name__ == "__main__":
    unittest.main()
