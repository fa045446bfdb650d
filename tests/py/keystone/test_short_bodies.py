"""Bodies from keystone's peers too short for the fields their message needs: each is dropped, changes no
player, space or registration, and is logged at most Log.LimitLines times per message."""
import re
import unittest

from kspeers import (AID, B2M_LOGOUT, B2M_REGISTER_RSP, challenged, B2M_TRYLOGOUT, B2P_FORCE_LOGOUT, B2P_REGISTER_RSP, GCID,
                     GPID, K_EVENT, M2B_AFTER_ENTER_MAP, M2B_AFTER_LEAVE_MAP, M2B_CHARACTER_LOGIN_RSP, M2B_LOGOUT_RSP,
                     M2B_REGISTER, M2B_REMOVE_SPACE, M2B_TO_LUA, M2B_TRYLOGOUT, MSG_LOGOUT, P2B_REGISTER, PID, Link,
                     LoginRoadCase, gpid)
from clusterwire.body import Writer
from clusterwire.messages import CLUSTER_SECRET, terrain_register

P2B_SERVER_ALIVE = 4021
LIMIT_LINES = 2
REPEAT = LIMIT_LINES + 2   # each short body is sent more often than its lines may be written


def u32(v):
    return Writer().u32(v).bytes()


class ShortBodyTest(LoginRoadCase):
    def start_settings(self):
        settings = super().start_settings()
        settings['Log'] = {'LimitLines': LIMIT_LINES, 'LimitSeconds': 3600}
        return settings

    def send_short(self, peer, cases, uid=0):
        for opcode, body in cases:
            for _ in range(REPEAT):
                peer.link.send_op(opcode, body, uid=uid, packid=2001)

    def handled(self, send, packid):
        """Sends a message that makes the scripts report an event carrying packid, and waits for it: every
        packet sent earlier on that link has been handled by then."""
        send(packid)
        self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and p.packet_id == packid, 15, 'event %d' % packid)

    def scene_handled(self, scene, packid):
        self.handled(lambda i: scene.send(M2B_TO_LUA, lua=4100, packid=i), packid)

    def gateway_handled(self, packid):
        self.handled(lambda i: self.gw.client(99, 56, packid=i), packid)

    def state(self, *spaces):
        """Whether the player is there, whether it is disconnecting and its status, then each space's info,
        as keystone's scripts see them."""
        infos = ''.join(" .. ' | ' .. J(external.getSpaceInfo(%d))" % s for s in spaces)
        ok, text = self.vault.eval('local t, d, s = external.getCharacterByGcid(%d) return J(t ~= false, d, s)%s'
                                   % (GCID, infos))
        self.assertTrue(ok, text)
        return text

    def assertLoggedWithinLimit(self, names):
        text = self.prog.text()
        for name in names:
            with self.subTest(message=name):
                lines = len(re.findall(r'\b%s: (body too short|malformed text field), ' % name, text))
                self.assertGreaterEqual(lines, 1)
                self.assertLessEqual(lines, LIMIT_LINES)

    def test_short_answers_on_the_login_road_change_nothing(self):
        short = [(M2B_CHARACTER_LOGIN_RSP, b''), (M2B_AFTER_ENTER_MAP, b''), (M2B_AFTER_ENTER_MAP, b'\x01'),
                 (M2B_AFTER_LEAVE_MAP, b'')]

        def before_answers():
            before = self.state(1)
            self.send_short(self.s3, short, uid=GCID)
            self.scene_handled(self.s3, 9001)
            self.assertEqual(self.state(1), before)

        # The login goes on to its end with the whole answers that follow (login() checks its steps).
        self.login(before_answers=before_answers)
        self.assertEqual([p.opcode for p in self.gw.link.kept if p.opcode == B2P_FORCE_LOGOUT], [])
        self.assertEqual(self.state(1), 'true false 0 | 0 1001 1 1 3 false')
        self.assertLoggedWithinLimit(['M2B_CHARACTER_LOGIN_RSP', 'M2B_AFTER_ENTER_MAP', 'M2B_AFTER_LEAVE_MAP'])

    def test_short_leaves_and_logout_answers_change_nothing(self):
        self.login()
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, false, 3))')
        space = int(text.split()[0])
        before = self.state(1, space)
        # Online in space 1; the new space there and empty (it may be placed on either scene server).
        self.assertEqual(before.split(' | ')[:2], ['true false 0', '0 1001 1 1 3 false'])
        self.assertEqual(before.split(' | ')[2].split()[:4], ['0', '1002', '1', '0'])
        self.send_short(self.gw, [(MSG_LOGOUT, b'')], uid=GPID)
        self.send_short(self.s3, [(M2B_REMOVE_SPACE, u32(space)), (M2B_REMOVE_SPACE, u32(space) + u32(1002)),
                                  (M2B_TRYLOGOUT, b''), (M2B_LOGOUT_RSP, b'')], uid=GCID)
        self.gateway_handled(9002)
        self.scene_handled(self.s3, 9003)
        self.assertEqual(self.state(1, space), before)

        # The logout road, each answer first cut short: the player keeps waiting for the whole answer.
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.send_short(self.s3, [(M2B_TRYLOGOUT, b'')], uid=GCID)
        self.scene_handled(self.s3, 9004)
        self.assertEqual(self.state(), 'true false 2')
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        self.s3.expect(B2M_LOGOUT)
        self.send_short(self.s3, [(M2B_LOGOUT_RSP, b'')], uid=GCID)
        self.scene_handled(self.s3, 9005)
        self.assertEqual(self.state(), 'true false 3')
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7002 false' % GPID)
        self.assertLoggedWithinLimit(['MSG_LOGOUT', 'M2B_REMOVE_SPACE', 'M2B_TRYLOGOUT', 'M2B_LOGOUT_RSP'])

    def test_a_leave_that_ends_before_its_soft_leave_flag_is_a_hard_leave(self):
        # The flag has always been optional: a sender without it still makes its players leave.
        self.login()
        self.gw.link.send_op(MSG_LOGOUT, Writer().boolean(True).bytes(), uid=GPID, packid=2003)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        # Taken: the player is on its way out (logged out after PlayerLogoutTimeout, 1 s here).
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.assertNotIn('MSG_LOGOUT: body too short', self.prog.text())

    def test_short_registrations_are_not_taken(self):
        # A scene server's registration without its map list: the whole one after it is the one answered.
        link = Link.connect_to(self.ports['map'])
        self.addCleanup(link.close)
        for body in (b'\x01', Writer().boolean(True).u16(5).bytes()):
            for _ in range(REPEAT):
                link.send_op(M2B_REGISTER, body, packid=1)
        link.send_op(M2B_REGISTER, terrain_register(True, 5, [(2001, 2001, 10)], challenged(link, CLUSTER_SECRET)),
                     packid=2)
        rsp = link.expect(lambda p: p.opcode == B2M_REGISTER_RSP, 15, 'B2M_REGISTER_RSP')
        self.assertEqual((rsp.packet_id, rsp.reader().u8()), (2, 0))
        ok, text = self.vault.eval('return J(external.createSpace(2001, 0, false, 5))')
        self.assertEqual((ok, text.split()[1:]), (True, ['1', '5']))

        # A gateway's registration cut before its address or port is neither answered nor taken in place of
        # the own gateway, which keeps serving.
        gw = Link.connect_to(self.ports['proxy'])
        self.addCleanup(gw.close)
        challenged(gw, CLUSTER_SECRET)
        for body in (Writer().u16(0).u32(AID).bytes(), Writer().u16(0).u32(AID).string('10.0.0.9').bytes()):
            for _ in range(REPEAT):
                gw.send_op(P2B_REGISTER, body)
        gw.send_op(P2B_SERVER_ALIVE)      # dropped: the link has not registered
        self.assertTrue(self.prog.wait_text('from a connection that has not registered', 15))
        self.assertIsNone(gw.recv_or_none(0.5))
        self.gw.client(PID, 56, packid=9006)
        self.assertEqual(self.vault.event('client'), 'client %d false 56 9006 0' % gpid(PID))
        self.assertEqual([p.opcode for p in gw.kept if p.opcode == B2P_REGISTER_RSP], [])
        self.assertLoggedWithinLimit(['M2B_REGISTER', 'P2B_REGISTER'])


if __name__ == '__main__':
    unittest.main()
