"""The sample world's scene scripts end a logout only once vault answered its save, with keystone and vault
played by link peers. A save waits unsent in the scene server's output while the vault link is down (or not yet
accepted); its logout waits with it, and a save still unsent when the wait runs out is dropped there, never
delivered after keystone was answered (the next login's load could overtake it and vault would refuse it as an
older login's). A logout asked again while its save waits saves once; a reconnect puts the player back."""

import unittest

from clusterwire import opcodes
from clusterwire.body import Reader, Writer
from clusterwire.schema import read_lua_opcodes

import terrain_harness as th

OPS = read_lua_opcodes(th.SAMPLE / "scripts" / "include" / "opcodes.lua")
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
        v2.send(opcodes.D2M_REGISTER_RSP, Writer().u8(0).u32(17).bytes(), packet_id=reg.packet_id)
        save = v2.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
        self.assertEqual(save.uid, th.gcid(1))
        self.no_logout_answer(k, 0.2)
        self.saved(v2, save)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 5)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(1), 81, True))
        self.assertNotIn("logout ends unsaved", terrain.logs())
        self.assertEqual(terrain.stop(), 0)

    def test_a_save_not_answered_in_time_ends_its_logout_unsaved_and_visibly(self):
        terrain, k, v, _, vault = self.sample_terrain(save_wait_ms=1000)
        for cid in (2, 3):
            self.enter(k, cid)
        # Still unsent when the wait runs out (the link stayed down): dropped, it never reaches vault.
        v2, reg = self.vault_down(v, vault)
        self.logout(k, 2, 82)
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 10)
        self.assertEqual((rsp.uid, rsp.packet_id, Reader(rsp.body).boolean()), (th.gcid(2), 82, True))
        terrain.wait_for("logout ends unsaved gcid=%d: the vault link stayed down, its save is dropped unsent"
                         % th.gcid(2))
        v2.send(opcodes.D2M_REGISTER_RSP, Writer().u8(0).u32(17).bytes(), packet_id=reg.packet_id)
        # Sent, but vault stays silent: a save that has left cannot be called back, so the logout ends without
        # it; should a newer login's load overtake it in vault, its late refusal is logged, never a success.
        self.logout(k, 3, 83)
        save = v2.recv_until(lambda p: p.lua_opcode == M2D_SAVE, 5)
        self.assertEqual(save.uid, th.gcid(3), "the dropped save came first")
        rsp = k.recv_until(opcodes.M2B_LOGOUT_RSP, 10)
        self.assertEqual((rsp.uid, rsp.packet_id), (th.gcid(3), 83))
        terrain.wait_for("logout ends unsaved gcid=%d: vault did not answer the save" % th.gcid(3))
        v2.send(0, Writer().u32(0).boolean(True).bytes(), lua_opcode=D2M_SAVED, uid=save.uid,
                packet_id=save.packet_id)
        terrain.wait_for("save superseded gcid=%d" % th.gcid(3))
        self.assertNotIn("saved gcid=%d count=" % th.gcid(3), terrain.logs())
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

    def test_a_given_up_copy_is_saved_unless_its_character_plays_on_elsewhere(self):
        # keystone gives up copies it no longer holds: one whose character is gone is saved (its state lives
        # nowhere else); one whose character went back from a move and plays on from the same state is not, as
        # its save would come after the player's own and take the row back.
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
        self.no_logout_answer(k, 0.2)
        # Both are gone: each character's login is made afresh.
        for cid in (6, 7):
            self.enter(k, cid)
        self.assertNotIn("stale copy", terrain.logs())
        self.assertEqual(terrain.stop(), 0)


if __name__ == "__main__":
    unittest.main()
