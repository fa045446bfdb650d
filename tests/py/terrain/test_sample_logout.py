"""The sample world's scene scripts end a logout only once vault applied its save (or refused it as an older
login's), with keystone and vault played by link peers. A save waits unsent in the scene server's output while
the vault link is down (or not yet accepted), and its logout waits with it. A save that fails, stays unanswered or
is lost with its link answers keystone "not done", so keystone keeps the player (a login resumes the copy) and
asks again. A logout asked again while its save waits saves once; a reconnect puts the player back. While it
plays, a character that moved is saved once Terrain.SaveEverySeconds passed since its last save, through the
same save and answer."""

import signal
import time
import unittest

from clusterwire import bots, link, opcodes
from clusterwire.body import Reader, Writer
from clusterwire.schema import read_lua_opcodes

import terrain_harness as th

OPS = read_lua_opcodes(th.SAMPLE / "scripts" / "include" / "opcodes.lua")
WORLD = bots.World()
ENCODE_PB = 2
M2D_SAVE, D2M_SAVED, M2C_ENTER_MAP = OPS["M2D_SAVE_CHARACTER"], OPS["D2M_SAVED"], OPS["M2C_ENTER_MAP"]


class SampleLogoutTest(th.SampleCase):
    def logout(self, k, cid, packet_id):
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(True).bytes(), uid=th.gcid(cid), packet_id=packet_id)

    def saved(self, v, save, count=1):
        """vault's answer to a save: the count so far, not superseded."""
        v.send(0, Writer().u32(count).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid,
               packet_id=save.packet_id)

    def no_logout_answer(self, k, within=0.5):
        with self.assertRaises(TimeoutError):
            k.recv_until(opcodes.M2B_LOGOUT_RSP, within)

    def vault_down(self, v, vault):
        """The vault link is lost; the scene server connects again and waits for its registration's answer."""
        v.close()
        v2 = vault.accept(10)
        self.addCleanup(v2.close)
        reg = v2.recv_until(opcodes.M2D_REGISTER, 10)
        return v2, reg

    def test_a_save_made_while_the_vault_link_is_down_ends_its_logout_once_answered(self):
        terrain, k, v, _, vault = self.sample_terrain()
        self.enter(k, 1)
        v2, reg = self.vault_down(v, vault)
        self.logout(k, 1, 81)
        # Not answered while the save cannot reach vault: keystone keeps the next login back meanwhile.
        self.no_logout_answer(k)
        th.answer_vault(v2, reg, 17)
        save = v2.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
        self.assertEqual(save.uid, th.gcid(1))
        self.no_logout_answer(k, 0.2)
        self.saved(v2, save)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(1), 81, True))
        self.assertNotIn("logout ends unsaved", terrain.logs())
        self.assertEqual(terrain.stop(), 0)

    def logout_answer(self, k, cid, packet_id, done, within=10):
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_LOGOUT_RSP and p.uid == th.gcid(cid), within)
        self.assertEqual((rsp.packet_id, Reader(rsp.body).boolean()), (packet_id, done))

    def next_save(self, v, cid, within=5):
        save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, within)
        self.assertEqual(save.uid, th.gcid(cid))
        return save

    def test_a_logout_whose_save_is_not_applied_stays_until_a_save_is(self):
        # keystone is answered "not done" while no save of the logout is applied, so it keeps the player (a login
        # resumes the copy) and asks again; the copy stays here until a save is applied or refused as superseded.
        terrain, k, v, _, vault = self.sample_terrain(save_wait_ms=1000)
        for cid in (2, 3, 4):
            self.enter(k, cid)

        # vault could not apply the save: asked again, the logout saves once more.
        self.logout(k, 2, 82)
        save = self.next_save(v, 2)
        v.send(0, Writer().u32(0).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid, packet_id=save.packet_id)
        self.logout_answer(k, 2, 82, False)
        self.logout(k, 2, 92)
        self.saved(v, self.next_save(v, 2))
        self.logout_answer(k, 2, 92, True)

        # vault stays silent past the wait: "not done", and its late answer still ends the logout.
        self.logout(k, 3, 83)
        save = self.next_save(v, 3)
        self.logout_answer(k, 3, 83, False)
        self.logout(k, 3, 93)       # asked again: the save under way answers it, none goes twice
        self.logout_answer(k, 3, 93, False)
        self.saved(v, save)
        self.logout_answer(k, 3, 0, True)

        # The link is lost after the save left: it goes again once the link is back, and its answer ends it.
        self.logout(k, 4, 84)
        self.next_save(v, 4)
        v2, reg = self.vault_down(v, vault)
        self.logout_answer(k, 4, 84, False)
        th.answer_vault(v2, reg, 17)
        self.saved(v2, self.next_save(v2, 4))
        self.logout_answer(k, 4, 0, True)
        with self.assertRaises(TimeoutError):
            v2.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 0.5)

        logs = terrain.logs()
        self.assertNotIn("logout ends unsaved", logs)
        for cid, why in ((2, "vault could not apply it"), (3, "vault has not answered it"),
                         (4, "the vault link was lost")):
            self.assertIn("logout waits for its save gcid=%d: %s" % (th.gcid(cid), why), logs)
        self.assertEqual(terrain.stop(), 0)

    def move(self, k, cid, seq, x, y):
        k.send(0, WORLD.encode("Move", {"seq": seq, "x": x, "y": y}), lua_opcode=WORLD.op["C2M_MOVE"],
               uid=th.gcid(cid), encode=ENCODE_PB)

    def no_save(self, v, within):
        with self.assertRaises(TimeoutError):
            save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, within)
            self.fail("save of %d sent" % save.uid)

    def test_a_character_that_moved_is_saved_while_it_plays(self):
        terrain, k, v, _, vault = self.sample_terrain(save_every=1)
        for cid in (5, 6):
            self.enter(k, cid, order=10)

        # One moves: saved within the interval, with its position and a state order past its moves; the other,
        # still where its row says, never is (each save below is checked to be the first one's).
        self.move(k, 5, 1, 31.5, 32.5)
        save = self.next_save(v, 5, 3)
        r = Reader(save.body)
        self.assertEqual((r.u32(), r.f32(), r.f32(), r.u32(), r.u32()), (1, 31.5, 32.5, th.SampleCase.GENERATION, 12))
        # vault could not apply it: it goes again at the next interval.
        v.send(0, Writer().u32(0).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid, packet_id=save.packet_id)
        again = self.next_save(v, 5, 3)
        self.assertNotEqual(again.packet_id, save.packet_id)
        self.saved(v, again)

        # Moved again and saved; the link is lost after the save left: it goes again once the link is back.
        self.move(k, 5, 2, 33.0, 30.0)
        self.next_save(v, 5, 3)
        v2, reg = self.vault_down(v, vault)
        th.answer_vault(v2, reg, 17)
        self.saved(v2, self.next_save(v2, 5, 3))

        # A save while playing still unanswered when a logout came, answered once the logout had it in hand; the
        # logout's save fails and the player comes back: it is saved while it plays again.
        self.move(k, 5, 3, 34.0, 30.0)
        playing = self.next_save(v2, 5, 3)
        self.logout(k, 5, 84)
        failed = self.next_save(v2, 5)
        time.sleep(1.5)     # a look at the characters playing passes meanwhile
        self.saved(v2, playing)
        v2.send(0, Writer().u32(0).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=failed.uid,
                packet_id=failed.packet_id)
        self.logout_answer(k, 5, 84, False)
        k.send(opcodes.B2M_RECONNECT, th.str_bytes("10.1.2.3"), uid=th.gcid(5), packet_id=88)
        k.recv_until(lambda p: p.opcode == opcodes.M2B_RECONNECT_RSP and p.uid == th.gcid(5), 5)
        self.move(k, 5, 4, 35.0, 30.0)
        self.saved(v2, self.next_save(v2, 5, 3))

        # A logout saves as before (answered like any save); nothing more is saved after it, nor of the other.
        self.move(k, 5, 5, 34.0, 30.0)
        self.logout(k, 5, 85)
        self.saved(v2, self.next_save(v2, 5))
        self.logout_answer(k, 5, 85, True)
        self.no_save(v2, 1.5)
        self.assertEqual(terrain.logs().count("logout waits"), 1, "only the logout whose save failed waited")
        self.assertEqual(self.stop_saving(terrain, v2), 0)

    def test_characters_that_came_together_save_apart(self):
        # All logging in again at once (after a restart) must not make every character save in the same tick at
        # every interval.
        terrain, k, v, _, _ = self.sample_terrain(save_every=4)
        cids = (1, 2)
        for cid in cids:
            self.enter(k, cid, order=10)
        for cid in cids:
            self.move(k, cid, 1, 31.0 + cid, 32.0)
        came = []
        for _ in cids:
            save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 6)
            came.append(time.monotonic())
            self.saved(v, save)
        self.assertTrue(all(b - a > 0.5 for a, b in zip(came, came[1:])), "saves came together: %r" % came)
        self.assertEqual(self.stop_saving(terrain, v), 0)

    def test_only_the_vault_link_answers_a_save(self):
        # What keystone relays (another scene server's 4008, a gateway's cross-server message, a keystone script's)
        # may carry the save's very uid, packet id and an "applied" body: none ends the logout before vault
        # applied the save, or a login could load the row from before it.
        terrain, k, v, _, _ = self.sample_terrain()
        self.enter(k, 6)
        self.logout(k, 6, 86)
        save = self.next_save(v, 6)
        relays = (opcodes.M2B_TO_MAP_SERVER, opcodes.B2M_TO_LUA, opcodes.PK_TO_GAME)
        for opcode in relays:
            k.send(opcode, Writer().u32(1).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid,
                   packet_id=save.packet_id)
        terrain.wait_for("save answer from another link dropped gcid=%d" % th.gcid(6), count=len(relays))
        self.no_logout_answer(k)
        self.saved(v, save)
        self.logout_answer(k, 6, 86, True)
        self.assertEqual(terrain.stop(), 0)

    def test_a_failed_save_goes_again_when_the_keystone_that_asked_was_started_again(self):
        # The new keystone does not know the player and never asks again: the scene server tries the save once
        # more on its own, and the copy and its scene go once a save is applied.
        terrain, k, v, keystone, _ = self.sample_terrain(save_wait_ms=1000, identity=1)
        self.enter(k, 9)
        k.close()
        k2 = keystone.accept(10)
        self.addCleanup(k2.close)
        reg = k2.recv_until(opcodes.M2B_REGISTER, 10)
        th.answer_keystone(k2, reg, 2)
        save = self.next_save(v, 9)
        v.send(0, Writer().u32(0).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid, packet_id=save.packet_id)
        self.saved(v, self.next_save(v, 9))
        terrain.wait_for("remove scene of the old keystone, space_id=1")
        with self.assertRaises(TimeoutError):
            v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 1.5)
        self.assertEqual(terrain.stop(), 0)

    def test_a_login_resumes_a_copy_whose_logout_save_failed(self):
        terrain, k, v, _, _ = self.sample_terrain()
        self.enter(k, 5)
        self.logout(k, 5, 85)
        save = self.next_save(v, 5)
        v.send(0, Writer().u32(0).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=save.uid, packet_id=save.packet_id)
        self.logout_answer(k, 5, 85, False)
        # keystone kept the player: the login again resumes the copy, back in its scene with its position.
        k.send(opcodes.B2M_RECONNECT, th.str_bytes("10.1.2.3"), uid=th.gcid(5), packet_id=86)
        k.recv_until(lambda p: p.opcode == opcodes.M2B_RECONNECT_RSP and p.uid == th.gcid(5), 5)
        told = [p for p in k.skipped if p.lua_opcode == M2C_ENTER_MAP]
        self.assertEqual(len(told), 1)
        self.assertIn(Writer().u64(th.gcid(5)).bytes(), told[0].body)
        self.logout(k, 5, 87)
        self.saved(v, self.next_save(v, 5))
        self.logout_answer(k, 5, 87, True)
        self.assertEqual(terrain.stop(), 0)

    def test_a_logout_asked_again_or_called_off_while_its_save_waits(self):
        # keystone asks again once its own answer wait ran out (a try-logout, then the logout), and a login
        # that came meanwhile may resume the player (a reconnect) before vault answered.
        terrain, k, v, _, _ = self.sample_terrain()
        for cid in (4, 5):
            self.enter(k, cid)
        self.logout(k, 4, 84)
        self.logout(k, 5, 85)
        saves = {}
        for _ in range(2):
            save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
            saves[save.uid] = save
        self.assertEqual(sorted(saves), [th.gcid(4), th.gcid(5)])

        # Asked again: the save under way answers it, nothing is saved twice.
        k.send(opcodes.B2M_TRYLOGOUT, uid=th.gcid(4), packet_id=86)
        rsp = k.recv_until(opcodes.M2B_TRYLOGOUT, 5)
        self.assertEqual((rsp.packet_id, Reader(rsp.body).boolean()), (86, True))
        self.logout(k, 4, 86)
        # Called off: the player is back in its scene and told so.
        k.send(opcodes.B2M_RECONNECT, th.str_bytes("10.1.2.3"), uid=th.gcid(5), packet_id=87)
        k.recv_until(lambda p: p.opcode == opcodes.M2B_RECONNECT_RSP and p.uid == th.gcid(5), 5)
        told = [p for p in k.skipped if p.lua_opcode == M2C_ENTER_MAP]
        self.assertEqual(len(told), 1)
        self.assertIn(Writer().u64(th.gcid(5)).bytes(), told[0].body)
        self.no_logout_answer(k, 0.3)

        for uid in (th.gcid(4), th.gcid(5)):
            self.saved(v, saves[uid])
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(4), 86, True))
        self.no_logout_answer(k, 0.3)

        # The resumed player plays on and its next logout saves again (a second save of the first player
        # would come before it).
        self.logout(k, 5, 88)
        save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
        self.assertEqual(save.uid, th.gcid(5))
        self.saved(v, save, 2)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id), (th.gcid(5), 88))
        self.assertEqual(terrain.stop(), 0)

    def test_a_logout_called_off_takes_back_its_queued_save(self):
        # The save waits unsent while the vault link is down; the player resumes (keystone gave up waiting for
        # the logout): the save is taken back, so it cannot land later over what the player saves next, and
        # the next save names a higher state order than the one taken back.
        terrain, k, v, _, vault = self.sample_terrain()
        self.enter(k, 3, order=40)
        v2, reg = self.vault_down(v, vault)
        self.logout(k, 3, 81)
        terrain.wait_for("save gcid=%d " % th.gcid(3))
        k.send(opcodes.B2M_RECONNECT, th.str_bytes("10.1.2.3"), uid=th.gcid(3), packet_id=82)
        k.recv_until(lambda p: p.opcode == opcodes.M2B_RECONNECT_RSP and p.uid == th.gcid(3), 5)
        terrain.wait_for("queued save withdrawn gcid=%d" % th.gcid(3))
        th.answer_vault(v2, reg, 17)
        with self.assertRaises(TimeoutError):
            v2.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 1.0)
        self.logout(k, 3, 83)
        save = self.next_save(v2, 3)
        r = Reader(save.body)
        r.u32(), r.f32(), r.f32()
        self.assertEqual((r.u32(), r.u32()), (self.GENERATION, 42))
        self.saved(v2, save)
        self.logout_answer(k, 3, 83, True)
        self.assertEqual(terrain.stop(), 0)

    def test_the_save_wait_stays_below_the_answer_wait_keystone_tells(self):
        # The scene server's own copy of keystone's answer wait says 59 s; keystone says 3 s: the save wait of
        # 30 s is cut to 2 s, so keystone hears "not done" before it would ask again.
        terrain, k, v, _, _ = self.sample_terrain(identity=1, answer_wait=3)
        terrain.wait_for("settings disagree: Terrain.SaveWaitSeconds=30 is not below keystone's answer wait of 3 s; "
                         "logout saves are awaited 2 s")
        self.enter(k, 8)
        self.logout(k, 8, 88)
        save = self.next_save(v, 8)
        self.logout_answer(k, 8, 88, False, within=8)
        # The stop waits for that save's answer: vault gives it.
        terrain.send_signal(signal.SIGINT)
        terrain.wait_for("Not logout player num=")
        self.saved(v, save)
        self.assertEqual(terrain.wait(30), 0)

    def test_a_given_up_copy_is_saved_unless_its_character_plays_on_elsewhere(self):
        # keystone gives up copies it no longer holds: one whose character is gone is saved (its state lives
        # nowhere else) and says so once saved, as keystone holds the account's next login until then; one
        # whose character went back from a move and plays on from the same state is not saved, as its save
        # would come after the player's own and take the row back, and says nothing.
        terrain, k, v, _, _ = self.sample_terrain()
        for cid in (6, 7):
            self.enter(k, cid)
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).boolean(True).bytes(), uid=th.gcid(7))
        terrain.wait_for("copy dropped unsaved gcid=%d: the character plays on elsewhere" % th.gcid(7))
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).bytes(), uid=th.gcid(6))
        save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
        self.assertEqual(save.uid, th.gcid(6), "the copy that plays on elsewhere was saved")
        self.saved(v, save)
        with self.assertRaises(TimeoutError):
            v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 0.5)
        confirmed = k.recv_until(opcodes.M2B_COPY_SAVED, 5)
        self.assertEqual((confirmed.uid, Reader(confirmed.body).u64()), (th.gcid(6), th.gcid(6)))
        self.assertEqual([p.uid for p in k.skipped if p.opcode in (opcodes.M2B_COPY_SAVED, opcodes.M2B_LOGOUT_RSP)],
                         [], "the dropped copy spoke")
        self.no_logout_answer(k, 0.2)
        # Both are gone: each character's login is made afresh.
        for cid in (6, 7):
            self.enter(k, cid)
        self.assertNotIn("stale copy", terrain.logs())
        self.assertEqual(self.stop_saving(terrain, v), 0)

    def test_a_stopping_scene_server_takes_no_entry_and_saves_no_copy_before_its_entry(self):
        # Copies made before the stop whose entries have not come while it waits for a save: the first login's
        # entry comes, and it is saved where it entered; the move's never comes, and it goes unsaved (keystone
        # keeps its state). An entry that comes during the stop is refused, saying why, and the entry after it
        # is dropped. Every save names the map its copy entered: none names 0.
        terrain, k, v, _, _ = self.sample_terrain(ExitSaveWaitSeconds=20)
        self.enter(k, 1)
        first, moved, late = th.gcid(2), th.gcid(3), th.gcid(4)
        init = Writer().f32(31.0).f32(32.0).string("p").u32(0).u32(0).u32(self.GENERATION).u32(7).bytes()
        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(first, first, "p2", True, init), uid=first,
               packet_id=3002)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP and p.uid == first, 5)
        self.assertTrue(Reader(rsp.body).boolean())
        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(moved, moved, "p3", False, init), uid=moved,
               packet_id=3003)
        # Handled in order: once the reconnect is answered, the move's copy is made.
        k.send(opcodes.B2M_RECONNECT, Writer().string("127.0.0.1").bytes(), uid=th.gcid(1), packet_id=5001)
        k.recv_until(opcodes.M2B_RECONNECT_RSP, 5)

        terrain.send_signal(signal.SIGINT)
        terrain.wait_for("Not logout player num=")
        saves = [self.next_save(v, 1)]      # answered at the end: the stop waits for it meanwhile
        with self.assertRaises(TimeoutError):
            v.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 0.5)

        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(late, late, "p4", True, init), uid=late,
               packet_id=3004)
        k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1).u32(1).u32(1).boolean(True).bytes(), uid=late, packet_id=4004)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP and p.uid == late, 5)
        r = Reader(rsp.body)
        self.assertEqual((rsp.packet_id, r.boolean(), r.boolean()), (3004, False, True), "refused as it stops")

        k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1).u32(1).u32(1).boolean(True).bytes(), uid=first, packet_id=4002)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_AFTER_ENTER_MAP, 5)
        self.assertEqual((rsp.uid, Reader(rsp.body).boolean()), (first, True))
        saves.append(self.next_save(v, 2))
        for save in saves:
            self.saved(v, save)
        self.assertEqual(terrain.wait(30), 0)
        self.assertEqual([Reader(s.body).u32() for s in saves], [1, 1], "the map each save names")
        rest = k.expect_closed(10)
        self.assertEqual([p.uid for p in k.skipped + rest if p.opcode == opcodes.M2B_AFTER_ENTER_MAP], [],
                         "another entry answered")
        logs = terrain.logs()
        self.assertIn("copy of cid=3 aid=%d not saved at the stop: its entry never came" % th.AID, logs)
        self.assertIn("entry refused: the scene server is stopping, aid=%d, cid=4," % th.AID, logs)
        self.assertNotIn("state lost", logs)

    def test_the_stop_names_saved_only_the_players_whose_save_went_out(self):
        # The save call of one player raises, another's sends nothing and does not wait: neither is named saved
        # (keystone would end their logouts as saved while the next login loads the older row), each is one
        # ERROR line naming the character, and the stop is not clean. The third one's save is applied.
        saved, raises, silent = th.gcid(1), th.gcid(2), th.gcid(3)
        interface = self.scripts() / "terrain" / "terrain_interface.lua"
        text = interface.read_text()
        old = "function c_save_table(t)\n  return exit_save(t)\n"
        self.assertIn(old, text)
        interface.write_text(text.replace(old, (
            "function c_save_table(t)\n"
            "  if t.gcid == %d then error(\"no save for this one\") end\n"
            "  if t.gcid == %d then return false end\n"
            "  return exit_save(t)\n") % (raises, silent)))
        terrain, k, v, _, _ = self.sample_terrain()
        for cid in (1, 2, 3):
            self.enter(k, cid)
        self.assertEqual(self.stop_saving(terrain, v), 3)
        self.assertEqual(th.stop_report(k), ([], [(saved, saved)]))
        logs = terrain.logs()
        for cid, why in ((2, "the scripts' save call for it at the stop failed"),
                         (3, "the scripts sent vault no save for it at the stop")):
            with self.subTest(cid=cid):
                self.assertEqual(logs.count("state lost: cid=%d aid=%d: %s" % (cid, th.AID, why)), 1, logs[-3000:])
        self.assertEqual(logs.count("state lost"), 2)
        self.assertIn("no save for this one", logs)

    def test_only_the_answer_to_a_kept_state_goes_without_a_warning(self):
        # vault's answer to a state an earlier stop kept finds no player here by design; any other message of
        # that character without a player is still one the log tells of.
        g, packet_id = th.gcid(41), 7041
        body = Writer().string("kept at the last stop").bytes()
        message = link.pack_header(opcode=0, lua_opcode=M2D_SAVE, uid=g, packet_id=packet_id,
                                   size=link.HEADER_SIZE + len(body)) + body
        kept = self.tmp_dir("terrain7") / "terrain-7.kept"
        kept.write_text("terrain kept states 1\n%d %d %s\nend 1\n" % (g, g, message.hex()))
        terrain, _, v, _, _ = self.sample_terrain()
        save = v.recv_until(lambda p: p.lua_opcode == M2D_SAVE and p.uid == g, 10)
        self.assertEqual((save.packet_id, save.body), (packet_id, body))
        warning = "packet from db, cplr is null, aid=%d, cid=41," % th.AID
        v.send(0, Writer().u32(1).boolean(False).bytes(), lua_opcode=D2M_SAVED, uid=g, packet_id=packet_id + 1)
        terrain.wait_for(warning, 10)
        self.saved(v, save)
        terrain.wait_for("kept state of gcid=%d answered by vault" % g, 10)
        self.assertFalse(kept.exists())
        self.assertEqual(terrain.logs().count(warning), 1)


if __name__ == "__main__":
    unittest.main()
