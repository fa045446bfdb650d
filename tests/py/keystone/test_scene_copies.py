"""Copies a scene server names for a keystone that is gone (4041): each holds its account's logins until the
scene server says it is saved (4042); a report whose count runs past its body is dropped whole, so no part of
it holds a login or passes for the scene server's report."""
import os
import shutil
import tempfile
import time
import unittest

from kspeers import (AID, B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2M_MAP_LEAVE, B2M_NEW_MAP, B2P_FORCE_LOGOUT, GCID,
                     GPID, PID, K_EVENT, M2B_AFTER_ENTER_MAP, M2B_AFTER_LEAVE_MAP, M2B_REQUEST_SPACE, M2B_TO_LUA,
                     KeystoneCase, KeystoneProgram, Listener, LoginRoadCase, gpid, keystone_binary, marked)
from clusterwire.body import Writer
from clusterwire.proc import free_port

M2B_HELD_COPIES, M2B_COPY_SAVED, B2M_SAVE_ALL = 4041, 4042, 6015


def report(pids, count=None, cut=0):
    """A 4041 body naming the copies of the accounts `pids` (character key = account key + 1000); `count`
    overrides the count written, `cut` drops that many bytes from the end."""
    w = Writer().u32(len(pids) if count is None else count)
    for pid in pids:
        w.u64(gpid(pid + 1000)).u64(gpid(pid))
    body = w.bytes()
    return body[:len(body) - cut]


class CopyLogins(LoginRoadCase):
    def from_scene(self, opcode, body, uid=0, scene=None):
        """Sends a message from scene server 3 (or `scene`) and waits until keystone has handled it (the
        gateway's logins travel on another link)."""
        scene = scene or self.s3
        scene.send(opcode, body, uid=uid)
        self.packid = getattr(self, 'packid', 9000) + 1
        scene.send(M2B_TO_LUA, lua=4100, packid=self.packid)
        self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and p.packet_id == self.packid, 15, 'event')

    def login_order(self, pids, going):
        """Sends a login of each account in turn; answers the first `going` the scripts got, in order."""
        for i, pid in enumerate(pids):
            self.gw.client(pid, 56, packid=2100 + i)
        return self.next_logins(going)

    def next_logins(self, n):
        return [int(self.vault.event('client').split()[1]) for _ in range(n)]


class SceneCopiesTest(CopyLogins):
    def start_settings(self):
        settings = super().start_settings()
        # A login held by a copy stays held until the copy is saved (within the state keep); the report wait
        # only bounds the stop at the end, which waits for the copies these tests leave unsaved.
        settings['Keystone'] = dict(settings['Keystone'], SceneReportWaitSeconds=5)
        return settings

    def test_a_reported_copy_holds_its_account_until_saved(self):
        self.from_scene(M2B_HELD_COPIES, report([31, 32]))
        # Only the named accounts wait: a login of another one goes by them.
        self.assertEqual(self.login_order([31, 33], 1), [gpid(33)])
        self.from_scene(M2B_COPY_SAVED, b'', uid=gpid(1031))    # short: dropped, the copy still holds
        self.assertEqual(self.login_order([34], 1), [gpid(34)])
        self.from_scene(M2B_COPY_SAVED, Writer().u64(gpid(31)).bytes(), uid=gpid(1031))
        self.assertEqual(self.next_logins(1), [gpid(31)])
        self.assertEqual(self.login_order([32, 35], 1), [gpid(35)])

    def test_copies_of_one_account_on_two_scene_servers_hold_until_both_are_saved(self):
        # A keystone that went while a character moved leaves a copy on each side: the row may be loaded only
        # once the later of the two saves has landed, whichever scene server confirms first.
        self.from_scene(M2B_HELD_COPIES, report([51]))
        self.from_scene(M2B_HELD_COPIES, report([51]), scene=self.s4)
        saved = Writer().u64(gpid(51)).bytes()
        self.from_scene(M2B_COPY_SAVED, saved, uid=gpid(1051), scene=self.s4)
        self.from_scene(M2B_COPY_SAVED, saved, uid=gpid(1051), scene=self.s4)    # said twice: still one copy
        self.assertEqual(self.login_order([51, 52], 1), [gpid(52)])
        self.from_scene(M2B_COPY_SAVED, saved, uid=gpid(1051))
        self.assertEqual(self.next_logins(1), [gpid(51)])

    def test_logins_wait_for_the_kept_states_of_a_scene_server_this_run_never_met(self):
        # A scene server started anew that this keystone never met (keystone started again too) may have kept
        # anyone's state at its last stop: every login waits for its first report, then only those it names.
        s5 = self.scene(5, [(1004, 1004, 50)], kept=None)
        self.assertEqual(s5.registered(), 0)
        self.login_order([31], 0)
        self.from_scene(M2B_HELD_COPIES, report([31]) + b'\x01', scene=s5)
        self.assertEqual(self.login_order([33], 1), [gpid(33)])
        self.from_scene(M2B_COPY_SAVED, Writer().u64(gpid(31)).bytes(), uid=gpid(1031), scene=s5)
        self.assertEqual(self.next_logins(1), [gpid(31)])

    def test_a_malformed_report_holds_nothing(self):
        cases = [
            ('count past the entries', report([41], count=2)),
            ('last entry cut short', report([42, 43], cut=4)),
            ('count cut short', report([], cut=2)),
            # A stop report whose saved list runs past the body: its whole kept list is dropped with it.
            ('stop report, saved entry cut short', stop_report(kept=[(gpid(1044), gpid(44))],
                                                               saved=[(gpid(1045), gpid(45))])[:-4]),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.from_scene(M2B_HELD_COPIES, body)
        self.assertEqual(sorted(self.login_order([41, 42, 43, 44], 4)), [gpid(41), gpid(42), gpid(43), gpid(44)])
        self.assertTrue(self.prog.wait_text('M2B_HELD_COPIES', 10))


class CopyHoldTest(CopyLogins):
    def start_settings(self):
        settings = super().start_settings()
        # The report wait only bounds the hold of every login after an unclean start; a reported copy holds its
        # account until it is saved, however long that takes (within keystone's state keep).
        settings['Keystone'] = dict(settings['Keystone'], SceneReportWaitSeconds=1)
        keep = getattr(getattr(self, self._testMethodName), 'state_keep', None)
        if keep:
            settings['Keystone'].update(StateKeepSeconds=keep, SceneAnswerWaitSeconds=1)
        return settings

    def check_login(self, pid):
        return self.vault.eval('return J(external.checkLogin(%d, %d))' % (gpid(pid), pid))

    def test_a_copy_holds_past_the_report_wait_until_its_scene_server_starts_anew(self):
        self.from_scene(M2B_HELD_COPIES, report([31, 32]))
        self.assertEqual(self.login_order([31, 33], 1), [gpid(33)])
        time.sleep(2.5)         # past the report wait
        self.assertEqual(self.login_order([34], 1), [gpid(34)])
        # A login that reaches the scripts anyway (one kept its longest) is refused: the client tries again.
        self.assertEqual(self.check_login(32), (True, 'a scene server still saves the character'))
        # Scene server 3 started anew: the copies it was saving are gone with its last process.
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        self.s3 = self.scene(3, [(1001, 1003, 200)])
        self.assertEqual(self.s3.registered(), 0)
        self.assertEqual(self.next_logins(1), [gpid(31)])
        self.assertEqual(self.login_order([32], 1), [gpid(32)])
        # Its first report does not say how the last process ended: the copies are lost with it.
        self.assertTrue(self.prog.wait_text('scene server 3 started anew: 2 copies it was saving went with its last '
                                            'process', 10))
        self.assertEqual(self.prog.text().count('state lost: the copy scene server 3 was saving went with its last '
                                                'process'), 2)

    def test_logins_of_a_scene_server_started_anew_wait_for_its_kept_states(self):
        # The player's scene server stopped while vault was away and starts again: its first registration forces
        # the player out, and the state it kept is named only in the 4041 that follows. A login of the player
        # in between waits for that report (within the report wait), then for the kept state's save.
        self.login()
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        self.s3 = self.scene(3, [(1001, 1003, 200)], kept=None)
        self.assertEqual(self.s3.registered(), 0)
        self.assertEqual(self.login_order([PID, 33], 1), [gpid(33)])
        self.from_scene(M2B_HELD_COPIES, Writer().u32(1).u64(GCID).u64(GPID).bytes() + b'\x01')
        time.sleep(1.5)         # past the report wait: the named state holds on
        self.assertEqual(self.check_login(PID), (True, 'a scene server still saves the character'))
        self.from_scene(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
        self.assertEqual(self.next_logins(1), [GPID])

    @marked('state_keep', 3)
    def test_a_copy_unconfirmed_past_the_state_keep_is_given_up_at_error_however_often_it_is_named(self):
        # A link that comes and goes names the copy again at each registration: the state keep counts from the
        # first report, so the copy is given up while the reports go on, and one more does not take it again.
        self.from_scene(M2B_HELD_COPIES, report([36]))
        self.assertEqual(self.check_login(36), (True, 'a scene server still saves the character'))
        lost = ('state lost: scene server 3 did not confirm the save of its copy within 3 s, the copy is given up, '
                'gpid=%d' % gpid(36))
        deadline = time.monotonic() + 15
        while lost not in self.prog.text():
            self.assertLess(time.monotonic(), deadline, 'the copy still holds past the state keep')
            time.sleep(0.2)
            self.from_scene(M2B_HELD_COPIES, report([36]))
        self.from_scene(M2B_HELD_COPIES, report([36]))
        self.assertEqual(self.check_login(36), (True, '0'))
        # A state lost in the run is no clean stop, though nothing is left to wait for: the marker goes.
        self.assertEqual(self.prog.stop(), 3)
        self.assertTrue(self.prog.wait_text('keystone stops, exit code 3', 5))
        self.assertFalse(os.path.exists(os.path.join(self.prog.dir, 'keystone-%d.running' % AID)))


def stop_report(kept=(), saved=()):
    """The 4041 a scene server's orderly stop ends with: the states it kept in its file (kept = true, crashed =
    false), then stopped = true and the states it saved, each a (gcid, gpid)."""
    w = Writer().u32(len(kept))
    for gcid, gpid_ in kept:
        w.u64(gcid).u64(gpid_)
    w.boolean(True).boolean(False).boolean(True).u32(len(saved))
    for gcid, gpid_ in saved:
        w.u64(gcid).u64(gpid_)
    return w.bytes()


class StopReportTest(CopyLogins):
    """A scene server's orderly stop says what it saved and kept before its link goes: its players' logouts end
    as saved, however long it stays away, and no state is counted lost."""

    def start_settings(self):
        settings = super().start_settings()
        keep = getattr(getattr(self, self._testMethodName), 'state_keep', 60)
        settings['Keystone'] = dict(settings['Keystone'], StateKeepSeconds=keep, SceneAnswerWaitSeconds=1,
                                    SceneReportWaitSeconds=1)
        return settings

    def check_login(self, pid):
        return self.vault.eval('return J(external.checkLogin(%d, %d))' % (gpid(pid), pid))

    def stop_scene_3(self, report):
        """The player placed on scene 3, which stops in order with `report` and stays away; the client leaves."""
        self.login()
        self.from_scene(M2B_HELD_COPIES, report)
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        self.gw.leave(PID, soft=False)
        self.assertEqual(self.vault.event('logout', timeout=30), 'logout %d 0 false' % GPID)
        self.assertTrue(self.prog.wait_text('the logout ends without its scene server: its orderly stop saved '
                                            'or kept the state', 5))

    @marked('state_keep', 3)
    def test_a_player_whose_scene_server_stopped_in_order_and_saved_it_is_not_lost(self):
        self.stop_scene_3(stop_report(saved=[(GCID, GPID)]))
        time.sleep(3.5)         # past the state keep: the state was saved, nothing waits for it
        self.assertNotIn('state lost', self.prog.text())
        self.assertEqual(self.login_order([PID], 1), [GPID])
        self.assertEqual(self.prog.stop(), 0)

    @marked('state_keep', 3)
    def test_a_player_the_stop_report_does_not_name_waits_and_is_lost_past_the_state_keep(self):
        # A stop whose save of the player did not go out (its save call failed or sent nothing) names it in
        # neither list: its logout waits for the scene server, and says the state lost once the keep is over.
        self.login()
        self.from_scene(M2B_HELD_COPIES, stop_report(saved=[(gpid(1044), gpid(44))]))
        self.s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        self.gw.leave(PID, soft=False)
        self.assertTrue(self.prog.wait_text('state lost: nothing of the session was saved or handed on within', 30))
        self.assertNotIn('the logout ends without its scene server', self.prog.text())
        self.assertEqual(self.prog.stop(), 3)

    def test_a_state_the_stop_kept_holds_its_login_until_the_next_process_saves_it(self):
        self.stop_scene_3(stop_report(kept=[(GCID, GPID)]))
        self.assertEqual(self.check_login(PID), (True, 'a scene server still saves the character'))
        # Started anew, it names the kept state in its first report (it stopped in order) and vault saves it.
        self.s3 = self.scene(3, [(1001, 1003, 200)], kept=None)
        self.assertEqual(self.s3.registered(), 0)
        self.from_scene(M2B_HELD_COPIES, Writer().u32(1).u64(GCID).u64(GPID).boolean(True).boolean(False).bytes())
        self.assertEqual(self.check_login(PID), (True, 'a scene server still saves the character'))
        self.from_scene(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
        self.assertEqual(self.login_order([PID], 1), [GPID])
        self.assertNotIn('state lost', self.prog.text())
        self.assertEqual(self.prog.stop(), 0)


S3_MAPS = [(1001, 1003, 200)]


class OrderlyStopTest(KeystoneCase):
    def folder(self, marker=None):
        """A folder for keystone's configuration; `marker`: the text of a marker a run before left there."""
        folder = tempfile.mkdtemp(prefix='keystone-test-')
        self.addCleanup(shutil.rmtree, folder, True)
        if marker is not None:
            with open(os.path.join(folder, marker[0]), 'w') as f:
                f.write(marker[1])
        return folder

    def marker(self):
        return os.path.join(self.prog.dir, 'keystone-%d.running' % AID)

    def saved(self, scene):
        """The scene server names the player's copy and then confirms its save, as after a 6015."""
        scene.send(M2B_HELD_COPIES, Writer().u32(1).u64(GCID).u64(GPID).bytes())
        return lambda: scene.send(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)

    def stop_with_scene_away(self, gateway=False):
        """Places the player on scene server 3, whose link then drops, and begins the orderly stop; answers the
        gateway when `gateway` (registered before the scene server)."""
        self.start(ExitSaveWaitSeconds=60, ExitDrainMaxSeconds=60)
        gw = None
        if gateway:
            gw = self.gateway()
            gw.registered()
        s3 = self.scene(3, S3_MAPS)
        self.assertEqual(s3.registered(), 0)
        self.place(s3)
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        self.prog.send_signal(2)
        self.assertTrue(self.prog.wait_text('stopping', 10))
        return gw

    def test_the_stop_waits_for_its_saves_within_the_exit_save_wait_and_fails_without_them(self):
        # Asked to save at the stop, the player's scene server reports: the marker goes, exit code 0. One whose
        # link only dropped is waited for, past the report wait: back within the grace of a dropped link, it is
        # asked and reports. Still away at the end of the exit save wait, or past that grace (its process ended,
        # or its link is cut: the stop does not wait ExitSaveWaitSeconds for it), the marker stays, so the next
        # start waits for its report, and the exit code (3) says that a copy may be unsaved.
        cases = [
            # name, away for (None: linked), ExitSaveWaitSeconds, exit code, the stop says it did not wait for it
            ('linked', None, 60, 0, False),
            ('back past the report wait, within the grace', 1.5, 30, 0, False),
            ('away past the exit save wait', 60, 3, 3, False),
            ('away past the grace', 60, 60, 3, True),
        ]
        for name, away, exit_wait, code, not_waited in cases:
            with self.subTest(name):
                self.start(Keystone={'SceneReportWaitSeconds': 1}, ExitSaveWaitSeconds=exit_wait)
                s3 = self.scene(3, S3_MAPS)
                self.assertEqual(s3.registered(), 0)
                self.place(s3)
                self.assertTrue(os.path.exists(self.marker()))
                if away is not None:
                    s3.link.close()
                    self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
                self.prog.send_signal(2)
                if away is not None and away < exit_wait:
                    time.sleep(away)
                    s3 = self.scene(3, S3_MAPS, first=False)
                    self.assertEqual(s3.registered(), 0)
                if away is None or away < exit_wait:
                    s3.expect(B2M_SAVE_ALL, 15)
                    s3.send(M2B_HELD_COPIES, report([]))
                self.assertEqual(self.prog.wait(30), code)
                self.assertEqual(os.path.exists(self.marker()), code != 0)
                self.assertTrue(self.prog.wait_text('keystone stops, exit code %d' % code, 5))
                if not_waited:
                    self.assertTrue(self.prog.wait_text('the stop does not wait for scene server 3, whose link is '
                                                        'gone', 5))
                self.prog.assert_no_sanitizer_reports()
                for peer in self.peers:
                    peer.link.close()
                self.peers = []
                self.vault.close()
                self.vault = type(self.vault)()

    def stop_saving_on_scene3(self):
        """keystone's stop, with the player placed on scene 3 and long exit waits: answers scene 3, asked to save."""
        self.start(ExitSaveWaitSeconds=60, ExitDrainMaxSeconds=60)
        s3 = self.scene(3, S3_MAPS)
        self.assertEqual(s3.registered(), 0)
        self.place(s3)
        self.prog.send_signal(2)
        s3.expect(B2M_SAVE_ALL, 15)
        return s3

    def test_the_stop_waits_past_the_drains_quiet_time_for_a_slow_report(self):
        # The scene server saves for longer than the exit drain's quiet time (vault slow to answer it, or the
        # scene server frozen): keystone keeps waiting within its report wait instead of ending with the marker
        # kept, and names what it still waits for every 5 s.
        s3 = self.stop_saving_on_scene3()
        # The second such line comes 10 s into the stop: past the drain's 5 s without a message.
        waiting = self.prog.wait_for(r'stopping: still waiting after (\d+) s \(at most 60 s, ExitSaveWaitSeconds\): '
                                     r'scene server 3 has not reported;$', 30, count=2)
        self.assertGreaterEqual(int(waiting.group(1)), 10)
        self.assertTrue(self.prog.running, 'the stop ended before the scene server reported')
        self.saved(s3)()
        self.assertEqual(self.prog.wait(30), 0)
        self.assertFalse(os.path.exists(self.marker()))

    def test_a_stop_takes_no_login_or_move_and_waits_for_a_scene_server_that_comes_back(self):
        # The player's scene server is away when the stop begins. A login and a move during the stop are refused
        # with 2002 (the client logs in again, at the next keystone); the scene server that registers during the
        # stop is asked to save, and the marker goes only once the copy it names is saved.
        gw = self.stop_with_scene_away(gateway=True)
        gw.client(33, 56, packid=2100)
        refused = gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 10, 'login refused')
        self.assertEqual(refused.uid, gpid(33))
        back = self.scene(3, S3_MAPS, first=False)
        self.assertEqual(back.registered(), 0)
        back.expect(B2M_SAVE_ALL, 10)
        back.send(M2B_REQUEST_SPACE, Writer().u32(1).bytes(), uid=GCID, packid=2101)
        refused = gw.link.expect(lambda p: p.opcode == B2P_FORCE_LOGOUT, 10, 'move refused')
        self.assertEqual(refused.uid, GPID)
        confirm = self.saved(back)
        back.send(M2B_TO_LUA, lua=4100, packid=9001)
        self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and p.packet_id == 9001, 15, 'event')
        self.assertTrue(self.prog.running)
        self.assertTrue(os.path.exists(self.marker()))
        confirm()
        self.assertEqual(self.prog.wait(30), 0)
        self.assertFalse(os.path.exists(self.marker()))

    def test_kept_states_named_at_a_registration_are_not_the_answer_to_the_stop(self):
        # The player's scene server comes back during the stop and, as it does at each registration, names the
        # states an earlier stop of it kept (trailing Bool true). They hold their logins until saved, but that
        # report is not its answer to the 6015: the stop goes on waiting for the player's copy.
        self.stop_with_scene_away()
        back = self.scene(3, S3_MAPS, first=False)
        self.assertEqual(back.registered(), 0)
        back.send(M2B_HELD_COPIES, report([77]) + b'\x01')
        back.expect(B2M_SAVE_ALL, 10)
        back.send(M2B_COPY_SAVED, Writer().u64(gpid(77)).bytes(), uid=gpid(1077))
        back.send(M2B_TO_LUA, lua=4100, packid=9001)
        self.vault.link.expect(lambda p: p.lua_opcode == K_EVENT and p.packet_id == 9001, 15, 'event')
        time.sleep(1)           # a few ticks of the stop: it must not end on the kept states' report
        self.assertTrue(self.prog.running, 'the stop took the kept states for the answer to its 6015')
        self.assertTrue(os.path.exists(self.marker()))
        self.saved(back)()
        self.assertEqual(self.prog.wait(30), 0)
        self.assertFalse(os.path.exists(self.marker()))

    def test_copies_a_scene_server_kept_at_its_stop_are_not_lost_when_it_starts_anew_during_the_stop(self):
        # Asked to save at keystone's stop, scene server 3 names the player's copy; it then stops in order while
        # vault is away, keeping the state in its file, and starts anew during keystone's stop. Its first report
        # names the kept state and says it stopped in order: the copy went nowhere, and once vault saves it the
        # stop is a clean one.
        s3 = self.stop_saving_on_scene3()
        s3.send(M2B_HELD_COPIES, Writer().u32(1).u64(GCID).u64(GPID).bytes())
        self.assertTrue(self.prog.wait_text('scene server 3 saves 1 copies', 10))
        s3.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        back = self.scene(3, S3_MAPS, kept=None)
        self.assertEqual(back.registered(), 0)
        back.send(M2B_HELD_COPIES, Writer().u32(1).u64(GCID).u64(GPID).boolean(True).boolean(False).bytes())
        back.expect(B2M_SAVE_ALL, 10)
        back.send(M2B_HELD_COPIES, report([]))
        back.send(M2B_COPY_SAVED, Writer().u64(GPID).bytes(), uid=GCID)
        self.assertEqual(self.prog.wait(30), 0)
        self.assertFalse(os.path.exists(self.marker()))
        self.assertNotIn('state lost', self.prog.text())
        self.assertNotIn('are lost', self.prog.text())

    def test_a_hand_over_kept_for_an_absent_target_goes_back_and_is_saved_before_the_marker_goes(self):
        self.start(ExitSaveWaitSeconds=60, ExitDrainMaxSeconds=60)
        s3 = self.scene(3, S3_MAPS)
        s4 = self.scene(4, [(1002, 1002, 50)])
        self.assertEqual((s3.registered(), s4.registered()), (0, 0))
        self.place(s3)
        ok, text = self.vault.eval('return J(external.createSpace(1002, 0, true, 4))')
        s4.expect(B2M_NEW_MAP)
        s4.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:4', 10))
        s3.send(M2B_REQUEST_SPACE, Writer().u32(int(text.split()[0])).bytes(), uid=GCID, packid=2003)
        self.assertFalse(s3.expect(B2M_MAP_LEAVE).reader().boolean())
        s3.send(M2B_AFTER_LEAVE_MAP, Writer().boolean(True).i32(4).i32(88).bytes(), uid=GCID, packid=2003)
        self.assertTrue(self.prog.wait_text('handleAfterLeaveMap', 10))
        # Kept here for scene server 4, which is away: the stop hands it back to scene server 3 ahead of the 6015
        # there, so the state is saved with the rest.
        s3.expect(B2M_CHARACTER_LOGIN)     # the first entry's
        self.prog.send_signal(2)
        login = s3.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((login.u64(), login.u64(), login.string(), login.boolean(), login.i32(), login.i32()),
                         (GCID, GPID, 'x', False, 4, 88))
        self.assertEqual(s3.expect(B2M_ENTER_MAP).reader().u32(), 1)
        s3.expect(B2M_SAVE_ALL)
        s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(False).bytes(), uid=GCID)
        self.saved(s3)()
        self.assertEqual(self.prog.wait(30), 0)
        self.assertFalse(os.path.exists(self.marker()))

    def test_a_start_that_fails_on_a_taken_port_leaves_the_marker_as_it_found_it(self):
        # A start that ends on a setting served nothing: it leaves no marker of its own, so the next good start
        # holds no login. A marker an earlier run left (it did not end in order) stays as it was and holds the
        # next start's logins.
        earlier = ('keystone-%d.running' % AID, 'x\nscene servers: 3\n')
        cases = [
            # name, port setting taken, marker found, the good start after it holds logins
            ('commander port taken', 'CommanderPort', None, False),
            ('proxy port taken after an unclean run', 'ProxyPort', earlier, True),
        ]
        for name, setting, marker, holds in cases:
            with self.subTest(name):
                folder = self.folder(marker)
                taken = Listener()
                # vault away: the stand-in's listener takes no link of the start that fails.
                settings = self.settings(Keystone={setting: taken.port}, Vault={'Port': free_port()})
                failed = KeystoneProgram(keystone_binary(), settings, folder)
                self.assertEqual(failed.wait(30), 2)
                taken.close()
                self.assertIn('Keystone.%s' % setting, failed.stderr())
                failed.assert_no_sanitizer_reports()
                if marker is None:
                    self.assertFalse(os.path.exists(os.path.join(folder, 'keystone-%d.running' % AID)))
                else:
                    with open(os.path.join(folder, marker[0])) as f:
                        self.assertEqual(f.read(), marker[1])
                self.start(folder=folder, Keystone={'SceneReportWaitSeconds': 3600})
                held = self.vault.eval('return J(external.checkLogin(%d, %d))' % (gpid(31), 31))
                self.assertEqual(held, (True, 'a scene server still saves the character' if holds else '0'))
                self.assertEqual('the last run did not end in order' in self.prog.text(), holds)
                self.prog.kill()
                self.vault.close()
                self.vault = type(self.vault)()

    def test_a_marker_that_cannot_be_written_stops_the_start(self):
        # A directory in its place: a marker that cannot be written, also for root (who writes into read-only
        # folders).
        folder = self.folder()
        os.mkdir(os.path.join(folder, 'keystone-%d.running' % AID))
        self.prog = KeystoneProgram(keystone_binary(), self.settings(), folder)
        self.assertEqual(self.prog.wait(30), 2)
        lines = [l for l in self.prog.stderr().splitlines() if 'marker file' in l]
        self.assertEqual(len(lines), 1, self.prog.stderr())
        self.assertIn('could not be written', lines[0])

    def test_a_marker_that_could_not_name_a_new_scene_server_is_written_again(self):
        # A directory in the place of the marker's temporary file: the rewrite at scene server 3's registration
        # fails. Once it can be written, the marker names scene server 3, whose report a start after a crash
        # must wait for.
        folder = self.folder()
        self.start(folder=folder)
        blocker = self.marker() + '.tmp'
        os.mkdir(blocker)
        s3 = self.scene(3, S3_MAPS)
        self.assertEqual(s3.registered(), 0)
        self.assertTrue(self.prog.wait_text('could not be written: it does not name scene server 3', 10))
        os.rmdir(blocker)
        deadline = time.monotonic() + 10
        while True:
            with open(self.marker()) as f:
                if 'scene servers: 3\n' in f.read():
                    break
            self.assertLess(time.monotonic(), deadline, 'the marker still does not name scene server 3')
            time.sleep(0.1)

    def test_a_start_after_a_crash_settles_the_last_runs_scene_servers_before_the_marker_goes(self):
        # A scene server the last marker names is settled once it reports (4041, asked or not; started anew, its
        # first report names what its last stop kept). The stop waits for one that does not register until this
        # start's report wait is over, within ExitSaveWaitSeconds; one that never came may still hold copies
        # (its link cut) or a kept-states file: the marker stays naming only it, exit code 3. One started anew
        # whose link went before its first report may have kept states no one named: the same, with or without
        # an earlier marker. Scene server 5 registers anew and reports in each case: it keeps no marker.
        named = ('keystone-%d.running' % AID, 'x\nscene servers: 3\n')
        older = ('keystone.running', 'keystone runs; removed when it stops in order\n')
        cases = [
            # name, marker, scene server 3 (None: never registers), report wait, exit save wait, exit code,
            # the scene servers the marker left names
            ('older build, report wait over', older, None, 1, 30, 0, None),
            ('not registered, report wait over', named, None, 1, 30, 3, '3'),
            ('not registered within the exit save wait', named, None, 3600, 2, 3, '3 5'),
            ('reported', named, 'reports', 3600, 30, 0, None),
            ('started anew', named, 'anew', 3600, 30, 0, None),
            ('registered, never reported', named, 'silent', 3600, 2, 3, '3 5'),
            ('started anew, gone before its first report', named, 'anew, gone', 1, 3, 3, '3 5'),
            ('no marker, started anew, gone before its first report', None, 'anew, gone', 1, 3, 3, '3 5'),
        ]
        for name, marker, scene, report_wait, exit_wait, code, left in cases:
            with self.subTest(name):
                folder = self.folder(marker)
                self.start(folder=folder, Keystone={'SceneReportWaitSeconds': report_wait},
                           ExitSaveWaitSeconds=exit_wait)
                s5 = self.scene(5, [(1004, 1004, 50)])
                self.assertEqual(s5.registered(), 0)
                if scene is not None:
                    s3 = self.scene(3, S3_MAPS, first=scene.startswith('anew'),
                                    kept=None if scene == 'anew, gone' else ())
                    self.assertEqual(s3.registered(), 0)
                if scene == 'reports':
                    s3.send(M2B_HELD_COPIES, report([]))    # it met this keystone after the last one
                    self.assertTrue(self.prog.wait_text('scene server 3 saves 0 copies', 10))
                if scene == 'anew, gone':
                    s3.link.close()
                    self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
                self.prog.send_signal(2)
                self.assertEqual(self.prog.wait(30), code)
                if marker is not None:
                    self.assertEqual(os.path.exists(os.path.join(folder, marker[0])), code != 0)
                self.assertEqual(os.path.exists(self.marker()), left is not None)
                if left is not None:
                    with open(self.marker()) as f:
                        self.assertIn('scene servers: %s\n' % left, f.read())
                if marker is older:
                    self.assertTrue(self.prog.wait_text('report wait (1 s, Keystone.SceneReportWaitSeconds) '
                                                        'are not waited for', 5))
                if left == '3':
                    self.assertTrue(self.prog.wait_text('stopping before every copy was saved: scene server 3 '
                                                        'of an earlier run did not register', 5))
                self.prog.assert_no_sanitizer_reports()
                for peer in self.peers:
                    peer.link.close()
                self.peers = []
                self.vault.close()
                self.vault = type(self.vault)()


if __name__ == '__main__':
    unittest.main()
