"""Bots that must meet wait for each other on each map, however late one of them comes: against a small
world on the event loop that shows players to each other as the sample world does (a newcomer learns who
is there before its EnterMap, the others learn of it with its nick, moves carry no nick, chats go to all
on the map), and holds the entry of the players it is told to hold."""

import asyncio
import struct
import unittest

from clusterwire import bots
from clusterwire.client import CLIENT_REGISTER, CLIENT_ROLE_LEAVE, Scrambler, pack_server_packet

KEY = bytes(range(3, 19))
SALT = "salt-of-the-small-world"
WORLD = bots.World()
OP = WORLD.op


def gpid(pid):
    return (1 << 32) | pid


class SmallWorld:
    """One gateway and two maps; `late` maps a player id to the seconds its entry is held (None: for ever)."""

    def __init__(self, late=None):
        self.late = late or {}
        self.where = {}             # pid -> (map id, writer, nick)
        self.seq = {}               # pid -> the number of its last move or chat
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def close(self):
        self.server.close()
        await self.server.wait_closed()

    def _send(self, writer, op, message, table):
        writer.write(pack_server_packet(op, WORLD.encode(message, table), 2))

    def _on_map(self, map_id, but):
        return [(p, w, n) for p, (m, w, n) in sorted(self.where.items()) if m == map_id and p != but]

    def _enter(self, pid, writer, nick, map_id):
        for other, w, other_nick in self._on_map(map_id, pid):
            self._send(w, OP["M2C_MOVED"], "Moved",
                       {"gpid": gpid(pid), "seq": self.seq.get(pid, 0), "x": 32, "y": 32, "nick": nick})
            self._send(writer, OP["M2C_MOVED"], "Moved",
                       {"gpid": gpid(other), "seq": self.seq.get(other, 0), "x": 32, "y": 32, "nick": other_nick})
        self.where[pid] = (map_id, writer, nick)
        self._send(writer, OP["M2C_ENTER_MAP"], "EnterMap",
                   {"map_id": map_id, "space_id": map_id, "x": 32, "y": 32, "nick": nick, "terrain_id": map_id})

    def _leave(self, pid):
        if pid in self.where:
            map_id = self.where.pop(pid)[0]
            for _, w, _ in self._on_map(map_id, pid):
                self._send(w, OP["M2C_GONE"], "Gone", {"gpid": gpid(pid)})

    async def _serve(self, reader, writer):
        descramble = Scrambler(KEY)
        pid = None
        try:
            while True:
                head = descramble.apply(await reader.readexactly(4))
                rest = descramble.apply(await reader.readexactly(struct.unpack("<I", head)[0] - 4))
                code, body = struct.unpack_from("<H", rest)[0], rest[3:-4]
                if code == CLIENT_REGISTER:
                    pid = struct.unpack_from("<I", body, 4)[0]
                    writer.write(pack_server_packet(CLIENT_REGISTER, b"\x00", 1))
                elif code == OP["C2B_CHARACTER_LOGIN"]:
                    if pid in self.late and self.late[pid] is None:
                        continue
                    await asyncio.sleep(self.late.get(pid, 0.0))
                    self._enter(pid, writer, "bot%d" % pid, 1)
                elif code == OP["C2M_MOVE"]:
                    m = WORLD.decode("Move", body)
                    self.seq[pid] = m["seq"]
                    for _, w, _ in self._on_map(self.where[pid][0], pid):
                        self._send(w, OP["M2C_MOVED"], "Moved", {"gpid": gpid(pid), "seq": m["seq"], "x": m["x"],
                                                                  "y": m["y"]})
                elif code == OP["C2M_CHAT"]:
                    m = WORLD.decode("Chat", body)
                    self.seq[pid] = m["seq"]
                    for _, w, _ in self._on_map(self.where[pid][0], None):
                        self._send(w, OP["M2C_CHAT"], "ChatSeen", {"gpid": gpid(pid), "seq": m["seq"],
                                                                    "text": m["text"]})
                elif code == OP["C2M_PORTAL"]:
                    nick = self.where[pid][2]
                    self._leave(pid)
                    await asyncio.sleep(self.late.get(pid, 0.0))
                    self._enter(pid, writer, nick, WORLD.decode("Portal", body)["map_id"])
                elif code == CLIENT_ROLE_LEAVE:
                    self._leave(pid)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self._leave(pid)
            writer.close()


class MeetingTest(unittest.TestCase):
    def play(self, late, meet, timeout=10.0):
        """Bots 1 and 2 walk, chat, take the portal and leave; answers their stats."""
        async def run():
            world = SmallWorld(late)
            port = await world.start()
            try:
                group = [bots.Bot(WORLD, bots.Secrets(KEY, SALT), "127.0.0.1", port, 1, pid, steps=4, chat_every=2,
                                  interval=0.02, portal=True, linger=0.1, timeout=timeout, meet=meet)
                         for pid in (1, 2)]
                return await asyncio.gather(*(bot.run() for bot in group))
            finally:
                await world.close()
        return asyncio.run(run())

    def test_a_late_player_is_met_on_both_maps(self):
        # Player 2 comes into each map long after player 1 could have walked, chatted and left.
        for late in ({2: 1.0}, {1: 1.0}):
            with self.subTest(late=late):
                stats = self.play(late, meet=(1, 2))
                for me, other in ((stats[0], 2), (stats[1], 1)):
                    self.assertEqual(me.error, "", me.summary())
                    self.assertTrue(me.portal_done and me.left, me.summary())
                    self.assertGreater(me.chats_seen, 0, me.summary())
                    self.assertEqual((me.lost, me.reordered), (0, 0), me.summary())
                    # Seen again on the portal's map (the count of each sender starts afresh there).
                    self.assertIn(gpid(other), me.last_seq, me.summary())

    def test_a_player_who_never_comes_ends_the_wait_at_the_time_out(self):
        stats = self.play({2: None}, meet=(1, 2), timeout=1.0)
        self.assertIn("did not meet player(s) [2] on map 1", stats[0].error)
        self.assertFalse(stats[0].left, stats[0].summary())


if __name__ == "__main__":
    unittest.main()
