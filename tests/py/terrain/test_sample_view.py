"""What the sample world's scene scripts tell the players in view when one walks, with keystone played by a link
peer: those who saw the walker before the step get its Moved without the nick, those it just came into view of get
the Moved with the nick alone (their clients learn its name from it), and the walker learns of them."""

import unittest

from clusterwire import bots, link, opcodes

import terrain_harness as th

WORLD = bots.World()
ENCODE_PB = 2


class SampleViewTest(th.SampleCase):
    def send(self, k, cid, message, table):
        k.send(0, WORLD.encode(message, table), lua_opcode=WORLD.op[{"Move": "C2M_MOVE", "Chat": "C2M_CHAT"}[message]],
               uid=th.gcid(cid), encode=ENCODE_PB)

    def client_messages(self, k, walker, seq):
        """The messages for clients up to the walker's chat `seq` (sent after its step, so everything of the step
        came before it): (Lua opcode, keys, decoded body) each."""
        self.send(k, walker, "Chat", {"seq": seq, "text": "here"})
        k.recv_until(lambda p: p.opcode == opcodes.M2B_TO_CLIENT and p.lua_opcode == WORLD.op["M2C_CHAT"], 5)
        out = []
        for p in k.skipped:
            if p.opcode != opcodes.M2B_TO_CLIENT or p.lua_opcode != WORLD.op["M2C_MOVED"]:
                continue
            to_all, keys, body = link.unpack_routing_prefix(p.body)
            self.assertEqual(to_all, 0)
            out.append((sorted(keys), WORLD.decode("Moved", body)))
        return out

    def test_a_walker_that_comes_into_view_is_named_to_those_it_just_met_only(self):
        terrain, k, v, _, _ = self.sample_terrain()
        watcher, walker, met = 6, 5, 7
        for cid in (walker, watcher, met):
            self.enter(k, cid)
        # `met` walks out of both others' view; then the walker steps towards it: `watcher` still sees the walker,
        # `met` sees it come.
        self.send(k, met, "Move", {"seq": 1, "x": 50.0, "y": 30.0})
        self.client_messages(k, met, 2)
        self.send(k, walker, "Move", {"seq": 1, "x": 40.0, "y": 30.0})
        moved = self.client_messages(k, walker, 2)

        of_walker = [(keys, m) for keys, m in moved if m["gpid"] == th.gcid(walker)]
        self.assertEqual(of_walker, [
            ([th.gcid(watcher)], {"gpid": th.gcid(walker), "seq": 1, "x": 40.0, "y": 30.0}),
            ([th.gcid(met)], {"gpid": th.gcid(walker), "seq": 1, "x": 40.0, "y": 30.0, "nick": "p%d" % walker}),
        ])
        # The walker learns of the one it met, with its nick; nothing of the one it saw already.
        of_others = [(keys, m["gpid"], m.get("nick")) for keys, m in moved if m["gpid"] != th.gcid(walker)]
        self.assertEqual(of_others, [([th.gcid(walker)], th.gcid(met), "p%d" % met)])
        self.assertEqual(self.stop_saving(terrain, v), 0)


if __name__ == "__main__":
    unittest.main()
