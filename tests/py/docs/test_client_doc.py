"""docs/client.md against the tests' client library: a client written from the page alone must speak what the
library speaks. Its message table, its field table and every byte example are read from the page and checked
here, so the page cannot drift from the sample world's schemas and opcodes or from the framing."""

import json
import os
import re
import unittest
import urllib.request
from pathlib import Path

from clusterwire import bots, client, configs, settings
from clusterwire.account_service import AccountService
from clusterwire.body import Writer

ROOT = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3])
PAGE = ROOT / "docs" / "client.md"


def rows(text, header):
    """The cells of the markdown table whose header row starts with `header` (a list of cell texts)."""
    lines = [line.strip() for line in text.splitlines()]     # a table in a list item is indented
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip("|").split("|")]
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
        self.assertEqual(len(table), 9)
        for schema, value, body in table:
            name = schema.strip("`")
            with self.subTest(schema=name):
                value = json.loads(value.strip("`"))
                data = hex_bytes(body.strip("`"))
                self.assertEqual(self.world.encode(name, value), data)
                self.assertEqual(self.world.decode(name, data), value)

    def test_the_digest_is_not_said_to_protect_the_ticket(self):
        # The salt is in every client: whoever changes a register on the way digests it again. Only the
        # ticket's own mac protects the player (as docs/protocol.md says).
        words = " ".join(self.text.split())
        self.assertNotIn("cannot be swapped", words)
        self.assertIn("only the key's holders make one", words)

    def test_whole_packets_frame_as_shown(self):
        move = self.world.encode("Move", {"seq": 1, "x": 12.5, "y": 30.0})
        line = blocks_after(self.text, "As a whole packet with code 4101")[0]
        self.assertEqual(hex_bytes(line), client.pack_client_packet(4101, move, 1, 2))

        # The register with the ticket of the account service's example answer; the form without one.
        ticket = self.ticket_answer()["ticket"]
        digest = client.register_digest("salt", 1, 7, ticket)
        self.assertIn('`md5("salt|-|1|-|7|-|%s")` =\n   `%s`' % (ticket, digest), self.text)
        self.assertIn('`md5("salt|-|1|-|7|-|")` = `%s`' % client.register_digest("salt", 1, 7), self.text)
        register = client.pack_client_packet(1, client.register_body(1, 7, digest, ticket), 1, 0)
        shown = blocks_after(self.text, "the first packet of the connection is")[0]
        # Each piece between the "..." in the packet, in order, the first at its start and the last at its end.
        pieces = [hex_bytes(piece) for piece in shown.split("...")]
        self.assertTrue(register.startswith(pieces[0]) and register.endswith(pieces[-1]), register.hex(" "))
        at = 0
        for piece in pieces:
            found = register.find(piece, at)
            self.assertGreaterEqual(found, at, "%s not in %s" % (piece.hex(" "), register.hex(" ")))
            at = found + len(piece)
        self.assertIn("size %d" % len(register), self.text)
        self.assertIn("the digest (%d)" % len(digest), self.text)
        self.assertIn("the ticket (%d)" % len(ticket), self.text)

        login = client.pack_client_packet(64, Writer().string("bot7").bytes(), 2, 1)
        self.assertIn("`%s`" % login.hex(" "), self.text)

    def desk_rows(self):
        return [(request.strip("`").split(), form.strip("`"), answer)
                for request, form, answer in rows(self.text, ["request", "form", "answer"])]

    def ticket_answer(self):
        (_, _, answer), = [row for row in self.desk_rows() if row[0][1] == "/ticket"]
        return json.loads(answer.split(" ", 1)[1].strip("`"))

    def test_account_exchange_as_shown(self):
        # The stand-in answers each request of the table with the status and fields shown (its own expiry and
        # ticket).
        with AccountService(ticket_key="key") as service:
            for (method, path), form, answer in self.desk_rows():
                with self.subTest(path=path):
                    status, shown = answer.split(" ", 1)
                    shown = json.loads(shown.strip("`"))
                    got = urllib.request.urlopen(urllib.request.Request(
                        service.url.rstrip("/") + path, data=form.encode(), method=method,
                        headers={"Content-Type": "application/x-www-form-urlencoded"}), timeout=10)
                    self.assertEqual(got.status, int(status))
                    body = json.loads(got.read())
                    self.assertEqual(body.keys(), shown.keys())
                    self.assertEqual({k: v for k, v in body.items() if k not in ("expiry", "ticket")},
                                     {k: v for k, v in shown.items() if k not in ("expiry", "ticket")})
        shown = self.ticket_answer()
        self.assertTrue(shown["ticket"].startswith("%d:" % shown["expiry"]))

    def test_where_a_client_finds_the_account_service_and_its_keys(self):
        # The names the page gives are the launcher's: the ports in cluster.json, the two keys of secrets.json
        # that are enough for a client.
        ports = {name for name, _, _ in settings.PORTS}
        for name in re.findall(r"`ports\.(\w+)`", self.text):
            self.assertIn(name, ports)
        self.assertTrue("`ports.account`" in self.text, "the page does not name ports.account")
        keys = re.search(r"holds the two keys a client needs,\s+`(\w+)` \(the scramble key\) and `(\w+)`", self.text)
        self.assertIsNotNone(keys)
        secrets = {k: v for k, v in configs.make_secrets().items() if k in keys.groups()}
        self.assertEqual(len(secrets), 2)
        info = {"ports": {"account": 1}}
        self.assertIsNotNone(bots.cluster_secrets(dict(secrets, ticket_key="t"), info).tickets)
        bots.cluster_secrets(secrets, info)

    def test_nick_rule_is_the_rows_and_the_login_scripts(self):
        # The page's bound is the row's column width (utf8mb4: characters) and the one the login script checks.
        column = re.search(r"nick\s+VARCHAR\((\d+)\)", (ROOT / "sample" / "sql" / "characters.sql").read_text())
        self.assertIn("CHARSET=utf8mb4", (ROOT / "sample" / "sql" / "characters.sql").read_text())
        script = re.search(r"local NICK_MAX = (\d+)",
                           (ROOT / "sample" / "scripts" / "Keystone" / "logic" / "login.lua").read_text())
        page = re.search(r"The nick is 1 to (\d+) characters of UTF-8: characters, not bytes \(the row's `nick "
                         r"VARCHAR\((\d+)\)` of a utf8mb4\s+table\), so up to (\d+) bytes", self.text)
        self.assertTrue(column and script and page, "nick bound not found")
        self.assertEqual({column.group(1), script.group(1), page.group(1), page.group(2)}, {column.group(1)})
        self.assertEqual(int(page.group(3)), 4 * int(column.group(1)))

    def test_aid_and_the_bounds_of_a_move_are_the_worlds(self):
        # aid is the world's area id (every program's ARENA_ID), named so once, never an account's id.
        words = " ".join(self.text.split())
        self.assertFalse("account id" in words, "the page calls aid an account id")
        arena = {re.search(r"^ARENA_ID = (\d+)", (ROOT / "sample" / "config" / name).read_text(), re.M).group(1)
                 for name in ("harbor.lua", "keystone.lua", "terrain.lua", "vault.lua")}
        self.assertEqual(arena, {re.search(r"the world's area id `aid` \(`ARENA_ID`, (\d+) in the sample world\)",
                                           words).group(1)})
        # A move is taken anywhere on the map and dropped past it: the sample maps' size.
        maps = (ROOT / "sample" / "maps" / "make_maps.py").read_text()
        side = int(re.search(r"^WIDTH = HEIGHT = (\d+)", maps, re.M).group(1))
        self.assertIn("the sample maps are %d by %d cells, so a point on them lies between 0 and %.1f on each axis"
                      % (side, side, side - 0.1), words)
        self.assertIn("A point off the map (%.1f or more on an axis) is dropped" % side, words)

    def test_scramble_rule_as_written(self):
        # "XOR byte n of the stream with key[n & 15]", whatever the send boundaries.
        key = bytes(range(100, 116))
        stream = bytes(range(40))
        by_rule = bytes(b ^ key[n & 15] for n, b in enumerate(stream))
        s = client.Scrambler(key)
        self.assertEqual(s.apply(stream[:5]) + s.apply(stream[5:23]) + s.apply(stream[23:]), by_rule)


if __name__ == "__main__":
    unittest.main()
