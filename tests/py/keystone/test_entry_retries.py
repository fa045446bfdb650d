"""Entries a scene server leaves unanswered: retried, given up, sent back, and their late answers told apart from
the next entry's."""

import unittest

from kspeers import (B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2M_LOGOUT, B2M_MAP_LEAVE, B2M_NEW_MAP, B2M_REMOVE_SPACE,
                     B2M_TRYLOGOUT, B2P_FORCE_LOGOUT, B2P_PLAYER_GAME_LOGIN, KeystoneCase, M2B_AFTER_ENTER_MAP,
                     M2B_AFTER_LEAVE_MAP, M2B_CHARACTER_LOGIN_RSP, M2B_LOGOUT_RSP, M2B_REQUEST_SPACE, M2B_TO_CLIENT,
                     M2B_TRYLOGOUT, M2B_COPY_SAVED, CID, GCID, GPID, PID)
from clusterwire.body import Writer
from clusterwire.opcodes import MSG_DO_MONITOR


class EntryRetryTest(KeystoneCase):
    def test_an_entry_that_never_completes_is_given_up_after_its_retries(self):
        gw, scene = self.first_entry_left_unanswered()
        gw.leave(PID, soft=False)
        # Postponed once (10 s) while the entry is pending, then logged out locally.
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID)
        self.assertEqual(text, 'false')
        ok, text = self.vault.eval('return J(external.getSpaceInfo(1))')
        self.assertEqual(text, '0 1001 1 0 3 false', 'counted out of the target space')
        # The scene server that may hold the character learns at once that keystone gave it up.
        out = scene.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean()), (GCID, False, True))

    def test_a_scene_server_away_while_its_player_is_given_up_learns_it_when_it_returns(self):
        again = self.given_up_while_away()
        out = again.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean()), (GCID, False, True))
        # The same process may still hold the copy (and what it queued while cut off comes first): what it
        # says to the account is the copy's until it echoes the fence behind the logout.
        self.assertEqual(again.expect(MSG_DO_MONITOR).uid, GCID)

    def test_players_given_up_for_a_scene_server_away_too_long_are_forgotten(self):
        again = self.given_up_while_away(keep=3)   # the shortest beside a state keep of 3 s
        # Something sent after the registration's own messages: nothing about the player came before it.
        self.vault.eval('return J(external.createSpace(1001, 0, true, 3))')
        again.expect(B2M_NEW_MAP)
        self.assertNotIn(B2M_LOGOUT, [p.opcode for p in again.link.kept])

    def test_a_player_given_up_in_the_middle_of_a_move_is_handed_to_its_target_to_be_saved(self):
        # Scene 4 comes back as a new process: it gets the state, enters it and drops it (its scripts save it).
        # The state goes once more (the entry went out before, to the old process): marked "again".
        again, space = self.given_up_mid_move(first=True)
        out = again.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean()), (GCID, False, True))

    def test_a_given_up_state_goes_again_at_each_registration_until_its_saver_answers_it(self):
        # Scene 4 gets the given-up state, and its link drops before it answers: the delivery may never have
        # left keystone. Back on a new link it gets the state again (marked so), until it says it saved it.
        again, space = self.given_up_mid_move(first=False)
        again.expect(B2M_LOGOUT)
        for answered in (False, True):
            if answered:
                again.send(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
            gone = self.prog.text().count('removeTerrain terrainId:4')
            again.link.close()
            self.prog.wait_for(lambda text: text.count('removeTerrain terrainId:4') > gone, 10)
            again = self.scene(4, [(1002, 1002, 50)], first=False)
            self.assertEqual(again.registered(), 0)
            if not answered:
                self.expect_entry_again(again, space)
                again.expect(B2M_LOGOUT)
        # Something sent after the registration's own messages: the state did not come before it.
        self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        again.expect(B2M_NEW_MAP)
        self.assertNotIn(B2M_CHARACTER_LOGIN, [p.opcode for p in again.link.kept])

    def test_a_player_given_up_on_its_way_back_is_handed_over_as_going_back(self):
        # The move goes back to space 1, and scene 3's link drops before that entry is answered; the player is
        # given up once its state keep has passed. Scene 3, back, gets the kept state to save marked as a move
        # that goes back: the copy it saves stands where the character stood, not at a portal's place.
        # A state keep longer than the move's wait (10 s), so that the move goes back first.
        gw, s3, space = self.move_to_an_away_scene(StateKeepSeconds=12, SceneAnswerWaitSeconds=1)
        s3.expect(B2M_CHARACTER_LOGIN, 30)
        r = s3.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean(), r.boolean()), (1, 1001, 1, False, True))
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        again = self.scene(3, [(1001, 1001, 50)], first=False)
        self.assertEqual(again.registered(), 0)
        r = again.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.raw(3), r.boolean(), r.rest()),
                         (GCID, GPID, 'x', False, 3, b'abc', True, b''))
        r = again.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean(), r.boolean(), r.rest()), (1, 1001, 1, False, True, b''))
        r = again.expect(B2M_LOGOUT).reader()
        self.assertEqual((r.boolean(), r.boolean(), r.rest()), (False, True, b''), 'given up, saved there')

    def test_a_player_whose_client_left_during_a_move_to_a_silent_target_goes_back_and_is_saved_there(self):
        gw, s3, s4, space = self.entry_out_to_scene_4()
        # The client leaves while scene 4 stays linked and silent: the state keystone kept goes back to the space
        # left, like an online player's, instead of the player being given up with it (a login would then load
        # the row from before the session). Scene 4 drops the copy it may make, unsaved.
        gw.leave(PID, soft=False)
        r = s3.expect(B2M_CHARACTER_LOGIN, 30).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.rest()), (GCID, GPID, 'x', False, 3, b'abc'))
        s3.expect(B2M_ENTER_MAP)
        r = s4.expect(B2M_LOGOUT).reader()
        self.assertEqual((r.boolean(), r.boolean(), r.boolean()), (False, True, True))
        s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        # Then it is logged out through scene 3, which saves it.
        s3.expect(B2M_TRYLOGOUT, 10)
        s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7031)
        r = s3.expect(B2M_LOGOUT).reader()
        self.assertEqual((r.boolean(), r.rest()), (False, b''))
        s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7031)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7031 false' % GPID)
        self.assertEqual(self.prog.count('give up logout through terrain'), 0)

    def test_the_late_answer_to_an_entry_handed_over_on_registration_is_not_taken_for_the_next_login(self):
        # Scene 4 comes back: the given-up state is handed to it (entry and all), then the give-up itself.
        again, space = self.given_up_mid_move(first=False)
        again.expect(B2M_LOGOUT)
        # The character logs in again, its first entry into another instance on scene 4, behind the first one.
        ok, text = self.vault.eval(
            'external.createPlayer(%d, %d) local s = external.createSpace(1002, 0, true, 4) local i = Packet(0, 0, 4) '
            'i:writeInt(1) return J(s, external.getCharacterByGpid(%d).obj:teleport(s, i, %d, "x", 0))'
            % (GPID, CID, GPID, GCID))
        second = int(text.split()[0])
        self.assertEqual(again.link.expect(lambda p: p.opcode == B2M_ENTER_MAP and p.reader().u32() == second, 5,
                                           'the new entry').uid, GCID)
        # Scene 4 answers the handed-over entry first: that answer is not the new login's.
        again.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertTrue(self.prog.wait_text('answers an entry given up earlier', 5))
        again.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'),
                         'afterEnterMap %d %d 1002 %d true' % (GPID, second, second))

    def test_a_client_sending_on_while_its_move_waits_writes_a_bounded_log(self):
        # One window of the log limits for the whole test: the bound below is then exact.
        gw, s3, space = self.move_to_an_away_scene(Log={'LimitSeconds': 3600})
        self.assertTrue(self.prog.wait_text('the entry waits until it registers', 5))
        for i in range(200):
            gw.client(PID, 4100, Writer().i32(i).bytes(), packid=3000 + i)
        # Handled in order: once the scripts see this one, every packet before it was held (or dropped).
        gw.client(PID, 1001, packid=3300)
        self.assertTrue(self.vault.event('client').startswith('client %d true 1001 3300 ' % GPID))
        text = self.prog.text()
        for line in ('cache packets old size=', 'drop this packet='):
            self.assertGreater(text.count(line), 0, line)
            self.assertLessEqual(text.count(line), 2 * 10, line)  # console copy and log line, 10 each

    def test_a_move_to_a_scene_server_that_stays_away_goes_back_to_the_space_left(self):
        gw, s3, space = self.move_to_an_away_scene()
        self.assertTrue(self.prog.wait_text('the entry waits until it registers', 5))
        gw.client(PID, 4100, Writer().i32(5).bytes())
        # Scene 4 stays away past the limit (10 s from the move's start) while the client plays on: the player
        # goes back to space 1 on scene 3 with the state keystone kept, and plays there.
        self.went_back_to_space_1(s3, space)
        # Scene 4 back later: the move is over, nothing goes to it for this player.
        again = self.scene(4, [(1002, 1002, 50)], first=False)
        self.assertEqual(again.registered(), 0)
        gw.client(PID, 4100, Writer().i32(6).bytes())
        self.assertEqual(s3.link.expect(lambda p: p.lua_opcode == 4100, 5, 'packet').reader().i32(), 6)
        # Something sent after the registration's own messages: no entry of the player came before it.
        self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        again.expect(B2M_NEW_MAP)
        self.assertNotIn(B2M_CHARACTER_LOGIN, [p.opcode for p in again.link.kept])

    def test_a_move_whose_linked_target_never_answers_goes_back_and_the_late_copy_is_dropped(self):
        gw, s3, s4, space = self.gone_back_from_a_silent_target()
        # Scene 4 is told right after the entry, on the same link, to drop the copy it makes from it unsaved,
        # before the instance that copy is in goes.
        out = s4.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean(), r.boolean(), r.rest()), (GCID, False, True, True, b''))
        self.assertNotIn(B2M_REMOVE_SPACE, [p.opcode for p in s4.link.kept])
        self.assertEqual(s4.expect(B2M_REMOVE_SPACE).reader().u32(), space)
        # What the copy that entry makes says to the player's client (its entry above all), alone or in a list,
        # is not passed on: the client plays on in space 1. A message to every client is.
        for prefix, lua in ((Writer().i8(0).u16(1).u64(GPID), 4201), (Writer().i8(0).u16(2).u64(GPID).u64(GPID), 4203),
                            (Writer().i8(1), 4202)):
            s4.send(M2B_TO_CLIENT, prefix.raw(b'body').bytes(), uid=GCID, lua=lua)
        # Its late answer is not taken as the player's. Scene 4 goes on with what waited behind the entry before
        # it reaches the logout above: what it says to the player's key meanwhile is still the copy's.
        s4.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertTrue(self.prog.wait_text('answers an entry given up earlier', 5))
        s4.send(M2B_TO_CLIENT, Writer().i8(0).u16(1).u64(GPID).raw(b'body').bytes(), lua=4204)
        # Behind the logout comes a probe: its echo says scene 4 handled the logout, and the copy is gone. What
        # its scripts say to the player after that is for the player, as from any scene server.
        fence = s4.expect(MSG_DO_MONITOR)
        self.assertEqual(fence.uid, GCID)
        s4.send(MSG_DO_MONITOR, fence.body + Writer().u64(1).bytes(), uid=GCID, packid=fence.packet_id)
        s4.send(M2B_TO_CLIENT, Writer().i8(0).u16(1).u64(GPID).raw(b'body').bytes(), lua=4205)
        gw.link.expect(lambda p: p.lua_opcode == 4205, 5, 'a message from scene 4 once the copy is gone')
        kept = [p.lua_opcode for p in gw.link.kept]
        self.assertIn(4202, kept, 'the message to every client')
        self.assertNotIn(4201, kept)
        self.assertNotIn(4203, kept)
        self.assertNotIn(4204, kept)
        self.assertNotIn(MSG_DO_MONITOR, [p.opcode for p in gw.link.kept], 'the fence is not a gateway probe')
        self.assertTrue(self.prog.wait_text('speaks to the client of an entry given up earlier', 5))
        gw.client(PID, 4100, Writer().i32(6).bytes())
        self.assertEqual(s3.link.expect(lambda p: p.lua_opcode == 4100, 5, 'packet').reader().i32(), 6)
        self.assertEqual(self.vault.eval('return J(external.getSpaceInfo(1))')[1], '0 1001 1 1 3 false')
        self.assertNotIn(B2M_CHARACTER_LOGIN, [p.opcode for p in s4.link.kept])

    def test_a_given_up_logout_lost_with_its_link_goes_again_before_the_new_fence(self):
        gw, s3, s4, space = self.gone_back_from_a_silent_target()
        self.given_up_logout_then_fence(s4)
        # Scene 4's link closes before it acted on either: both are lost with it, and the copy the given-up entry
        # made lives on there. The same process back is told again, the logout first.
        again = self.scene_4_back(s4)
        fence = self.given_up_logout_then_fence(again)
        # Until that fence's echo what scene 4 says to the player's key is the copy's; after it, the player's.
        again.send(M2B_TO_CLIENT, Writer().i8(0).u16(1).u64(GPID).raw(b'body').bytes(), lua=4206)
        again.send(MSG_DO_MONITOR, fence.body + Writer().u64(1).bytes(), uid=GCID, packid=fence.packet_id)
        again.send(M2B_TO_CLIENT, Writer().i8(0).u16(1).u64(GPID).raw(b'body').bytes(), lua=4207)
        gw.link.expect(lambda p: p.lua_opcode == 4207, 5, 'a message from scene 4 once the copy is gone')
        self.assertNotIn(4206, [p.lua_opcode for p in gw.link.kept])

    def test_a_first_entry_after_a_given_up_logout_does_not_stand_in_for_it(self):
        # The player's first entry is given up and the client logs in again at once: its new first entry goes out
        # behind the given-up logout, and the link drops with all of it. A first entry holds only the row and is
        # not sent again, so the copy the given-up one made would live on there: the logout goes again.
        gw, scene = self.first_entry_left_unanswered()
        gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        self.given_up_logout_then_fence(scene, plays_on=False)
        self.first_entry(scene)
        again = self.scene_back(scene, [(1001, 1001, 50)])
        self.given_up_logout_then_fence(again, plays_on=False)

    # A later entry of the character there replaces the given-up copy by itself: a logout sent after it would
    # end the later entry's copy and the state that lives only there. Either order of the entry and the link's
    # return.
    def test_an_entry_after_a_given_up_logout_ends_the_need_to_send_it_again(self):
        self.later_entry_then_link_back(back_first=False)

    def test_an_entry_after_a_given_up_logout_sent_again_ends_the_need_to_send_it_once_more(self):
        self.later_entry_then_link_back(back_first=True)

    def test_an_entry_refused_as_its_target_stops_waits_for_it_when_no_other_scene_server_can_save_it(self):
        # Scene 4 refuses the entry because it stops (4018 false, "stopping"); the space left is on scene 3, away:
        # handed back to scene 4 the state would be refused again and lost. The player stays on the move and the
        # entry goes to scene 4's next process, where the move completes; the client is never forced out.
        gw, s3, s4, space = self.entry_out_to_scene_4()
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        s4.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(False).boolean(True).bytes(), uid=GCID, packid=2003)
        self.assertTrue(self.prog.wait_text("the entry's state waits until terrain 4 registers again", 5))
        gw.client(PID, 4100, Writer().i32(5).bytes())
        s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        again = self.scene(4, [(1002, 1002, 50)], first=True)
        self.assertEqual(again.registered(), 0)
        r = again.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.raw(3), r.rest()),
                         (GCID, GPID, 'x', False, 3, b'abc', b''))
        again.expect(B2M_ENTER_MAP)
        again.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1002 %d false' % (GPID, space, space))
        self.assertEqual(again.link.expect(lambda p: p.lua_opcode == 4100, 5, 'held packet').reader().i32(), 5)
        while (p := gw.link.recv_or_none(0.5)) is not None:
            gw.link.kept.append(p)
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in gw.link.kept])
        text = self.prog.text()
        for line in ('state lost', 'call_initPlayer fail', 'saves it and the account'):
            self.assertNotIn(line, text)

    def test_late_answers_to_a_given_up_entry_that_failed_are_not_taken_for_the_next_entry_there(self):
        self.next_entry_behind_a_given_up_one(late=((M2B_CHARACTER_LOGIN_RSP, Writer().boolean(False)),))

    def test_the_late_answer_to_a_given_up_entry_that_entered_is_not_taken_for_the_next_entry_there(self):
        self.next_entry_behind_a_given_up_one(late=((M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False)),))

    def next_entry_behind_a_given_up_one(self, late):
        """A move to a silent scene 4 goes back; the player moves to scene 4 again while it still sleeps, the new
        entry queued behind the old one. Scene 4 wakes and answers the old entry with `late` (a refused character
        gets a 4018 only, an entered one a 4003 only), then the new one: the player enters with the new answer
        and is never forced out."""
        gw, s3, s4, space = self.gone_back_from_a_silent_target()
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        second = int(text.split()[0])
        s3.send(M2B_REQUEST_SPACE, Writer().u32(second).bytes(), uid=GCID, packid=2004)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'def').bytes(), uid=GCID, packid=2004)
        self.assertEqual(s4.expect(B2M_ENTER_MAP).reader().u32(), second)
        for opcode, body in late:
            s4.send(opcode, body.bytes(), uid=GCID, packid=2003)
        # Held until the new entry is answered.
        gw.client(PID, 4100, Writer().i32(7).bytes())
        self.assertTrue(self.prog.wait_text('answers an entry given up earlier', 5))
        self.assertNotIn(4100, [p.lua_opcode for p in s4.link.kept])
        s4.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2004)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1002 %d false' % (GPID, second, second))
        self.assertEqual(s4.link.expect(lambda p: p.lua_opcode == 4100, 5, 'packet').reader().i32(), 7)
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in gw.link.kept])

    def test_a_first_entry_whose_linked_target_never_answers_logs_the_player_out(self):
        gw, scene = self.first_entry_left_unanswered()
        # The client stays while scene 3 never answers; with no space to go back to, after the limit (10 s) the
        # client is forced out (it logs in again) and the player logged out.
        got = gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 30, 'force logout')
        self.assertEqual(got.uid, GPID)
        self.assertEqual(self.vault.event('logout'), 'logout %d 0 false' % GPID)
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d), external.getSpaceInfo(1))' % GPID)
        self.assertEqual(text, 'false 0 1001 1 0 3 false')
        # Scene 3 is told after the entry: the copy it makes is logged out there, saved (not "plays on").
        out = scene.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean(), r.rest()), (GCID, False, True, b''))
        # The log says what was waited for: the entry, not tries of a logout that never began.
        self.assertTrue(self.prog.wait_text('give up the entry through terrain, unanswered after 1', 5))
        self.assertNotIn('after 0 tries', self.prog.text())

    def test_a_move_within_a_silent_scene_server_waits_for_its_answer(self):
        gw, s3, s4, space = self.placed_with_two_scenes()
        ok, text = self.vault.eval('return J(external.createSpace(1001, 0, true, 3))')
        inner = int(text.split()[0])
        s3.expect(B2M_NEW_MAP)
        s3.send(M2B_REQUEST_SPACE, Writer().u32(inner).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_ENTER_MAP)
        # Scene 3 stays linked and silent past the limit (10 s). It holds what the player did since its last
        # save, and there is nowhere to go back to: the move waits, the client is neither forced out nor the
        # player logged out (a login again would load the older row before that copy is saved).
        self.assertTrue(self.prog.wait_text('there is no way back, the entry waits on', 30))
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in gw.link.kept])
        s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1001 %d false' % (GPID, inner, inner))
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d) ~= false)' % GPID)
        self.assertEqual(text, 'true')

    def test_late_answers_to_a_first_entry_given_up_are_not_taken_for_the_next_login(self):
        gw, scene = self.first_entry_left_unanswered()
        gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 30, 'force logout')
        self.assertEqual(self.vault.event('logout'), 'logout %d 0 false' % GPID)
        # The client logs in again while scene 3 still sleeps: the new player's first entry queues there.
        self.first_entry(scene)
        # Scene 3 wakes and answers the old entry (it refused the character), then the new one.
        for body in (Writer().boolean(False), Writer().boolean(True)):
            scene.send(M2B_CHARACTER_LOGIN_RSP, body.bytes(), uid=GCID)
        scene.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d 1 1001 1 true' % GPID)
        self.assertEqual(gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 5, 'game login').uid, GPID)
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in gw.link.kept])
        self.assertTrue(self.prog.wait_text('answers an entry given up earlier', 5))

    def test_an_entry_out_before_its_target_link_dropped_goes_out_again_when_the_target_returns(self):
        gw, s3, space = self.move_whose_entry_went_out()
        gw.client(PID, 4100, Writer().i32(5).bytes())
        # Scene 4 back on a new link of the same process: whether the first entry arrived is unknown, so it goes
        # again, marked so (a copy made from it is kept, not made twice); the move completes on its answer.
        back = self.scene(4, [(1002, 1002, 50)], first=False)
        self.assertEqual(back.registered(), 0)
        self.expect_entry_again(back, space)
        back.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1002 %d false' % (GPID, space, space))
        self.assertEqual(back.link.expect(lambda p: p.lua_opcode == 4100, 5, 'held packet').reader().i32(), 5)

    def test_an_entry_out_before_its_target_link_dropped_goes_back_when_the_target_stays_away(self):
        gw, s3, space = self.move_whose_entry_went_out()
        gw.client(PID, 4100, Writer().i32(5).bytes())
        # Scene 4 stays away past the limit (10 s from the drop): the player goes back to space 1 on scene 3 with
        # the state keystone kept, as a move whose entry never went out does.
        self.went_back_to_space_1(s3, space)
        # Scene 4 back on a new link of the same process: the copy the first entry may have made there is given
        # up, marked "plays on" (the player went back with the same state, so that copy's save would be older
        # than the player's own), and the entry does not go again.
        again = self.scene(4, [(1002, 1002, 50)], first=False)
        self.assertEqual(again.registered(), 0)
        out = again.expect(B2M_LOGOUT)
        r = out.reader()
        self.assertEqual((out.uid, r.boolean(), r.boolean(), r.boolean(), r.rest()), (GCID, False, True, True, b''))
        self.assertNotIn(B2M_CHARACTER_LOGIN, [p.opcode for p in again.link.kept])
        gw.client(PID, 4100, Writer().i32(6).bytes())
        self.assertEqual(s3.link.expect(lambda p: p.lua_opcode == 4100, 5, 'packet').reader().i32(), 6)

    def test_a_note_of_a_character_playing_on_is_forgotten_after_the_keep(self):
        # Kept for good, such notes would grow with every character while that scene server stays away; a copy
        # still there that saves at its shutdown is refused by vault (its save order is older).
        # The note is kept as long as a state at least, and a state keep longer than the move's wait (10 s) lets the
        # move go back first.
        gw, s3, space = self.move_whose_entry_went_out(GivenUpKeepSeconds=12, StateKeepSeconds=12,
                                                       SceneAnswerWaitSeconds=1)
        gw.client(PID, 4100, Writer().i32(5).bytes())
        self.went_back_to_space_1(s3, space)
        self.assertTrue(self.prog.wait_text('forgot 1 players given up', 20))
        again = self.scene(4, [(1002, 1002, 50)], first=False)
        self.assertEqual(again.registered(), 0)
        # Something sent after the registration's own messages: nothing about the player came before it.
        self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        again.expect(B2M_NEW_MAP)
        self.assertNotIn(B2M_LOGOUT, [p.opcode for p in again.link.kept])

    def test_a_target_started_again_during_the_leave_gets_the_entry(self):
        gw, s3, s4, space = self.placed_with_two_scenes()
        s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_MAP_LEAVE)
        # While scene 3 runs the leave, scene 4 ends and a new process of it registers: the player stays on
        # its move, and the state that scene 3 hands over afterwards enters the new process.
        s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        again = self.scene(4, [(1002, 1002, 50)], first=True)
        self.assertEqual(again.registered(), 0)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)
        r = again.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.rest()), (GCID, GPID, 'x', False, 3, b'abc'))
        r = again.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean()), (space, 1002, space, False))
        again.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1002 %d false' % (GPID, space, space))
        gw.client(PID, 4100, Writer().i32(7).bytes())
        self.assertEqual(again.link.expect(lambda p: p.lua_opcode == 4100, 5, 'packet').reader().i32(), 7)

    def gone_back_from_a_silent_target(self):
        """The player moves from scene 3 to an instance on scene 4 holding a client packet 5; scene 4 stays linked
        and silent past the limit, so the player goes back to space 1 on scene 3 and plays there. Answers the
        gateway, both scenes and the instance's space id."""
        gw, s3, s4, space = self.entry_out_to_scene_4()
        gw.client(PID, 4100, Writer().i32(5).bytes())
        # Scene 4 stays linked and silent (a stopped process) past the limit (10 s from the entry): the player
        # goes back to space 1 on scene 3 with the state keystone kept, and plays there; the instance it left
        # empty on scene 4 is removed.
        self.went_back_to_space_1(s3, space, target_info='1')
        return gw, s3, s4, space

    def first_entry_left_unanswered(self):
        """The player's first entry, into space 1 on scene 3, goes out and is not answered; answers the gateway and
        scene 3."""
        self.start(Keystone={'PlayerLogoutTimeout': 1, 'PlayerEntryRetries': 1})
        gw = self.gateway()
        gw.registered()
        scene = self.scene(3, [(1001, 1001, 50)])
        scene.registered()
        self.vault.eval('external.createSpace(1001, 0, false)')
        self.first_entry(scene)
        return gw, scene

    def first_entry(self, scene):
        """The player is made and sent into space 1 on `scene`."""
        ok, text = self.vault.eval(
            'external.createPlayer(%d, %d) local i = Packet(0, 0, 4) '
            'i:writeInt(1) return J(external.getCharacterByGpid(%d).obj:teleport(1, i, %d, "x", 0))'
            % (GPID, CID, GPID, GCID))
        self.assertEqual(text, 'true')
        scene.expect(B2M_ENTER_MAP)

    def expect_entry_again(self, scene, space):
        """The kept state reaches `scene` once more, marked "again", with its entry into `space` (map 1002)."""
        r = scene.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.raw(3), r.boolean(), r.rest()),
                         (GCID, GPID, 'x', False, 3, b'abc', True, b''))
        r = scene.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean()), (space, 1002, space, False))

    def went_back_to_space_1(self, s3, space, target_info=None):
        """The player, on the move to `space` with the kept state "abc" and a client packet 5 held, goes back to
        space 1 on scene 3 within 30 s and plays there; `target_info`: what getSpaceInfo then says of `space`
        (by default: there, empty)."""
        r = s3.expect(B2M_CHARACTER_LOGIN, 30).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.rest()), (GCID, GPID, 'x', False, 3, b'abc'))
        # Marked as a move that goes back: the character re-enters where it stood, not at a portal's place.
        r = s3.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean(), r.boolean(), r.rest()), (1, 1001, 1, False, True, b''))
        s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d 1 1001 1 false' % GPID)
        self.assertEqual(s3.link.expect(lambda p: p.lua_opcode == 4100, 5, 'held packet').reader().i32(), 5)
        if target_info is None:
            target_info = '0 1002 %d 0 4 true' % space
        for space_id, info in ((1, '0 1001 1 1 3 false'), (space, target_info)):
            ok, text = self.vault.eval('return J(external.getSpaceInfo(%d))' % space_id)
            self.assertEqual(text, info, 'counted in the space it went back to, out of the target')

    def placed_with_two_scenes(self, **keystone):
        """The player placed on scene 3, an instance space made on scene 4 (`keystone`: more keystone settings);
        answers the gateway, both scenes and that space id."""
        self.start(Keystone=dict({'PlayerLogoutTimeout': 1, 'PlayerEntryRetries': 1}, **keystone))
        gw = self.gateway()
        gw.registered()
        s3 = self.scene(3, [(1001, 1001, 50)])
        s4 = self.scene(4, [(1002, 1002, 50)])
        self.assertEqual((s3.registered(), s4.registered()), (0, 0))
        self.place(s3)
        self.assertEqual(s3.expect(B2M_CHARACTER_LOGIN).reader().u64(), GCID)  # the first entry's login
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        space = int(text.split()[0])
        s4.expect(B2M_NEW_MAP)
        return gw, s3, s4, space

    def move_whose_entry_went_out(self, **keystone):
        """The player moves from scene 3 to an instance on scene 4; the entry goes out to scene 4, whose link
        then drops unanswered. Answers the gateway, scene 3 and the target space id."""
        gw, s3, s4, space = self.placed_with_two_scenes(**keystone)
        s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)
        self.assertEqual(s4.expect(B2M_CHARACTER_LOGIN).reader().u64(), GCID)
        s4.expect(B2M_ENTER_MAP)
        s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        return gw, s3, space

    def given_up_mid_move(self, first):
        """The player's client leaves while its state waits for an away scene 4 with no way back (scene 3 is away
        too): it is given up once its state keep has passed. Scene 4 then registers (`first`) and gets the kept
        state again with its entry; answers scene 4 and the target space id."""
        # A state keep must outlast the logout time-out and one answer wait.
        gw, s3, space = self.move_to_an_away_scene(StateKeepSeconds=3, SceneAnswerWaitSeconds=1)
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        again = self.scene(4, [(1002, 1002, 50)], first=first)
        self.assertEqual(again.registered(), 0)
        self.expect_entry_again(again, space)
        return again, space

    def entry_out_to_scene_4(self):
        """The player, placed on scene 3, moves to an instance on scene 4: scene 3 hands the state over (3 bytes
        "abc") and its entry goes out to scene 4, unanswered; answers the gateway, both scenes and the space id."""
        gw, s3, s4, space = self.placed_with_two_scenes()
        s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)
        # Scene 3 learns that keystone has the state: its copy goes, unsaved (given up, plays on, taken).
        taken = s3.expect(B2M_LOGOUT)
        self.assertEqual((taken.uid, taken.packet_id), (GCID, 2003))
        r = taken.reader()
        self.assertEqual((r.boolean(), r.boolean(), r.boolean(), r.boolean(), r.rest()), (False, True, True, True, b''))
        s4.expect(B2M_CHARACTER_LOGIN)
        s4.expect(B2M_ENTER_MAP)
        return gw, s3, s4, space

    def move_to_an_away_scene(self, **keystone):
        """The player, placed on scene 3, moves to an instance on scene 4 whose link is down when scene 3 hands the
        state over (3 bytes "abc"); answers the gateway, scene 3 and the target space id."""
        gw, s3, s4, space = self.placed_with_two_scenes(**keystone)
        s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)
        return gw, s3, space

    def later_entry_then_link_back(self, back_first):
        """After a given-up copy's logout and fence went to scene 4 (and, `back_first`, were sent again to the same
        process back on a new link), the player moves to scene 4 again; its link drops, and the same process back
        gets a fence, then the entry again, and no logout."""
        gw, s3, s4, space = self.gone_back_from_a_silent_target()
        self.given_up_logout_then_fence(s4)
        if back_first:
            s4 = self.scene_4_back(s4)
            self.given_up_logout_then_fence(s4)
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        target = int(text.split()[0])
        s4.expect(B2M_NEW_MAP)
        s3.send(M2B_REQUEST_SPACE, Writer().u32(target).bytes(), uid=GCID, packid=2005)
        s3.expect(B2M_MAP_LEAVE)
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'def').bytes(), uid=GCID, packid=2005)
        self.assertEqual(s4.expect(B2M_CHARACTER_LOGIN).reader().u64(), GCID)
        s4.expect(B2M_ENTER_MAP)
        # Neither the logout nor the entry may have arrived: the entry goes again, so no logout may go before it.
        again = self.scene_4_back(s4)
        ours = lambda p: p.uid == GCID and p.opcode in (B2M_LOGOUT, MSG_DO_MONITOR, B2M_ENTER_MAP)
        self.assertEqual([again.link.expect(ours, 10, 'the fence and the entry').opcode for _ in range(2)],
                         [MSG_DO_MONITOR, B2M_ENTER_MAP])
        self.assertNotIn(B2M_LOGOUT, [p.opcode for p in again.link.kept if p.uid == GCID])

    def given_up_logout_then_fence(self, scene, plays_on=True):
        """The given-up logout of the player's copy on `scene` ("plays on" when `plays_on`), then keystone's fence
        behind it, in that order; answers the fence."""
        ours = lambda p: p.uid == GCID and p.opcode in (B2M_LOGOUT, MSG_DO_MONITOR)
        out = scene.link.expect(ours, 15, 'the given-up logout')
        self.assertEqual(out.opcode, B2M_LOGOUT, 'the logout comes before its fence')
        self.assertEqual(out.body, Writer().boolean(False).boolean(True).bytes() +
                         (Writer().boolean(True).bytes() if plays_on else b''))
        fence = scene.link.expect(ours, 15, 'the fence')
        self.assertEqual(fence.opcode, MSG_DO_MONITOR)
        return fence

    def scene_4_back(self, s4):
        """Scene 4's link closes unanswered and the same process registers again; answers the new peer."""
        return self.scene_back(s4, [(1002, 1002, 50)])

    def scene_back(self, scene, maps):
        """`scene`'s link closes unanswered and the same process registers again with `maps`; answers the new
        peer."""
        needle = 'removeTerrain terrainId:%d' % scene.id
        gone = self.prog.text().count(needle)
        scene.link.close()
        self.prog.wait_for(lambda text: text.count(needle) > gone, 10)
        again = self.scene(scene.id, maps, first=False)
        self.assertEqual(again.registered(), 0)
        return again

    def given_up_while_away(self, keep=None):
        """A player on scene 3 whose link is down when keystone gives the player up (its state keep passed);
        answers scene 3 registered again (first = false) once keystone forgot what it noted when `keep` (seconds)
        is given."""
        keystone = {'PlayerLogoutTimeout': 1, 'PlayerEntryRetries': 1, 'StateKeepSeconds': 3,
                    'SceneAnswerWaitSeconds': 1}
        if keep is not None:
            keystone['GivenUpKeepSeconds'] = keep
        self.start(Keystone=keystone)
        gw = self.gateway()
        gw.registered()
        scene = self.scene(3, [(1001, 1001, 50)])
        scene.registered()
        self.place(scene)
        scene.link.close()
        gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        if keep is not None:
            self.assertTrue(self.prog.wait_text('forgot 1 players given up', 10))
        again = self.scene(3, [(1001, 1001, 50)], first=False)
        self.assertEqual(again.registered(), 0)
        return again


if __name__ == '__main__':
    unittest.main()
