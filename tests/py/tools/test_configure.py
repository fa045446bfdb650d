"""tools/cluster configure: a world across hosts written from a list of hosts. What each host gets holds only
the secrets it needs, files with secrets are private, a second run keeps the secrets, and a wrong setting is one
line with exit 2. (tests/py/cluster/test_across_hosts.py runs such a world.)"""

import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from clusterwire import runinfo

TOOL = Path(__file__).resolve().parents[3] / "tools" / "cluster"
HOSTS = "mysql=10.0.0.1,account=10.0.0.8,vault=10.0.0.2,keystone=10.0.0.3,terrain1=10.0.0.4,terrain2=10.0.0.5," \
        "harbor=10.0.0.6,tools=10.0.0.9"


HARBOR_BOUNDS = ("Harbor.RegisterBurst", "Harbor.RegisterPerSecond", "Harbor.MonitorBurst", "Harbor.MonitorPerSecond",
                 "Harbor.MaxConnectionsPerAddress")


def configure(run_dir, *args, hosts=HOSTS, root="/srv/world"):
    """root None: no --root. $BUILD_DIR is left out: set, it names the build dir anew."""
    env = {k: v for k, v in os.environ.items() if k != "BUILD_DIR"}
    res = subprocess.run([sys.executable, str(TOOL), "--run-dir", str(run_dir)] + (["--root", root] if root else []) +
                         ["configure", "--hosts", hosts] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=120, env=env)
    return res.returncode, res.stdout + res.stderr


def harbor_bounds(world):
    """The per-address bounds the harbor file sets, by name (none: harbor's own)."""
    tail = (world / "harbor" / "harbor.lua").read_text().split("-- Set by tools/cluster")[1]
    return {key: int(v) for key, v in re.findall(r"^(Harbor\.\w+) = (\d+)$", tail, re.M) if key in HARBOR_BOUNDS}


class Configure(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="cw-configure-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_each_host_gets_what_it_needs_and_no_more(self):
        world = self.tmp / "world"
        code, out = configure(world)
        self.assertEqual(code, 0, out)
        secrets = runinfo.load_secrets(world)
        self.assertGreaterEqual(len(secrets["cluster_secret"]), 32)
        # The tool hosts' folders: the bots never hold the ticket key, nor any server secret.
        self.assertEqual(sorted(runinfo.load_secrets(world / "bots")),
                         ["bot_secret", "encypt_key", "monitor_prefix", "monitor_suffix", "register_salt"])
        self.assertEqual(sorted(runinfo.load_secrets(world / "admin")), ["admin_token"])
        self.assertEqual(runinfo.load(world / "bots")["addresses"]["harbor"], "10.0.0.6")
        private = [world / "secrets.json", world / "bots" / "secrets.json", world / "admin" / "secrets.json",
                   world / "account" / "account.json", world / "mysql" / "setup.sql", world / "vault" / "vault.lua",
                   world / "harbor" / "harbor.lua"]
        for path in private:
            with self.subTest(path.name):
                self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o600)
        # Each program's file is complete, each setting once, its addresses and the paths on the hosts.
        vault = (world / "vault" / "vault.lua").read_text()
        for line in ('Vault.BindAddress = "10.0.0.2"', 'Vault.AllowPeers = "10.0.0.3,10.0.0.4,10.0.0.5"',
                     'LocalAddress = "10.0.0.2"', 'Mysql.hostname = "10.0.0.1"',
                     'MapDataScenePath = "/srv/world/maps/map_%u.bin"',
                     'ClusterSecret = "%s"' % secrets["cluster_secret"]):
            self.assertIn(line, vault)
        tail = vault.split("-- Set by tools/cluster")[1]
        keys = re.findall(r"^([\w.]+) = ", tail, re.M)
        self.assertEqual(len(keys), len(set(keys)), keys)
        self.assertIn('Keystone.CommanderAllowIPs = "10.0.0.9"', (world / "keystone" / "keystone.lua").read_text())
        account = json.loads((world / "account" / "account.json").read_text())
        self.assertEqual((account["host"], account["local_address"], account["mysql"]["host"]),
                         ("10.0.0.8", "10.0.0.8", "10.0.0.1"))
        setup = (world / "mysql" / "setup.sql").read_text()
        self.assertIn("TO 'sample'@'10.0.0.2'", setup)
        self.assertIn("TO 'accounts'@'10.0.0.8'", setup)
        self.assertNotIn("ALL PRIVILEGES", setup)
        for unit in (world / "units").iterdir():
            self.assertNotRegex(unit.read_text(), r"@[A-Z]+@", unit.name)
        # A second run keeps the secrets (the hosts and MySQL already hold them), and rewrites each private file
        # private, whatever mode it was left with.
        rewritten = private[1:]     # all but secrets.json, which the second run reads only
        for path in rewritten:
            path.chmod(0o644)
        self.assertEqual(configure(world)[0], 0)
        self.assertEqual(runinfo.load_secrets(world), secrets)
        for path in rewritten:
            with self.subTest("again " + path.name):
                self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o600)

    def test_register_rate_raises_harbors_per_address_bounds_in_the_world_too(self):
        # configure took --register-rate, wrote none of them and exited 0.
        for args, value in (((), None), (("--register-rate", "1000"), 1000)):
            with self.subTest(args=args):
                world = self.tmp / ("world%s" % value)
                code, out = configure(world, *args)
                self.assertEqual(code, 0, out)
                self.assertEqual(harbor_bounds(world), {key: value for key in HARBOR_BOUNDS} if value else {})

    def test_a_configure_run_again_keeps_the_options_of_the_last_unless_given_anew(self):
        # A host's files and units do not go back to a default unasked: each option not given is the last
        # configure's, and the run names those it kept. --register-rate 0 is harbor's own bounds again.
        world = self.tmp / "world"
        code, out = configure(world, "--register-rate", "1000", "--user", "game", "--source", "/opt/src", "--build",
                              "/opt/bin")
        self.assertEqual(code, 0, out)
        self.assertNotIn("Kept", out)
        # (what, options given, root given, harbor's bounds, user, source, build, root, options named kept)
        cases = [
            ("none given", (), None, 1000, "game", "/opt/src", "/opt/bin", "/srv/world",
             "--register-rate 1000, --root /srv/world, --source /opt/src, --user game, --build /opt/bin"),
            ("a rate and a user anew", ("--register-rate", "50", "--user", "other"), "/srv/new", 50, "other",
             "/opt/src", "/opt/bin", "/srv/new", "--source /opt/src, --build /opt/bin"),
            ("harbor's own bounds again", ("--register-rate", "0"), None, None, "other", "/opt/src", "/opt/bin",
             "/srv/new", "--root /srv/new, --source /opt/src, --user other, --build /opt/bin"),
            ("still harbor's own", (), None, None, "other", "/opt/src", "/opt/bin", "/srv/new",
             "--root /srv/new, --source /opt/src, --user other, --build /opt/bin"),
        ]
        for what, args, root, rate, user, source, build, root_after, kept in cases:
            with self.subTest(what):
                code, out = configure(world, *args, root=root)
                self.assertEqual(code, 0, out)
                self.assertIn("Kept from the last configure here: %s (give one anew to change it)." % kept, out)
                self.assertEqual(harbor_bounds(world), {key: rate for key in HARBOR_BOUNDS} if rate else {})
                harbor = (world / "units" / "world-harbor.service").read_text()
                self.assertIn("User=%s\n" % user, harbor)
                self.assertIn("ExecStart=%s/harbor %s/harbor/harbor.lua\n" % (build, root_after), harbor)
                self.assertIn('ScriptDir = "%s/sample/scripts/"' % source, (world / "vault" / "vault.lua").read_text())
                self.assertIn('MapDataScenePath = "%s/maps/map_%%u.bin"' % root_after,
                              (world / "vault" / "vault.lua").read_text())

    def test_an_older_or_damaged_last_file_keeps_what_it_can_and_says_what_it_does_not(self):
        # A build that stored no options left the root in "run_dir": it is kept, and the others are named as at
        # their defaults. Options edited out of shape are named and none is kept: configure writes the file anew
        # instead of refusing it each time while its advice is to run configure again.
        world = self.tmp / "world"
        code, out = configure(world, "--register-rate", "1000", "--user", "game", "--source", "/opt/src")
        self.assertEqual(code, 0, out)
        first = json.loads((world / "cluster.json").read_text())
        here, me = str(world.resolve()), pwd.getpwuid(os.getuid()).pw_name
        older = "The last configure here stored no options (an older build): "
        damaged = "%s is damaged (" % (world.resolve() / "cluster.json")
        none_kept = "): none of the last configure's options are kept (give them anew); this configure writes it anew."
        # (what, its options (None: no such key), its run_dir, options given, the lines said before the last two
        # (each holds its texts), root after, user after)
        cases = [
            ("an older build's", None, "/srv/world", (),
             [["Kept from the last configure here: --root /srv/world (give one anew to change it)."],
              [older + "--register-rate, --source, --user, --build take their defaults (give one anew to change "
               "it)."]], "/srv/world", me),
            ("an older build's, whose root was its folder", None, here, ("--register-rate", "5", "--source", "/s",
                                                                         "--build", "/b", "--user", "u"),
             [], here, "u"),
            ("an older build's, whose root was its folder, one not given", None, here, ("--register-rate", "5",
                                                                                        "--source", "/s"),
             [[older + "--user, --build take their defaults"]], here, me),
            ("an older build's, no root in it", None, None, ("--register-rate", "5", "--source", "/s", "--build",
                                                             "/b", "--user", "u"),
             [[older + "--root takes its default (give one anew to change it)."]], here, "u"),
            ("a rate of 0", dict(first["options"], register_rate=0), "/srv/world", (),
             [[damaged + "options.register_rate is 0, not ", none_kept]], here, me),
            ("a rate that is text", dict(first["options"], register_rate="1000"), "/srv/world", (),
             [[damaged + 'options.register_rate is "1000", not ', none_kept]], here, me),
            ("a root that is no text", {"root": 5, "user": "game"}, "/srv/world", (),
             [[damaged + "options.root is 5, not ", none_kept]], here, me),
            ("options no object", ["game"], "/srv/world", ("--user", "u"),
             [[damaged + "options is not a JSON object", none_kept]], here, "u"),
            ("options null", "null", "/srv/world", (), [[damaged + "options is null", none_kept]], here, me),
        ]
        for what, options, run_dir, args, lines, root, user in cases:
            with self.subTest(what):
                earlier = {key: value for key, value in first.items() if key not in ("run_dir", "options")}
                if run_dir:
                    earlier["run_dir"] = run_dir
                if options is not None:
                    earlier["options"] = None if options == "null" else options
                (world / "cluster.json").write_text(json.dumps(earlier))
                code, out = configure(world, *args, root=None)
                self.assertEqual(code, 0, out)
                said = out.strip().splitlines()
                self.assertEqual(len(said), len(lines) + 2, out)
                for line, texts in zip(said, lines):
                    for text in texts:
                        self.assertIn(text, line)
                self.assertEqual(harbor_bounds(world), {key: 5 for key in HARBOR_BOUNDS} if "5" in args else {})
                self.assertIn('MapDataScenePath = "%s/maps/map_%%u.bin"' % root,
                              (world / "vault" / "vault.lua").read_text())
                self.assertIn("User=%s\n" % user, (world / "units" / "world-harbor.service").read_text())
                # Written anew: every tool reads it again, and the next configure keeps what this one chose.
                self.assertEqual(runinfo.load(world)["options"].get("root"), None if root == here else root)
        # A damaged value it does not read (it writes them all anew) stops it no more than other tools.
        (world / "cluster.json").write_text(json.dumps(dict(first, ports={"client": "abc"})))
        code, out = configure(world, root=None)
        self.assertEqual(code, 0, out)
        self.assertIn("Kept from the last configure here: --register-rate 1000, --root /srv/world, --source "
                      "/opt/src, --user game (give one anew to change it).", out)
        self.assertEqual(runinfo.load(world)["ports"], first["ports"])

    def test_a_wrong_setting_is_one_line_and_exit_2(self):
        local = self.tmp / "local"
        local.mkdir()
        (local / "cluster.json").write_text('{"ports": {}}')
        # A file that is no JSON: configure cannot tell whose it was, and names what lets it write the folder.
        broken = self.tmp / "broken"
        broken.mkdir()
        (broken / "cluster.json").write_text('{"world": "across hosts", "options": {"user": "game",}}')
        cases = [
            ("a host missing", self.tmp / "a", HOSTS.replace(",tools=10.0.0.9", ""), "no address for tools"),
            ("no address", self.tmp / "b", HOSTS.replace("10.0.0.9", "tools-host"), "tools=tools-host is not an"),
            ("an unknown name", self.tmp / "c", HOSTS + ",db=10.0.0.7", "db is not one of"),
            ("a local cluster's run dir", local, HOSTS, "holds a local cluster"),
            ("a file that is no JSON", broken, HOSTS, "cluster.json is damaged (Expecting property name enclosed in "
             "double quotes: line 1 column 54 (char 53)): if configure wrote it, remove it and run configure again"),
        ]
        for what, run_dir, hosts, line in cases:
            with self.subTest(what):
                code, out = configure(run_dir, hosts=hosts)
                self.assertEqual(code, 2, out)
                self.assertIn(line, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
        # And the launcher does not start a local cluster in a world's folder.
        world = self.tmp / "world"
        self.assertEqual(configure(world)[0], 0)
        res = subprocess.run([sys.executable, str(TOOL), "--run-dir", str(world), "start"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(res.returncode, 2, res.stdout)
        self.assertIn("holds a world across hosts", res.stdout)


if __name__ == "__main__":
    unittest.main()
