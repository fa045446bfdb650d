"""What the launcher writes for each program (tools/cluster and configure): the secrets of a run dir, each
program's configuration file (the sample file and the cluster's values after it, private: it holds secrets) and
the account service's. Called from the launcher's main thread; SettingError for a bad variable it reads.
"""

import os
import random
import string
import sys
from pathlib import Path

from . import bots, runinfo
from .proc import lua_value
from .settings import SCENE_ANSWER_WAIT_SECONDS, TERRAIN_IDS, addresses, int_setting

SOURCE = Path(__file__).resolve().parents[2]
SAMPLE = SOURCE / "sample"


def _random_text(rng, length, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(length))


def make_secrets(rng=None):
    """Fresh secrets in the forms the programs expect."""
    rng = rng or random.SystemRandom()
    letters, digits = string.ascii_letters, string.digits
    token = [rng.choice(letters) for _ in range(14)] + [rng.choice(digits) for _ in range(3)] + [rng.choice("!#%+")]
    rng.shuffle(token)
    printable = letters + digits + "!#%+-.:=@^_~"
    return {
        "admin_token": "".join(token),
        "register_salt": _random_text(rng, 28, printable),
        "encypt_key": bytes(rng.randrange(256) for _ in range(16)).hex(),
        "monitor_prefix": _random_text(rng, 11, letters + digits),
        "monitor_suffix": _random_text(rng, 8, letters + digits),
        "mysql_password": _random_text(rng, 24, letters + digits),
        "region_token": _random_text(rng, 24, letters + digits),
        "ticket_key": bytes(rng.randrange(256) for _ in range(32)).hex(),
        "cluster_secret": _random_text(rng, 40, letters + digits),
        "bot_secret": _random_text(rng, 40, letters + digits),
        "account_mysql_password": _random_text(rng, 24, letters + digits),
    }


# A local run dir regains these at no cost: the launcher writes them into every configuration file at each start
# and sets the MySQL passwords itself. An older launcher's file lacks the newer ones.
LOCAL_FREE_SECRETS = ("admin_token", "mysql_password", "region_token", "ticket_key", "cluster_secret",
                      "account_mysql_password")
# What a secret made anew costs beyond the programs' own configuration files, which each start writes again.
NEW_SECRET_COSTS = (
    (("bot_secret",), "the bots' accounts made so far are refused (\"account or player taken\": their passwords "
                      "derive from bot_secret, which an older run dir derives from ticket_key)"),
    (("encypt_key", "register_salt", "monitor_prefix", "monitor_suffix"),
     "clients given the old %s no longer connect"),
    (LOCAL_FREE_SECRETS,
     "a world's hosts given the old %s (tools/cluster configure) need their files written and copied again"),
)


def missing_secrets_text(path, missing, local=False):
    """The one line that refuses a secrets.json without the keys `missing`: which, what a new value of each
    would cost, and how to start afresh. local: a local run dir's, which lacks of LOCAL_FREE_SECRETS only the
    ticket_key its lacking bot_secret would derive from (that cost names it)."""
    costs = []
    for keys, cost in NEW_SECRET_COSTS:
        named = [key for key in keys if key in missing]
        if named and not (local and keys == LOCAL_FREE_SECRETS):
            costs.append(cost % " and ".join(named) if "%s" in cost else cost)
    return "%s lacks %s, and a new value would cost: %s. Put them back by hand, or remove the file and start " \
        "again, which makes every secret anew (new bots then need other player ids, tools/bot --first-pid)" % (
            path, ", ".join(missing), "; ".join(costs))


def read_secrets(run_dir, local=False):
    """The run dir's secrets.json (None when it has none), with the bot_secret an older run dir derives from its
    ticket key and, for a local run dir (local), the LOCAL_FREE_SECRETS it lacks made anew; RunDirError for one
    that is damaged or lacks another secret: made anew without a word, a secret that some account or host still
    holds would lock it out."""
    secrets = runinfo.load_secrets(run_dir)
    if secrets is None:
        return None
    if secrets.get("ticket_key") and not secrets.get("bot_secret"):
        # The bots' accounts of an older run dir keep their passwords (once derived from the ticket key).
        secrets = dict(secrets, bot_secret=bots.legacy_bot_secret(secrets["ticket_key"]))
    fresh = make_secrets()
    if local:
        # Without bot_secret there is no ticket_key either, and a new one would not bring the bots' accounts back.
        free = [k for k in LOCAL_FREE_SECRETS if k != "ticket_key" or secrets.get("bot_secret")]
        secrets = dict(secrets, **{k: fresh[k] for k in free if not secrets.get(k)})
    missing = [key for key in fresh if not secrets.get(key)]
    if missing:
        raise runinfo.RunDirError(missing_secrets_text(run_dir / "secrets.json", missing, local))
    return secrets


def load_or_make_secrets(run_dir, local=False):
    """read_secrets, written back when it derived or made a secret; made at random when the run dir has none."""
    secrets = read_secrets(run_dir, local)
    if secrets is None or secrets != runinfo.load_secrets(run_dir):
        secrets = secrets or make_secrets()
        runinfo.save_json(run_dir / "secrets.json", secrets, private=True)
    return secrets


def overrides(assignments):
    """Lua statements that set section.key values after the sample file ran."""
    lines, sections = [], []
    for key, value in assignments:
        section, _, name = key.rpartition(".")
        if section and section not in sections:
            sections.append(section)
            lines.append("%s = %s or {}" % (section, section))
        lines.append("%s = %s" % (key, lua_value(value)))
    return "\n".join(lines)


def address_settings(folder, where):
    """Bind addresses, peer hosts and exact allow lists of one program when programs have addresses."""
    if not where:
        return []
    at = lambda name: where.get(name, "127.0.0.1")
    terrains = ",".join(sorted({at("terrain%d" % i) for i in TERRAIN_IDS}))
    own = [("LocalAddress", at(folder))]
    if folder == "vault":
        return own + [("Vault.BindAddress", at("vault")),
                      ("Vault.AllowPeers", ",".join(sorted({at("keystone")} | set(terrains.split(",")))))]
    if folder == "keystone":
        return own + [("Vault.Host", at("vault")),
                      ("Keystone.ProxyListenAddress", at("keystone")), ("Keystone.ProxyAllowIPs", at("harbor")),
                      ("Keystone.MapListenAddress", at("keystone")), ("Keystone.MapAllowIPs", terrains),
                      ("Keystone.CommanderListenAddress", at("keystone")),
                      ("Keystone.CommanderAllowIPs", "127.0.0.1")]
    if folder.startswith("terrain"):
        return own + [("Vault.Host", at("vault")), ("Keystone.Host", at("keystone"))]
    return own


def program_settings(name, ports, secrets, run_dir, account_url, fast=False, scripts=None, register_rate=None):
    """The values tools/cluster sets on top of sample/config/<name>.lua. harbor keeps its own per-address
    bounds unless register_rate is given: then it is the register and probe bursts and rates and the
    connections one address may hold (many local bots all come from 127.0.0.1)."""
    common = [
        ("ScriptDir", str(scripts or SAMPLE / "scripts") + "/"),
        ("confDir", str(SAMPLE / "config") + "/"),
        ("MapDataScenePath", str(run_dir / "maps") + "/map_%u.bin"),
        ("IsDeamon", 0), ("IsMonitor", 0), ("ClusterSecret", secrets["cluster_secret"]),
    ] + ([("KeepAliveSetting.MaxTimeSpan", 20)] if fast else []) \
      + ([("Reconnect.Count", int(os.environ["CLUSTER_RECONNECT_COUNT"]))]
         if os.environ.get("CLUSTER_RECONNECT_COUNT") else [])
    # One bound for the whole stop: keystone, stopped after the scene servers, waits as long for their saves.
    exit_save_wait = ([("ExitSaveWaitSeconds", int(os.environ["CLUSTER_EXIT_SAVE_WAIT_SECONDS"]))]
                      if os.environ.get("CLUSTER_EXIT_SAVE_WAIT_SECONDS") else [])
    own = {
        "vault": [
            ("Vault.Port", ports["vault"]),
            ("Mysql.hostname", "127.0.0.1"), ("Mysql.port", ports["mysql"]), ("Mysql.database", "sample"),
            ("Mysql.username", "sample"), ("Mysql.password", secrets["mysql_password"]),
            ("RegionServerDomain", account_url), ("RegionServerDomainAddGold", account_url),
            ("RegionServerToken", secrets["region_token"]),
        ] + ([("RegionConnectTimeout", 2), ("RegionTotalTimeout", 5)] if fast else []),
        "keystone": [
            ("Keystone.ProxyPort", ports["gateway_link"]), ("Keystone.MapPort", ports["map"]),
            ("Keystone.CommanderPort", ports["commander"]), ("Keystone.CommanderToken", secrets["admin_token"]),
            ("Vault.Port", ports["vault"]), ("Harbor.Port", ports["client"]),
            ("Keystone.SceneAnswerWaitSeconds", SCENE_ANSWER_WAIT_SECONDS),
        ] + ([("Keystone.PlayerLogoutTimeout",
               int_setting(os.environ, "CLUSTER_PLAYER_LOGOUT_TIMEOUT", 5, 0, 86400, "a number of seconds"))]
             if fast else [])
          + ([("Keystone.PlayerEntryRetries", int(os.environ["CLUSTER_PLAYER_ENTRY_RETRIES"]))]
             if os.environ.get("CLUSTER_PLAYER_ENTRY_RETRIES") else []) + exit_save_wait,
        "terrain": [("Keystone.MapPort", ports["map"]), ("Vault.Port", ports["vault"]),
                    ("Keystone.SceneAnswerWaitSeconds", SCENE_ANSWER_WAIT_SECONDS)]
                   + ([("Terrain.SaveWaitSeconds", int(os.environ["CLUSTER_SAVE_WAIT_SECONDS"]))]
                      if os.environ.get("CLUSTER_SAVE_WAIT_SECONDS") else [])
                   + ([("Terrain.SaveEverySeconds", int(os.environ["CLUSTER_SAVE_EVERY_SECONDS"]))]
                      if os.environ.get("CLUSTER_SAVE_EVERY_SECONDS") else [])
                   + exit_save_wait,
        "harbor": [
            ("ProxyPort", ports["client"]), ("Keystones", [{"Host": addresses().get("keystone", "127.0.0.1"),
                                                         "ProxyPort": str(ports.get("harbor_keystone",
                                                                                    ports["gateway_link"]))}]),
            ("Harbor.Port", ports["client"]), ("Harbor.RegisterSalt", secrets["register_salt"]),
            ("Harbor.EncyptKey", secrets["encypt_key"]), ("Harbor.MonitorPrefix", secrets["monitor_prefix"]),
            ("Harbor.MonitorSuffix", secrets["monitor_suffix"]), ("Harbor.TicketKey", secrets["ticket_key"]),
        ] + ([("Harbor.ClientLogoutDelay", 1)] if fast else [])
          + ([("Harbor.RegisterBurst", register_rate), ("Harbor.RegisterPerSecond", register_rate),
              ("Harbor.MonitorBurst", register_rate), ("Harbor.MonitorPerSecond", register_rate),
              ("Harbor.MaxConnectionsPerAddress", register_rate)]
             if register_rate else []),
    }
    return common + own[name]


def account_url(ports):
    return "http://127.0.0.1:%d/" % ports["account"]


def account_argv(run_dir, ports, secrets):
    """The account-service stand-in as a program of the cluster: its configuration (with the ticket key and
    the MySQL password, so private) in <run dir>/account/, its accounts in the sample database."""
    folder = run_dir / "account"
    folder.mkdir(parents=True, exist_ok=True)
    config = {"host": "127.0.0.1", "port": ports["account"], "ticket_key": secrets["ticket_key"],
              "log": str(folder / "log" / "account.log"),
              "mysql": {"host": "127.0.0.1", "port": ports["mysql"], "database": "sample", "username": "sample",
                        "password": secrets["mysql_password"]}}
    runinfo.save_json(folder / "account.json", config, private=True)
    return [sys.executable, SOURCE / "tools" / "account-service", folder / "account.json"]


def write_private(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    # A file that is there keeps its mode through O_CREAT: one left readable by others is made private
    # before the secrets go in.
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def write_config(name, folder, settings):
    text = (SAMPLE / "config" / ("%s.lua" % name)).read_text()
    text += "\n-- Set by tools/cluster for this cluster (later assignments win).\n" + overrides(settings) + "\n"
    path = folder / ("%s.lua" % name)
    write_private(path, text)       # it holds secrets
    return path
