import re
import unittest

from kspeers import (AID, B2P_PLAYER_GAME_LOGIN, B2P_REGISTER_RSP, CM2B_REGISTER, M2B_CHARACTER_LOGIN_RSP,
                     M2B_TO_CLIENT, MSG_LOGOUT, P2B_UPDATE_LOGOUT_SPAN, TOKEN, KeystoneCase, gpid)
from clusterwire.body import Writer
from clusterwire.messages import read_harbor_register_refusal
from kspeers import Link

GAME_TO_PK, PK_TO_GAME = 34, 35


class GatewayTest(KeystoneCase):
    def setUp(self):
        super().setUp()
        self.start(Keystone={'PkProxyTypes': '5, 6'})
        self.gw = self.gateway()
        self.assertEqual(self.gw.registered(), (AID, 0, 9000))

    def test_a_restarted_gateway_takes_the_place_of_its_old_link(self):
        # While the old link is up and speaks the identity stays with it (test_peer_proof covers a silent one).
        # The refused one is told which gateway holds the link, as keystone sees it, and so is the log.
        holder = '%s:%d' % self.gw.link.sock.getsockname()
        again = self.gateway()
        answer = again.link.expect(lambda p: p.opcode == B2P_REGISTER_RSP, 5, 'the refusal')
        self.assertEqual(read_harbor_register_refusal(answer.body, again.handshake), holder)
        self.assertTrue(again.link.closed(5), 'refused while the old link is up')
        self.assertIn("the own gateway's link is up and heard within", self.prog.text())
        self.assertIn('the link is held by the gateway at %s' % holder, self.prog.text())
        self.close_gateway(self.gw)
        again = self.gateway()
        self.assertEqual(again.registered(), (AID, 0, 9000))
        self.vault.eval('local p = Packet(3000, 994, 4) p:writeInt(1) return external.b2cSendPacket(p)')
        self.assertEqual(again.link.expect(lambda p: p.lua_opcode == 994, 5).packet_id, 3000)
        self.assertIn('Proxy SELF Connecting.', self.prog.text())

    def test_identities_outside_what_the_world_admits_are_refused(self):
        # Each is closed without an answer and logged once; the own gateway's link is not disturbed.
        cases = [('own area id, another type', AID, 7), ('own area id, type 65535', AID, 65535),
                 ('area id 0', 0, 5), ('area id 0xffffffff', 0xffffffff, 5), ('area id 2^31', 1 << 31, 5),
                 ('unlisted cross-server type', 900, 7), ('cross-server type 65535', 900, 65535)]
        for what, aid, harbor_type in cases:
            with self.subTest(what):
                bad = self.gateway(aid=aid, harbor_type=harbor_type)
                self.assertTrue(bad.link.closed(5), 'closed')
                self.assertFalse(any(p.opcode == B2P_REGISTER_RSP for p in bad.link.kept), 'no answer')
        # A refused gateway reconnects as long as it runs: its refusal is not logged again.
        for _ in range(3):
            again = self.gateway(aid=900, harbor_type=7)
            self.assertTrue(again.link.closed(5), 'closed again')
        text = self.prog.text()
        self.assertEqual(text.count('Proxy register refused'), len(cases))
        self.vault.eval('local p = Packet(3000, 994, 4) p:writeInt(1) return external.b2cSendPacket(p)')
        self.assertEqual(self.gw.link.expect(lambda p: p.lua_opcode == 994, 5).packet_id, 3000)
        # A listed type from a valid foreign area id is a cross-server gateway.
        self.assertEqual(self.gateway(aid=0x7fffffff, harbor_type=6).registered(), (AID, 0, 9000))

    def test_line_check_and_leave_of_a_player_without_character(self):
        self.gw.client(30, 1001)
        self.gw.client(30, 56, packid=2500)
        self.assertEqual(self.vault.event('client'), 'client %d false 56 2500 0' % gpid(30))
        self.assertIn('not metch lplr=', self.prog.text())
        self.vault.eval('return external.createPlayer(%d, 3)' % gpid(30))
        self.gw.leave(30, soft=False, packid=2501)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % gpid(30))
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d))' % gpid(30))
        self.assertEqual(text, 'false')

    def test_a_flood_of_packets_in_the_wrong_state_writes_a_bounded_log(self):
        # 500 moves of a player keystone does not have (as after a keystone restart): the line is limited.
        for i in range(500):
            self.gw.client(31, 1001, packid=3000 + i)
        self.gw.client(31, 56, packid=3600)
        self.assertEqual(self.vault.event('client'), 'client %d false 56 3600 0' % gpid(31))
        text = self.prog.text()
        self.assertLessEqual(text.count('not metch lplr='), 2 * 10)  # console copy and ERROR line, 10 each
        self.assertGreater(text.count('not metch lplr='), 0)

    def test_cross_server_gateway_carries_only_cross_server_traffic(self):
        pk = self.gateway(aid=900, harbor_type=5, ext_ip='10.0.0.9', ext_port=7001)
        self.assertEqual(pk.registered(), (AID, 0, 9000))
        ok, text = self.vault.eval('local p = Packet(0, 1100, 4) p:writeInt(8) '
                                   'return J(external.sendGlbServerPacket(5, p), external.isJoinGlbPK(5))')
        self.assertEqual(text, 'true 1')
        got = pk.link.expect(lambda p: p.opcode == GAME_TO_PK, 5)
        self.assertEqual((got.lua_opcode, got.reader().i32()), (1100, 8))
        # The world's own traffic is refused from a foreign gateway.
        pk.link.send_op(0, b'', lua=56, uid=gpid(40), packid=2600)
        pk.link.send_op(MSG_LOGOUT, Writer().boolean(True).boolean(False).bytes(), uid=gpid(40))
        pk.link.send_op(P2B_UPDATE_LOGOUT_SPAN)
        # A cross-server message for this game world runs the client path (as an internal message).
        pk.link.send_op(PK_TO_GAME, b'', lua=56, uid=gpid(41), packid=2601)
        self.assertEqual(self.vault.event('internal'), 'internal %d false 56 2601' % gpid(41))
        text = self.prog.text()
        self.assertEqual(text.count('from a gateway that is not the own one'), 3)
        # A second gateway of the same proxy type with another address is refused and closed.
        other = self.gateway(aid=901, harbor_type=5, ext_ip='10.0.0.10', ext_port=7002)
        self.assertTrue(other.link.closed(5))

    def test_client_messages_without_a_gateway_are_an_error_unless_it_stopped(self):
        # A link lost while the world runs leaves the gateway's clients connected: what they miss is an ERROR.
        # A gateway that said it stops took its clients along: its players' logouts then speak to nobody.
        scene = self.scene(3, [(1001, 1001, 50)])
        self.assertEqual(scene.registered(), 0)
        for stopped, lua in ((False, 4202), (True, 4203)):
            with self.subTest(gateway_stopped=stopped):
                gw = self.gw
                if stopped:
                    gw = self.gateway()
                    gw.registered()
                    gw.link.send_op(P2B_UPDATE_LOGOUT_SPAN, Writer().u32(0).bytes())
                    self.assertTrue(self.prog.wait_text('set logout immediately', 10))
                self.close_gateway(gw)
                scene.send(M2B_TO_CLIENT, Writer().i8(1).raw(b'body').bytes(), lua=lua)
                error = re.compile(r'socket is null, has disconect!.* opcode=4006, luaOpcode=%d\b' % lua)
                dropped = re.compile(r'message for clients dropped: the gateway stopped, luaOpcode=%d\b' % lua)
                self.prog.wait_for(lambda text: (dropped if stopped else error).search(text), 10)
                self.assertIsNone((error if stopped else dropped).search(self.prog.text()))

    def test_gateway_notices_reach_the_gateway_whatever_id_they_echo(self):
        tool = Link.connect_to(self.ports['cmd'])
        self.addCleanup(tool.close)
        tool.send_op(CM2B_REGISTER, Writer().string(TOKEN).bytes())
        r = tool.expect(lambda p: p.opcode == CM2B_REGISTER, 5).reader()
        self.assertEqual((r.u8(), r.u32()), (0, 1))
        sc = self.scene(3, [(1001, 1001, 10)])
        sc.registered()
        ok, text = self.vault.eval('external.createPlayer(%d, 5) external.createSpace(1001, 0, false) '
                                   'local i = Packet(0, 0, 4) i:writeInt(1) '
                                   'return J(external.getCharacterByGpid(%d).obj:teleport(1, i, %d, "n", 1))'
                                   % (gpid(50), gpid(50), gpid(5)))
        self.assertEqual(text, 'true')
        sc.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=gpid(5), packid=1)
        got = self.gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 5)
        self.assertEqual((got.uid, got.packet_id), (gpid(50), 1))
        self.assertIsNone(tool.recv_or_none(0.3))


if __name__ == '__main__':
    unittest.main()
