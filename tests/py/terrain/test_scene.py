"""Area-of-interest and path queries through the scene scripts: two players in one space see each other come
into and leave view, a path query answers waypoints around a wall, and a script that keeps a released
object gets a script error instead of reaching freed memory."""

import unittest

from clusterwire.body import Reader, Writer

import terrain_harness as th

SPACE, MAP = 1001, 1


class SceneTest(th.TerrainCase):
    def move(self, k, cid, x, y):
        k.send(0, Writer().f32(x).f32(y).bytes(), lua_opcode=th.C2M_MOVE, uid=th.gcid(cid))
        r = Reader(k.recv_until(lambda p: p.lua_opcode == th.M2B_VIEW, 5).body)
        return r.i32(), th.read_ids(r), th.read_ids(r)

    def test_view_changes_paths_and_released_objects(self):
        terrain, k, _, _, _ = self.running_terrain()
        self.login(k, 1, "ann", th.str_bytes("5 5"))
        self.login(k, 2, "bob", th.str_bytes("7 5"))
        report, entered = self.enter(k, 1, SPACE, MAP)
        self.assertTrue(entered)
        self.assertEqual((report.u32(), report.i32(), th.read_ids(report)), (SPACE, 0, []))
        report, entered = self.enter(k, 2, SPACE, MAP)
        self.assertEqual((report.u32(), report.i32(), th.read_ids(report)), (SPACE, 0, [1]))
        self.assertFalse(report.boolean())  # the current packet of the login is gone by then
        # Ann sees bob too: the view sets are linked both ways (her view set, then herself).
        k.send(0, lua_opcode=th.C2M_FOV, uid=th.gcid(1))
        r = Reader(k.recv_until(lambda p: p.lua_opcode == th.M2B_VIEW, 5).body)
        self.assertEqual((r.i32(), th.read_ids(r)), (0, [1, 2]))

        # (code, came into view, left view) of each move of bob.
        moves = [
            ((7.9, 5.5), (0, [], [])),       # same cell
            ((16.5, 5.5), (0, [], [1])),     # out of ann's range
            ((6.5, 6.5), (0, [1], [])),      # back in
            ((-5.0, 5.0), (2, [], [])),      # off the map: refused, nothing moves
        ]
        for (x, y), expected in moves:
            with self.subTest(x=x, y=y):
                self.assertEqual(self.move(k, 2, x, y), expected)

        k.send(0, Writer().f32(5.5).f32(5.5).f32(15.5).f32(5.5).f32(0).bytes(), lua_opcode=th.C2M_PATH,
               uid=th.gcid(1))
        r = Reader(k.recv_until(lambda p: p.lua_opcode == th.M2B_PATH, 5).body)
        code, n = r.i32(), r.i32()
        points = [(r.f32(), r.f32()) for _ in range(n // 2)]
        self.assertEqual(code, 0)
        self.assertEqual((points[0], points[-1]), ((5.5, 5.5), (15.5, 5.5)))
        self.assertTrue(any(y >= 15 for _, y in points), points)  # around the wall's end, not through it
        self.assertFalse(any(int(x) == 10 and int(y) < 16 for x, y in points), points)

        k.send(0, lua_opcode=th.C2M_KEEP_RELEASED, uid=th.gcid(1))
        r = Reader(k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 5).body)
        text = r.string()
        self.assertTrue(text.startswith("false:"), text)
        self.assertIn("C_AoiObj is gone", text)

        # Ann leaves on the same server: bob no longer sees her.
        k.send(th.opcodes.B2M_MAP_LEAVE, Writer().boolean(True).bytes(), uid=th.gcid(1), packet_id=50)
        r = Reader(k.recv_until(th.opcodes.M2B_AFTER_LEAVE_MAP, 5).body)
        self.assertTrue(r.boolean())
        r.expect_end()
        self.assertEqual(self.move(k, 2, 5.5, 5.5), (0, [], []))
        self.assertEqual(terrain.stop(), 0)


if __name__ == "__main__":
    unittest.main()
