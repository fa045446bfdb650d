"""vault's start-up refuses waits that disagree with what its peers keep, before any worker reaches MySQL; a port
it cannot listen on, or a MySQL server it cannot use, ends the start naming the settings (its workers on a private
clusterwire.mariadb), with the code a service manager restarts when MySQL did not answer."""

import shutil
import unittest

from clusterwire import link, messages, opcodes, proc
import programtest
from vault_rig import OP_EXEC, TOKEN, VaultRig, answer, fixtures, request, text


class ConfigCase(programtest.ProgramTestCase):
    def config(self, name, mysql=None, vault=None, scripts=None):
        section = {"Port": proc.free_port(), "ScriptDir": "dbserver"}
        section.update(vault or {})
        settings = {"hostname": "127.0.0.1", "port": proc.free_port(), "database": "none", "username": "none",
                    "password": "none"}
        settings.update(mysql or {})
        config = {
            "ARENA_ID": 1,
            "ClusterSecret": messages.CLUSTER_SECRET,
            "ScriptDir": str(scripts or fixtures() / "vault" / "scripts") + "/",
            "InternalNetThreadNum": 1,
            "ClientNetThreadNum": 1,
            "LuaThreadCount": 1,
            "RegionThreadCount": 1,
            "RegionServerDomain": "http://127.0.0.1:1/",
            "RegionServerDomainAddGold": "http://127.0.0.1:1/",
            "RegionServerToken": TOKEN,
            "Mysql": settings,
            "Log": {"Path": str(self.tmp_dir("log_" + name) / "vault"), "Level": 0},
            "Vault": section,
        }
        return proc.write_lua_config(self.tmp / ("%s.lua" % name), config)

    def start_vault(self, name, mysql=None, vault=None, scripts=None):
        log_name = name.replace(" ", "_")
        return self.start([proc.binary("vault"), self.config(log_name, mysql, vault, scripts)],
                          log_dir=self.tmp_dir("log_" + log_name), name=log_name)


class WaitsTest(ConfigCase):
    def test_an_answer_kept_past_the_load_keep_is_refused(self):
        # A load answered later than keystone keeps it would be taken for the player's latest load.
        rule = "settings disagree: Vault.LostLinkTimeout=%d + Mysql.OutageWaitSeconds=%d must stay below 3600 s"
        cases = [
            ("lost link kept an hour", {}, {"LostLinkTimeout": 3600}, rule % (3600, 60)),
            ("outage wait past the keep", {"OutageWaitSeconds": 3400}, {}, rule % (300, 3400)),
            ("both just at the keep", {"OutageWaitSeconds": 1800}, {"LostLinkTimeout": 1800}, rule % (1800, 1800)),
        ]
        for name, mysql, vault, message in cases:
            with self.subTest(name):
                program = self.start_vault(name, mysql, vault)
                self.assertNotEqual(program.wait(30), 0)
                self.assertIn(message, program.logs())
                self.programs.remove(program)
                program.assert_no_sanitizer_reports()


class ReloadTest(programtest.ProgramTestCase):
    def test_a_reload_that_would_outlast_the_load_keep_keeps_the_lost_link_time(self):
        rig = VaultRig(self, lua_threads=1, region_threads=1)
        a, _ = rig.peer()
        rig.rewrite_config(Vault=dict(rig.config["Vault"], LostLinkTimeout=3600))
        a.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=5)
        self.assertEqual(a.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 20).body, b"\0")
        rig.program.wait_for("config reload: settings disagree: Vault.LostLinkTimeout=3600", 10)
        self.assertIn("config reload: settings disagree: Vault.LostLinkTimeout=3600 + Mysql.OutageWaitSeconds=60 "
                      "must stay below 3600 s (how long keystone keeps a character load that has not been "
                      "answered); the previous Vault.LostLinkTimeout is kept", rig.program.logs())
        self.assertTrue(rig.program.running)


class ListenTest(programtest.ProgramTestCase):
    def test_a_port_it_cannot_listen_on_ends_the_start_naming_the_setting(self):
        # Peers could never reach a vault running on without its port: exit code 2, one stderr line with the
        # setting, the address and port and the system's reason; the bind line on stdout stays.
        taken = link.LinkListener()  # a port another process listens on
        self.addCleanup(taken.close)
        busy = taken.port
        rig = VaultRig(self, lua_threads=1, region_threads=1, vault={"BindAddress": "192.0.2.1"}, wait=False)
        cases = [
            ("address the host lacks", rig.program, {"BindAddress": "192.0.2.1"},
             "bad setting Vault.BindAddress: cannot listen on 192.0.2.1:%d: Cannot assign requested address; "
             "it needs an address of this host (or 0.0.0.0 for all of them)" % rig.port),
            ("port taken", None, {"BindAddress": "127.0.0.1", "Port": busy},
             "bad setting Vault.Port: cannot listen on 127.0.0.1:%d: Address already in use; it needs a port no "
             "other process on this host listens on" % busy),
        ]
        for name, program, vault, line in cases:
            with self.subTest(name):
                if program is None:
                    log = self.tmp_dir("log_" + name.replace(" ", "_"))
                    rig.rewrite_config(Vault=dict(rig.config["Vault"], **vault), Log={"Path": str(log / "vault")})
                    program = self.start([proc.binary("vault"), rig.config_path], log_dir=log, name="vault_taken")
                self.assertEqual(program.wait(90), 2, program.logs()[-3000:])
                lines = [text for text in program.stderr().splitlines() if text.strip()]
                self.assertEqual(lines, [line])
                self.assertRegex(program.stdout(), r"Bind unsuccessful on port \d+ iErr:\d+")


class WorkerStartTest(ConfigCase):
    def test_a_worker_that_cannot_start_ends_the_start_non_zero_and_named(self):
        # Workers without their database or scripts serve nobody. The start ends on its own (never with 0, which
        # reads as a clean stop, nor on a crash of the main thread under a worker's exit) with one stderr line
        # naming the Mysql settings and MySQL's reason, never the password; the log keeps its line. A MySQL
        # server that does not answer (yet) ends it with 4, which a service manager restarts: on another host
        # no unit order waits for MySQL, and the 2 of a wrong setting left vault down for good. Started again
        # once MySQL is up, it serves.
        db = self.start_mariadb(later=True, database="vaultdb", username="vault", password="vault-pw")
        broken = self.tmp / "broken_scripts"
        shutil.copytree(fixtures() / "vault" / "scripts", broken)
        (broken / "dbserver" / "logic" / "zz_broken.lua").write_text("local x = = 1\n")
        mysql_line = "cannot use MySQL at Mysql.hostname={hostname} Mysql.port={port} Mysql.username={username} " \
                     "Mysql.database={database} "
        late = "; start MySQL there or correct these settings; exiting with code 4"
        # (case, Mysql settings changed, script root, exit code, texts of the one stderr line, the log's line)
        before = [
            ("MySQL not started yet", {}, None, 4, [mysql_line, "Can't connect to", late],
             "can not connect to mysql.exit process mandatory!!!!"),
        ]
        after = [
            ("wrong password", {"password": "not-the-pw-4711"}, None, 2,
             [mysql_line, "Access denied for user 'vault'", "; correct these settings (or Mysql.password)"],
             "can not connect to mysql.exit process mandatory!!!!"),
            ("script that does not load", {}, broken, 1, ["load_scripts failed.lua_idx:0"],
             "load_scripts failed.lua_idx:0.exit process mandatory!!!!"),
        ]
        self.ends_as(db, before)
        db.start()
        # Run beside the start that serves.
        rig = VaultRig(self, lua_threads=1, region_threads=1, db=db, wait=False)
        self.ends_as(db, after)
        rig.program.wait_port(rig.port, 60)
        a, _ = rig.peer()
        request(a, OP_EXEC, text("INSERT INTO kv (v) VALUES ('served')"), cid=1)
        self.assertEqual(answer(a, OP_EXEC, 30).body, b"\x01")

    def ends_as(self, db, cases):
        started = [(case, dict(db.settings(), **mysql), code, texts, logged,
                    self.start_vault(case, dict(db.settings(), **mysql), scripts=scripts))
                   for case, mysql, scripts, code, texts, logged in cases]
        for case, settings, code, texts, logged, program in started:
            with self.subTest(case):
                self.assertEqual(program.wait(90), code, program.logs()[-3000:])
                lines = [line for line in program.stderr().splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, lines)
                for part in texts:
                    self.assertIn(part.format(**settings), lines[0])
                self.assertNotIn(settings["password"], program.stderr() + program.logs())
                self.assertIn(logged, program.logs())
                # The log's last line names the code, as the other programs' do; at 1 (a fatal line) none.
                self.assertEqual("vault stops, exit code %d" % code in program.logs(), code != 1)
                self.programs.remove(program)
                program.assert_no_sanitizer_reports()

if __name__ == "__main__":
    unittest.main()
