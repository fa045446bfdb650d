import os
import time
import unittest

from clusterwire.body import Writer
from clusterwire.messages import CLUSTER_SECRET, terrain_register
from kspeers import (AID, CM2B_REGISTER, TOKEN, KeystoneCase, challenged, KeystoneProgram as Program, Link, Vault,
                     keystone_binary)

CM2B_CFG_RELOAD = 4035

CLIENT_IP_LIMIT = 8
# The administration token built into keystone (it ships in the source).
BUILT_IN_TOKEN = 'Gq7TmZrXwKp3LdVs9#'


class StartupTest(KeystoneCase):
    def test_world_starts_on_first_registration_only(self):
        self.start()
        ok, text = self.vault.eval('return external.getAid()')
        self.assertTrue(ok, text)
        self.assertEqual(text, str(AID))

    def test_missing_fatal_settings_end_the_process(self):
        cases = [
            ({'Keystone': {'ProxyPort': 0}}, "bad setting Keystone.ProxyPort: 0 is out of range"),
            ({'Keystone': {'MapPort': 0}}, "bad setting Keystone.MapPort: 0 is out of range"),
            ({'Keystone': {'CommanderPort': 0}}, "bad setting Keystone.CommanderPort: 0 is out of range"),
            ({'Vault': {'Port': 0}}, "bad setting Vault.Port: 0 is out of range"),
            ({'Keystone': {'ScriptDir': ''}}, "bad setting Keystone.ScriptDir: empty"),
            # No administration token falls back to the built-in one, and an empty one is no token.
            ({'Keystone': {'CommanderToken': None}}, "bad setting Keystone.CommanderToken: missing"),
            ({'Keystone': {'CommanderToken': ''}}, "bad setting Keystone.CommanderToken: empty"),
        ]
        for over, message in cases:
            with self.subTest(message=message, over=over):
                prog = Program(keystone_binary(), self.settings(**over))
                code = prog.wait(30)
                self.assertEqual(code, 2)
                self.assertIn(message, prog.text()[-4000:])
                prog.assert_no_sanitizer_reports()

    def test_a_token_left_at_its_built_in_value_is_named_in_one_warning(self):
        cases = [(BUILT_IN_TOKEN, 1), (TOKEN, 0)]
        for token, warnings in cases:
            with self.subTest(built_in=token == BUILT_IN_TOKEN):
                prog = Program(keystone_binary(), self.settings(Keystone={'CommanderToken': token}))
                try:
                    self.assertTrue(prog.wait_text('Keystone started.', 30))
                finally:
                    prog.stop()
                text = prog.text()
                self.assertEqual(text.count('Keystone.CommanderToken; set your own'), warnings)
                self.assertNotIn(token, text)
                prog.assert_no_sanitizer_reports()

    def test_disagreeing_waits_end_the_process(self):
        # The state of a logout that failed is kept longer than it takes to ask the scene server again.
        rule = ("settings disagree: Keystone.StateKeepSeconds=%d must exceed Keystone.PlayerLogoutTimeout=%d + "
                "Keystone.SceneAnswerWaitSeconds=%d")
        given_up = "settings disagree: Keystone.GivenUpKeepSeconds=%d must be at least Keystone.StateKeepSeconds=%d"
        cases = [
            ({'StateKeepSeconds': 119}, rule % (119, 60, 59)),
            ({'PlayerLogoutTimeout': 600}, rule % (600, 600, 59)),
            ({'SceneAnswerWaitSeconds': 700}, rule % (600, 60, 700)),
            ({'StateKeepSeconds': 3, 'PlayerLogoutTimeout': 1, 'SceneAnswerWaitSeconds': 2}, rule % (3, 1, 2)),
            # A state given up to a scene server that is away is remembered at least as long as its login waits.
            ({'GivenUpKeepSeconds': 599}, given_up % (599, 600)),
            ({'GivenUpKeepSeconds': 3, 'StateKeepSeconds': 4, 'PlayerLogoutTimeout': 1,
              'SceneAnswerWaitSeconds': 2}, given_up % (3, 4)),
        ]
        for keystone, message in cases:
            with self.subTest(keystone=keystone):
                prog = Program(keystone_binary(), self.settings(Keystone=keystone))
                self.assertEqual(prog.wait(30), 2)
                self.assertIn(message, prog.text()[-4000:])
                prog.assert_no_sanitizer_reports()
        # One second more than both waits is enough, and a given-up note kept as long as the state.
        self.start(Keystone={'StateKeepSeconds': 4, 'PlayerLogoutTimeout': 1, 'SceneAnswerWaitSeconds': 2,
                             'GivenUpKeepSeconds': 4})
        self.assertNotIn('settings disagree', self.prog.text())

    def test_a_reload_with_disagreeing_waits_keeps_the_previous_ones(self):
        self.start()
        tool = Link.connect_to(self.ports['cmd'])
        self.addCleanup(tool.close)
        tool.send_op(CM2B_REGISTER, Writer().string(TOKEN).bytes())
        self.assertEqual(tool.expect(lambda p: p.opcode == CM2B_REGISTER, 5, 'register answer').reader().u8(), 0)
        with open(os.path.join(self.prog.dir, 'server.lua'), 'a') as f:
            f.write('\nKeystone.StateKeepSeconds = 100\n')
        tool.send_op(CM2B_CFG_RELOAD, bytes([1, 0, 0, 0]))
        self.assertEqual(tool.expect(lambda p: p.opcode == CM2B_CFG_RELOAD, 5, 'reload answer').reader().u8(), 0)
        self.assertTrue(self.prog.wait_text(
            'config reload: settings disagree: Keystone.StateKeepSeconds=100 must exceed '
            'Keystone.PlayerLogoutTimeout=60 + Keystone.SceneAnswerWaitSeconds=59', 5))
        self.assertIn('the previous values are kept', self.prog.text())
        self.assertTrue(self.prog.running, 'keystone still runs')


if __name__ == '__main__':
    unittest.main()


class ListenerTest(KeystoneCase):
    def test_listeners_admit_only_their_allow_lists(self):
        self.start(Keystone={'ProxyAllowIPs': '10.9.9.9', 'MapAllowIPs': '127.0.0.1', 'CommanderAllowIPs': '*'})
        refused = Link.connect_to(self.ports['proxy'])
        self.addCleanup(refused.close)
        limit = refused.expect(lambda p: p.opcode == CLIENT_IP_LIMIT, 5, 'CLIENT_IP_LIMIT')
        self.assertEqual(limit.reader().string(), '127.0.0.1')
        self.assertTrue(refused.closed(5))
        self.assertIn('ip=127.0.0.1 is not allowed by Keystone.ProxyAllowIPs, closed', self.prog.text())
        scene = self.scene(3, [(1001, 1001, 10)])
        self.assertEqual(scene.registered(), 0)

    def test_scene_server_ids_outside_the_counters_are_refused(self):
        self.start()
        for sid in (0, 128, 65535):
            with self.subTest(sid=sid):
                # Answered like a taken id, logged once per link however often it is repeated.
                scene = self.scene(sid, [(1001, 1001, 10)])
                self.assertEqual(scene.registered(), 255)
                # A refusal leaves the link open, with a challenge for the next try.
                scene.handshake = challenged(scene.link, CLUSTER_SECRET)
                scene.send(4001, terrain_register(True, sid, [], scene.handshake), packid=3)
                self.assertEqual(scene.registered(), 255)
        self.assertEqual(self.prog.text().count('Terrain register refused, id='), 3)
        # A count past the bound of a registration, or one that does not fit the body, is refused before
        # anything is read or hashed (the latter leaves no place for the proof of the cluster secret), and
        # closed unanswered.
        for sid, count, line in ((4, 1000000, 'Terrain register refused, id=4: 1000000 segments, more than'),
                                 (5, 4000, 'Terrain register refused, id=5: no valid proof of ClusterSecret')):
            bad = Link.connect_to(self.ports['map'])
            self.addCleanup(bad.close)
            challenged(bad, CLUSTER_SECRET)
            bad.send_op(4001, Writer().boolean(True).u16(sid).u32(count).bytes())
            self.assertIsNone(bad.recv_or_none(0.5))
            self.assertTrue(self.prog.wait_text(line, 5), line)

    def test_a_negative_map_maximum_gives_no_capacity(self):
        # An I32 maximum below 0 is no capacity: the map is not placed there (it once became a capacity of
        # 4294967295 whose busy threshold did not fit the space's counters).
        self.start()
        scene = self.scene(3, [(1001, 1001, -1), (1002, 1002, 10)])
        self.assertEqual(scene.registered(), 0)
        self.assertEqual(self.vault.eval('return J(external.createSpace(1001, 0, false))'), (True, '0'))
        self.assertEqual(self.vault.eval('return J(external.createSpace(1002, 0, false))'), (True, '1 1 3'))
        self.assertIn('negative maximum', self.prog.text())


class CrossServerStartupTest(KeystoneCase):
    def test_pk_group_table_reads_the_shared_pkservers_shape(self):
        server = {'domain': 'game101.local', 'ip': '127.0.0.1', 'port': 8001, 'aid': 101}
        self.start(HarborType=5, PKServers={7: {'terrain_ids': [1, 9], 'gameservers': [server]},
                                            8: {'terrain_ids': [10, 19], 'gameservers': [dict(server, aid=102)]}})
        ok, text = self.vault.eval('return J(external.getGlbGroupNum(), external.isNormalGameServer())')
        self.assertEqual((ok, text), (True, '2 false'))
        self.assertIn('Get Terrain end_id:9', self.prog.text())
        self.assertIn('Get Terrain end_id:19', self.prog.text())
