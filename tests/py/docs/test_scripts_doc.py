"""docs/scripts.md against the programs. What each program registers for its scripts is read from its running
script states: a hook first in strict.lua notes the globals before any script made one, and one at c_after_load
writes them out with the fields of their tables and of Config. Every name is on the page under a heading that names
the program, and the page names nothing there that the program lacks. Every entry point the programs look up has
a row. The worked example, installed into the sample world as the page says, carries a whisper from a player on
one scene server to one on the other.

One whole cluster (tools/cluster through the cluster tests' faultcase, with a private clusterwire.mariadb) serves
the cases, so the file runs alone like the cluster tests."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import bots

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cluster"))
import faultcase  # noqa: E402  (the cluster tests' fixture)

ROOT = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3])
PAGE = ROOT / "docs" / "scripts.md"
PROGRAMS = ("keystone", "terrain", "vault", "harbor")
# Each program's interface file in the sample tree: the dump hook goes at its end.
INTERFACES = {"keystone": "Keystone/Keystone_interface.lua", "terrain": "terrain/terrain_interface.lua",
              "vault": "vault/vault_interface.lua", "harbor": "harbor/harbor_interface.lua"}
# Lua 5.1's own globals (its reference manual): whatever else a state holds before any script ran is the program's.
LUA_GLOBALS = {"_G", "_VERSION", "assert", "collectgarbage", "dofile", "error", "gcinfo", "getfenv", "getmetatable",
               "ipairs", "load", "loadfile", "loadstring", "module", "newproxy", "next", "pairs", "pcall", "print",
               "rawequal", "rawget", "rawset", "require", "select", "setfenv", "setmetatable", "tonumber", "tostring",
               "type", "unpack", "xpcall", "coroutine", "debug", "io", "math", "os", "package", "string", "table"}

SNAPSHOT = """-- The test's snapshot: the globals of the state before any script made one.
local seen = {}
for name, value in pairs(_G) do seen[name] = type(value) end
NATIVE_GLOBALS = seen
"""

DUMP = """
-- The test's dump: the snapshot with the fields of its tables, the globals made since, and Config's fields.
local dumped_after_load = c_after_load
function c_after_load()
  if dumped_after_load then dumped_after_load() end
  local file_name = "%s-" .. GLOBAL_PROCESS_ID .. "-" .. GLOBAL_THREAD_ID
  local f = assert(io.open(GLOBAL_LUA_SCRIPT_DIR .. "../natives/" .. file_name, "w"))
  for name, kind in pairs(NATIVE_GLOBALS) do
    f:write("global\\t", name, "\\t", kind, "\\n")
    local value = rawget(_G, name)
    if type(value) == "table" then
      for key, field in pairs(value) do f:write("field\\t", name, "\\t", tostring(key), "\\t", type(field), "\\n") end
    end
  end
  for name, value in pairs(_G) do
    if NATIVE_GLOBALS[name] == nil then f:write("later\\t", name, "\\t", type(value), "\\n") end
  end
  if type(rawget(_G, "Config")) == "table" then
    for key, value in pairs(Config) do f:write("config\\t", key, "\\t", type(value), "\\n") end
  end
  f:close()
end
"""


def section(text, number):
    """The text of the page's section `## <number>.` up to the next `## ` heading."""
    start = re.search(r"^## %d\. .*$" % number, text, re.M)
    assert start, "no section %d on %s" % (number, PAGE)
    end = re.search(r"^## ", text[start.end():], re.M)
    return text[start.end():start.end() + end.start() if end else len(text)]


def scope_of(heading):
    lowered = heading.lower()
    if "every program" in lowered:
        return set(PROGRAMS)
    return {p for p in PROGRAMS if re.search(r"\b%s\b" % p, lowered)}


def tables(text):
    """(the programs of the nearest heading, header cells, rows of cells) of every markdown table."""
    scope, header, rows, out = set(), None, [], []
    for line in text.splitlines() + [""]:
        stripped = line.strip()
        if stripped.startswith("|"):
            cells = [c.strip() for c in stripped.strip("|").split("|")]
            if header is None:
                header = cells
            elif not set(stripped) <= set("|-: "):
                rows.append(cells)
            continue
        if header is not None:
            out.append((scope, header, rows))
            header, rows = None, []
        if stripped.startswith("#"):
            scope = scope_of(stripped)
    return out


def spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def documented(text):
    """{program: {(owner, name)}} of the reference tables: globals (owner "_G"), the functions of `external` and
    the modules (named with their table), the fields of Config and the methods of each class (a table whose
    header names the owners)."""
    items = {p: set() for p in PROGRAMS}
    for scope, header, rows in tables(text):
        kind = header[0]
        if kind not in ("global", "function") and not kind.endswith((" field", " method")):
            continue
        owners = spans(kind)
        for row in rows:
            for span in spans(row[0]):
                qualified = re.match(r"(\w+)\.(\w+)", span)
                name = re.match(r":?(\w+)", span).group(1)
                if qualified:
                    found = {qualified.groups()}
                elif owners:
                    found = {(owner, name) for owner in owners}
                else:
                    found = {("_G", name)}
                for program in scope:
                    items[program] |= found
    return items


def entry_points(text):
    """{program: {name}} of the entry-point tables."""
    items = {p: set() for p in PROGRAMS}
    for scope, header, rows in tables(text):
        if header[0] == "entry point":
            for program in scope:
                items[program] |= {re.match(r"\w+", s).group(0) for row in rows for s in spans(row[0])}
    return items


# The forms in which the engines look an entry point up: an entry of their tables, a direct call, a test.
LOOKUP = re.compile(r'(?:\{&\w+,\s*|lua_bind::call<\w+>\(L,\s*|isGlobalFunction\()"(\w+)"')


def looked_up(folder):
    return {name for path in sorted((ROOT / folder).glob("*.cpp")) for name in LOOKUP.findall(path.read_text())}


class EntryPointRows(unittest.TestCase):
    def test_every_entry_point_looked_up_has_a_row(self):
        rows = entry_points(PAGE.read_text())
        common = looked_up("common/lua")
        self.assertIn("c_initWorld", common)
        for program in PROGRAMS:
            own = looked_up(program)
            self.assertTrue(own, "no entry point found in %s/" % program)
            with self.subTest(program, on_page=False):
                self.assertEqual(sorted(own - rows[program]), [], "entry points of %s without a row" % program)
            with self.subTest(program, on_page=True):
                self.assertEqual(sorted(rows[program] - own - common), [], "rows that %s does not look up" % program)
        listed = set().union(*rows.values())
        self.assertEqual(sorted(common - listed), [], "entry points of every engine without a row")


class RecordingWorld(bots.World):
    """The sample world's codec that keeps every ChatSeen its bot decodes."""

    def __init__(self):
        super().__init__()
        self.chats = []

    def decode(self, message, data):
        decoded = super().decode(message, data)
        if message == "ChatSeen":
            self.chats.append(decoded)
        return decoded


class ScriptsPage(faultcase.FaultCase):
    shared_cluster = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.text = PAGE.read_text()
        cls.tmp = Path(tempfile.mkdtemp(prefix="cw-scripts-doc-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.scripts = cls.tmp / "scripts"
        shutil.copytree(faultcase.SAMPLE_SCRIPTS, cls.scripts)
        (cls.tmp / "natives").mkdir()
        strict = cls.scripts / "include" / "strict.lua"
        strict.write_text(SNAPSHOT + strict.read_text())
        for program, interface in INTERFACES.items():
            with (cls.scripts / interface).open("a") as f:
                f.write(DUMP % program)
        cls.install_example()

    @classmethod
    def install_example(cls):
        """The worked example's blocks, each headed by the file it goes to: a new file, or lines to insert after
        the first line holding the text the header quotes."""
        blocks = re.findall(r"```lua\n(.*?)```", section(cls.text, 8), re.S)
        assert len(blocks) >= 4, "the worked example's blocks are gone"
        for block in blocks:
            head, body = block.split("\n", 1)
            new = re.fullmatch(r"-- (\S+) \(new file\)", head)
            after = re.fullmatch(r"-- (\S+): after the line `(.+)`", head)
            assert new or after, "a block of the example that says not where it goes: %r" % head
            path = cls.scripts / (new or after).group(1)
            if new:
                assert not path.exists(), path
                path.write_text(body)
                continue
            lines = path.read_text().splitlines(keepends=True)
            at = next((i for i, line in enumerate(lines) if after.group(2) in line), None)
            assert at is not None, "%s has no line %r" % (path, after.group(2))
            path.write_text("".join(lines[:at + 1]) + body + "".join(lines[at + 1:]))

    def setUp(self):
        super().setUp()
        self.start_cluster(scripts=self.scripts)

    def bot(self, pid, **kw):
        kw.setdefault("timeout", 20.0)
        return bots.Bot(RecordingWorld(), self.secrets, "127.0.0.1", self.ports["client"], faultcase.AID, pid, **kw)

    def registered(self):
        """{program: {(owner, name)}} from the dumps of every script state of the cluster."""
        words = set()
        for path in self.scripts.rglob("*.lua"):
            words |= set(re.findall(r"\w+", path.read_text()))
        found = {p: set() for p in PROGRAMS}
        dumps = sorted((self.tmp / "natives").iterdir())
        self.assertEqual({d.name.split("-")[0] for d in dumps}, set(PROGRAMS), "a program wrote no dump")
        for dump in dumps:
            program = dump.name.split("-")[0]
            lines = [line.split("\t") for line in dump.read_text().splitlines()]
            natives = {cells[1] for cells in lines if cells[0] == "global"} - LUA_GLOBALS - {"NATIVE_GLOBALS"}
            tables_of_natives = {cells[1] for cells in lines if cells[0] == "global" and cells[2] == "table"} & natives
            for cells in lines:
                if cells[0] == "global" and cells[1] in natives:
                    found[program].add(("_G", cells[1]))
                elif cells[0] == "field" and cells[1] in tables_of_natives and not cells[2].startswith("__"):
                    found[program].add((cells[1], cells[2]))
                elif cells[0] == "config":
                    found[program].add(("Config", cells[1]))
                elif cells[0] == "later" and cells[1] not in words:
                    # Made by the program between the files (no script names it).
                    found[program].add(("_G", cells[1]))
        return found

    def test_every_registered_name_is_on_the_page_and_no_other(self):
        on_page = documented(self.text)
        for program, names in self.registered().items():
            self.assertGreater(len({n for n in names if n[0] == "external"}), 50, "%s: no external read" % program)
            with self.subTest(program, on_page=False):
                missing = sorted("%s.%s" % n for n in names - on_page[program])
                self.assertEqual(missing, [], "registered by %s, missing from docs/scripts.md" % program)
            with self.subTest(program, on_page=True):
                extra = sorted("%s.%s" % n for n in on_page[program] - names)
                self.assertEqual(extra, [], "on docs/scripts.md for %s, which does not register it" % program)

    def test_the_worked_example_whispers_across_scene_servers(self):
        held = faultcase.HeldPlayers(self)
        sender, target, bystander = 701, 702, 703
        held.login(sender, target, bystander)
        held.portal(target, 2)
        terrains = {pid: held.bot(pid).entered["terrain_id"] for pid in (sender, target, bystander)}
        self.assertEqual(terrains[sender], terrains[bystander])
        self.assertNotEqual(terrains[sender], terrains[target], "the whisper must cross scene servers")

        def chat(text):
            async def send():
                bot, conn, _ = held.players[sender]
                bot.seq += 1
                conn.send(bot.world.op["C2M_CHAT"], bot.world.encode("Chat", {"seq": bot.seq, "text": text}),
                          bots.ENCODE_PB)
                await conn.writer.drain()
                return bot.seq
            return held._run(send())

        whisper = "@bot%d meet me at the portal" % target
        seq = chat(whisper)
        # A chat after it, on the same road as far as keystone: once the bystander has it, a whisper that reached
        # it would have come first.
        after = chat("hello all")
        chats = {pid: held.bot(pid).world.chats for pid in (sender, target, bystander)}
        deadline = time.monotonic() + faultcase.WAIT
        while time.monotonic() < deadline and not (chats[target] and any(
                c["seq"] == after for c in chats[bystander]) and any(c["seq"] == after for c in chats[sender])):
            time.sleep(0.05)
        gpid = (faultcase.AID << 32) | sender
        self.assertEqual(chats[target], [{"gpid": gpid, "seq": seq, "text": whisper}])
        for pid in (sender, bystander):
            self.assertEqual([c["text"] for c in chats[pid]], ["hello all"], "only the plain chat is seen in view")
        held.leave(sender, target, bystander)
        self.wait_online(0)


if __name__ == "__main__":
    unittest.main()
