"""tools/cluster configure: a world whose programs run each on a host of its own, written into a run dir (each
program's configuration file, the account service's, the MySQL set-up, the maps, the service units and the tool
hosts' folders). SettingError names a wrong --hosts or port variable before anything is written.
"""

import ipaddress
import json
import os
import pwd
import subprocess
import sys
from pathlib import Path

from . import runinfo
from .configs import SAMPLE, SOURCE, address_settings, load_or_make_secrets, program_settings, write_config, \
    write_private
from .settings import PORTS, TERRAIN_IDS, SettingError, check_port_base, int_setting, port_base, say

# cluster.json's "world" in a run dir that configure wrote.
WORLD = "across hosts"
# Every host `configure` needs, by the name it takes in --hosts.
WORLD_HOSTS = ("mysql", "account", "vault", "keystone") + tuple("terrain%d" % i for i in TERRAIN_IDS) + (
    "harbor", "tools")
UNITS = SOURCE / "docs" / "units"
# The MySQL rights of each account of a world: vault's scripts read, make and save characters; the account
# service keeps its own table and looks up whether a player has a character.
MYSQL_GRANTS = {
    "vault": ["SELECT, INSERT, UPDATE ON `sample`.`characters`"],
    "account": ["SELECT, INSERT, CREATE ON `sample`.`accounts`", "SELECT ON `sample`.`characters`"],
}
# What a bot host holds (the client's secrets and the bots' account secret) and what an administration host
# holds: neither gets the ticket key, the cluster secret or a MySQL password.
BOT_SECRETS = ("encypt_key", "register_salt", "monitor_prefix", "monitor_suffix", "bot_secret")
ADMIN_SECRETS = ("admin_token",)
# The options a configure run keeps from the last one of its folder when they are not given anew (cluster.json's
# "options"), by key: a host's files and units must not change back to a default unasked.
KEPT_OPTIONS = (("register_rate", "--register-rate"), ("root", "--root"), ("source", "--source"),
                ("user", "--user"), ("build", "--build"))


def world_hosts(text):
    """--hosts: name=address for every name of WORLD_HOSTS; SettingError naming what is wrong."""
    out = {}
    for item in filter(None, (item.strip() for item in (text or "").split(","))):
        name, _, address = (part.strip() for part in item.partition("="))
        if name not in WORLD_HOSTS:
            raise SettingError("--hosts: %s is not one of %s" % (name or item, ", ".join(WORLD_HOSTS)))
        try:
            out[name] = str(ipaddress.IPv4Address(address))
        except ValueError:
            raise SettingError("--hosts: %s=%s is not an IPv4 address" % (name, address)) from None
    missing = [name for name in WORLD_HOSTS if name not in out]
    if missing:
        raise SettingError("--hosts: no address for %s (each of %s)" % (", ".join(missing), ", ".join(WORLD_HOSTS)))
    return out


def world_ports(env=os.environ):
    """The ports of a world: the variables, else CLUSTER_PORT_BASE + offset (each on its own host, so not
    looked at here)."""
    base = port_base(env)
    ports = {name: int_setting(env, var, base + offset, 1, 65535, "a port") for name, var, offset in PORTS}
    check_port_base(env, spares=False)
    return ports


def mysql_setup(hosts, secrets):
    """What root runs once on the MySQL host: the database, its tables, one account per program host with
    only the rights it needs (run again, it sets the passwords anew)."""
    from clusterwire.accounts import MariaDBAccounts
    lines = ["-- Run as MariaDB's root on %s: mariadb < setup.sql" % hosts["mysql"],
             "CREATE DATABASE IF NOT EXISTS `sample`;", "USE `sample`;",
             (SAMPLE / "sql" / "characters.sql").read_text().strip(), MariaDBAccounts.TABLE + ";"]
    for who, user, password in (("vault", "sample", secrets["mysql_password"]),
                                ("account", "accounts", secrets["account_mysql_password"])):
        account = "'%s'@'%s'" % (user, hosts[who])
        lines += ["CREATE USER IF NOT EXISTS %s IDENTIFIED BY '%s';" % (account, password),
                  "ALTER USER %s IDENTIFIED BY '%s';" % (account, password)]
        lines += ["GRANT %s TO %s;" % (grant, account) for grant in MYSQL_GRANTS[who]]
    return "\n".join(lines + ["FLUSH PRIVILEGES;", ""])


def world_settings(folder, hosts, ports, secrets, root, source, account, register_rate=None):
    """The values a world's program folder sets on top of the sample file: the launcher's (ports, secrets,
    addresses and allow lists, harbor's per-address bounds raised by register_rate as at start), then the hosts'
    own addresses and paths."""
    name = "terrain" if folder.startswith("terrain") else folder
    settings = program_settings(name, ports, secrets, root, account, register_rate=register_rate) + \
        address_settings(folder, hosts)
    settings += [("ScriptDir", "%s/sample/scripts/" % source), ("confDir", "%s/sample/config/" % source)]
    if folder == "vault":
        settings += [("Mysql.hostname", hosts["mysql"])]
    elif folder == "keystone":
        settings += [("Keystone.CommanderAllowIPs", hosts["tools"])]
    elif folder == "harbor":
        settings += [("HarborIp", hosts["harbor"]),
                     ("Keystones", [{"Host": hosts["keystone"], "ProxyPort": str(ports["gateway_link"])}])]
    return list(dict(settings).items())     # each key once, with its last value


def unit_text(template, values):
    text = template.read_text()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    return text


def earlier_options(out, earlier, damaged):
    """What the last configure of the folder `out` chose, as chosen_options takes it: (its options, the keys of
    those it did not store). `earlier` is its cluster.json, None when there is none; `damaged` why its "options"
    cannot be kept, said in one line (none are then kept). A file from a build that stored no options still
    holds the root (its "run_dir"): kept where it is not the folder itself (there, the default anyway)."""
    if earlier is None:
        return {}, ()
    if damaged:
        say("%s is damaged (%s): none of the last configure's options are kept (give them anew); this configure "
            "writes it anew." % (out / "cluster.json", damaged))
        return {}, ()
    if "options" in earlier:
        return earlier["options"], ()
    root = earlier.get("run_dir")
    if not isinstance(root, str) or not root:
        return {}, [key for key, _ in KEPT_OPTIONS]
    return ({"root": root} if root != str(out) else {}), [key for key, _ in KEPT_OPTIONS if key != "root"]


def chosen_options(args, earlier, unstored=()):
    """configure's options (KEPT_OPTIONS): each one given now, else the one the last configure of the folder
    chose (`earlier`, its cluster.json's "options"); one chosen by neither is absent (its default).
    --register-rate 0 drops an earlier rate (harbor's own bounds). Says in one line which ones it kept, and in
    another which ones take their defaults for the last configure did not store them (`unstored`, an older
    build's)."""
    given = {"register_rate": args.register_rate,
             "root": str(Path(args.root).resolve()) if args.root else None,
             "source": str(Path(args.source).resolve()) if args.source else None,
             "user": args.user, "build": str(args.build) if args.build_given else None}
    options = {key: value for key, value in earlier.items() if key in given and given[key] is None}
    flags = dict(KEPT_OPTIONS)
    if options:
        say("Kept from the last configure here: %s (give one anew to change it)." % ", ".join(
            "%s %s" % (flags[key], options[key]) for key, _ in KEPT_OPTIONS if key in options))
    defaults = [flag for key, flag in KEPT_OPTIONS if key in unstored and given[key] is None]
    if defaults:
        say("The last configure here stored no options (an older build): %s %s (give one anew to change it)." % (
            ", ".join(defaults), "take their defaults" if len(defaults) > 1 else "takes its default"))
    options.update((key, value) for key, value in given.items() if value is not None)
    if options.get("register_rate") == 0:
        del options["register_rate"]
    return options


def configure(args):
    """Writes a world across hosts into the run dir: each program's complete configuration file, the
    account service's, the MySQL set-up, the maps, the service units and what the tool hosts need."""
    hosts = world_hosts(args.hosts)
    ports = world_ports()
    out = args.run_dir
    earlier, damaged = runinfo.load_for_configure(out)
    if earlier is not None and earlier.get("world") != WORLD:
        raise SettingError("--run-dir=%s holds a local cluster (tools/cluster start): a world needs a folder of "
                           "its own" % out)
    options = chosen_options(args, *earlier_options(out, earlier, damaged))
    root = Path(options.get("root", out))
    source = Path(options.get("source", SOURCE))
    build = Path(options.get("build", args.build))
    user = options.get("user") or pwd.getpwuid(os.getuid()).pw_name
    out.mkdir(parents=True, exist_ok=True)
    secrets = load_or_make_secrets(out)
    account = "http://%s:%d/" % (hosts["account"], ports["account"])
    folders = ["vault", "keystone"] + ["terrain%d" % i for i in TERRAIN_IDS] + ["harbor"]
    for folder in folders:
        name = "terrain" if folder.startswith("terrain") else folder
        write_config(name, out / folder, world_settings(folder, hosts, ports, secrets, root, source, account,
                                                        options.get("register_rate")))
        (out / folder / "log").mkdir(exist_ok=True)
    config = {"host": hosts["account"], "port": ports["account"], "ticket_key": secrets["ticket_key"],
              "log": str(root / "account" / "log" / "account.log"), "local_address": hosts["account"],
              "mysql": {"host": hosts["mysql"], "port": ports["mysql"], "database": "sample",
                        "username": "accounts", "password": secrets["account_mysql_password"]}}
    write_private(out / "account" / "account.json", json.dumps(config, indent=2, sort_keys=True) + "\n")
    write_private(out / "mysql" / "setup.sql", mysql_setup(hosts, secrets))
    subprocess.run([sys.executable, str(SAMPLE / "maps" / "make_maps.py"), str(out / "maps")],
                   check=True, stdout=subprocess.DEVNULL)
    values = {"WORLD": root, "BIN": build, "SOURCE": source, "USER": user}
    (out / "units").mkdir(exist_ok=True)
    for template in sorted(UNITS.glob("*.service")):
        (out / "units" / template.name).write_text(unit_text(template, values))
    info = {"world": WORLD, "run_dir": str(root), "ports": ports, "addresses": hosts,
            "terrain_ids": list(TERRAIN_IDS)}
    for folder, keys in (("bots", BOT_SECRETS), ("admin", ADMIN_SECRETS)):
        (out / folder).mkdir(exist_ok=True)
        runinfo.save_json(out / folder / "cluster.json", info)
        runinfo.save_json(out / folder / "secrets.json", {k: secrets[k] for k in keys}, private=True)
    runinfo.save_json(out / "cluster.json", dict(info, options=options))
    say("World configured in %s for the hosts %s." % (out, ", ".join("%s=%s" % kv for kv in hosts.items())))
    say("Copy it to %s on each host (docs/hosts.md says what each one needs)." % root)
    return 0
