"""A scene server started again (it registers as a new process) lost the players it ran: keystone logs them out
and removes them, tells the gateway about each one still playing, so that its client logs in again, and leaves
those whose client had left to their logout alone. Their logins wait until the new process has named the states
its last stop kept; that report also says whether the last process ended without an orderly stop, and keystone
says at ERROR how many characters lost what they did since their last save (WARN when an older scene server does
not say)."""

import re
import unittest

from clusterwire.body import Writer
from kspeers import (B2M_MAP_LEAVE, B2M_NEW_MAP, B2P_FORCE_LOGOUT, CID, GCID, GPID, K_EVENT, M2B_REQUEST_SPACE,
                     M2B_TO_LUA, PID, LoginRoadCase, logout_timeout)

M2B_HELD_COPIES = 4041


class SceneRestartTest(LoginRoadCase):
    def test_restarted_scene_server_logs_its_players_out_and_tells_the_clients_still_playing(self):
        self.restarted_with_player(client_left=False, crashed=True)

    @logout_timeout(60)
    def test_restarted_scene_server_logs_out_a_player_whose_client_left_without_telling_the_gateway(self):
        self.restarted_with_player(client_left=True, crashed=None)

    def test_restarted_scene_server_counts_a_player_on_the_move_out_of_both_spaces(self):
        self.login()
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 3))')
        space = int(text.split()[0])
        self.s3.expect(B2M_NEW_MAP)
        self.s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        self.s3.expect(B2M_MAP_LEAVE)
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        again = self.scene(3, [(1001, 1003, 200)], first=True)
        self.assertEqual(again.registered(), 0)
        self.assertEqual(self.vault.event('logout'), 'logout %d 3 false' % GPID)
        for space_id, info in ((1, '0 1001 1 0 3 false'), (space, '0 1002 %d 0 3 true' % space)):
            ok, text = self.vault.eval('return J(external.getSpaceInfo(%d))' % space_id)
            self.assertEqual(text, info, 'counted out of both')

    def restarted_with_player(self, client_left, crashed):
        """A client still playing is told (it would stay in game at the gateway, every packet dropped); one that
        had left is not. Either logs in again at once. crashed: what the new process's first report says of the
        last one's end (None: nothing, an older scene server)."""
        self.login()
        if client_left:
            self.gw.leave(PID, soft=False)
            self.vault.event('disconnect')
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        again = self.scene(3, [(1001, 1003, 200)], first=True, kept=None)
        self.assertEqual(again.registered(), 0)
        self.assertEqual(self.vault.event('logout'), 'logout %d 3 false' % GPID)
        check = 'return J(external.getCharacterByGpid(%d), external.checkLogin(%d, %d))' % (GPID, GPID, CID)
        # The login waits until the new process has named what its last stop kept (here nothing).
        ok, text = self.vault.eval(check)
        self.assertEqual(text, 'false a scene server still saves the character')
        report = Writer().u32(0).boolean(True)
        again.send(M2B_HELD_COPIES, (report if crashed is None else report.boolean(crashed)).bytes())
        again.send(M2B_TO_LUA, lua=4100, packid=9001)
        self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and p.packet_id == 9001, 15, 'event')
        # The player's state lived on the last process alone.
        said = {True: r'\[ERROR\].*scene server 3 ended without an orderly stop: 1 characters on it lost what they '
                      r'did since their last save',
                None: r'\[WARN \].*scene server 3 started anew, not saying how its last process ended: 1 '
                      r'characters on it may have lost'}[crashed]
        self.assertRegex(self.prog.text(), said)
        self.assertEqual(len(re.findall(r'orderly stop|not saying how', self.prog.text())), 1)
        ok, text = self.vault.eval(check)
        self.assertEqual(text, 'false 0')
        # Counted out of its space: the counts choose lines and servers.
        ok, text = self.vault.eval('return J(external.getSpaceInfo(1))')
        self.assertEqual(text, '0 1001 1 0 3 false')
        packets, self.gw.link.kept = self.gw.link.kept, []
        while (p := self.gw.link.recv_or_none(1.0)) is not None:
            packets.append(p)
        self.assertEqual([p.uid for p in packets if p.opcode == B2P_FORCE_LOGOUT], [] if client_left else [GPID])


if __name__ == "__main__":
    unittest.main()
