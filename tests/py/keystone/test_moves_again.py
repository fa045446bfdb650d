"""The messages of a move that a dropped scene-server link may have taken with it (keystone keeps no output for
those links) go again once that scene server registers again as the same process; an answer that then comes twice
counts once. A move that waits on for a scene server that stays silent does not keep its online client in no
place for good, and the login that follows its give-up loads only once the copy given up is saved."""

import os
import unittest

from clusterwire.body import Writer
from kspeers import (AID, B2M_ENTER_MAP, B2M_LOGOUT, B2M_MAP_LEAVE, B2M_NEW_MAP, B2M_CHARACTER_LOGIN, B2P_FORCE_LOGOUT,
                     GCID, GPID, PID, KeystoneCase, M2B_AFTER_ENTER_MAP, M2B_AFTER_LEAVE_MAP, M2B_COPY_SAVED,
                     M2B_REQUEST_SPACE)

S3_MAPS = [(1001, 1001, 50)]


class MovesAgainTest(KeystoneCase):
    def placed(self, **keystone):
        """The player placed in space 1 on scene 3, an instance of map 1002 made on scene 4 and one of map 1001 on
        scene 3; answers the gateway, both scenes and the two instances' space ids."""
        self.start(Keystone=dict({'PlayerLogoutTimeout': 1, 'PlayerEntryRetries': 1}, **keystone))
        gw = self.gateway()
        gw.registered()
        s3 = self.scene(3, S3_MAPS)
        s4 = self.scene(4, [(1002, 1002, 50)])
        self.assertEqual((s3.registered(), s4.registered()), (0, 0))
        self.place(s3)
        spaces = []
        for scene, map_id in ((s4, 1002), (s3, 1001)):
            ok, text = self.vault.eval('return J(external.createSpace(%d, 0, true, %d))' % (map_id, scene.id))
            spaces.append(int(text.split()[0]))
            scene.expect(B2M_NEW_MAP)
        return gw, s3, s4, spaces[0], spaces[1]

    def request(self, s3, space):
        s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        return s3.expect(B2M_MAP_LEAVE).reader().boolean()

    def back_on_a_new_link(self, s3):
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        again = self.scene(3, S3_MAPS, first=False)
        self.assertEqual(again.registered(), 0)
        return again

    def counts(self, *spaces):
        """The player count of each space (0 for one that is gone)."""
        found = []
        for space in spaces:
            ok, text = self.vault.eval('return J(external.getSpaceInfo(%d))' % space)
            found.append(int(text.split()[3]) if text != '1' else 0)
        return found

    def test_a_leave_to_another_scene_server_lost_with_the_link_goes_again(self):
        self.lost_leave(same_server=False, answered_first=False)

    def test_a_leave_within_a_scene_server_lost_with_the_link_goes_again(self):
        self.lost_leave(same_server=True, answered_first=False)

    def test_a_leave_answered_before_the_link_dropped_and_again_counts_once(self):
        self.lost_leave(same_server=True, answered_first=True)

    def lost_leave(self, same_server, answered_first):
        """The leave of a move goes out to scene 3, whose link drops unanswered; scene 3 registers again as the
        same process and gets the leave again. `answered_first`: the first leave's answer, kept by that process
        while its link was down, comes before the answer to the leave sent again."""
        gw, s3, s4, other, inner = self.placed()
        space, map_id = (inner, 1001) if same_server else (other, 1002)
        self.assertEqual(self.request(s3, space), same_server)
        again = self.back_on_a_new_link(s3)
        self.assertEqual(again.expect(B2M_MAP_LEAVE).reader().boolean(), same_server)
        leave = Writer().boolean(True) if same_server else Writer().boolean(True).i32(3).raw(b'abc')
        for _ in range(2 if answered_first else 1):
            again.send(M2B_AFTER_LEAVE_MAP, leave.bytes(), uid=GCID, packid=2003)
        target = again if same_server else s4
        if not same_server:
            target.expect(B2M_CHARACTER_LOGIN)
        self.assertEqual(target.expect(B2M_ENTER_MAP).reader().u32(), space)
        target.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'),
                         'afterEnterMap %d %d %d %d false' % (GPID, space, map_id, space))
        self.assertEqual(self.counts(1, space), [0, 1])
        if answered_first:
            self.assertTrue(self.prog.wait_text('answers a leave sent again', 5))

    def test_an_entry_within_a_scene_server_lost_with_the_link_goes_again(self):
        gw, s3, s4, other, inner = self.placed()
        self.assertTrue(self.request(s3, inner))
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_ENTER_MAP)
        again = self.back_on_a_new_link(s3)
        r = again.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean()), (inner, 1001, inner, False))
        # The first entry's answer, kept while the link was down, and the answer to the entry sent again.
        for _ in range(2):
            again.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1001 %d false' % (GPID, inner, inner))
        self.assertTrue(self.prog.wait_text('answers an entry sent again', 5))
        self.assertEqual(self.counts(1, inner), [0, 1])

    def test_an_online_player_whose_move_waits_past_the_state_keep_is_forced_out(self):
        # The move within scene 3 waits for its answer (scene 3 linked and silent): past the state keep the
        # client is told, so it logs in again, and the player is given up instead of held for good.
        gw, s3, s4, other, inner = self.placed(StateKeepSeconds=3, SceneAnswerWaitSeconds=1)
        self.assertTrue(self.request(s3, inner))
        got = gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 30, 'force logout')
        self.assertEqual(got.uid, GPID)
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        self.assertTrue(self.prog.wait_text('its client is forced out', 5))
        self.assertEqual(self.counts(1, inner), [0, 0])

    def given_up_and_back_at_once(self, report_wait):
        """The player of the move above given up while scene 3, linked, holds its state, and its client logging
        in again as soon as scene 3 is told (it saves that copy then): the login is held."""
        gw, s3, s4, other, inner = self.placed(StateKeepSeconds=3, SceneAnswerWaitSeconds=1,
                                               SceneReportWaitSeconds=report_wait)
        self.assertTrue(self.request(s3, inner))
        gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 30, 'force logout')
        r = s3.expect(B2M_LOGOUT, 30).reader()
        self.assertEqual((r.boolean(), r.boolean(), r.rest()), (False, True, b''), 'given up, saved there')
        gw.client(PID, 56, packid=2001)
        self.assertTrue(self.prog.wait_text("login waits for the scene servers' saves", 10))
        return s3

    def test_a_login_after_a_give_up_loads_once_the_copy_given_up_is_saved(self):
        # A report wait far beyond the waits below: only scene 3's word lets the login load.
        s3 = self.given_up_and_back_at_once(report_wait=600)
        with self.assertRaises(AssertionError):
            self.vault.event('client', timeout=1)
        s3.send(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
        self.assertTrue(self.vault.event('client', timeout=15).startswith('client %d false 56 2001' % GPID))

    def test_a_login_after_a_give_up_goes_on_without_a_word_past_its_waits(self):
        # The copy holds past the report wait; the state keep (3 s) bounds it, and the held login's own wait.
        s3 = self.given_up_and_back_at_once(report_wait=600)
        self.assertTrue(self.vault.event('client', timeout=30).startswith('client %d false 56 2001' % GPID))
        # The stop asks scene 3 to save (6015) and waits for its word, within the long report wait. The session
        # given up lost a state: no clean stop (exit code 3), though nothing is left to wait for (the marker goes).
        # That loss was named at the give-up; the copy that never confirmed it is the same state, not named again.
        self.prog.send_signal(2)
        s3.expect(6015, 15)
        s3.send(4041, Writer().u32(0).bytes())      # M2B_HELD_COPIES: none left to save
        self.assertEqual(self.prog.wait(30), 3)
        self.assertEqual(self.prog.text().count('state lost:'), 1)
        self.assertIn('state lost: nothing of the session was saved or handed on within', self.prog.text())
        self.assertFalse(os.path.exists(os.path.join(self.prog.dir, 'keystone-%d.running' % AID)))


if __name__ == '__main__':
    unittest.main()
