import unittest

from kspeers import AID, K_EVENT, KeystoneCase, gpid

GCID_UNKNOWN = (AID << 32) | 4242


class ExternalTest(KeystoneCase):
    def setUp(self):
        super().setUp()
        self.start()
        self.gw = self.gateway()
        self.gw.registered()
        self.sc = self.scene(3, [(1001, 1003, 200), (2000, 2000, 50)])
        self.assertEqual(self.sc.registered(), 0)
        self.vault.event('terrainRegister 3')

    def run_table(self, cases):
        for code, expected in cases:
            with self.subTest(code=code):
                ok, text = self.vault.eval(code)
                want_ok, want_text = expected
                self.assertEqual(ok, want_ok, text)
                if want_ok:
                    self.assertTrue(text.startswith(want_text), '%r does not start with %r' % (text, want_text))
                else:
                    self.assertIn(want_text, text)

    def test_entries_and_their_argument_errors(self):
        self.run_table([
            ('return external.b2dSendPacket()', (False, 'expected 1 argument')),
            ('return external.b2dSendPacket(nil)', (False, 'packet can not NULL')),
            ('return external.createSpace(1001)', (False, 'expected 3 argument')),
            ('return J(external.createSpace(1001, 0, false))', (True, '1 1 3')),
            ('return J(external.createSpace(1001, 0, false))', (True, '1 1 3')),
            ('return J(external.createSpace(1002, 0, true))', (True, '8192 8192 3')),
            ('return J(external.createSpace(5000, 0, false))', (True, '0')),
            # The load keep the login script goes by is keystone's own (vault checks its waits against it).
            ('return J(external.loadKeepSeconds())', (True, '3600')),
            ('return J(external.getSpaceInfo(1))', (True, '0 1001 1 0 3 false')),
            ('return J(external.getSpaceInfo(77))', (True, '1')),
            ('return J(external.isSupportScene(3, 1002), external.isSupportScene(3, 1004), '
             'external.isSupportScene(4, 1002))', (True, 'true false false')),
            ('return J(external.getSpaceIdsBySceneId(1001, true))', (True, '1 1')),
            ('return external.checkLogin(1)', (False, 'expected 2 argument')),
            ('return J(external.checkLogin(%d, 5))' % gpid(9), (True, '0')),
            ('return J(external.createPlayer(%d, 5))' % gpid(9), (True, 'table')),
            ('return J(external.createPlayer(%d, 6))' % gpid(9), (True, 'false')),
            ('return J(external.getCharacterByGpid(%d))' % gpid(9), (True, 'table false %d' % gpid(9))),
            ('return J(external.getCharacterByGcid(%d))' % GCID_UNKNOWN, (True, 'false false')),
            ('return J(external.getOnlinePlayerNum(), external.getOnlinePlayerNum(55), external.getOnlinePlayerMax())',
             (True, '1 -1 1')),
            ('return external.relogin(1, 2)', (False, 'expected 4 argument')),
            ('return external.addEvent(Packet(0, 995, 4))', (False, 'expected 4 argument')),
            ('return J(external.forceKickPlayer(%d))' % gpid(9), (True, '0')),
            ('return J(external.getCharacterByGpid(%d))' % gpid(9), (True, 'false')),
            ('return J(external.forceKickPlayer(%d))' % gpid(10), (True, '1')),
            ('return external.sendGlbServerPacket(0, Packet(0, 1, 4))', (False, 'proxyType can not 0')),
            ('return J(external.sendGlbServerPacket(5, Packet(0, 1, 4)))', (True, 'false')),
            ('return external.sendGameServerPacket(0, Packet(0, 1, 4))', (False, 'gpid must > 0')),
            ('return external.sendGameServerPacket(1, Packet(0, 1, 4))',
             (False, 'route error:only pk base server can send PK_TO_GAME. ')),
            ('return J(external.isJoinGlbPK(5), external.getGlbGroupNum(), external.getGlbGroupByAid(7))',
             (True, '0 0 nil')),
            ('return J(external.getHarborExternalIpByAid(%d))' % AID, (True, '10.0.0.1 9001')),
            ('local p = Packet(0, 1, 4) p:setGcid(1) return external.b2msSendPacket(p)', (False, 'cid must be 0, but get 1')),
            ('local p = Packet(0, 1, 4) p:setGcid(%d) return external.b2mSendPacket(p, 0)' % GCID_UNKNOWN,
             (False, 'can not find player, aid=7,cid=4242')),
        ])

    def test_kept_object_of_a_kicked_player_raises_instead_of_reaching_it(self):
        g = gpid(11)
        self.run_table([
            ('return J(external.createPlayer(%d, 5))' % g, (True, 'table')),
            # The object handed to c_initPlayer is the one every later look-up of the player reaches.
            ('kept = players[%d] return J(kept == external.getCharacterByGpid(%d).obj, kept:getGpid())' % (g, g),
             (True, 'true %d' % g)),
            ('return J(external.forceKickPlayer(%d))' % g, (True, '0')),
            ('return kept:getGpid()', (False, 'C_Player is gone')),
            ('return kept:setNickName("ghost")', (False, 'C_Player is gone')),
            ('return kept:teleport(1, Packet(0, 0, 4), %d, "ghost", 0)' % ((AID << 32) | 6), (False, 'C_Player is gone')),
            ('return C_Player.getAid(false)', (False, 'no class(')),
        ])
        # Outside a protected chunk the error is the script error of the entry point, and the process runs on.
        ok, text = self.vault.eval('function c_afterTerrainRegister(id) event("terrainRegister " .. kept:getAid()) end '
                                   'return 1')
        self.assertTrue(ok, text)
        self.assertEqual(self.scene(5, [(3000, 3000, 10)]).registered(), 0)
        self.assertTrue(self.prog.wait_text('C_Player is gone', 5))
        ok, text = self.vault.eval('return J(external.getOnlinePlayerNum())')
        self.assertEqual((ok, text), (True, '0'))

    def test_sends_reach_their_links_and_missing_targets_keep_the_packet(self):
        self.run_table([
            ('local p = Packet(0, 993, 8) p:writeInt(5) return J(external.b2dSendPacket(p))', (True, 'true')),
            ('local p = Packet(1500, 994, 8) p:writeInt(6) return J(external.b2cSendPacket(p))', (True, 'true')),
            ('local p = Packet(0, 996, 8) p:writeInt(7) return J(external.b2mSendPacket(p, 1, 3))', (True, 'true')),
            ('local p = Packet(0, 996, 8) local r = external.b2mSendPacket(p, 1, 9) p:writeInt(8) '
             'return J(r)', (True, 'false')),
            ('local p = Packet(0, 996, 8) local r = external.b2mSendPacket(p, 2, 999) p:writeInt(8) '
             'return J(r)', (True, 'false')),
            ('local p = Packet(0, 997, 8) return J(external.b2msSendPacket(p))', (True, 'true')),
        ])
        got = self.vault.link.expect(lambda p: p.lua_opcode == 993, 5, 'b2d packet')
        self.assertEqual((got.opcode, got.reader().i32()), (0, 5))
        got = self.gw.link.expect(lambda p: p.lua_opcode == 994, 5, 'b2c packet')
        self.assertEqual((got.opcode, got.packet_id, got.reader().i32()), (0, 1500, 6))
        got = self.sc.expect(6012)
        self.assertEqual((got.lua_opcode, got.reader().i32()), (996, 7))
        got = self.sc.expect(6011)
        self.assertEqual(got.lua_opcode, 997)

    def test_script_timer_fires_with_its_body_from_the_start(self):
        ok, key = self.vault.eval('local p = Packet(0, 995, 8) p:writeInt(42) return J(external.addEvent(p, 50, 2, 1))')
        self.assertTrue(ok, key)
        self.assertEqual(self.vault.event('timer'), 'timer 995 42')
        self.assertEqual(self.vault.event('timer'), 'timer 995 42')
        ok, key2 = self.vault.eval('local p = Packet(0, 998, 8) p:writeInt(1) return J(external.addEvent(p, 100, -1, 0))')
        ok, _ = self.vault.eval('external.delEvent(%s) return 1' % key2)
        self.assertTrue(ok)
        self.assertIsNone(self.vault.link.recv_or_none(0.5))


if __name__ == '__main__':
    unittest.main()
