#!/usr/bin/env python3
"""Counts the includes between the rooms of the common library and fails on one that points upward.

The rooms, bottom to top (docs/layers.md says what each holds and why):

    core -> analyst -> net -> lua -> PB_Lua -> database -> frame

A file may include headers of its own room and of the rooms below it. Every upward include that the tree still
has is listed in KNOWN_UPWARD below, to be removed one by one: a new upward include fails, and so does a listed
one that is gone (delete its line, so the list only shrinks).

    scripts/check_layers.py [ROOT]      prints the include counts between rooms; exit 1 on a violation
"""

import collections
import os
import re
import sys

ORDER = ["core", "analyst", "net", "lua", "PB_Lua", "database", "frame"]
# The frame: the server loop and its threads. Its files live in util/ beside the core services.
FRAME = {"App", "NetRunnable", "NetIORunnable", "PacketHandle", "ThreadSocketMgr", "GlobalVarsLoad"}

# Upward includes the tree still has, "including file -> included header".
KNOWN_UPWARD = {
    "common/analyst/NetStatic.cpp -> net/LuaOpCodes.h",
    "common/analyst/OpcodesRank.cpp -> net/LuaOpCodes.h",
    "common/util/ByteBuffer.cpp -> PB_Lua/PBBase.h",
    "common/util/ByteBuffer.cpp -> net/LuaOpCodes.h",
    "include/util/LogService.h -> analyst/TickAnalyst.h",
    "include/util/ConfigFile.h -> lua/lua_bind.h",
    "common/util/LogReport.cpp -> lua/lua_aux.h",
    "common/lua/LuaEngine.cpp -> PB_Lua/PBLoader.h",
    "common/lua/LuaEngine.cpp -> PB_Lua/PB_Lua.h",
    "common/net/SocketRecv.cpp -> PB_Lua/PBBase.h",
    "common/net/SocketMgr.cpp -> util/NetIORunnable.h",
    "common/net/Socket.cpp -> util/NetIORunnable.h",
    "common/net/ThreadSocket.cpp -> util/ThreadSocketMgr.h",
}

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
    new = sorted(upward - KNOWN_UPWARD)
    gone = sorted(KNOWN_UPWARD - upward)
    print("upward includes: %d (%d known)" % (len(upward), len(upward & KNOWN_UPWARD)))
    for line in new:
        print("NEW UPWARD INCLUDE: %s" % line)
    for line in gone:
        print("no longer upward, remove it from KNOWN_UPWARD in scripts/check_layers.py: %s" % line)
    return 1 if new or gone else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
