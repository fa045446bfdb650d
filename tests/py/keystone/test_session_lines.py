"""A client that leaves and comes back over and over, or sends what the scripts and scene servers turn into a
refusal, makes keystone write each line at most Log.LimitLines times per window, however often it does it."""
import unittest

from clusterwire.body import Writer
from kspeers import (B2M_LOGOUT, B2M_RECONNECT, B2M_TRYLOGOUT, CID, GCID, GPID, M2B_AFTER_LEAVE_MAP,
                     M2B_LOGOUT_RSP, M2B_RECONNECT_RSP, M2B_REGISTER, M2B_TO_LUA, M2B_TO_MAP_SERVER, M2B_TRYLOGOUT,
                     PID, LoginRoadCase, gpid, logout_timeout)

LIMIT_LINES = 2
ROUNDS = LIMIT_LINES + 3

# keystone's own lines of a leave and of a return within the logout time-out.
SESSION_LINES = (
    'HandlePlayerLeave set player status to STATUS_DISCONNECT_ING',
    'setPlayerStatus m_status=',
    'setLogoutTime m_logoutTime=',
    'is disconnecting, ready to relogin',
    'Player::reConnect aid=',
    'Send B2M_RECONNECT to terrain',
    'Player::reConnect setPlayerStatus STATUS_ONLINE',
    'reconnect from terrain',
)

# Lines of refusals a hostile client can repeat, for a player online without a space (its scene server left it
# out of turn): each with a script call (made as if for the client's packet) or a scene server message
# (forwarding what the client sent, or acting out of turn) causing it.
SEND = 'local p = Packet(0, 4100, 4) p:setGcid(%d) return J(external.b2mSendPacket(p, 0))' % GCID
RELOGIN = 'external.relogin(%d, %d, "10.1.2.3", 5) return 1'
LEFT = Writer().boolean(True).bytes()
REFUSAL_LINES = (
    ('player is not in space! cachePacket', ('eval', SEND)),
    ('Send packet, can not find Terrain', ('eval', 'return J(external.b2mSendPacket(Packet(0, 4100, 4), 1, 9))')),
    ('player not in spcace! cachePacket', ('scene', M2B_TO_MAP_SERVER, GCID, b'')),
    ('player not found! aid=', ('scene', M2B_TO_MAP_SERVER, gpid(CID + 1), b'')),
    ('runs neither the current nor the target space', ('scene', M2B_AFTER_LEAVE_MAP, GCID, LEFT)),
    ('bug! player has really logout , send B2M_LOGOUT', ('scene', M2B_AFTER_LEAVE_MAP, gpid(CID + 1), LEFT)),
    ('unknown opcode=', ('scene', 4999, GCID, b'')),
    ('is already login!', ('scene', M2B_REGISTER, 0, b'')),
    ('checkLogin :: error pid=', ('eval', 'return J(external.checkLogin(%d, %d))' % (gpid(PID + 1), CID))),
    ('checkLogin :: error client cid=', ('eval', 'return J(external.checkLogin(%d, %d))' % (GPID, CID + 1))),
    ('checkLogin :: bug! player has login', ('eval', 'return J(external.checkLogin(%d, %d))' % (GPID, CID))),
    ('reLogin :: can not found player', ('eval', RELOGIN % (gpid(PID + 1), CID))),
    ('reLogin :: bug! player has login', ('eval', RELOGIN % (GPID, CID))),
    ('can not find Character , nick=', ('eval', 'return J(external.getCharacterByNick("nobody"))')),
)


class SessionLineTest(LoginRoadCase):
    def start_settings(self):
        settings = super().start_settings()
        settings['Log'] = {'LimitLines': LIMIT_LINES, 'LimitSeconds': 3600}
        return settings

    @logout_timeout(60)
    def test_leaves_and_returns_write_each_line_within_the_limit(self):
        self.login()
        for i in range(ROUNDS):
            self.gw.leave(PID, soft=False, packid=3000 + i)
            self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
            ok, text = self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))
            self.assertEqual(text, '1')
            self.vault.eval('external.relogin(%d, %d, "10.1.2.3", %d) return 1' % (GPID, CID, 4000 + i))
            self.assertEqual(self.s3.expect(B2M_RECONNECT).packet_id, 4000 + i)
            self.s3.send(M2B_RECONNECT_RSP, uid=GCID, packid=4000 + i)
            self.assertEqual(self.vault.event('reconnect'), 'reconnect %d' % GPID)
        text = self.prog.text()
        for line in SESSION_LINES:
            with self.subTest(line=line):
                self.assertGreaterEqual(text.count(line), 1)
                self.assertLessEqual(text.count(line), LIMIT_LINES)

    def log_files_text(self):
        # The log files alone: errors are copied to the console as well.
        return ''.join(open(p, errors='replace').read() for p in self.prog.log_files())

    def test_refusals_a_client_repeats_write_each_line_within_the_limit(self):
        self.login()
        # Out of turn: the player leaves its space without a move, and stays online.
        self.s3.send(M2B_AFTER_LEAVE_MAP, LEFT, uid=GCID, packid=2999)
        self.sync_with_scene()
        self.assertTrue(self.prog.wait_text('enterSpaceId is 0, return', 5))
        for i in range(ROUNDS):
            for line, (how, *what) in REFUSAL_LINES:
                if how == 'eval':
                    ok, text = self.vault.eval(what[0])
                    self.assertTrue(ok, '%s: %s' % (line, text))
                else:
                    opcode, uid, body = what
                    self.s3.send(opcode, body, uid=uid, lua=4100, packid=3000 + i)
        self.sync_with_scene()
        text = self.log_files_text()
        for line, _ in REFUSAL_LINES:
            with self.subTest(line=line):
                self.assertGreaterEqual(text.count(line), 1)
                self.assertLessEqual(text.count(line), LIMIT_LINES)

    def test_a_logout_whose_save_waits_writes_its_line_within_the_limit(self):
        # While vault is away the scene server answers each logout "not done" and keystone asks again every
        # round: written within the limit however long the outage lasts.
        self.login()
        self.gw.leave(PID, soft=True)
        for i in range(ROUNDS):
            self.s3.expect(B2M_TRYLOGOUT, 10)
            self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7100 + i)
            self.assertEqual(self.s3.expect(B2M_LOGOUT, 10).packet_id, 7100 + i)
            self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(False).bytes(), uid=GCID, packid=7100 + i)
        # The next round's ask follows the handling of the last answer.
        self.s3.expect(B2M_TRYLOGOUT, 10)
        line = 'handleLogoutPacket logout fail, do try logout next check, '
        written = [t for t in self.log_files_text().splitlines() if line in t]
        self.assertEqual(len(written), LIMIT_LINES, written)
        self.assertEqual([t[:7] for t in written], ['[ERROR]'] * LIMIT_LINES)

    def sync_with_scene(self):
        # The scene server's messages are handled in order: once the scripts see this one, all came before.
        self.s3.send(M2B_TO_LUA, uid=GCID, lua=4242, packid=3999)
        self.assertTrue(self.vault.event('internal').startswith('internal %d true 4242 3999' % GPID))


if __name__ == '__main__':
    unittest.main()
