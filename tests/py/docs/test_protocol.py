"""The message catalogue (docs/protocol.md) names every opcode of the opcode headers with its number.

A new opcode added to include/OpCodeList.h or include/LuaOpCodeList.h without a row in the catalogue fails here,
so the catalogue cannot fall behind the code.
"""
import os
import re
import unittest

ROOT = os.environ.get("CLUSTER_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))

ENTRY = re.compile(r"X\((\w+),\s*(\d+)\)")


def opcode_entries(header):
    with open(os.path.join(ROOT, "include", header), encoding="utf-8") as f:
        return ENTRY.findall(f.read())


def table_rows(text):
    """(first cell, second cell) of every markdown table row."""
    rows = set()
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.lstrip().startswith("|") and len(cells) >= 2:
            rows.add((cells[0], cells[1]))
    return rows


class CatalogueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "docs", "protocol.md"), encoding="utf-8") as f:
            cls.rows = table_rows(f.read())

    def check_header(self, header):
        entries = opcode_entries(header)
        self.assertTrue(entries, f"no entries found in {header}")
        missing = [f"{code} {name}" for name, code in entries if (code, f"`{name}`") not in self.rows]
        self.assertEqual(missing, [], f"opcodes of {header} without a '| code | `NAME` |' row in docs/protocol.md")

    def test_every_internal_opcode_has_a_row(self):
        self.check_header("OpCodeList.h")

    def test_every_lua_opcode_marker_has_a_row(self):
        self.check_header("LuaOpCodeList.h")

    def test_rows_name_no_unknown_opcode(self):
        # A renamed or removed opcode must leave the catalogue too.
        known = {name for header in ("OpCodeList.h", "LuaOpCodeList.h") for name, _ in opcode_entries(header)}
        listed = {cell.strip("`") for code, cell in self.rows
                  if code.isdigit() and re.fullmatch(r"`[A-Z][A-Z0-9_]*`", cell)}
        self.assertEqual(sorted(listed - known), [])


if __name__ == "__main__":
    unittest.main()
