"""A world across hosts as docs/hosts.md runs it, each host a loopback address of its
own: `tools/cluster configure` writes every file from the list of hosts, MariaDB takes mysql/setup.sql, each
program starts by its own command in its own folder, the tools reach the world from the folders written for
them (tools/load too, which fails naming the check it cannot make from an address keystone does not admit),
strangers and wrong secrets are refused, and the stop the service units make (SIGINT, in the documented order)
saves every player. Uses clusterwire.mariadb directly (no launcher)."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from clusterwire import bots, link, messages, opcodes, runinfo
from clusterwire.mariadb import MariaDB
from clusterwire.proc import Program, free_port
from faultcase import AID, BUILD, WAIT, FaultCase, HeldPlayers, gcid

SOURCE = Path(__file__).resolve().parents[3]
TOOLS = SOURCE / "tools"
UNITS = SOURCE / "docs" / "units"
# Every host has an address of its own, the tools host too: the tools run where the test runs, a host with
# several addresses, and must connect from the one keystone's allow list names.
HOSTS = {"mysql": "127.0.7.1", "account": "127.0.7.2", "vault": "127.0.7.3", "keystone": "127.0.7.4",
         "terrain1": "127.0.7.5", "terrain2": "127.0.7.6", "harbor": "127.0.7.7", "tools": "127.0.7.8"}
STRANGER = "127.0.7.99"
LOAD_PIDS = [9001, 9002, 9003, 9004]     # the load run's bots
PORT_VARIABLES = {"vault": "CLUSTER_VAULT_PORT", "gateway_link": "CLUSTER_GATEWAY_LINK_PORT",
                  "map": "CLUSTER_MAP_PORT", "commander": "CLUSTER_COMMANDER_PORT", "client": "CLUSTER_CLIENT_PORT",
                  "mysql": "CLUSTER_MYSQL_PORT", "account": "CLUSTER_ACCOUNT_PORT"}
# What each program's start logs once it is ready (as tools/cluster waits for it).
READY = {"account": [r"account service listening on %s:" % HOSTS["account"].replace(".", r"\.")],
         "vault": [r"Vault:Start listen socket\(port="],
         "keystone": ["Base server register to DB server OK", r"Keystone:Start listen Command\(port="],
         "terrain1": ["Map server 1 register to DB server OK"], "terrain2": ["Map server 2 register to DB server OK"],
         "harbor": [r"Proxy:Start listen client\(port="]}
# The waits an orderly stop may take, per unit, as docs/hosts.md lists them with their defaults and the sample's
# values (the larger): the unit's stop time-out must outlast their sum.
STOP_WAITS = {
    "world-harbor.service": {"Harbor.ClientLogoutDelay (at most)": 60, "Harbor.ExitDrainSeconds": 30,
                             "ExitDrainMaxSeconds": 60},
    "world-keystone.service": {"Keystone.SceneAnswerWaitSeconds": 59, "ExitSaveWaitSeconds": 75,
                               "ExitDrainMaxSeconds": 60},
    "world-terrain@.service": {"Terrain.SaveWaitSeconds": 30, "ExitSaveWaitSeconds": 75},
    "world-vault.service": {"ExitDrainMaxSeconds": 60},
}


def unit_settings(path, instance=""):
    return dict(re.findall(r"^(\w+)=(.*)$", path.read_text().replace("%i", instance), re.M))


class UnitsTest(unittest.TestCase):
    def test_units_stop_with_sigint_and_outlast_the_saves(self):
        units = sorted(UNITS.glob("*.service"))
        self.assertEqual({u.name for u in units} - {"world-account.service"}, set(STOP_WAITS))
        for unit in units:
            with self.subTest(unit.name):
                s = unit_settings(unit)
                # SIGTERM reloads the programs' scripts (harbor drops it): a stop sends SIGINT, never SIGTERM, and no
                # SIGHUP.
                self.assertEqual(s.get("KillSignal"), "SIGINT")
                self.assertEqual(s.get("SendSIGHUP"), "no")
                self.assertNotIn("SIGTERM", s.get("FinalKillSignal", "") + s.get("RestartKillSignal", ""))
                self.assertGreaterEqual(int(s["TimeoutStopSec"]), sum(STOP_WAITS.get(unit.name, {}).values()))
                if unit.name == "world-harbor.service":
                    self.assertNotIn("ExecReload", s)      # a SIGTERM would reload nothing there
                elif unit.name in STOP_WAITS:
                    self.assertEqual(s.get("ExecReload"), "/bin/kill -TERM $MAINPID")


class AcrossHostsTest(FaultCase):
    def bot(self, pid, **kw):
        kw.setdefault("timeout", 20.0)
        return bots.Bot(self.world, self.secrets, HOSTS["harbor"], self.ports["client"], AID, pid, **kw)

    def tool(self, name, *argv, timeout=120):
        res = subprocess.run([sys.executable, str(TOOLS / name)] + [str(a) for a in argv], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=timeout)
        return res.returncode, res.stdout + res.stderr

    def online(self):
        code, out = self.tool("admin", "--cluster", self.world_dir / "admin", "online", timeout=30)
        self.assertEqual(code, 0, out)
        return int(re.search(r"all total:\s*(-?\d+)", out).group(1))

    def start_world(self):
        self.world_dir = Path(tempfile.mkdtemp(prefix="cw-world-"))
        if os.environ.get("CLUSTER_KEEP_TMP") != "1":
            self.addCleanup(shutil.rmtree, self.world_dir, True)
        env = dict(os.environ, **{var: str(free_port()) for var in PORT_VARIABLES.values()})
        res = subprocess.run([sys.executable, str(TOOLS / "cluster"), "--run-dir", str(self.world_dir), "--build",
                              str(BUILD), "configure", "--hosts", ",".join("%s=%s" % kv for kv in HOSTS.items())],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout)
        w = self.world_dir
        self.ports = runinfo.load(w)["ports"]

        self.db = MariaDB(database="sample", username="operator", root=w / "mysql" / "server",
                          address=HOSTS["mysql"])
        self.db.port = self.ports["mysql"]
        self.addCleanup(self.db.cleanup)
        self.db.start()
        self.db.execute((w / "mysql" / "setup.sql").read_text(), database=None)

        # Each program as its unit starts it: its working directory and command.
        self.programs = {}
        self.addCleanup(self.kill_all)
        for folder in ("account", "vault", "keystone", "terrain1", "terrain2", "harbor"):
            unit = "world-terrain@.service" if folder.startswith("terrain") else "world-%s.service" % folder
            s = unit_settings(w / "units" / unit, instance=folder[-1])
            argv = shlex.split(s["ExecStart"])
            if folder == "account":
                argv[0] = sys.executable     # the unit's python3, as this test runs it
            program = Program(argv, s["WorkingDirectory"], log_dir=Path(s["WorkingDirectory"]) / "log", name=folder)
            self.programs[folder] = program
            for line in READY[folder]:
                program.wait_for(line, WAIT)

    def kill_all(self):
        for program in self.programs.values():
            program.kill()

    def refused(self, source, host, port, registration):
        """A registration from `source` is closed without an answer. registration(challenge or None)."""
        sock = socket.create_connection((host, port), timeout=5, source_address=(source, 0))
        with link.LinkConn(sock) as conn:
            challenge = None
            try:
                first = conn.recv(5)
                if first.opcode == opcodes.MSG_PEER_CHALLENGE:
                    challenge = messages.read_peer_challenge(first.body)
            except (TimeoutError, OSError, link.PeerClosed):
                pass        # a stranger is closed before any challenge
            try:
                opcode, body = registration(challenge)
                conn.send(opcode, body, packet_id=77)
                while True:
                    answer = conn.recv(10)
                    self.assertNotIn(answer.opcode, (opcodes.D2M_REGISTER_RSP, opcodes.D2B_REGISTER_RSP,
                                                     opcodes.B2M_REGISTER_RSP), "answered")
            except (link.PeerClosed, OSError):
                return True
            except TimeoutError:
                return False

    def test_a_world_started_and_stopped_as_the_readme_says(self):
        self.start_world()
        w = self.world_dir
        # A bot host holds the client's secrets and the bots' account secret, never the ticket key.
        held_secrets = runinfo.load_secrets(w / "bots")
        self.assertNotIn("ticket_key", held_secrets)
        self.world, self.secrets = bots.World(), bots.cluster_secrets(held_secrets, runinfo.load(w / "bots"))
        code, out = self.tool("bot", "--cluster", w / "bots", "--count", 4, "--steps", 6, "--interval", 0.05,
                              "--linger", 0.2, "--status-every", 0)
        self.assertEqual(code, 0, out)
        self.wait_until(lambda: self.online() == 0, "the bots' logouts")

        # A load run from the tool host's folders: its bots, probes and online report go to the addresses there,
        # from the tools host's. From an address keystone does not admit it could not check that every logout
        # was saved: it says so before any bot starts.
        load_args = ["--cluster", w / "bots", "--admin", w / "admin", "--bots", 4, "--seconds", 1, "--interval", 0.25,
                "--processes", 1, "--first-pid", LOAD_PIDS[0]]
        code, out = self.tool("load", *load_args, "--source", STRANGER, timeout=60)
        self.assertEqual(code, 2, out)
        self.assertIn("cannot be read from %s" % STRANGER, out)
        self.assertIn("cannot make the check every logout saved", out)
        # The tool host holds no MySQL password: whether keystone gave a character up without a save is a check
        # it cannot make, and says so.
        code, out = self.tool("load", *load_args, timeout=240)
        self.assertEqual(code, 1, out)
        self.assertNotIn("PROBLEM:", out)
        self.assertIn("NOT CHECKED: no character given up without a save (each row saved where its bot last stood): "
                      "could not read the characters' rows (MariaDBError: no MySQL password in the run dir", out)
        self.assertIn("1 checks not made", out.splitlines())
        self.assertRegex(out, r"players online before (\d+), at the peak [1-9]\d*, after \1\n")
        # Made as docs/hosts.md says: a read-only account for the address the tool host reaches MySQL from, its
        # password in the bots' folder's secrets.json.
        self.db.execute("CREATE USER 'sample'@'127.0.0.1' IDENTIFIED BY 'reader-pw'; "
                        "GRANT SELECT ON `sample`.`characters` TO 'sample'@'127.0.0.1';", database=None)
        readers = w / "bots-with-rows"
        shutil.copytree(w / "bots", readers)
        runinfo.save_json(readers / "secrets.json", dict(runinfo.load_secrets(readers), mysql_password="reader-pw"),
                          private=True)
        code, out = self.tool("load", *load_args[:1], readers, *load_args[2:], timeout=240)
        self.assertEqual(code, 0, out)
        self.assertIn("invariants held", out.splitlines())

        # Strangers and wrong secrets, each at a port whose list names the address it uses otherwise.
        terrain_register = lambda ch: (opcodes.M2D_REGISTER, messages.vault_register(  # noqa: E731
            3, 0, messages.Handshake("not-the-cluster-secret-of-this-world", ch or "0" * 32), terrain=True))
        self.assertTrue(self.refused(STRANGER, HOSTS["vault"], self.ports["vault"], terrain_register), "stranger")
        self.assertTrue(self.refused(HOSTS["terrain1"], HOSTS["vault"], self.ports["vault"], terrain_register),
                        "wrong secret")
        self.assertTrue(self.refused(STRANGER, HOSTS["keystone"], self.ports["map"], lambda ch: (
            opcodes.M2B_REGISTER, messages.terrain_register(True, 3, [(1, 1, 10)]))), "stranger at keystone")

        # Two players stay online through the stop, each at a last position the other saw.
        held = HeldPlayers(self)
        pids = (8001, 8002)
        held.login(*pids)
        last = {8001: (30.0, 31.0), 8002: (31.0, 30.0)}
        for pid in pids:
            self.move_seen(held, pid, last[pid], pids)

        # The stop as the units make it, in the documented order: SIGINT each, harbor first; the scene servers
        # once keystone's online report is 0.
        self.assertEqual(self.programs["harbor"].stop(signal.SIGINT, WAIT), 0)
        self.wait_until(lambda: self.online() == 0, "the held players' logouts")
        for folder in ("terrain1", "terrain2", "keystone", "vault", "account"):
            self.assertEqual(self.programs[folder].stop(signal.SIGINT, WAIT), 0, folder)
        rows = {int(g): (int(m), float(x), float(y), int(n)) for g, m, x, y, n in self.db.query(
            "SELECT gcid, map_id, x, y, saves FROM characters", database="sample")}
        self.assertEqual(sorted(rows), sorted(gcid(pid) for pid in list(range(1, 5)) + LOAD_PIDS + list(pids)))
        self.assertTrue(all(row[3] >= 1 for row in rows.values()), rows)
        for pid in pids:
            self.assertEqual(rows[gcid(pid)][:3], (1,) + last[pid], pid)
        for folder, program in self.programs.items():
            with self.subTest(folder):
                self.assertEqual(program.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
