"""Player sessions on a scene server: logins, entries, leaves with hand-over data, reconnects, the two-step
logout, script traffic with and without a player, reloads, and the saves at exit."""

import re
import signal
import time
import unittest

from clusterwire import link, opcodes
from clusterwire.body import Reader, Writer

import terrain_harness as th


class SessionTest(th.TerrainCase):
    def test_login_enter_leave_logout(self):
        terrain, k, v, _, _ = self.running_terrain()
        # Logins: init data reaches c_initPlayer through the current packet; a failed init is refused with 4018
        # false.
        cases = [
            (1, "ann", th.str_bytes("one"), True, ("one", True)),
            (2, "bob", b"", True, ("", True)),
            (3, "cid", th.str_bytes("refuse"), True, ("refuse", False)),
        ]
        for cid, nick, init, is_login, expected in cases:
            with self.subTest(cid=cid, nick=nick):
                self.assertEqual(self.login(k, cid, nick, init, is_login), expected)
        # A login whose nickname runs past the body, or that ends before its is-login flag, is refused.
        for cid, body in ((8, Writer().u64(th.gcid(8)).u64(1008).raw(b"\x05\x00\x00\x00\x00").bytes()),
                          (9, Writer().u64(th.gcid(9)).u64(1009).string("ivy").bytes())):
            with self.subTest(malformed=cid):
                k.send(opcodes.B2M_CHARACTER_LOGIN, body, uid=th.gcid(cid), packet_id=3000 + cid)
                rsp = k.recv_until(opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
                self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()),
                                 (th.gcid(cid), 3000 + cid, False))

        # Script traffic: a client message of a known player reaches c_clientIndex with its table; one naming a
        # character that is not here is dropped unless its Lua opcode is below 1001.
        k.send(0, th.str_bytes("hi"), lua_opcode=th.C2M_ECHO, uid=th.gcid(1))
        echo = k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertEqual((echo.uid, Reader(echo.body).string()), (th.gcid(1), "echo:hi"))
        k.send(0, th.str_bytes("lost"), lua_opcode=th.C2M_ECHO, uid=th.gcid(99))
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO, uid=th.gcid(99))
        echo = k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertEqual(Reader(echo.body).string(), "internal:false:0")

        # Enter, reconnect, try-logout.
        _, entered = self.enter(k, 1, 1001, 0)
        self.assertTrue(entered)
        k.send(opcodes.B2M_RECONNECT, th.str_bytes("10.1.2.3"), uid=th.gcid(1), packet_id=77)
        rep = k.recv_until(lambda p: p.lua_opcode == th.M2B_RECONNECT, 5)
        self.assertEqual(Reader(rep.body).string(), "10.1.2.3")
        rsp = k.recv_until(opcodes.M2B_RECONNECT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, rsp.body), (th.gcid(1), 77, b""))
        k.send(opcodes.B2M_TRYLOGOUT, uid=th.gcid(1), packet_id=78)
        rsp = k.recv_until(opcodes.M2B_TRYLOGOUT, 5)
        self.assertEqual((rsp.packet_id, Reader(rsp.body).boolean()), (78, True))

        # Leave to another scene server: the hand-over bytes the script wrote come back, the player is gone.
        k.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(False).bytes(), uid=th.gcid(1), packet_id=79)
        rsp = k.recv_until(opcodes.M2B_AFTER_LEAVE_MAP, 5)
        r = Reader(rsp.body)
        self.assertTrue(r.boolean())
        hand_over = r.raw(r.i32())
        r.expect_end()
        self.assertEqual(Reader(hand_over).string(), "one|handover")
        k.send(opcodes.B2M_TRYLOGOUT, uid=th.gcid(1), packet_id=80)

        # Two-step logout of bob: one 4016 true although the script answers twice; the kept C_Player is gone.
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(True).bytes(), uid=th.gcid(2), packet_id=81)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(2), 81, True))
        rep = k.recv_until(lambda p: p.lua_opcode == th.M2B_LOGOUT, 5)
        r = Reader(rep.body)
        ok, err, deleted = r.boolean(), r.string(), r.boolean()
        self.assertFalse(ok)
        self.assertIn("C_Player is gone", err)
        self.assertTrue(deleted)
        # Nothing more for either player: no second 4016, no answer to the try-logout of the one who left.
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertNotIn(opcodes.M2B_LOGOUT_RSP, [p.opcode for p in k.skipped])
        self.assertNotIn(opcodes.M2B_TRYLOGOUT, [p.opcode for p in k.skipped])

        # A script that ends the logout inside c_try_logout: both answers name the player that is gone.
        self.login(k, 6, "gil", th.str_bytes("endintry"))
        k.send(opcodes.B2M_TRYLOGOUT, uid=th.gcid(6), packet_id=82)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(6), 82, True))
        rsp = k.recv_until(opcodes.M2B_TRYLOGOUT, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(6), 82, True))
        self.assertEqual(terrain.stop(), 0)

    def test_stale_copies_are_logged_out_through_the_scripts_without_an_answer(self):
        terrain, k, _, _, _ = self.running_terrain()
        g = th.gcid(11)

        def login(data, replaces):
            k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(g, 1011, "kim", True, th.str_bytes(data)),
                   uid=g, packet_id=3111)
            init = k.recv_until(lambda p: p.lua_opcode == th.M2B_INIT, 5)
            self.assertEqual([p.uid for p in k.skipped if p.lua_opcode == th.M2B_LOGOUT], [g] if replaces else [])
            self.assertNotIn(opcodes.M2B_LOGOUT_RSP, [p.opcode for p in k.skipped])
            self.assertEqual(Reader(init.body).string(), data)
            rsp = k.recv_until(opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
            self.assertTrue(Reader(rsp.body).boolean())
            self.assertTrue(self.enter(k, 11, 1001, 0)[1])

        login("old", False)
        # A second login of a character still here: the stale copy is logged out (c_logout) first, without a
        # 4016, then the new one enters with its own data.
        login("new", True)
        # A login that is refused (its init data runs past the body) leaves the copy here untouched.
        bad = th.character_login(g, 1011, "kim", True) + Writer().i32(50).raw(b"ab").bytes()
        k.send(opcodes.B2M_CHARACTER_LOGIN, bad, uid=g, packet_id=3112)
        rsp = k.recv_until(opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
        self.assertEqual((rsp.packet_id, Reader(rsp.body).boolean()), (3112, False))
        self.assertNotIn(th.M2B_LOGOUT, [p.lua_opcode for p in k.skipped])
        # keystone gave the player up: logged out through the scripts as well, and again no 4016.
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).bytes(), uid=g, packet_id=91)
        self.assertEqual(k.recv_until(lambda p: p.lua_opcode == th.M2B_LOGOUT, 5).uid, g)
        skipped = list(k.skipped)
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertNotIn(opcodes.M2B_LOGOUT_RSP, [p.opcode for p in skipped + k.skipped])
        # Gone: the next login finds no copy to replace.
        login("third", False)
        self.assertEqual(terrain.stop(), 0)

    def test_kept_state_delivered_again_is_logged_out_once(self):
        # keystone gave a player up in the middle of a move and, not knowing whether the first delivery of its
        # state arrived before the link dropped, delivers the kept state again (a trailing Bool true after the
        # init data), then its entry and the given-up logout. A copy made from that very state stays (entered
        # already, its scripts are not run again) and is logged out once; any other copy is stale and gives way.
        terrain, k, _, _, _ = self.running_terrain()
        state = th.str_bytes("moved")
        cases = [
            # cid, the copy here (its init data) or None, then (init reports, entry answers, logouts)
            (21, "moved", ([], [True], 1)),
            (22, None, (["moved"], [True], 1)),
            (23, "older", (["moved"], [True], 2)),
        ]
        for cid, here, expected in cases:
            with self.subTest(cid=cid, here=here):
                g = th.gcid(cid)
                if here is not None:
                    self.assertEqual(self.login(k, cid, "kim", th.str_bytes(here), is_login=False), (here, None))
                    self.assertTrue(self.enter(k, cid, 1001, 0, is_login=False)[1])
                k.send(opcodes.B2M_CHARACTER_LOGIN,
                       th.character_login(g, 1000 + cid, "kim", False, state) + Writer().boolean(True).bytes(),
                       uid=g, packet_id=0)
                k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1001).u32(0).u32(1).boolean(False).bytes(), uid=g,
                       packet_id=0)
                k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).bytes(), uid=g, packet_id=0)
                k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
                k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
                seen = k.skipped
                inits = [Reader(p.body).string() for p in seen if p.lua_opcode == th.M2B_INIT]
                entries = [Reader(p.body).boolean() for p in seen if p.opcode == opcodes.M2B_AFTER_ENTER_MAP]
                logouts = [p.uid for p in seen if p.lua_opcode == th.M2B_LOGOUT]
                self.assertEqual((inits, entries, len(logouts)), expected)
                self.assertEqual(set(logouts), {g})
        self.assertEqual(terrain.stop(), 0)

    def test_an_entry_that_goes_back_tells_the_scripts(self):
        # The trailing Bool of a move that goes back reaches c_enterMap (the sample world then keeps the place
        # the character stood at); an entry without it, or with it false, is an entry like any other.
        terrain, k, _, _, _ = self.running_terrain()
        for cid, back in ((41, None), (42, False), (43, True)):
            with self.subTest(back=back):
                self.assertEqual(self.login(k, cid, "kim", th.str_bytes("2 2"), is_login=False), ("2 2", None))
                r, entered = self.enter(k, cid, 1001, 0, is_login=False, back=back)
                self.assertTrue(entered)
                r.u32(), r.i32(), th.read_ids(r), r.boolean()
                self.assertEqual(r.boolean(), back is True)
        self.assertEqual(terrain.stop(), 0)

    def test_forwarded_init_packet_is_not_rewritten_by_the_next_login(self):
        terrain, k, _, _, _ = self.running_terrain()
        # Both logins in one write, so they are handled in one tick while the forwarded packet may still wait.
        first = th.character_login(th.gcid(31), 31, "a", True, th.str_bytes("fwd:" + "x" * 300))
        second = th.character_login(th.gcid(32), 32, "b", True, th.str_bytes("second"))
        k.send_raw(th.link.pack_header(opcode=th.opcodes.B2M_CHARACTER_LOGIN, uid=th.gcid(31), packet_id=31,
                                       size=33 + len(first)) + first +
                   th.link.pack_header(opcode=th.opcodes.B2M_CHARACTER_LOGIN, uid=th.gcid(32), packet_id=32,
                                       size=33 + len(second)) + second)
        fwd = k.recv_until(lambda p: p.lua_opcode == th.M2B_FORWARDED, 5)
        self.assertEqual((fwd.opcode, fwd.packet_id), (opcodes.M2B_TO_LUA, 31))
        self.assertEqual(Reader(fwd.body).string(), "fwd:" + "x" * 300)
        # Signal 15 reloads the scripts and the process goes on.
        terrain.send_signal(signal.SIGTERM)
        terrain.wait_for("reload done")
        self.assertEqual(terrain.stop(), 0)

    def test_hand_over_reaches_the_next_scene_server(self):
        _, k7, _, _, _ = self.running_terrain(7)
        _, k8, _, _, _ = self.running_terrain(8, sid=18)
        self.login(k7, 5, "eve", th.str_bytes("eve-data"))
        self.enter(k7, 5, 2001, 0)
        k7.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(False).bytes(), uid=th.gcid(5), packet_id=90)
        r = Reader(k7.recv_until(opcodes.M2B_AFTER_LEAVE_MAP, 5).body)
        self.assertTrue(r.boolean())
        hand_over = r.raw(r.i32())
        data, created = self.login(k8, 5, "eve", hand_over, is_login=False)
        self.assertEqual((data, created), ("eve-data|handover", None))
        _, entered = self.enter(k8, 5, 3001, 0, is_login=False)
        self.assertTrue(entered)

    def test_a_copy_that_handed_over_answers_a_leave_sent_again_until_keystone_has_the_state(self):
        _, k, _, _, _ = self.running_terrain()
        self.login(k, 5, "eve", th.str_bytes("eve-data"))
        self.enter(k, 5, 2001, 0)
        k.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(False).bytes(), uid=th.gcid(5), packet_id=90)
        first = k.recv_until(opcodes.M2B_AFTER_LEAVE_MAP, 5)
        # The answer was lost with its link: keystone sends the leave again and gets the same hand-over.
        k.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(False).bytes(), uid=th.gcid(5), packet_id=91)
        again = k.recv_until(opcodes.M2B_AFTER_LEAVE_MAP, 5)
        self.assertEqual((again.uid, again.packet_id, again.body), (th.gcid(5), 91, first.body))
        # keystone has it ("hand-over taken"): the copy goes; a leave after that finds no one.
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).boolean(True).boolean(True).bytes(),
               uid=th.gcid(5), packet_id=90)
        k.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(False).bytes(), uid=th.gcid(5), packet_id=92)
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertEqual([p.packet_id for p in k.skipped if p.opcode == opcodes.M2B_AFTER_LEAVE_MAP], [])

    def test_reload_without_an_entry_point_keeps_the_old_scripts(self):
        terrain, k, _, _, _ = self.running_terrain()
        self.login(k, 4, "dan", th.str_bytes("stay"))
        k.send(opcodes.B2M_LUA_RELOAD, packet_id=5)
        rsp = k.recv_until(opcodes.M2B_LUA_RELOAD_RSP, 5)
        self.assertEqual((rsp.packet_id, rsp.body), (5, Writer().u8(0).i16(7).bytes()))
        scene = self.scripts() / "terrain" / "logic" / "scene.lua"
        scene.write_text(scene.read_text() + "\nc_try_logout = nil\nc_logout = nil\n")
        k.send(opcodes.B2M_LUA_RELOAD, packet_id=6)
        rsp = k.recv_until(opcodes.M2B_LUA_RELOAD_RSP, 5)
        self.assertEqual((rsp.packet_id, rsp.body), (6, Writer().u8(1).i16(7).bytes()))
        # The handles of the last good load still answer.
        k.send(opcodes.B2M_TRYLOGOUT, uid=th.gcid(4), packet_id=7)
        rsp = k.recv_until(opcodes.M2B_TRYLOGOUT, 5)
        self.assertEqual(Reader(rsp.body).boolean(), False)
        self.assertEqual(terrain.stop(), 0)

    def test_reload_answer_tells_whether_the_reload_went_through(self):
        terrain, k, _, _, _ = self.running_terrain()
        probe = self.scripts() / "terrain" / "logic" / "probe.lua"
        cases = [
            ("the tree as it is", None, 0, "reload lua ok"),
            ("a file that does not compile", "PROBE = = 1\n", 1, "reload lua failed: reload file : %s fail" % probe),
            ("the file mended", "PROBE = 1\n", 0, "reload lua ok"),
        ]
        for n, (what, text, code, line) in enumerate(cases, 1):
            with self.subTest(what):
                if text is not None:
                    probe.write_text(text)
                seen = terrain.logs().count(line)
                k.send(opcodes.B2M_LUA_RELOAD, packet_id=20 + n)
                rsp = k.recv_until(opcodes.M2B_LUA_RELOAD_RSP, 5)
                self.assertEqual((rsp.packet_id, rsp.body), (20 + n, Writer().u8(code).i16(7).bytes()))
                terrain.wait_for(lambda log, l=line, c=seen: log.count(l) > c, 10)
        self.assertEqual(terrain.stop(), 0)

    def test_sigint_saves_every_player_through_vault(self):
        terrain, k, v, _, _ = self.running_terrain()
        for cid, nick in ((11, "p11"), (12, "p12")):
            self.login(k, cid, nick, th.str_bytes("save-%d" % cid))
            self.enter(k, cid, 1, 1)   # a copy is saved at the stop once its entry came
        terrain.send_signal(signal.SIGINT)
        saves = {}
        while len(saves) < 2:
            p = v.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 10)
            saves[p.uid] = Reader(p.body).string()
        self.assertEqual(saves, {th.gcid(11): "save-11", th.gcid(12): "save-12"})
        self.assertEqual(terrain.wait(30), 0)
        self.assertIn("Not logout player num=2", terrain.logs())
        # Its last word to keystone names them saved, so their logouts end there however long it stays away.
        self.assertEqual(th.stop_report(k), ([], [(th.gcid(11), 1011), (th.gcid(12), 1012)]))


class KeystoneStartedAgainTest(th.TerrainCase):
    def test_scenes_of_the_lost_keystone_go_once_its_players_are_out_of_them(self):
        terrain, k, _, keystone, _ = self.running_terrain(identity=1)
        # Players of the first keystone in spaces 5 and 6; the scripts end the logout of the one in 5 later.
        for cid, data, space in ((41, "12 12 later", 5), (42, "13 13", 6)):
            self.login(k, cid, "p%d" % cid, th.str_bytes(data))
            self.assertTrue(self.enter(k, cid, space, 1)[1])
        k.close()
        k2 = keystone.accept(10)
        self.addCleanup(k2.close)
        reg = k2.recv_until(opcodes.M2B_REGISTER, 10)
        th.answer_keystone(k2, reg, 2)
        # Another keystone: both are logged out; the scene nobody is in any more goes at once, the other
        # once its player's logout has ended.
        removed = k2.recv_until(lambda p: p.lua_opcode == th.M2B_REMOVE_SPACE, 10)
        self.assertEqual(Reader(removed.body).u32(), 6)
        self.assertEqual([p.uid for p in k2.skipped if p.lua_opcode == th.M2B_LOGOUT], [th.gcid(42)])
        k2.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_END_LOGOUTS)
        self.assertEqual(k2.recv_until(lambda p: p.lua_opcode == th.M2B_LOGOUT, 10).uid, th.gcid(41))
        removed = k2.recv_until(lambda p: p.lua_opcode == th.M2B_REMOVE_SPACE, 10)
        self.assertEqual(Reader(removed.body).u32(), 5)
        self.assertEqual(terrain.stop(), 0)


class LinkLossTest(th.TerrainCase):
    def lose_vault_link(self, v, vault):
        """Closes the vault link; answers the next one the scene server dials and its registration, unanswered."""
        v.close()
        v2 = vault.accept(10)
        self.addCleanup(v2.close)
        return v2, v2.recv_until(opcodes.M2D_REGISTER, 10)

    def test_output_waits_for_the_vault_link_and_keystone_loss_ends_after_the_last_try(self):
        terrain, k, v, keystone, vault = self.running_terrain()
        self.login(k, 21, "fay", th.str_bytes("kept"))
        # Vault link lost: a save made while it is down is sent after the next accepted registration.
        v2, vreg = self.lose_vault_link(v, vault)
        k.send(0, lua_opcode=th.C2M_SAVE, uid=th.gcid(21))
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        with self.assertRaises(TimeoutError):
            v2.recv(0.3)
        th.answer_vault(v2, vreg, 17)
        save = v2.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 5)
        self.assertEqual((save.uid, Reader(save.body).string()), (th.gcid(21), "kept"))

        # Keystone link lost: reconnected at once with first registration false; vault is not dialled again.
        k.close()
        k2 = keystone.accept(10)
        self.addCleanup(k2.close)
        reg = k2.recv_until(opcodes.M2B_REGISTER, 10)
        self.assertEqual(Reader(reg.body).boolean(), False)
        # A script report made before keystone answers the registration waits for the answer.
        v2.send(0, lua_opcode=th.B2M_INTERNAL_ECHO)
        with self.assertRaises(TimeoutError):
            k2.recv(0.3)
        th.answer_keystone(k2, reg)
        echo = k2.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        self.assertEqual(Reader(echo.body).string(), "internal:false:0")
        with self.assertRaises(TimeoutError):
            vault.accept(0.3)
        # Keystone gone for good: the reconnect timer tries Reconnect.Count times, then the process ends as a
        # failure (a service manager restarts it) with one ERROR line naming keystone, its address and the
        # settings that bound the tries.
        keystone.close()
        k2.close()
        self.assertEqual(terrain.wait(30), 4)
        self.assertIn("[M2B] Last time to try reconnect, but failed, application will exit now", terrain.logs())
        gave_up = re.findall(r"ERROR.*gave up on keystone at 127\.0\.0\.1:%d after (\d+) tries (\d+) ms apart "
                             r"\(Reconnect\.Count, Reconnect\.TimeSpan\)" % keystone.port, terrain.logs())
        self.assertEqual(len(gave_up), 1, "one line names the peer given up")
        self.assertIn("scene server stops, exit code 4", terrain.logs())
        # Each try of the outage is a WARN line with its INFO detail: a keystone away is no fault here.
        for line in (r"\[M2B\] Reconnect error, errno:111",
                     r"try connect to 127\.0\.0\.1 at %d error:111" % keystone.port):
            self.assertGreater(terrain.count(line), 0, line)
            self.assertEqual(terrain.count(r"\[ERROR\].*" + line), 0, line)

    def test_exit_saves_wait_for_a_vault_link_that_comes_back_within_the_drain(self):
        terrain, k, v, keystone, vault = self.running_terrain()
        self.login(k, 22, "gil", th.str_bytes("at-exit"))
        self.enter(k, 22, 1, 1)
        # The vault link is lost and dialled again, but not accepted yet when the stop comes.
        v2, vreg = self.lose_vault_link(v, vault)
        terrain.send_signal(signal.SIGINT)
        time.sleep(1.0)
        th.answer_vault(v2, vreg, 17)
        save = v2.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 10)
        self.assertEqual((save.uid, Reader(save.body).string()), (th.gcid(22), "at-exit"))
        self.assertEqual(terrain.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
