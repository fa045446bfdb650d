import time
import unittest

from kspeers import (AID, K_EVENT, B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2M_LOGOUT, B2M_MAP_LEAVE, B2M_NEW_MAP,
                     B2M_RECONNECT, B2M_REMOVE_SPACE, B2M_TRYLOGOUT, B2P_FORCE_LOGOUT, B2P_PLAYER_GAME_LOGIN,
                     CM2B_LUA_RELOAD, CM2B_REGISTER, KeystoneCase, Link, M2B_AFTER_ENTER_MAP, M2B_AFTER_LEAVE_MAP,
                     M2B_CHARACTER_LOGIN_RSP, M2B_COPY_SAVED, M2B_LOGOUT_RSP, M2B_RECONNECT_RSP, M2B_REQUEST_SPACE,
                     M2B_TRYLOGOUT, TOKEN, CID, GCID, GPID, PID, LoginRoadCase, copied_fixture_tree, gpid,
                     logout_timeout, marked)
from clusterwire.body import Writer


def answer_wait(seconds):
    """Runs the test with keystone's SceneAnswerWaitSeconds at `seconds` instead of 59."""
    return marked('answer_wait', seconds)


def entry_retries(n):
    """Runs the test with keystone's PlayerEntryRetries at `n` instead of 3."""
    return marked('entry_retries', n)


def state_keep(seconds):
    """Runs the test with keystone's StateKeepSeconds at `seconds` instead of 600."""
    return marked('state_keep', seconds)


# Seconds a scene server's link stays gone before keystone tells the clients of its players.
GONE_GRACE = 4

# Runs the test on a copy of the fixture tree (self.scripts), which it may change.
own_script_tree = marked('own_script_tree')


class SessionTest(LoginRoadCase):
    def start_settings(self):
        settings = super().start_settings()
        method = getattr(self, self._testMethodName)
        if hasattr(method, 'answer_wait'):
            settings['Keystone']['SceneAnswerWaitSeconds'] = method.answer_wait
        if hasattr(method, 'entry_retries'):
            settings['Keystone']['PlayerEntryRetries'] = method.entry_retries
        if hasattr(method, 'state_keep'):
            settings['Keystone']['StateKeepSeconds'] = method.state_keep
        if getattr(method, 'own_script_tree', False):
            self.scripts = copied_fixture_tree(self)
            settings['ScriptDir'] = str(self.scripts) + '/'
        return settings

    def test_login_road_delivers_cached_packets_in_order_after_entry(self):
        self.login(cached=range(3))
        got = [self.s3.link.expect(lambda p: p.lua_opcode == 4100, 5, 'cached packet') for _ in range(3)]
        self.assertEqual([p.reader().i32() for p in got], [0, 1, 2])
        self.assertEqual([(p.uid, p.uid_saved) for p in got], [(GCID, GPID)] * 3)
        # Online now: client traffic for the scene goes straight to scene 3.
        self.gw.client(PID, 4100, Writer().i32(9).bytes())
        self.assertEqual(self.s3.link.expect(lambda p: p.lua_opcode == 4100, 5).reader().i32(), 9)

    def login_with_space_on_scene4(self):
        """The player logs in on scene 3; a space of map 1002 is made on scene 4. Answers its id."""
        self.login()
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        self.s4.expect(B2M_NEW_MAP)
        return int(text.split()[0])

    def leave_scene3_for(self, space):
        """The player's move to `space` leaves scene 3 with the hand-over bytes b'abc'."""
        self.s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2003)
        self.s3.expect(B2M_MAP_LEAVE)
        self.s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)

    def test_move_to_another_scene_server_carries_hand_over_bytes(self):
        self.login()
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        self.assertEqual(text, '8192 8192 4')
        self.s4.expect(B2M_NEW_MAP)
        # A scene server that runs neither space of the player cannot move it.
        self.s4.send(M2B_REQUEST_SPACE, Writer().u32(8192).bytes(), uid=GCID, packid=2003)
        self.assertTrue(self.prog.wait_text('runs neither the current nor the target space', 5))
        self.s3.send(M2B_REQUEST_SPACE, Writer().u32(8192).bytes(), uid=GCID, packid=2003)
        leave = self.s3.expect(B2M_MAP_LEAVE)
        self.assertEqual((leave.uid, leave.packet_id, leave.reader().boolean()), (GCID, 2003, False))
        self.s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(3).raw(b'abc').bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.vault.event('afterLeaveMap'), 'afterLeaveMap %d' % GPID)
        r = self.s4.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32()), (GCID, GPID, 'hero', False, 3))
        self.assertEqual(r.rest(), b'abc')
        r = self.s4.expect(B2M_ENTER_MAP).reader()
        self.assertEqual((r.u32(), r.u32(), r.u32(), r.boolean()), (8192, 1002, 8192, False))
        self.s4.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d 8192 1002 8192 false' % GPID)
        ok, text = self.vault.eval('return J(external.getSpaceInfo(8192))')
        self.assertEqual(text, '0 1002 8192 1 4 true')
        ok, text = self.vault.eval('return J(external.getSpaceInfo(1))')
        self.assertEqual(text, '0 1001 1 0 3 false')

    def test_empty_hand_over_data_still_moves_the_player(self):
        space = self.login_with_space_on_scene4()
        # A leave report that ends after its Bool, or announces 0 bytes: no hand-over data, the move goes on.
        for packid, body, there, back in ((2011, Writer().boolean(True).bytes(), self.s3, self.s4),
                                          (2012, Writer().boolean(True).i32(0).bytes(), self.s4, self.s3)):
            with self.subTest(body=body):
                target = space if there is self.s3 else 1
                there.send(M2B_REQUEST_SPACE, Writer().u32(target).bytes(), uid=GCID, packid=packid)
                there.expect(B2M_MAP_LEAVE)
                there.send(M2B_AFTER_LEAVE_MAP, body, uid=GCID, packid=packid)
                r = back.expect(B2M_CHARACTER_LOGIN).reader()
                self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.rest()), (GCID, GPID, 'hero', False, b''))
                back.expect(B2M_ENTER_MAP)
                back.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=packid)
                self.vault.event('afterEnterMap')
                # The player plays on: its client traffic reaches the scene server it moved to.
                self.gw.client(PID, 4100, Writer().i32(packid).bytes())
                got = back.link.expect(lambda p: p.lua_opcode == 4100, 5, 'client packet')
                self.assertEqual(got.reader().i32(), packid)
        # And its logout goes through that scene server as ever.
        self.gw.leave(PID, soft=True)
        self.s3.expect(B2M_TRYLOGOUT, 10)

    def test_a_move_to_a_scene_server_that_is_away_waits_for_it(self):
        space = self.login_with_space_on_scene4()
        self.s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        # The state leaves scene 3 while scene 4 is away: keystone keeps it, and the player's traffic waits.
        self.leave_scene3_for(space)
        self.assertTrue(self.prog.wait_text('the entry waits until it registers', 5))
        self.gw.client(PID, 4100, Writer().i32(5).bytes())
        # Scene 4 back (the same process): the entry goes out with the kept state, then the held traffic.
        back = self.scene(4, [(1001, 1003, 200)], first=False)
        self.assertEqual(back.registered(), 0)
        r = back.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.rest()),
                         (GCID, GPID, 'hero', False, 3, b'abc'))
        r = back.expect(B2M_ENTER_MAP).reader()
        self.assertEqual(r.u32(), space)
        back.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d %d 1002 %d false' % (GPID, space, space))
        self.assertEqual(back.link.expect(lambda p: p.lua_opcode == 4100, 5, 'held packet').reader().i32(), 5)

    def test_a_client_is_told_when_its_scene_server_is_gone_but_not_while_its_move_is_held(self):
        space = self.login_with_space_on_scene4()
        # The state left scene 3 and keystone holds it for scene 4, whose link then goes: the move waits for it,
        # and the client is not told to go while the state is on its way.
        self.leave_scene3_for(space)
        self.s4.expect(B2M_ENTER_MAP)
        self.s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 5))
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in self.gateway_packets(GONE_GRACE + 2)])
        # Scene 4 back: the player arrives there with its state.
        back = self.scene(4, [(1001, 1003, 200)], first=False)
        self.assertEqual(back.registered(), 0)
        back.expect(B2M_ENTER_MAP)
        back.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID, packid=2003)
        self.vault.event('afterEnterMap')
        # Its link goes again, the state now on scene 4 alone: once it has been away the grace, the client is told
        # (once), and the player waits, disconnected once its client goes, for scene 4.
        back.link.close()
        gone = time.monotonic()
        self.prog.wait_for('removeTerrain terrainId:4', 5, count=2)
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 10).uid, GPID)
        self.assertGreaterEqual(time.monotonic() - gone, GONE_GRACE - 1)
        self.assertNotIn(B2P_FORCE_LOGOUT, [p.opcode for p in self.gateway_packets(2.5)])
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d) ~= false)' % GPID)[1], 'true')

    def gateway_packets(self, seconds):
        """What the gateway got, kept or read within `seconds` from now."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            p = self.gw.link.recv_or_none(left)
            if p is not None:
                self.gw.link.kept.append(p)
        return self.gw.link.kept

    @own_script_tree
    def test_a_login_during_the_logout_goes_on_once_the_logout_ends(self):
        self.login()
        self.gw.leave(PID, soft=True)
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7003)
        self.s3.expect(B2M_LOGOUT)
        # The client comes back while the scene server saves the player: its login waits, it is not refused.
        # Sent again meanwhile, the latest login waits in its place, and the wait is logged once, not per login.
        for packid in (2009, 2010, 2011):
            self.gw.client(PID, 56, packid=packid)
        self.assertTrue(self.prog.wait_text('login waits for the logout under way', 5))
        # A script reload asked for meanwhile, of a tree that lost its client entry point, is handled in the
        # same tick as the logout's end at the latest: the entry points stay as they were, and the kept login
        # still reaches a script that answers it.
        with open(self.scripts / 'Keystone' / 'logic' / 'world.lua', 'a') as world:
            world.write('\nc_clientIndex = nil\n')
        tool = Link.connect_to(self.ports['cmd'])
        self.addCleanup(tool.close)
        tool.send_op(CM2B_REGISTER, Writer().string(TOKEN).bytes())
        self.assertEqual(tool.expect(lambda p: p.opcode == CM2B_REGISTER, 5, 'register answer').reader().u8(), 0)
        tool.send_op(CM2B_LUA_RELOAD, bytes([1, 0, 0, 0]))
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7003)
        # The tool is told that reload failed.
        self.assertEqual(tool.expect(lambda p: p.opcode == CM2B_LUA_RELOAD, 5, 'reload answer').reader().u8(), 1)
        first = self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and
                                       p.reader().string().split(' ')[0] in ('logout', 'client'), 10, 'event')
        self.assertEqual(first.reader().string(), 'logout %d 7003 true' % GPID)
        self.assertEqual(self.vault.event('client'), 'client %d false 56 2011 0' % GPID)
        self.assertEqual(self.prog.count('login waits for the logout under way'), 1)
        self.assertIn('script entry point c_clientIndex missing', self.prog.text())

    @answer_wait(1)
    def test_a_logout_step_left_unanswered_is_asked_again_and_a_login_kept_meanwhile_resumes(self):
        # The scene server's answer wait (59 s by default) runs out: for the try-logout, then for the logout,
        # the player falls back to disconnecting and the try-logout is sent again at once.
        self.login()
        self.gw.leave(PID, soft=True)
        tries = [self.s3.expect(B2M_TRYLOGOUT, 10) for _ in range(2)]
        self.assertEqual([p.uid for p in tries], [GCID, GCID])
        self.assertTrue(self.prog.wait_text('do not recv M2B_TRY_LOGOUT_RSP', 5))
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7005)
        self.assertEqual(self.s3.expect(B2M_LOGOUT).packet_id, 7005)
        # The client comes back while the logout waits (the scene server waits for its save): its login is
        # kept, and goes to the scripts once the logout falls back, before the next try-logout; a script that
        # finds the player disconnecting resumes it.
        ok, _ = self.vault.eval('on_client = function(tbl, pid, packet) if external.checkLogin(pid, %d) == 1 then '
                                'external.relogin(pid, %d, "10.0.0.9", packet:getPacketId()) end end' % (CID, CID))
        self.assertTrue(ok)
        self.gw.client(PID, 56, packid=2012)
        self.assertTrue(self.prog.wait_text('login waits for the logout under way', 5))
        self.assertEqual(self.vault.event('client'), 'client %d false 56 2012 0' % GPID)
        self.assertTrue(self.prog.wait_text('do not recv M2B_LOGOUT_RSP', 5))
        again = self.s3.expect(B2M_RECONNECT)
        self.assertEqual((again.uid, again.packet_id, again.reader().string()), (GCID, 2012, '10.0.0.9'))
        self.s3.send(M2B_RECONNECT_RSP, uid=GCID, packid=2012)
        self.assertEqual(self.vault.event('reconnect'), 'reconnect %d' % GPID)
        got = self.gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN and p.packet_id == 2012, 5)
        self.assertEqual(got.uid, GPID)
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d) ~= false)' % GPID)
        self.assertEqual(text, 'true')
        self.assertNotIn(B2M_TRYLOGOUT, [p.opcode for p in self.s3.link.kept])

    def test_first_entry_with_empty_init_data(self):
        self.vault.eval('return J(external.createPlayer(%d, %d))' % (GPID, CID))
        self.vault.eval('return J(external.createSpace(1001, 0, false, 3))')
        self.s3.expect(B2M_NEW_MAP)
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d).obj:teleport(1, Packet(0, 0, 8), %d, '
                                   '"hero", 2001))' % (GPID, GCID))
        self.assertEqual((ok, text), (True, 'true'))
        r = self.s3.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.rest()), (GCID, GPID, 'hero', True, b''))
        self.s3.expect(B2M_ENTER_MAP)

    def make_player(self, space_id, prepare='', packid=2001):
        """The scripts make the player GPID (character CID) and send its first entry to space_id, after the
        Lua chunk `prepare`; answers teleport's result ('true' or 'false')."""
        ok, text = self.vault.eval('return J(external.createPlayer(%d, %d))' % (GPID, CID))
        self.assertEqual(text, 'table')
        ok, text = self.vault.eval('%s local i = Packet(0, 0, 4) i:writeInt(1) '
                                   'return J(external.getCharacterByGpid(%d).obj:teleport(%d, i, %d, "x", %d))'
                                   % (prepare, GPID, space_id, GCID, packid))
        self.assertTrue(ok, text)
        return text

    def test_a_login_whose_client_left_ends_logged_out(self):
        # The client leaves after its login began (checkLogin) and before the character came from vault; in
        # the second case a new client of the same player logs in again before the character comes.
        for n, (packid, left_again) in enumerate(((2001, False), (2002, True)), 1):
            with self.subTest(left_again=left_again):
                ok, text = self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))
                self.assertEqual(text, '0')
                self.gw.leave(PID, soft=False, game_login=False)
                # The leave comes on the gateway's link: it is handled before vault's answer comes.
                self.prog.wait_for(lambda text: text.count('HandlePlayerLeave before the player exists') == n, 10)
                if left_again:
                    self.assertEqual(self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))[1], '0')
                self.assertEqual(self.make_player(1, 'external.createSpace(1001, 0, false, 3)', packid), 'true')
                self.s3.expect(B2M_CHARACTER_LOGIN)
                self.s3.expect(B2M_ENTER_MAP)
                self.s3.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=packid)
                self.s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID,
                             packid=packid)
                self.vault.event('afterEnterMap')
                ok, text = self.vault.eval('local t, d, st = external.getCharacterByGcid(%d) return J(st)' % GCID)
                if left_again:
                    self.assertEqual(text, '0', 'online')
                    got = self.gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 5, 'game login')
                    self.assertEqual(got.packet_id, packid)
                    self.gw.leave(PID, soft=True)
                else:
                    self.assertIn(text, ('1', '2'), 'disconnecting or logging out')
                # Logged out through its scene server like any player whose client went.
                self.s3.expect(B2M_TRYLOGOUT, 15)
                self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7010)
                self.s3.expect(B2M_LOGOUT)
                self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7010)
                self.vault.event('logout %d 7010' % GPID)
        # The gateway has no client for the first login: it was not told about a game login.
        self.assertEqual([p.packet_id for p in self.gw.link.kept if p.opcode == B2P_PLAYER_GAME_LOGIN], [])

    def make_player_left_unplaced(self):
        """The client leaves before vault's answer; the player is made, but its first entry is refused (space
        99 does not exist), so it never gets a character key."""
        ok, text = self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))
        self.assertEqual(text, '0')
        self.gw.leave(PID, soft=False, game_login=False)
        self.prog.wait_for(lambda text: 'HandlePlayerLeave before the player exists' in text, 10)
        self.assertEqual(self.make_player(99), 'false', 'space 99 does not exist')

    def test_a_player_made_after_its_client_left_and_never_placed_is_removed(self):
        # It must still go (its scripts hear of the leave), and the account must be able to log in again.
        self.make_player_left_unplaced()
        self.assertEqual(self.vault.event('disconnect %d' % GPID, 15), 'disconnect %d true false' % GPID)
        self.prog.wait_for(lambda text: 'a player made after its client left was never placed, removed' in text, 10)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID)[1], 'false')
        self.assertEqual(self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))[1], '0')

    @logout_timeout(60)
    def test_a_login_again_goes_on_at_once_past_a_player_left_unplaced(self):
        # The account comes back well within the logout time-out. The unplaced player holds nothing to resume
        # or save, so it goes now (its scripts hear of the leave) and the new login is not refused.
        self.make_player_left_unplaced()
        self.assertEqual(self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))[1], '0')
        self.assertEqual(self.vault.event('disconnect %d' % GPID, 5), 'disconnect %d true false' % GPID)
        self.assertEqual(self.make_player(1, 'external.createSpace(1001, 0, false, 3)'), 'true')
        self.s3.expect(B2M_CHARACTER_LOGIN)
        self.s3.expect(B2M_ENTER_MAP)
        ok, text = self.vault.eval('local t, d, st = external.getCharacterByGpid(%d) return J(d)' % GPID)
        self.assertEqual(text, 'false', 'the new player is online, not disconnecting')

    def test_a_login_under_way_when_the_gateway_starts_again_ends_logged_out(self):
        # The login began on a gateway process that then ended; the character comes from vault only after the
        # new process registered. Nobody plays it: it must be logged out, not left online for ever.
        self.close_gateway(self.gw)
        first = self.gateway(identity=1)
        self.assertEqual(first.registered()[0], AID)
        ok, text = self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))
        self.assertEqual(text, '0')
        self.close_gateway(first)
        second = self.gateway(identity=2)
        self.assertEqual(second.registered()[0], AID)
        self.prog.wait_for(lambda text: 'Own gateway started again' in text, 10)
        self.assertEqual(self.make_player(1, 'external.createSpace(1001, 0, false, 3)'), 'true')
        self.s3.expect(B2M_CHARACTER_LOGIN)
        self.s3.expect(B2M_ENTER_MAP)
        self.s3.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=2001)
        self.s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID, packid=2001)
        self.vault.event('afterEnterMap')
        ok, text = self.vault.eval('local t, d, st = external.getCharacterByGcid(%d) return J(st)' % GCID)
        self.assertIn(text, ('1', '2'), 'disconnecting or logging out')
        self.s3.expect(B2M_TRYLOGOUT, 15)

    def test_a_player_made_after_the_own_gateway_was_given_up_is_logged_out(self):
        # The own gateway went and stayed away past the logout time-out: its online player is given up. Then
        # vault answers a login nobody noted as under way, and a second player is made online. No client
        # plays it either: it must be logged out too, not left online for good.
        self.login()
        self.gw.link.close()
        self.prog.wait_for(r'Own gateway gone for \d+ s: its 1 online players', 15)
        other_gpid = gpid(PID + 1)
        ok, text = self.vault.eval('return J(external.createPlayer(%d, %d))' % (other_gpid, CID + 1))
        self.assertEqual(text, 'table')
        self.prog.wait_for(r'Own gateway still gone: 1 players made online since are logged out', 15)
        ok, text = self.vault.eval('local t, d, st = external.getCharacterByGpid(%d) return J(st)' % other_gpid)
        self.assertNotEqual(text, '0', 'still online')
        self.assertEqual(self.vault.event('disconnect %d' % other_gpid), 'disconnect %d true false' % other_gpid)

    def test_a_placed_player_made_after_the_own_gateway_was_given_up_is_saved_through_a_logout(self):
        # As above, but the second player is placed on scene server 3: it must go the whole logout road
        # (its scene server saves it), not merely be forgotten.
        self.login()
        self.gw.link.close()
        self.prog.wait_for(r'Own gateway gone for \d+ s: its 1 online players', 15)
        other_gpid, other_gcid = gpid(PID + 1), gpid(CID + 1)
        ok, text = self.vault.eval('external.createPlayer(%d, %d) local i = Packet(0, 0, 4) i:writeInt(1) '
                                   'return J(external.getCharacterByGpid(%d).obj:teleport(1, i, %d, "y", 2101))'
                                   % (other_gpid, CID + 1, other_gpid, other_gcid))
        self.assertEqual((ok, text), (True, 'true'))
        mine = lambda opcode: lambda p: p.opcode == opcode and p.uid == other_gcid
        self.s3.link.expect(lambda p: p.opcode == B2M_CHARACTER_LOGIN and p.reader().u64() == other_gcid, 15, 'entry')
        self.s3.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=other_gcid, packid=2101)
        self.s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=other_gcid, packid=2101)
        self.s3.link.expect(mine(B2M_TRYLOGOUT), 30, 'first logout step')
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=other_gcid, packid=7101)
        self.s3.link.expect(mine(B2M_LOGOUT), 15, 'second logout step')
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=other_gcid, packid=7101)
        self.assertEqual(self.vault.event('logout %d' % other_gpid), 'logout %d 7101 false' % other_gpid)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % other_gpid)[1], 'false')

    def test_look_ups_and_lists_of_a_placed_player(self):
        self.login()
        cases = [
            ('return J(external.getGpidsBySceneId(1001, 0, true))', '%d.%d 1' % (AID, PID)),
            ('return J(external.getGpidsBySceneId(1001, %d, true))' % GPID, ' 0'),
            ('local t, n = external.getGpidsBySpaceId(1) return J(t[1], n)', '%d 1' % GPID),
            ('local t, n = external.getGcidsBySpaceId(1, true) return J(t[1], n)', '%d 1' % CID),
            ('local t, n = external.getGcidsBySceneId(1001) return J(t[1], n)', '%d 1' % GCID),
            ('local t, d, st = external.getCharacterByNick("hero") return J(t.gpid, d, st)', '%d false 0' % GPID),
            ('return J(external.getCharacterByNick("nobody"))', 'false'),
            ('local t, d, st = external.getCharacterByGcid(%d) return J(t.gpid, d, st)' % GCID, '%d false 0' % GPID),
            ('return J(external.checkLogin(%d, %d))' % (GPID, CID), 'checkLogin :: bug! player has login'),
            ('return J(external.checkLogin(%d, %d))' % (GPID, CID + 1), 'error cid'),
            ('return J(external.isSpaceIdle(1))', 'true 1001 1'),
            ('Global_Aid_2_Dfzb = { [5] = { center_id = 9, group_id = 4 } } '
             'return J(external.dataCenter_getServerInfoByAid(5))', '9 4'),
            ('return J(external.dataCenter_getServerInfoByAid(6))', ''),
        ]
        for code, want in cases:
            with self.subTest(code=code):
                ok, text = self.vault.eval(code)
                self.assertTrue(ok, text)
                self.assertTrue(text.startswith(want), '%r does not start with %r' % (text, want))

    @logout_timeout(60)
    def test_reconnect_within_the_timeout(self):
        self.login()
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        ok, text = self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, CID))
        self.assertEqual(text, '1')
        self.vault.eval('external.relogin(%d, %d, "10.1.2.3", 2005) return 1' % (GPID, CID))
        rc = self.s3.expect(B2M_RECONNECT)
        self.assertEqual((rc.uid, rc.packet_id, rc.reader().string()), (GCID, 2005, '10.1.2.3'))
        self.s3.send(M2B_RECONNECT_RSP, uid=GCID, packid=2005)
        self.assertEqual(self.vault.event('reconnect'), 'reconnect %d' % GPID)
        got = self.gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN and p.packet_id == 2005, 5)
        self.assertEqual(got.uid, GPID)

    @entry_retries(1)
    @state_keep(3)
    @answer_wait(1)  # a state keep must outlast the logout time-out and one answer wait
    def test_a_resume_refused_because_the_scene_server_is_gone_says_so_and_the_logout_goes_on(self):
        self.login()
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        # The client logs in again while the player's scene server is away: the resume is refused, and the
        # script learns it (to answer its client); so does a resume of a player that does not exist.
        ok, text = self.vault.eval('return J(external.checkLogin(%d, %d), external.relogin(%d, %d, "10.1.2.3", 2005), '
                                   'external.relogin(%d, 99, "10.1.2.3", 2006))' % (GPID, CID, GPID, CID, gpid(99)))
        self.assertEqual((ok, text), (True, '1 false false'))
        # The refused player is no ghost: it stays disconnecting, waiting for the scene server that holds its state,
        # and is given up once the state keep has passed.
        self.assertEqual(self.vault.event('logout', timeout=40), 'logout %d 0 false' % GPID)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID)[1], 'false')

    @entry_retries(1)
    def test_a_player_whose_scene_server_is_away_waits_past_its_tries_and_is_logged_out_through_it(self):
        # Its state lives on that scene server (nothing was saved since the load): were the player given up, a
        # login would load the row from before the session and the copy's save would come too late.
        self.login()
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('disconnect'), 'disconnect %d true false' % GPID)
        self.assertTrue(self.prog.wait_text('terrain 3 is disconnect, do try logout in 10s', 5))
        self.prog.wait_for('terrain 3 is disconnect, do try logout in 10s', 40, count=3)   # past its one try
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d) ~= false)' % GPID)[1], 'true')
        again = self.scene(3, [(1001, 1003, 200)], first=False)
        self.assertEqual(again.registered(), 0)
        self.assertEqual(again.expect(B2M_TRYLOGOUT, 20).uid, GCID)
        again.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7021)
        r = again.expect(B2M_LOGOUT).reader()
        self.assertEqual((r.boolean(), r.rest()), (False, b''), 'an ordinary logout, not a give-up')
        again.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7021)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7021 false' % GPID)

    def test_two_step_logout_and_a_late_answer_completes_it(self):
        self.login()
        self.gw.leave(PID, soft=False)
        try1 = self.s3.expect(B2M_TRYLOGOUT, 10)
        self.assertEqual(try1.uid, GCID)
        # "Not yet": the player goes back to disconnecting, and a late second answer still completes it.
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(False).bytes(), uid=GCID)
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7001)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7001 false' % GPID)
        ok, text = self.vault.eval('return J(external.getCharacterByGpid(%d), external.getSpaceInfo(1))' % GPID)
        self.assertEqual(text, 'false 0 1001 1 0 3 false')

    @state_keep(4)
    @answer_wait(2)
    def test_a_logout_whose_save_never_lands_is_kept_resumable_then_given_up_as_lost(self):
        self.login()
        self.gw.leave(PID, soft=True)
        # Every logout is answered "not done" (its save is not applied): the player stays and is asked again, so
        # a login of the account resumes it instead of loading the row from before the session.
        tries = 0
        deadline = time.monotonic() + 60    # only bounds a failing test
        while True:
            self.assertLess(time.monotonic(), deadline, 'still kept after %d tries' % tries)
            got = self.s3.link.expect(lambda p: p.opcode in (B2M_TRYLOGOUT, B2M_LOGOUT), 15, 'logout step')
            if got.opcode == B2M_TRYLOGOUT:
                tries += 1
                self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d) ~= false)' % GPID)[1],
                                 'true')
                self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7100 + tries)
                continue
            r = got.reader()
            soft, given_up = r.boolean(), r.rest()
            if given_up == b'':
                self.assertTrue(soft)
                self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(False).bytes(), uid=GCID, packid=got.packet_id)
                continue
            self.assertEqual((soft, given_up), (False, b'\x01'))
            break
        # Past the bound: given up once, said at ERROR as lost, and the scene server told (it saves what it can).
        self.assertGreater(tries, 1)
        self.assertEqual(self.vault.event('logout'), 'logout %d 0 true' % GPID)
        self.assertEqual(self.prog.count('state lost: nothing of the session was saved or handed on within'), 1)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID)[1], 'false')
        # The scene server never confirms what it was told to save: past the keep the account's login goes on,
        # and the loss named at the give-up is not named or counted again.
        time.sleep(4.5)
        self.assertEqual(self.vault.eval('return J(external.checkLogin(%d, %d))' % (GPID, PID))[0], True)
        self.assertEqual(self.prog.count('state lost:'), 1)
        self.assertEqual(self.prog.stop(), 3)

    def test_two_step_logout_in_order(self):
        self.login()
        self.gw.leave(PID, soft=True)
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        out = self.s3.expect(B2M_LOGOUT)
        self.assertEqual((out.uid, out.packet_id, out.reader().boolean()), (GCID, 7002, True))
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7002 true' % GPID)

    def test_the_close_after_the_leave_message_is_no_error(self):
        # A client that leaves with the leave message and then closes reports a second leave: while its logout is
        # under way, or once it has ended and the player is gone. Both are the normal race; a leave for a player
        # keystone never had is still a fault.
        self.login()
        self.gw.leave(PID, soft=True)
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.gw.leave(PID, soft=False, packid=7010)
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        self.s3.expect(B2M_LOGOUT)
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7002)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7002 true' % GPID)
        self.gw.leave(PID, soft=False, packid=7011)
        self.gw.leave(PID + 9, soft=False, packid=7012)
        self.prog.wait_for(r'Could not found player by pid=%d,' % (PID + 9), 10)
        self.prog.wait_for(r'HandlePlayerLeave for a player removed lately .*pid=%d,' % PID, 10)
        leaves = [line for line in self.prog.logs().splitlines()
                  if 'HandlePlayerLeave' in line and ('[ERROR]' in line or '[WARN ]' in line)]
        self.assertEqual(len(leaves), 1, leaves)
        self.assertIn('pid=%d,' % (PID + 9), leaves[0])

    def test_object_kept_across_a_logout_raises_and_the_next_login_gets_a_new_one(self):
        self.login()
        ok, text = self.vault.eval('kept = players[%d] return J(kept:getGcid(), kept:getSpaceId())' % GPID)
        self.assertEqual((ok, text), (True, '%d 1' % GCID))
        self.gw.leave(PID, soft=False)
        self.s3.expect(B2M_TRYLOGOUT, 10)
        self.s3.send(M2B_TRYLOGOUT, Writer().boolean(True).bytes(), uid=GCID, packid=7003)
        self.s3.expect(B2M_LOGOUT)
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7003)
        self.assertEqual(self.vault.event('logout'), 'logout %d 7003 false' % GPID)
        # A repeated answer for the player that is gone changes nothing.
        self.s3.send(M2B_LOGOUT_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=7004)
        for code in ('return kept:getGcid()', 'return kept:getSpaceId()', 'return kept:bindLuaPlayer({})'):
            with self.subTest(code=code):
                ok, text = self.vault.eval(code)
                self.assertFalse(ok, text)
                self.assertIn('C_Player is gone', text)
        ok, text = self.vault.eval('return J(external.createPlayer(%d, %d))' % (GPID, CID))
        self.assertEqual((ok, text), (True, 'table'))
        ok, text = self.vault.eval('return J(players[%d] ~= kept, players[%d]:getGpid())' % (GPID, GPID))
        self.assertEqual((ok, text), (True, 'true %d' % GPID))

    def test_a_refused_entry_hands_the_state_it_carried_to_the_space_left_and_a_plain_login_is_removed(self):
        # A first entry refused carries only what was loaded: the player is removed, nothing is held or handed
        # anywhere, and the next login goes on at once (the login road below asserts the scene's next 6004).
        self.vault.eval('external.createPlayer(%d, %d) external.createSpace(1001, 0, false, 3) '
                        'local i = Packet(0, 0, 4) i:writeInt(1) '
                        'return J(external.getCharacterByGpid(%d).obj:teleport(1, i, %d, "hero", 2000))'
                        % (GPID, CID, GPID, GCID))
        self.s3.expect(B2M_CHARACTER_LOGIN)
        self.s3.expect(B2M_ENTER_MAP)
        self.s3.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(False).bytes(), uid=GCID, packid=2000)
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 5).uid, GPID)
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID), (True, 'false'))
        # Scene 3 ran the character last: it takes the state back into space 1 ("back") to save it.
        self.hand_over_refused(left_away=False)

    def test_a_refused_entry_with_the_space_left_away_hands_the_state_to_the_target_again(self):
        self.hand_over_refused(left_away=True)

    def test_a_refused_state_refused_again_by_its_saver_is_lost_at_once_and_holds_no_login(self):
        # The saver refuses the state as well: no copy holds it anywhere. It is said lost then, and the
        # account's login loads the row at once instead of waiting the state keep for a save that cannot come.
        self.hand_over_refused(left_away=True, refused_again=True)

    def hand_over_refused(self, left_away, refused_again=False):
        """A move's hand-over refused by its target, scene 4: scene 3 let its copy go when keystone took the
        state, so the state lives only in keystone. It goes, as a copy given up, to scene 3 (the space left) to
        be saved there, or once more to scene 4 while scene 3 is away (`left_away`); the client logs in again,
        its login waiting for that save. `refused_again`: the saver refuses that state too."""
        space = self.login_with_space_on_scene4()
        self.leave_scene3_for(space)
        taken = self.s3.expect(B2M_LOGOUT).reader()
        self.assertEqual([taken.boolean() for _ in range(4)], [False, True, True, True], 'hand-over taken')
        self.s4.expect(B2M_CHARACTER_LOGIN)
        self.s4.expect(B2M_ENTER_MAP)
        saver, entry = self.s3, (1, 1001, 1, False, True)
        if left_away:
            self.s3.link.close()
            self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 5))
            saver, entry = self.s4, (space, 1002, space, False)
        self.s4.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(False).bytes(), uid=GCID, packid=2003)
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 5).uid, GPID)
        r = saver.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.raw(3), r.boolean(), r.rest()),
                         (GCID, GPID, 'hero', False, 3, b'abc', True, b''))
        r = saver.expect(B2M_ENTER_MAP).reader()
        got = tuple(r.u32() for _ in range(3)) + tuple(r.boolean() for _ in range(len(entry) - 3))
        self.assertEqual((got, r.rest()), (entry, b''))
        r = saver.expect(B2M_LOGOUT).reader()
        self.assertEqual((r.boolean(), r.boolean(), r.rest()), (False, True, b''), 'given up, saved there')
        self.assertEqual(self.vault.eval('return J(external.getCharacterByGpid(%d))' % GPID), (True, 'false'))
        if refused_again:
            saver.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(False).bytes(), uid=GCID, packid=0)
            self.assertTrue(self.prog.wait_text('state lost', 5), 'said lost when refused, not at the keep')
            self.gw.client(PID, 56, packid=2101)
            self.assertEqual(self.vault.event('client', 5).split()[1], str(GPID))
            return
        # The account's login waits for the save; another account's goes by it.
        self.gw.client(PID, 56, packid=2101)
        self.gw.client(33, 56, packid=2102)
        self.assertEqual(self.vault.event('client').split()[1], str(gpid(33)))
        saver.send(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
        self.assertEqual(self.vault.event('client').split()[1], str(GPID))
        self.assertNotIn('state lost', self.prog.text())

    def test_failed_entry_forces_the_client_out(self):
        self.login()
        ok, text = self.vault.eval('return J(external.createSpace(1001, 2, false, 3))')
        self.s3.send(M2B_REQUEST_SPACE, Writer().u32(int(text.split()[0])).bytes(), uid=GCID, packid=2004)
        self.s3.expect(B2M_MAP_LEAVE)
        self.s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).bytes(), uid=GCID, packid=2004)
        self.s3.expect(B2M_ENTER_MAP)
        self.s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(False).boolean(False).bytes(), uid=GCID, packid=2004)
        got = self.gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 5)
        self.assertEqual(got.uid, GPID)
        self.s3.expect(B2M_TRYLOGOUT, 10)


if __name__ == '__main__':
    unittest.main()
