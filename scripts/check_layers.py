#!/usr/bin/env python3
"""Counts the includes between the rooms of the common library and fails on one that points upward.

The rooms, bottom to top (docs/layers.md says what each holds and why):

    core -> analyst -> net -> lua -> PB_Lua -> database -> frame

A file may include headers of its own room and of the rooms below it; an include that points upward
fails the check. The linker holds the same order: each room is a library that links only the one below.

    scripts/check_layers.py [ROOT]      prints the include counts between rooms; exit 1 on a violation
"""

import collections
import os
import re
import sys

ORDER = ["core", "analyst", "net", "lua", "PB_Lua", "database", "frame"]
# The frame: the server loop and its threads. Its files live in util/ beside the core services.
FRAME = {"App", "NetRunnable", "PacketHandle", "ThreadSocketMgr", "GlobalVarsLoad"}
# The socket manager's I/O threads live in util/ too, but the socket manager starts and drives them.
NET_IN_UTIL = {"NetIORunnable"}
# The value binding (conversions, table handles, protected calls and their reports) lives in lua/ but
# stands in the core: the configuration reader reads its Lua files through it.
CORE_IN_LUA = {"lua_bind", "lua_bind_value"}
# The script runtime's host hooks: compiled into the runtime itself, beneath every room.
RUNTIME_IN_LUA = {"lua_aux", "lua_alloc"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(rel):
    """The room of a file below include/ or common/ (paths with '/'), or None outside the library."""
    parts = rel.split("/")
    if parts[0] not in ("include", "common"):
        return None
    if len(parts) == 2:
        return "core" if parts[0] == "include" else None      # the headers at include/'s top
    if len(parts) != 3:
        return None
    folder, stem = parts[1], os.path.splitext(parts[2])[0]
    if folder == "util" and stem in FRAME:
        return "frame"
    if folder == "util" and stem in NET_IN_UTIL:
        return "net"
    if folder == "lua" and stem in CORE_IN_LUA:
        return "core"
    if folder == "lua" and stem in RUNTIME_IN_LUA:
        return None
    if folder in ("thread", "util"):
        return "core"
    return folder if folder in ORDER else None


def scan(root):
    """(counts[(from, to)], upward includes as 'file -> header')."""
    counts = collections.Counter()
    upward = set()
    for top in ("include", "common"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                src = room_of(rel)
                if src is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    if not os.path.isfile(os.path.join(root, "include", header)):
                        continue                    # a header of the same folder or of a program
                    dst = room_of("include/" + header)
                    if dst is None or dst == src:
                        continue
                    counts[(src, dst)] += 1
                    if ORDER.index(dst) > ORDER.index(src):
                        upward.add("%s -> %s" % (rel, header))
    return counts, upward


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    counts, upward = scan(root)
    print("includes between rooms (row includes column), order: %s" % " -> ".join(ORDER))
    print("%-9s" % "" + "".join("%9s" % r for r in ORDER))
    for src in ORDER:
        print("%-9s" % src + "".join("%9s" % (counts.get((src, dst), "") if src != dst else "-") for dst in ORDER))
    print("upward includes: %d" % len(upward))
    for line in sorted(upward):
        print("UPWARD INCLUDE: %s" % line)
    return 1 if upward else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv))
