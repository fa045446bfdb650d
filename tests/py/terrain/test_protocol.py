"""What the scene server answers on its keystone link beyond the player sessions: configuration reloads,
the latency probe, space notices and removals, unknown or short messages; and the script library's
look-ups, lists and scene removal as the scripts see them."""

import unittest

from clusterwire import opcodes
from clusterwire.body import Reader, Writer

import terrain_harness as th


class ProtocolTest(th.TerrainCase):
    def test_keystone_requests(self):
        terrain, k, _, _, _ = self.running_terrain()
        k.send(opcodes.B2M_CFG_RELOAD, packet_id=12)
        rsp = k.recv_until(opcodes.M2B_CFG_RELOAD_RSP, 5)
        self.assertEqual((rsp.packet_id, rsp.body), (12, Writer().u8(1).i16(7).bytes()))

        k.send(opcodes.MSG_DO_MONITOR, b"probe", packet_id=13)
        rsp = k.recv_until(opcodes.MSG_DO_MONITOR, 5)
        self.assertEqual(rsp.packet_id, 13)
        self.assertTrue(rsp.body.startswith(b"probe") and len(rsp.body) >= len(b"probe") + 8)

        k.send(opcodes.B2M_REMOVE_SPACE, Writer().u32(4321).bytes(), packet_id=14)
        rep = k.recv_until(lambda p: p.lua_opcode == th.M2B_REMOVE_SPACE, 5)
        self.assertEqual(Reader(rep.body).u32(), 4321)

        # Short bodies and unknown opcodes are logged and dropped; the link goes on.
        self.login(k, 1, "ann", th.str_bytes("5 5"))
        k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1001).bytes(), uid=th.gcid(1), packet_id=15)
        k.send(7777, packet_id=16)
        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(th.gcid(2), 2, "bad", True) + Writer().i32(50).bytes(),
               uid=th.gcid(2), packet_id=17)
        rsp = k.recv_until(opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
        self.assertEqual((rsp.packet_id, Reader(rsp.body).boolean()), (17, False))
        self.assertNotIn(opcodes.M2B_AFTER_ENTER_MAP, [p.opcode for p in k.skipped])
        terrain.wait_for("unknown opcode=7777")
        terrain.wait_for("B2M_ENTER_MAP: body too short")

        # A space notice for a space that already has a scene is reported, nothing else happens.
        self.enter(k, 1, 1001, 1)
        k.send(opcodes.B2M_NEW_MAP, Writer().i32(1001).i32(1).i32(1).bytes())
        terrain.wait_for("scene is already exists, spaceId=1001, mapId=1, lineId=1")
        self.assertEqual(terrain.stop(), 0)

    def test_library_lookups_and_scene_removal(self):
        terrain, k, _, _, _ = self.running_terrain()
        self.login(k, 1, "ann", th.str_bytes("5 5"))
        self.login(k, 2, "bob", th.str_bytes("6 6"))
        self.enter(k, 1, 1001, 1)
        self.enter(k, 2, 1001, 1)
        k.send(0, Writer().u32(1001).bytes(), lua_opcode=th.C2M_QUERY, uid=th.gcid(1))
        echo = k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5)
        parts = dict(part.split("=", 1) for part in Reader(echo.body).string().split("|"))
        self.assertEqual(parts, {
            "gpids": "2:1001,1002",
            "others": "1:1002",
            "nick": "2",
            "nobody": "false",
            "gcid": "true",
            "add": "0:1:false",     # the object without a table is a false entry, not a hole
            "fov": "0:2:1",         # every type: both objects; type 1 only: the tagged object itself
            "busy": "1",            # a scene that still holds objects is not removed
            "removed": "0",
            "again": "1",
            "level": "0,255,255",   # the wall cell, then outside the map
        })
        # 4015 went out (before the report) only for the removal that worked.
        removals = [p for p in k.skipped if p.opcode == opcodes.M2B_REMOVE_SPACE]
        self.assertEqual(len(removals), 1)
        removed = removals[0]
        self.assertEqual((removed.uid, removed.packet_id), (0, 0))
        r = Reader(removed.body)
        self.assertEqual((r.u32(), r.u32(), r.u64()), (7777, 1, th.gcid(1)))
        r.expect_end()
        self.assertEqual(terrain.stop(), 0)

    def test_library_sends_timers_and_group_placement(self):
        terrain, k, _, _, _ = self.running_terrain()
        self.login(k, 1, "ann", th.str_bytes("5 5"))
        k.send(0, lua_opcode=th.C2M_SENDS, uid=th.gcid(1))
        echo = k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO and p.uid == th.gcid(1), 5)
        sent = {p.lua_opcode: p for p in k.skipped}
        # (Lua opcode, opcode the send sets, extra header check)
        expected = [
            (5101, opcodes.M2B_TO_CLIENT, {}),
            (5102, opcodes.M2B_TO_MAP_SERVER, {}),
            (5103, opcodes.GAME_TO_PK, {"proxy_type": 5}),
            (5104, opcodes.M2B_REQUEST_SPACE, {"uid": th.gcid(1)}),
            (5105, opcodes.M2B_TO_LUA, {}),
        ]
        for lua_opcode, opcode, fields in expected:
            with self.subTest(lua_opcode=lua_opcode):
                self.assertIn(lua_opcode, sent)
                self.assertEqual(sent[lua_opcode].opcode, opcode)
                for name, value in fields.items():
                    self.assertEqual(getattr(sent[lua_opcode], name), value)
        self.assertNotIn(5106, sent)
        parts = dict(part.split("=", 1) for part in Reader(echo.body).string().split("|"))
        self.assertEqual(parts["taken"], "false")  # a sent packet's script object is inert
        self.assertIn("route error:only pk map server can send PK_TO_GAME. ", parts["pk2"])
        self.assertIn("package can not NULL", parts["nil"])
        self.assertIn("expected 4 argument", parts["args"])
        self.assertEqual(parts["group"], "nil:1:601")
        ticks = [Reader(k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5).body).string() for _ in range(2)]
        self.assertEqual(ticks, ["timer:tick", "timer:tick"])
        with self.assertRaises(TimeoutError):
            k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 0.5)
        self.assertEqual(terrain.stop(), 0)

    def test_lines_peers_and_clients_repeat_stay_within_the_limit(self):
        limit = 2
        terrain, k, v, _, _ = self.running_terrain(Log={"LimitLines": limit, "LimitSeconds": 3600})
        self.login(k, 1, "ann", th.str_bytes("5 5"))
        self.enter(k, 1, 1001, 1)
        off_map = Writer().f32(5.5).f32(5.5).f32(-5.0).f32(-5.0).f32(0).bytes()
        # Each line with one repetition of its cause: a client's path request off the map, an answer from vault
        # for a player that is gone, and keystone's messages of an unknown kind or for players not here.
        lines = (
            ("getPath pos err!", lambda: None),  # the path request's line in the search itself
            ("get AOIPath error", lambda: k.send(0, off_map, lua_opcode=th.C2M_PATH, uid=th.gcid(1))),
            ("packet from db, cplr is null", lambda: v.send(0, lua_opcode=th.B2M_INTERNAL_ECHO, uid=th.gcid(99))),
            ("unknown opcode=7777", lambda: k.send(7777)),
            ("player is not login!", lambda: k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1001).u32(1).u32(1)
                                                    .boolean(False).bytes(), uid=th.gcid(99))),
            ("player is not in this map!", lambda: k.send(opcodes.B2M_MAP_LEAVE, Writer().boolean(True).bytes(),
                                                          uid=th.gcid(99))),
        )
        for i in range(limit + 3):
            for _, cause in lines:
                cause()
            # Each link's messages are handled in order: these answers (in either order, the two links are
            # read apart) come after every cause before them.
            got = {}
            while len(got) < 2:
                p = k.recv_until(lambda p: p.lua_opcode in (th.M2B_PATH, th.M2B_ECHO), 5)
                got[p.lua_opcode] = Reader(p.body)
            self.assertNotEqual(got[th.M2B_PATH].i32(), 0)
            self.assertEqual(got[th.M2B_ECHO].string(), "internal:false:0")
            k.send(opcodes.B2M_CFG_RELOAD, packet_id=100 + i)
            self.assertEqual(k.recv_until(opcodes.M2B_CFG_RELOAD_RSP, 5).packet_id, 100 + i)
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in terrain.log_files())
        for line, _ in lines:
            with self.subTest(line=line):
                self.assertGreaterEqual(text.count(line), 1)
                self.assertLessEqual(text.count(line), limit)
        self.assertEqual(terrain.stop(), 0)


if __name__ == "__main__":
    unittest.main()
