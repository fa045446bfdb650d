"""What one client can make a scene server do: a latency probe writes a limited line however many come, and the
sample world refuses a chat text over its bound instead of copying it to everyone in view. keystone and vault
are played by link peers."""

import unittest

from clusterwire import bots, opcodes
from clusterwire.body import Writer

import terrain_harness as th

LIMIT_LINES = 10  # the shipped Log.LimitLines
WORLD = bots.World()
ENCODE_PB = 2


class ProbeLinesTest(th.TerrainCase):
    def test_probes_write_a_limited_line_and_are_all_answered(self):
        # One window for the whole test: the count below is then exact.
        terrain, k, _, _, _ = self.running_terrain(Log={"LimitSeconds": 3600})
        probes = 60
        for n in range(probes):
            k.send(opcodes.MSG_DO_MONITOR, Writer().u64(n).bytes(), packet_id=7700 + n)
        for _ in range(probes):
            k.recv_until(opcodes.MSG_DO_MONITOR, 5)
        self.assertEqual(terrain.count(r"handleMonitorPacket packid=77\d\d"), LIMIT_LINES)
        self.assertLessEqual(terrain.count(r"MSG_DO_MONITOR, now body size"), 2 * LIMIT_LINES)
        self.assertEqual(terrain.stop(), 0)


class SampleChatTest(th.SampleCase):
    def chat(self, k, cid, seq, text):
        body = WORLD.encode("Chat", {"seq": seq, "text": text})
        k.send(0, body, lua_opcode=WORLD.op["C2M_CHAT"], uid=th.gcid(cid), encode=ENCODE_PB)

    def seen(self, k, timeout):
        """The chat messages the scene server sends toward clients until none came for `timeout` seconds."""
        got = []
        while True:
            try:
                got.append(k.recv_until(lambda p: p.lua_opcode == WORLD.op["M2C_CHAT"], timeout))
            except TimeoutError:
                return got

    def test_a_chat_text_over_the_bound_reaches_no_one(self):
        terrain, k, v, _, _ = self.sample_terrain()
        for cid in (1, 2):
            self.enter(k, cid)
        cases = [
            # (text, seen by the two players in view)
            ("x" * 512, True),
            ("y" * 513, False),
            ("z" * 60000, False),
            ("hello", True),
        ]
        for seq, (text, fans_out) in enumerate(cases, start=1):
            with self.subTest(size=len(text)):
                self.chat(k, 1, seq, text)
                got = self.seen(k, 0.5)
                self.assertEqual(any(text.encode() in p.body for p in got), fans_out, "%d messages" % len(got))
        self.assertEqual(self.stop_saving(terrain, v), 0)


if __name__ == "__main__":
    unittest.main()
