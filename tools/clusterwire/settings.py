"""The launcher's settings (tools/cluster): the cluster's ports and the variables that name them, the programs'
addresses (CLUSTER_ADDRESSES) and the run dir, each read and checked before anything starts or is written. A bad
one raises SettingError, whose text is the one line the launcher prints before it exits 2. Called from the
launcher's main thread.
"""

import errno
import ipaddress
import os
import socket
import tempfile

from .proc import ephemeral_range

TERRAIN_IDS = (1, 2)
PORTS = (  # name, variable, offset
    ("vault", "CLUSTER_VAULT_PORT", 0),
    ("gateway_link", "CLUSTER_GATEWAY_LINK_PORT", 1),
    ("map", "CLUSTER_MAP_PORT", 2),
    ("commander", "CLUSTER_COMMANDER_PORT", 3),
    ("client", "CLUSTER_CLIENT_PORT", 10),
    ("mysql", "CLUSTER_MYSQL_PORT", 20),
    ("account", "CLUSTER_ACCOUNT_PORT", 90),
)
# The run's block of ports: CLUSTER_PORT_BASE and the next ones; a port that is taken is replaced from it.
PORT_BLOCK = 100


def say(text):
    """A line of the launcher's output."""
    try:
        print(text, flush=True)
    except OSError:
        pass                    # the terminal is gone (SIGHUP): the stop goes on without it


class SettingError(SystemExit):
    """A bad setting: one line naming it, exit code 2."""

    def __init__(self, text):
        super().__init__(2)
        self.text = "tools/cluster: %s" % text


def int_setting(env, var, default, low, high, what="a number"):
    text = env.get(var)
    if text is None or text == "":
        return default
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not low <= value <= high:
        raise SettingError("%s=%s is not %s from %d to %d" % (var, text, what, low, high))
    return value


# keystone's wait for a scene server's logout answer; each scene server checks at start that its save wait
# (Terrain.SaveWaitSeconds) stays below it, so both are given the same value.
SCENE_ANSWER_WAIT_SECONDS = 59


def check_settings(env=os.environ, in_use=True):
    """Reads every setting the start needs, so that a bad one stops it before anything runs. in_use False: the
    settings alone, without looking whether a named port is taken (before the start knows whether the cluster
    that holds it is its own)."""
    explicit_ports(env, in_use)
    check_port_base(env)
    int_setting(env, "CLUSTER_HARBOR_KEYSTONE_PORT", None, 1, 65535, "a port")
    int_setting(env, "CLUSTER_TERRAIN1_KEYSTONE_PORT", None, 1, 65535, "a port")
    for i in TERRAIN_IDS:
        int_setting(env, "CLUSTER_TERRAIN%d_VAULT_PORT" % i, None, 1, 65535, "a port")
    int_setting(env, "CLUSTER_PLAYER_LOGOUT_TIMEOUT", 5, 0, 86400, "a number of seconds")
    int_setting(env, "CLUSTER_SAVE_WAIT_SECONDS", None, 1, SCENE_ANSWER_WAIT_SECONDS - 1, "a number of seconds")
    int_setting(env, "CLUSTER_SAVE_EVERY_SECONDS", None, 1, 86400, "a number of seconds")
    int_setting(env, "CLUSTER_RECONNECT_COUNT", None, 1, 1000000, "a number of tries")
    int_setting(env, "CLUSTER_PLAYER_ENTRY_RETRIES", None, 1, 1000, "a number of tries")
    int_setting(env, "CLUSTER_EXIT_SAVE_WAIT_SECONDS", None, 1, 86400, "a number of seconds")
    for name, address in addresses(env).items():
        with socket.socket() as s:
            try:
                s.bind((address, 0))
            except OSError as e:
                raise SettingError("CLUSTER_ADDRESSES=%s: %s=%s is not an address of this host (%s)" % (
                    env["CLUSTER_ADDRESSES"], name, address, e.strerror))


def check_run_dir(run_dir, setting, write):
    """A run dir that is a file, or one the start cannot write, is a bad setting. setting: how the user named
    it ("--run-dir=...", "CLUSTER_RUN_DIR=...")."""
    if run_dir.exists() and not run_dir.is_dir():
        raise SettingError("%s is not a folder" % setting)
    if not write:
        return
    # A run dir still to be made is looked at through the folder it will be made in: a start refused later
    # (a port in use) leaves nothing behind.
    folder = run_dir
    while not folder.exists() and folder != folder.parent:
        folder = folder.parent
    try:
        if not folder.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as e:
        raise SettingError("%s is not a folder the launcher can write (%s)" % (setting, e.strerror))


def port_is_free(port):
    # As the servers bind theirs: a port whose last connections still wait out TIME_WAIT is free to them.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def explicit_ports(env=os.environ, in_use=True):
    """The ports the variables name (name -> port): each one a port outside the range for outgoing connections
    (as a base there is refused), free (unless in_use is False), and none named twice."""
    ports, named = {}, {}
    low, high = ephemeral_range()
    for name, var, _ in PORTS:
        if env.get(var):
            port = int_setting(env, var, None, 1, 65535, "a port")
            if low <= port <= high:
                raise SettingError("%s=%d is in the range for outgoing connections %d-%d "
                                   "(/proc/sys/net/ipv4/ip_local_port_range), where any connection may take it "
                                   "before its program binds it: set it below %d or above %d" % (
                                       var, port, low, high, low, high))
            if port in named:
                raise SettingError("%s=%d is also %s: each of the cluster's ports needs its own" % (
                    var, port, named[port]))
            ports[name], named[port] = port, var
    for name, var, _ in PORTS:
        if in_use and name in ports and not port_is_free(ports[name]):
            raise SettingError("%s=%d is in use" % (var, ports[name]))
    return ports


def port_base(env=os.environ):
    return int_setting(env, "CLUSTER_PORT_BASE", 27600, 1, 65535 - max(o for _, _, o in PORTS), "a port base")


def _lacking(base, given, low, high, spares):
    """The variables of the ports that no variable names (given) and that a block at `base` cannot give outside
    the system's range for outgoing connections (low-high); spares: other free ports of the block may stand in."""
    outside = lambda port: not low <= port <= high  # noqa: E731
    defaults = {name: base + offset for name, _, offset in PORTS}
    lacking = [var for name, var, _ in PORTS if name not in given and not outside(defaults[name])]
    if spares:
        taken = set(defaults.values()) | set(given.values())
        free = [p for p in range(base, min(base + PORT_BLOCK, 65536)) if outside(p) and p not in taken]
        lacking = lacking if len(free) < len(lacking) else []
    return lacking


def check_port_base(env=os.environ, spares=True):
    """Refuses a CLUSTER_PORT_BASE whose block cannot give every port that no variable names outside the
    system's range for outgoing connections (any connection may take a port there before its program binds
    it), naming every variable to set at once. spares False (a world across hosts): each such port is the base
    plus its offset, no other port of the block replaces it."""
    base = port_base(env)
    low, high = ephemeral_range()
    given = explicit_ports(env, in_use=False)
    lacking = _lacking(base, given, low, high, spares)
    if lacking:
        # The highest base below the range that this check takes: the one the line names.
        highest = next((b for b in range(min(low, 65536 - PORT_BLOCK), 0, -1)
                        if not _lacking(b, given, low, high, spares)), None)
        raise SettingError(
            "CLUSTER_PORT_BASE=%d puts the ports of %s in the range for outgoing connections %d-%d "
            "(/proc/sys/net/ipv4/ip_local_port_range), where any connection may take a port before its program "
            "binds it: set CLUSTER_PORT_BASE to a block below that range (at most %s; the default is 27600), or "
            "set %s outside it" % (base, ", ".join(lacking), low, high, highest,
                                  "that variable to a port" if len(lacking) == 1 else "those variables to ports"))


def choose_ports(env=os.environ, previous=None):
    """Ports by variable; else the last run's port of the run dir (previous), so that a saved client or
    MySQL connection still works after a restart; else the default; else a free one of the run's block.
    None of them comes from the system's range for outgoing connections: a port there that is free now
    may be any connection's local port before the program binds it."""
    base = port_base(env)
    check_port_base(env)
    low, high = ephemeral_range()

    def usable(port):
        return bool(port) and not low <= port <= high

    previous = previous or {}
    given = explicit_ports(env)
    block = range(base, min(base + PORT_BLOCK, 65536))
    # A replacement takes no port another name may come back to (its default or its last run's).
    spoken_for = {base + offset for _, _, offset in PORTS} | set(previous.values()) | set(given.values())
    spares = [p for p in block if usable(p) and p not in spoken_for]
    ports, lacking = {}, []
    for name, var, offset in PORTS:
        if name in given:
            ports[name] = given[name]
            continue
        taken = set(ports.values()) | set(given.values())
        candidates = [p for p in (previous.get(name), base + offset) if usable(p)]
        port = next((p for p in candidates + spares if p not in taken and port_is_free(p)), None)
        if port is None:
            lacking.append(var)
            continue
        if previous.get(name) and port != previous[name]:
            say("port %d (%s) of the last run is taken; using %d" % (previous[name], name, port))
        ports[name] = port
    if lacking:
        raise SettingError("CLUSTER_PORT_BASE=%d: no free port for %s in the run's block %d-%d outside the range "
                           "for outgoing connections %d-%d (/proc/sys/net/ipv4/ip_local_port_range): set "
                           "CLUSTER_PORT_BASE to a free block below %d, or set %s" % (
                               base, ", ".join(lacking), block[0], block[-1], low, high, low, ", ".join(lacking)))
    if env.get("CLUSTER_HARBOR_KEYSTONE_PORT"):
        ports["harbor_keystone"] = int_setting(env, "CLUSTER_HARBOR_KEYSTONE_PORT", None, 1, 65535, "a port")
    if env.get("CLUSTER_TERRAIN1_KEYSTONE_PORT"):
        ports["terrain1_keystone"] = int_setting(env, "CLUSTER_TERRAIN1_KEYSTONE_PORT", None, 1, 65535, "a port")
    return ports


def addresses(env=os.environ):
    """Program (folder) name -> address, from CLUSTER_ADDRESSES; SettingError naming what is wrong in it."""
    text = env.get("CLUSTER_ADDRESSES", "")
    folders = ["vault", "keystone"] + ["terrain%d" % i for i in TERRAIN_IDS] + ["harbor"]
    out = {}
    for item in filter(None, (item.strip() for item in text.split(","))):
        name, _, address = (part.strip() for part in item.partition("="))
        if not address:
            problem = "%s is not program=address" % item
        elif name not in folders:
            problem = "%s is not a program (%s)" % (name, ", ".join(folders))
        elif name in out:
            problem = "%s is named twice" % name
        else:
            try:
                out[name] = str(ipaddress.IPv4Address(address))
                continue
            except ValueError:
                problem = "%s is not an IPv4 address" % address
        raise SettingError("CLUSTER_ADDRESSES=%s: %s" % (text, problem))
    return out
