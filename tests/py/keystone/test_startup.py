import time
import unittest

from kspeers import AID, KeystoneCase, Vault, keystone_binary
from kspeers import KeystoneProgram as Program


class StartupTest(KeystoneCase):
    def test_world_starts_on_first_registration_only(self):
        self.start()
        ok, text = self.vault.eval('return external.getAid()')
        self.assertTrue(ok, text)
        self.assertEqual(text, str(AID))

    def test_missing_fatal_settings_end_the_process(self):
        cases = [
            ({'Keystone': {'ProxyPort': 0}}, "Had you configured 'ProxyProt'?"),
            ({'Keystone': {'MapPort': 0}}, "Had you configured 'MapProt'?"),
            ({'Keystone': {'CommanderPort': 0}}, "Had you configured 'CommanderPort'?"),
            ({'Vault': {'Port': 0}}, "Port is 0! had you configured 'DatabaseConnection'?"),
            ({'Keystone': {'ScriptDir': ''}}, "ScriptDir can't be empty!"),
        ]
        for over, message in cases:
            with self.subTest(message=message, over=over):
                prog = Program(keystone_binary(), self.settings(**over))
                code = prog.wait(30)
                self.assertNotEqual(code, 0)
                self.assertIn(message, prog.text()[-4000:])
                prog.assert_no_sanitizer_reports()


if __name__ == '__main__':
    unittest.main()


class CrossServerStartupTest(KeystoneCase):
    def test_pk_group_table_reads_the_shared_pkservers_shape(self):
        server = {'domain': 'game101.local', 'ip': '127.0.0.1', 'port': 8001, 'aid': 101}
        self.start(HarborType=5, PKServers={7: {'terrain_ids': [1, 9], 'gameservers': [server]},
                                            8: {'terrain_ids': [10, 19], 'gameservers': [dict(server, aid=102)]}})
        ok, text = self.vault.eval('return J(external.getGlbGroupNum(), external.isNormalGameServer())')
        self.assertEqual((ok, text), (True, '2 false'))
        self.assertIn('Get Terrain end_id:9', self.prog.text())
        self.assertIn('Get Terrain end_id:19', self.prog.text())
