"""scripts/check_layers.py: the rooms of a file and the upward includes it finds, on a small tree of its own."""
import importlib.util
import os
import re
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

    def test_python_order_circles_and_reaches_into_tests_are_found(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                # the example in the docstring is no import; the package's own import is (it runs before every module)
                "tools/clusterwire/__init__.py": '"""Example:\n    import programtest\n"""\nfrom . import body\n',
                "tools/clusterwire/body.py": "import struct\n",
                "tools/clusterwire/link.py": "from . import body as _body\n",                # down the order: fine
                # a circle: body is below link, so importing link from body points up
                "tools/clusterwire/messages.py": "def f():\n    from .link import LinkConn\n",
                "tools/clusterwire/newthing.py": "",                                           # not in the order
                # upward imports written across lines, renamed, or made by name at run time
                "tools/clusterwire/schema.py": "from clusterwire import (body,\n                          tickets)\n",
                "tools/clusterwire/opcodes.py": "import clusterwire.link as _link\n",
                "tools/clusterwire/tickets.py": "def later():\n    import importlib\n"
                                                "    return importlib.import_module('clusterwire.proc')\n",
                "bench/d.py": "from programtest import ProgramTestCase\n",
                "scripts/e.py": "import os, faultproxy\n",
                # the tests' modules, known by their folder: the helpers, an area's own rig, a fixture
                "tests/pylib/programtest.py": "", "tests/pylib/faultproxy.py": "",
                "tests/py/vault/new_rig.py": "", "tests/fixtures/cluster/fake_peer.py": "",
                "tools/clusterwire/accounts.py": "import new_rig\n",
                "tools/load": "#!/usr/bin/env python3\nfrom fake_peer import Peer\n",
                "tools/broken": "#!/usr/bin/env python3\nimport (\n",
                "tools/bot": "#!/usr/bin/env python3\nimport faultproxy\n",
                "bench/b.py": 'sys.path.insert(0, str(ROOT / "tests" / "pylib"))\n',
                "bench/c.py": 'PYTHONPATH = "tests/pylib"\n',
                "tools/admin": "#!/usr/bin/env python3\nfrom clusterwire import admin\n",  # fine
            }
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            bad = check_layers.scan_python(root)
        unreadable = [line for line in bad if line.startswith("tools/broken cannot be parsed")]
        self.assertEqual(len(unreadable), 1, bad)
        self.assertEqual(sorted(set(bad) - set(unreadable)), sorted([
            "tools/clusterwire/__init__.py imports body; it may import no module of the package",
            "tools/clusterwire/schema.py imports tickets, later in the order",
            "tools/clusterwire/opcodes.py imports link, later in the order",
            "tools/clusterwire/tickets.py imports proc, later in the order",
            "bench/d.py imports programtest, which only the tests have",
            "scripts/e.py imports faultproxy, which only the tests have",
            "tools/clusterwire/messages.py imports link, later in the order",
            "tools/clusterwire/newthing.py is not placed in the order (scripts/check_layers.py PY_ORDER)",
            "tools/bot imports faultproxy, which only the tests have",
            "tools/clusterwire/accounts.py imports new_rig, which only the tests have",
            "tools/load imports fake_peer, which only the tests have",
            "bench/b.py reaches into the tests' helpers",
            "bench/c.py reaches into the tests' helpers",
        ]))

    def test_python_imports_are_read_whole(self):
        cases = [
            ("from clusterwire import (body,\n    link as _link)\n", {"body", "link"}, {"clusterwire"}),
            ("from clusterwire import body, \\\n    link\n", {"body", "link"}, {"clusterwire"}),
            ("from . import (body,\n  link)\n", {"body", "link"}, set()),
            ("from .link import (LinkConn,\n    LinkListener)\n", {"link"}, set()),
            ("def f():\n    import clusterwire.link as link\n", {"link"}, {"clusterwire"}),
            ("import os, clusterwire.link, clusterwire.body\n", {"link", "body"}, {"os", "clusterwire"}),
            ("from clusterwire.proc.x import y\n", {"proc"}, {"clusterwire"}),
            ("from faultproxy import FaultProxy\n", set(), {"faultproxy"}),
            ("x = 1; import programtest as p\n", set(), {"programtest"}),
            ("importlib.import_module('clusterwire.proc')\n__import__('faultproxy')\n", {"proc"},
             {"clusterwire", "faultproxy"}),
            ('"""Example:\n    from clusterwire import cluster\n"""\ntext = "import programtest"\n', set(), set()),
        ]
        for text, modules, tops in cases:
            self.assertEqual(check_layers.py_imports(text), (modules, tops), text)

    def test_the_package_map_follows_the_imports(self):
        """tools/clusterwire/README.md: the modules in PY_ORDER's order, and each command's row naming exactly the
        package modules its file imports (what it runs as a process follows a ';')."""
        with open(os.path.join(ROOT, "tools", "clusterwire", "README.md"), encoding="utf-8") as f:
            rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
                    for line in f if line.startswith("| `")]
        names = lambda cell: re.findall(r"`([^`]+)`", cell)   # noqa: E731
        self.assertEqual([names(row[0])[0] for row in rows if len(names(row[0])) == 1 and
                          not names(row[0])[0].startswith(("tools/", "bench/"))], check_layers.PY_ORDER)
        commands = [row for row in rows if names(row[0])[0].startswith(("tools/", "bench/"))]
        self.assertTrue(commands)
        for row in commands:
            for path in names(row[0]):
                if not path.startswith(("tools/", "bench/")):
                    continue
                with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                    imported, _ = check_layers.py_imports(f.read())
                self.assertEqual(set(names(row[1].split(";")[0])), imported, path)

    def test_the_tree_itself_holds_the_python_order(self):
        self.assertEqual(check_layers.scan_python(ROOT), [])


if __name__ == "__main__":
    unittest.main()
