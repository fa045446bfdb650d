#!/usr/bin/env python3
"""Counts the includes between the rooms of the common library and fails on one that points upward.

The rooms, bottom to top (docs/layers.md says what each holds and why):

    core -> analyst -> net -> lua -> PB_Lua -> database -> frame

A file may include headers of its own room and of the rooms below it; an include that points upward
fails the check. The linker holds the same order: each room is a library that links only the one below.

The Python package tools/clusterwire holds one order too (PY_ORDER, bottom to top; its README says what each
module holds): a module imports only modules before it. Nothing outside tests/ imports from tests/.

    scripts/check_layers.py [ROOT]      prints the include counts between rooms; exit 1 on a violation
"""

import ast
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

# tools/clusterwire, bottom to top.
PY_ORDER = ["body", "opcodes", "messages", "schema", "tickets", "link", "client", "admin", "flood", "pids", "runinfo",
            "proc", "mariadb", "accounts", "account_service", "bots", "demo", "settings", "configs", "world", "launcher",
            "load", "cluster"]
# A path to the tests' helper folder, written as one string or joined from parts.
TESTS_HELPERS = re.compile(r"""\btests["']?\s*[,/)]\s*["']?pylib""")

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


DOCSTRING = re.compile(r'("""|\'\'\')[\s\S]*?\1')
# Calls that import a module named by a string.
IMPORT_CALLS = {"import_module", "__import__"}


def _imported(name, modules, tops):
    """Notes an absolute import of `name` (a dotted path)."""
    tops.add(name.split(".")[0])
    if name.startswith("clusterwire."):
        modules.add(name.split(".")[1])


def py_imports(text):
    """The clusterwire modules and the top-level modules a Python file imports: every import statement, those
    inside functions too, and importlib.import_module / __import__ of a literal name. Read from the syntax tree, so
    a docstring's example is no import and a name list over several lines counts whole."""
    modules, tops = set(), set()
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                _imported(alias.name, modules, tops)
        elif isinstance(node, ast.ImportFrom):
            names = [alias.name for alias in node.names]
            if node.level == 1:                                  # within the package itself
                modules.update([node.module.split(".")[0]] if node.module else names)
            elif node.level == 0:
                _imported(node.module, modules, tops)
                if node.module == "clusterwire":
                    modules.update(names)
        elif isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant) \
                and isinstance(node.args[0].value, str):
            func = node.func
            called = func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else None
            if called in IMPORT_CALLS:
                name = node.args[0].value
                if name.startswith("."):
                    modules.add(name[1:].split(".")[0])
                elif name:
                    _imported(name, modules, tops)
    return modules, tops


def is_python(path):
    if path.endswith(".py"):
        return True
    if os.path.splitext(path)[1]:
        return False
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "python" in f.readline()
    except OSError:
        return False


def test_only_modules(root):
    """What only the tests use: every Python module under tests/ (the helpers, each area's rigs, the fixtures),
    known by its folder, so that a helper is covered the day it is written."""
    names = set()
    for _, _, files in os.walk(os.path.join(root, "tests")):
        names.update(name[:-3] for name in files if name.endswith(".py") and name != "__init__.py")
    return names


def tests_boundary(rel, text, tops, test_only):
    """Lines for a file outside tests/ that imports a module of the tests or puts the tests' helper folder on its
    path."""
    bad = ["%s imports %s, which only the tests have" % (rel, mod) for mod in sorted(tops & test_only)]
    if TESTS_HELPERS.search(DOCSTRING.sub("", text)):
        bad.append("%s reaches into the tests' helpers" % rel)
    return bad


def scan_python(root):
    """Violations of the package's order and of the tests/ boundary, as lines."""
    bad = []
    test_only = test_only_modules(root)
    package = os.path.join(root, "tools", "clusterwire")
    for name in sorted(os.listdir(package)):
        if not name.endswith(".py"):
            continue
        stem = name[:-3]
        if stem not in PY_ORDER and name != "__init__.py":
            bad.append("tools/clusterwire/%s is not placed in the order (scripts/check_layers.py PY_ORDER)" % name)
            continue
        with open(os.path.join(package, name), encoding="utf-8") as f:
            text = f.read()
        try:
            modules, tops = py_imports(text)
        except SyntaxError as e:
            bad.append("tools/clusterwire/%s cannot be parsed (line %s): %s" % (name, e.lineno, e.msg))
            continue
        for dst in sorted(modules):
            if name == "__init__.py":
                # Every module's import runs the package's __init__ first: it imports none of them.
                bad.append("tools/clusterwire/__init__.py imports %s; it may import no module of the package" % dst)
            elif dst in PY_ORDER and PY_ORDER.index(dst) >= PY_ORDER.index(stem):
                bad.append("tools/clusterwire/%s imports %s, later in the order" % (name, dst))
        bad += tests_boundary("tools/clusterwire/" + name, text, tops, test_only)
    for top in ("tools", "bench", "scripts", "sample", "docs", "common", "fuzz"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            if os.path.abspath(folder) == os.path.abspath(os.path.join(root, "tools")) and "clusterwire" in dirs:
                dirs.remove("clusterwire")          # read above, with its order
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not is_python(path):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                rel = os.path.relpath(path, root)
                if rel == os.path.join("scripts", "check_layers.py"):
                    continue
                try:
                    _, tops = py_imports(text)
                except SyntaxError as e:
                    bad.append("%s cannot be parsed (line %s): %s" % (rel, e.lineno, e.msg))
                    continue
                bad += tests_boundary(rel, text, tops, test_only)
    return bad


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
    py_bad = scan_python(root)
    print("python: tools/clusterwire order %s; violations: %d" % (" -> ".join(PY_ORDER), len(py_bad)))
    for line in py_bad:
        print("PYTHON LAYER: %s" % line)
    return 1 if upward or py_bad else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv))
