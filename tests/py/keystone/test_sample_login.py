"""keystone on the sample world's script tree, with vault and the gateway played by link peers: a login is
never left unanswered, also when its load cannot be sent (no vault link)."""

import os
import unittest
from pathlib import Path

from clusterwire.body import Writer
from clusterwire.schema import read_lua_opcodes

from kspeers import (B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2P_PLAYER_GAME_LOGIN, M2B_AFTER_ENTER_MAP,
                     M2B_CHARACTER_LOGIN_RSP, KeystoneCase, gpid)

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
OPS = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
PID = 61


class SampleLoginTest(KeystoneCase):
    def test_a_login_whose_load_cannot_be_sent_is_answered_login_failed(self):
        self.start(accept=False, ScriptDir=str(SAMPLE / "scripts") + "/", LANG="en",
                   Reconnect={'Count': 1000, 'TimeSpan': 200})
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        # vault goes away for good: keystone keeps trying to reach it and has no link meanwhile.
        self.vault.close()
        self.assertTrue(self.prog.wait_text('[B2D] ReConnect database error', 30))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], Writer().string("hero").string("10.0.0.5").bytes(), packid=2001)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.assertTrue(self.prog.wait_text('login refused aid=7 pid=%d: no vault link' % PID, 5))

    def test_a_login_repeated_after_its_load_was_lost_with_the_vault_link_is_answered_login_failed(self):
        # One window of the log limits for the whole test: the bound below is then exact.
        self.start(accept=False, ScriptDir=str(SAMPLE / "scripts") + "/", LANG="en",
                   Reconnect={'Count': 1000, 'TimeSpan': 200}, Log={'LimitSeconds': 3600})
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        login = Writer().string("hero").string("10.0.0.5").bytes()
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        self.vault.link.expect(lambda p: p.lua_opcode == OPS["B2D_LOAD_CHARACTER"], 10, 'the load')
        # vault dies with the load unanswered; the client tries again while keystone has no vault link.
        self.vault.close()
        self.assertTrue(self.prog.wait_text('[B2D] ReConnect database error', 30))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        # A client repeating its login meanwhile is answered each time, and writes a bounded log.
        for packid in range(2003, 2103):
            gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=packid)
        for _ in range(2003, 2103):
            gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        text = self.prog.text()
        self.assertLessEqual(text.count('b2dSendPacket, no vault link'), 2 * 10)  # console copy and ERROR line
        self.assertGreater(text.count('b2dSendPacket, no vault link'), 0)

    def test_a_resume_refused_while_the_scene_server_is_away_is_answered_login_failed(self):
        self.start(accept=False, ScriptDir=str(SAMPLE / "scripts") + "/", LANG="en",
                   Keystone={'PlayerLogoutTimeout': 60})
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        scene = self.scene(3, [(1, 1, 50)])
        self.assertEqual(scene.registered(), 0)
        # The character logs in and plays on scene 3 (one character per account: gcid = gpid).
        login = Writer().string("hero").string("10.0.0.5").bytes()
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        load = self.vault.link.expect(lambda p: p.lua_opcode == OPS["B2D_LOAD_CHARACTER"], 10, 'the load').reader()
        self.assertEqual((load.u64(), load.string()), (gpid(PID), "hero"))
        character = Writer().u64(gpid(PID)).string("hero").u32(1).f32(1).f32(2).boolean(False).u32(1).u32(load.u32())
        self.vault.link.send_op(0, character.bytes(), lua=OPS["D2B_CHARACTER"], packid=2001)
        scene.expect(B2M_CHARACTER_LOGIN)
        scene.expect(B2M_ENTER_MAP)
        scene.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=gpid(PID), packid=2001)
        scene.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=gpid(PID), packid=2001)
        gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 10, 'game login')
        # The client goes, then its scene server; the client comes back within the logout time-out: its resume
        # is refused, and it is told so instead of being left waiting.
        gw.leave(PID, soft=False)
        scene.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.assertTrue(self.prog.wait_text('resume refused aid=7 pid=%d' % PID, 5))

    def test_only_the_address_the_gateway_appends_is_taken(self):
        self.start(accept=False, ScriptDir=str(SAMPLE / "scripts") + "/", LANG="en")
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        load = OPS["B2D_LOAD_CHARACTER"]
        cases = [
            # (what the client sent before the gateway's address, loaded)
            ("an address of its own after the nick", Writer().string("hero").string("6.6.6.6"), False),
            ("a nick that swallows the gateway's text", Writer().u8(9 + 9).raw(b"hero66666"), False),
            ("bytes after the nick", Writer().string("hero").raw(b"\x00"), False),
            ("a nick alone", Writer().string("hero"), True),
        ]
        for n, (what, sent, loaded) in enumerate(cases):
            with self.subTest(what):
                pid = PID + 1 + n
                body = sent.string("10.0.0.5").bytes()
                gw.client(pid, OPS["C2B_CHARACTER_LOGIN"], body, packid=2001 + n)
                if loaded:
                    got = self.vault.link.expect(lambda p: p.lua_opcode == load, 10, 'the load').reader()
                    self.assertEqual((got.u64(), got.string()), (gpid(pid), "hero"))
                else:
                    gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
                    self.assertTrue(self.prog.wait_text('login refused aid=7 pid=%d: the body is not' % pid, 5))
                    self.assertIsNone(self.vault.link.recv_or_none(0.3), 'no load')


if __name__ == "__main__":
    unittest.main()
