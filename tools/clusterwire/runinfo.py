"""Where a local cluster started by tools/cluster keeps what its tools need.

    <run dir>/cluster.json   ports, program ids, log folders (readable by all)
    <run dir>/secrets.json   administration token, register salt, scramble key,
                             probe texts, MySQL and account-service passwords,
                             login-ticket key
                             (mode 0600; never printed)
    <run dir>/<program>/previous/<start time>/   logs of the last few earlier runs

The run dir is $CLUSTER_RUN_DIR, else <build dir>/cluster with the build dir
$BUILD_DIR or build/release below the source tree. The tools that read them
say what is wrong in what they are given in one line, exit code 2 (ToolParser
for their options, RunDirError for these files).
"""

import argparse
import ipaddress
import json
import os
import socket
import sys
from pathlib import Path

__all__ = ["EARLIER_RUNS", "RunDirError", "ToolParser", "default_run_dir", "earlier_run", "load", "load_for_configure",
           "load_secrets", "lookup", "no_cluster", "number", "save_json", "source_problem"]

SOURCE_DIR = Path(__file__).resolve().parents[2]
# In each program folder: one folder per earlier run, named by its start time.
EARLIER_RUNS = "previous"


def earlier_run(relative):
    """True for a path (relative to a program folder) that belongs to an earlier run's logs."""
    parts = Path(relative).parts
    return (bool(parts) and parts[0] == EARLIER_RUNS) or any(x.endswith(".previous") for x in parts)


def default_run_dir():
    if os.environ.get("CLUSTER_RUN_DIR"):
        return Path(os.environ["CLUSTER_RUN_DIR"])
    build = Path(os.environ.get("BUILD_DIR") or SOURCE_DIR / "build" / "release")
    return build / "cluster"


class RunDirError(ValueError):
    """A run dir or one of its files the tools cannot use; the text is one line naming it and what to do."""


def _port(v):
    return isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 65535


def _pid(v):
    return isinstance(v, int) and not isinstance(v, bool) and v > 0


def _ipv4(v):
    try:
        return isinstance(v, str) and bool(ipaddress.IPv4Address(v))
    except ValueError:
        return False


def _hex32(v):
    return isinstance(v, str) and len(v) == 32 and all(c in "0123456789abcdefABCDEF" for c in v)


def _kept(v):
    ports = v.get("ports") if isinstance(v, dict) else None
    return isinstance(v, dict) and (ports is None or isinstance(ports, dict) and all(map(_port, ports.values())))


def _option(key, v):
    # configure's options (clusterwire.world.KEPT_OPTIONS): a rate, the others paths or a name.
    return (isinstance(v, int) and not isinstance(v, bool) and v >= 1) if key == "register_rate" else isinstance(v, str)


# What the tools read from cluster.json and secrets.json, and the form each value must have: (key, where the
# test applies: "value" the key's value, "object" each value of the object under it, "fields" the same with the
# test given each value's name too, "list" each item of the list under it; key None: each value of the file,
# test, what it must be). A value of another form is a damaged file, said in one line, never a traceback where a
# tool first uses it.
INFO_SHAPES = (
    ("ports", "object", _port, "a port from 1 to 65535"),
    ("addresses", "object", _ipv4, "an IPv4 address"),
    ("programs", "object", lambda p: isinstance(p, dict) and (p.get("pid") is None or _pid(p["pid"])),
     "an object whose pid is a process id"),
    ("terrain_ids", "list", lambda v: _pid(v) and v < 128, "a scene-server id from 1 to 127"),
    ("launcher_pid", "value", lambda v: v is None or _pid(v), "a process id or null"),
    ("launcher_started", "value", lambda v: v is None or _pid(v), "a start time or null"),
    ("kept", "value", _kept, "an object whose ports are ports"),
    ("options", "fields", _option, "what configure writes there (a rate of 1 or more for register_rate, a text "
     "for the others)"),
)
OPTIONS_SHAPES = tuple(shape for shape in INFO_SHAPES if shape[0] == "options")
SECRETS_SHAPES = (
    (None, "object", lambda v: isinstance(v, str), "a string"),
    ("encypt_key", "value", _hex32, "32 hex digits"),
)


def _misshapen(data, shapes):
    """Why data does not have the shapes (one phrase naming the key and its value), or None."""
    for key, where, test, what in shapes:
        if key is not None and data.get(key) is None:
            continue
        value = data if key is None else data[key]
        if where == "value":
            items = [(key, value)]
        elif not isinstance(value, list if where == "list" else dict):
            return "%s is not a JSON %s" % (key, "list" if where == "list" else "object")
        else:
            items = list(value.items() if isinstance(value, dict) else enumerate(value))
        bad = next(((k, v) for k, v in items if not (test(k, v) if where == "fields" else test(v))), None)
        if bad:
            name = bad[0] if where == "value" or key is None else "%s.%s" % (key, bad[0])
            return "%s is %s, not %s" % (name, json.dumps(bad[1]), what)
    return None


# What a damaged file's line advises. Anew, secrets.json has another bot_secret, from which the bots' account
# passwords derive: the bots' accounts made so far are then refused ("account or player taken").
REMAKE = "stop the cluster first if one runs from it (bash scripts/run.sh stop), then remove it and start the " \
    "cluster again, which writes it anew: the file keeps the ports and port base a restart keeps, so that start " \
    "takes them from CLUSTER_PORT_BASE (default 27600) instead; for a world, run configure again"
# Configure cannot tell whose a file that is no JSON object was: a world's it may write anew, a local cluster's not.
REMAKE_CONFIGURE = "if configure wrote it, remove it and run configure again (it then keeps none of the last " \
    "configure's options); a local cluster's run dir holds no world"
REMAKE_SECRETS = "mend it by hand, keeping its bot_secret, or remove it and start the cluster again (or run " \
    "configure again), which makes every secret anew: the bots' accounts made so far then no longer log in " \
    "(their passwords derive from bot_secret), and bots need other player ids (tools/bot --first-pid)"


def _read(path, shapes=(), remake=REMAKE):
    """The JSON object in path (None when there is none); RunDirError when it cannot be read, is no object, or
    one of its values has not the form `shapes` give (the tools read them)."""
    path = Path(path)
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        raise RunDirError("%s is a file, not a run dir (the folder that holds cluster.json)" % path.parent) from None
    except OSError as e:
        raise RunDirError("cannot read %s: %s" % (path, e.strerror or e)) from None
    try:
        data = json.loads(text)
    except ValueError as e:
        data, why = None, str(e)
    else:
        why = "not a JSON object"
        if isinstance(data, dict):
            why = _misshapen(data, shapes)
            data = None if why else data
    if not isinstance(data, dict):
        raise RunDirError("%s is damaged (%s): %s" % (path, why, remake))
    return data


def load(run_dir=None):
    """cluster.json of a run dir as a dict, or None when no cluster was set up there; RunDirError when the run
    dir is a file or cluster.json cannot be read or is damaged (a value the tools read of another form)."""
    return _read(Path(run_dir or default_run_dir()) / "cluster.json", INFO_SHAPES)


def load_for_configure(run_dir):
    """cluster.json of a run dir as configure reads it: (the file as a dict or None when there is none, why its
    "options" cannot be kept or None). Configure reads only "world" and "options" and writes the rest anew, so
    a damaged value is no dead end for it; RunDirError when the file cannot be read or is no JSON object."""
    info = _read(Path(run_dir) / "cluster.json", remake=REMAKE_CONFIGURE)
    if info is not None and "options" in info and info["options"] is None:
        return info, "options is null, not a JSON object"      # (an absent one: a build that stored none)
    return info, _misshapen(info or {}, OPTIONS_SHAPES)


def load_secrets(run_dir=None):
    return _read(Path(run_dir or default_run_dir()) / "secrets.json", SECRETS_SHAPES, REMAKE_SECRETS)


def no_cluster(run_dir=None):
    """Why a run dir gives a tool nothing, naming it: no such folder, or no cluster.json in it."""
    run_dir = Path(run_dir or default_run_dir())
    return "no cluster.json in %s%s: start a cluster there (scripts/run.sh) or give the run dir of one " \
        "(--cluster)" % (run_dir, "" if run_dir.exists() else " (no such folder)")


def lookup(info, path, run_dir=None, file="cluster.json"):
    """The value at a dotted path ("ports.client") of a run dir's cluster.json (info, as load answered it; or
    of the file named `file`, as load_secrets did); RunDirError naming the run dir or the file and the path when
    there is none."""
    if info is None:
        raise RunDirError(no_cluster(run_dir))
    node = info
    for part in path.split("."):
        if not isinstance(node, dict) or node.get(part) is None:
            raise RunDirError("%s has no %s: the launcher writes it whole at each start, configure for a world "
                              "across hosts" % (Path(run_dir or default_run_dir()) / file, path))
        node = node[part]
    return node


def source_problem(source):
    """Why the tools cannot connect from `source` (--source, or `tools` in cluster.json), in one line; None when
    it is an address of this host. Said once, before any connection, rather than as each one's failure."""
    with socket.socket() as s:
        try:
            s.bind((source, 0))
        except (OSError, UnicodeError) as e:
            return "cannot connect from %s (%s): not an address of this host (--source, or `tools` in the run " \
                "dir's cluster.json)" % (source, getattr(e, "strerror", None) or e)
    return None


def number(low, high=None, what="a whole number"):
    """An option's type: a whole number from low (to high); another value is argparse's one-line error naming
    the option and the value."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError("%r is not %s (%d%s)" % (
                text, what, low, " to %d" % high if high is not None else " or more"))
        return value
    return parse


class ToolParser(argparse.ArgumentParser):
    """A tool's options: a wrong one is one line on standard error naming it, exit code 2 (argparse's own
    error shows the usage lines first). `hints`: option -> the line for it when it is not one of this tool's
    (an option of another tool, given here by mistake)."""

    hints = {}

    def error(self, message):
        self.exit(2, "%s: %s (%s --help)\n" % (self.prog, message, self.prog.split()[0]))

    def _unknown_options(self, args):
        """The words of args that look like options and are none of this tool's; the values of its options
        are not looked at."""
        known = dict(self._option_string_actions)
        for action in self._actions:        # and its commands' own options
            for command in (action.choices or {}).values() if isinstance(action, argparse._SubParsersAction) else ():
                known.update(command._option_string_actions)
        unknown, value_next = [], False
        for word in args:
            if value_next:
                value_next = False
                continue
            if word == "--":
                break
            if not word.startswith("-") or word == "-" or self._negative_number_matcher.match(word):
                continue
            name = word.split("=", 1)[0]
            matches = [a for o, a in known.items() if name.startswith("--") and o.startswith(name)]
            action = known.get(name) or (matches[0] if len(set(map(id, matches))) == 1 else None)
            if action is None:
                unknown.append(word)
            else:
                value_next = "=" not in word and action.nargs != 0
        return unknown

    def parse_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        # An option nobody knows is named first: the word after it (its value, "--count 5") would be taken for
        # the command and named instead.
        unknown = self._unknown_options(args)
        hint = next((self.hints[w.split("=", 1)[0]] for w in unknown if w.split("=", 1)[0] in self.hints), None)
        if hint:
            self.error(hint)
        if unknown:
            self.error("unrecognized arguments: %s" % " ".join(unknown))
        # An option nobody knows is named even when the command is missing too: it may be what was meant as one.
        required = [action for action in self._actions if action.required]
        for action in required:
            action.required = False
        try:
            _, unknown = self.parse_known_args(args, argparse.Namespace())
        finally:
            for action in required:
                action.required = True
        if unknown:
            self.error("unrecognized arguments: %s" % " ".join(unknown))
        return super().parse_args(args, namespace)


def save_json(path, data, private=False):
    """Writes atomically; private files are created readable by the owner only."""
    path = Path(path)
    tmp = path.with_suffix(".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    if private:
        os.fchmod(fd, 0o600)    # a stale temporary file keeps its mode through O_CREAT
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)
