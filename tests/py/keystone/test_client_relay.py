"""What keystone passes on of a scene server's messages to listed clients (4006): the keys whose player it holds
with its client, whichever scene server speaks (a script reaches a player on another one). A key whose player is
gone or disconnected may belong to a new connection whose login is pending or was refused; the copy of an entry
keystone gave up speaks for no player (test_entry_retries)."""
import unittest

from kspeers import (B2M_RECONNECT, B2P_PLAYER_GAME_LOGIN, CID, GCID, GPID, K_EVENT, M2B_RECONNECT_RSP, M2B_TO_CLIENT,
                     M2B_TO_LUA, PID, LoginRoadCase, gpid, logout_timeout)
from clusterwire.body import Writer
from clusterwire.link import pack_routing_prefix, unpack_routing_prefix

STRANGER = gpid(99)             # no player here
BODY = b'\x01client body\x00'


class ClientRelayTest(LoginRoadCase):
    def relayed(self, cases):
        """Sends each case (what, sender, to_all, keys or a raw prefix, ...) with a Lua opcode and packet id of
        its own, then on each scene server's link a message to every client after them; checks what the gateway
        got of each against the case's keys passed on (None: nothing came)."""
        for i, (_, scene, to_all, keys, _) in enumerate(cases):
            prefix = keys if isinstance(keys, bytes) else pack_routing_prefix(to_all, keys)
            scene.send(M2B_TO_CLIENT, prefix + BODY, packid=4000 + i, lua=4300 + i)
        # Links are not ordered with each other: each scene server closes its own cases.
        for closing, scene in ((4396, self.s3), (4397, self.s4)):
            scene.send(M2B_TO_CLIENT, pack_routing_prefix(1) + BODY, lua=closing)
            self.gw.link.expect(lambda p, closing=closing: p.lua_opcode == closing, 5, 'the closing message')
        got = {p.lua_opcode: p for p in self.gw.link.kept if p.opcode == M2B_TO_CLIENT}
        self.gw.link.kept = []
        for i, (what, _, to_all, keys, passed) in enumerate(cases):
            with self.subTest(what):
                packet = got.get(4300 + i)
                if passed is None:
                    self.assertIsNone(packet, 'dropped')
                    continue
                self.assertIsNotNone(packet, 'passed on')
                self.assertEqual(packet.packet_id, 4000 + i)
                self.assertEqual(unpack_routing_prefix(packet.body), (to_all, passed, BODY))
                if passed == keys:
                    self.assertEqual(packet.body, pack_routing_prefix(to_all, keys) + BODY, 'unchanged')

    @logout_timeout(60)
    def test_only_keys_of_players_online_get_through_from_any_scene_server(self):
        self.login()
        self.relayed([
            # what, sender, to_all, keys, the keys passed on (None: dropped whole)
            ('own player', self.s3, 0, [GPID], [GPID]),
            ('another scene server', self.s4, 0, [GPID], [GPID]),
            ('another scene server, mixed list', self.s4, 0, [STRANGER, GPID], [GPID]),
            ('unknown key', self.s3, 0, [STRANGER], None),
            ('mixed list', self.s3, 0, [STRANGER, GPID, gpid(98), GPID], [GPID, GPID]),
            ('no key', self.s3, 0, [], []),
            ('to every client, from any scene server', self.s4, 1, [], []),
            ('key list past the body', self.s3, 0, Writer().i8(0).u16(3).u64(GPID).bytes(), None),
        ])
        self.assertTrue(self.prog.wait_text('speaks to clients of players not online here', 5))
        # The client left: its key may belong to a new connection now, whose login is pending or refused.
        # Nothing of the session reaches it; keystone's own answers (its scripts' 0) do.
        self.gw.leave(PID)
        self.assertTrue(self.prog.wait_text('set player status to STATUS_DISCONNECT_ING', 5))
        self.relayed([
            ('disconnected player', self.s3, 0, [GPID], None),
            ('disconnected player in a list', self.s3, 0, [GPID, STRANGER], None),
            ('to every client after the leave', self.s3, 1, [], []),
        ])
        self.vault.eval('local p = Packet(3001, 4398, 16) external.makeToClientPackageHead(p, {%d}, false, 0) '
                        'p:writeInt(7) return external.b2cSendPacket(p)' % GPID)
        answer = self.gw.link.expect(lambda p: p.lua_opcode == 4398, 5, "keystone's own answer")
        self.assertEqual(unpack_routing_prefix(answer.body)[:2], (0, [GPID]))

    def sync_with_scene(self):
        # The scene server's messages are handled in order: once the scripts see this one, all came before.
        self.s3.send(M2B_TO_LUA, uid=GCID, lua=4242, packid=3999)
        self.assertTrue(self.vault.event('internal').startswith('internal %d true 4242 3999' % GPID))

    @logout_timeout(60)
    def test_a_session_s_game_login_and_scripts_follow_its_own_client_only(self):
        self.login()
        self.gw.leave(PID, soft=False, packid=3000)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        self.assertEqual(self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))[1], '1')
        self.vault.eval('external.relogin(%d, %d, "10.1.2.3", 4001) return 1' % (GPID, CID))
        self.assertEqual(self.s3.expect(B2M_RECONNECT).packet_id, 4001)
        # The resumed connection closes before the scene server answers the resume: the scripts' last word
        # stays that leave, and the key's next connection is not told it is in game.
        self.gw.leave(PID, soft=False, game_login=False, packid=3001)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        self.s3.send(M2B_RECONNECT_RSP, uid=GCID, packid=4001)
        # A connection whose login was refused closes: nothing of the session changes, no script runs.
        self.gw.leave(PID, soft=False, game_login=False, packid=3002)
        self.sync_with_scene()
        events = [p.reader().string() for p in self.vault.link.kept if p.lua_opcode == K_EVENT]
        self.assertEqual([e for e in events if e.startswith(('reconnect', 'disconnect'))], [])
        self.assertNotIn(B2P_PLAYER_GAME_LOGIN, [p.opcode for p in self.gw.link.kept])
        self.assertTrue(self.prog.wait_text('answered a resume whose client has left again', 5))
        self.assertTrue(self.prog.wait_text('the close of a connection whose login was not admitted', 5))
        self.assertNotIn('is not STATUS_ONLINE', self.prog.text())


if __name__ == '__main__':
    unittest.main()
