"""keystone on the sample world's script tree, with vault and the gateway played by link peers: a login is
never left unanswered, also when its load cannot be sent (no vault link)."""

import os
import unittest
from pathlib import Path

from clusterwire.body import Writer
from clusterwire.schema import read_lua_opcodes

from kspeers import KeystoneCase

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


if __name__ == "__main__":
    unittest.main()
