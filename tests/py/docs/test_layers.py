"""scripts/check_layers.py: the rooms of a file and the upward includes it finds, on a small tree of its own."""
import importlib.util
import os
import tempfile
import unittest

ROOT = os.environ.get("CLUSTER_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
spec = importlib.util.spec_from_file_location("check_layers", os.path.join(ROOT, "scripts", "check_layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


class LayersTest(unittest.TestCase):
    def test_rooms_of_paths(self):
        cases = [("include/util/LogService.h", "core"), ("common/thread/Thread.cpp", "core"),
                 ("include/OpCodes.h", "core"), ("common/util/App.cpp", "frame"),
                 ("include/util/ThreadSocketMgr.h", "frame"), ("common/net/Socket.cpp", "net"),
                 ("include/PB_Lua/PB_Lua.h", "PB_Lua"), ("keystone/Player.cpp", None),
                 ("common/util/NetIORunnable.cpp", "net"), ("include/lua/lua_bind.h", "core"),
                 ("include/lua/lua_bind_class.h", "lua"), ("common/lua/lua_aux.cpp", None)]
        for path, room in cases:
            self.assertEqual(check_layers.room_of(path), room, path)

    def test_upward_includes_are_found_and_downward_ones_counted(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                "include/util/Clock.h": '#include "net/Packet.h"\n',          # core -> net: upward
                "include/net/Packet.h": '#include "util/Clock.h"\n',          # net -> core: fine
                "common/util/App.cpp": '#include "net/Packet.h"\n#include "Local.h"\n',  # frame -> net: fine
            }
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            counts, upward = check_layers.scan(root)
        self.assertEqual(upward, {"include/util/Clock.h -> net/Packet.h"})
        self.assertEqual(counts[("net", "core")], 1)
        self.assertEqual(counts[("frame", "net")], 1)


if __name__ == "__main__":
    unittest.main()
