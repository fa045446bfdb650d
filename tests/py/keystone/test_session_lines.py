"""A client that leaves and comes back over and over makes keystone write each line of the leave and the
return at most Log.LimitLines times per window, however often it does it."""
import unittest

from kspeers import (B2M_RECONNECT, CID, GCID, GPID, M2B_RECONNECT_RSP, PID, LoginRoadCase, logout_timeout)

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


if __name__ == '__main__':
    unittest.main()
