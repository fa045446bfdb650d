"""The whole cluster of the sample world, end to end: one cluster for the file,
started by tools/cluster (through clusterwire.cluster) with its own free ports,
a private MariaDB (clusterwire.mariadb) and the short test timeouts (--fast:
logout delay, logout time-out, keep-alive), without daemon or monitor mode.

The tests run in their numbered order on that cluster; the last one stops it
and checks that every program exited cleanly, that no program reported a
sanitizer error, and that no log holds a secret or the refused token.
"""

import asyncio
import os
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import admin, bots, client, cluster

BUILD = Path(os.environ.get("CLUSTER_BINARY_DIR", Path(__file__).resolve().parents[3] / "build" / "test"))
TERRAIN_IDS = (1, 2)
AID = 1
NOTIFY_LOGOUT = 5           # gateway -> client: the shutdown notice, U32 milliseconds
FAST_NOTICE_MS = 1000       # Harbor.ClientLogoutDelay 1 in the fast mode


def gcid(pid, aid=AID):
    return (aid << 32) | pid


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_dir = Path(tempfile.mkdtemp(prefix="cw-e2e-"))
        cls.cluster = cluster.LocalCluster(BUILD, cls.run_dir, fast=True)
        cls.wrong_token = "Wr0ngT0kenWr0ng99!"
        cls.world = bots.World()
        try:
            cls.cluster.start(timeout=240)
        except BaseException:
            cls.cluster.stop()
            raise
        cls.secrets = cls.cluster.bot_secrets()
        cls.ports = cls.cluster.info["ports"]

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()          # a no-op once the last test stopped it
        if os.environ.get("CLUSTER_KEEP_TMP") != "1":
            cls.cluster.remove()

    # --- helpers -------------------------------------------------------------------------------------------

    def run_bots(self, count, first_pid, **kw):
        kw.setdefault("steps", 12)
        kw.setdefault("interval", 0.1)
        kw.setdefault("linger", 0.5)
        kw.setdefault("timeout", 30.0)
        return asyncio.run(bots.run_bots(self.world, self.secrets, "127.0.0.1", self.ports["client"], count,
                                         aid=AID, first_pid=first_pid, **kw))

    def sql(self, query):
        return self.cluster.sql(query)

    def wait_row(self, pid, map_id, timeout=60.0):
        """The saved row of a character once it shows map_id and a save time
        (polling the database: the save is answered there, not to the client)."""
        deadline = time.monotonic() + timeout
        rows = []
        while time.monotonic() < deadline:
            rows = self.sql("SELECT map_id, x, y, saved_at IS NOT NULL FROM characters WHERE gcid=%d" % gcid(pid))
            if rows and rows[0][0] == str(map_id) and rows[0][3] == "1":
                return rows[0]
            time.sleep(0.2)
        self.fail("character %d not saved with map %d within %.0f s: %r" % (pid, map_id, timeout, rows))

    def assert_clean(self, stats):
        for s in stats:
            self.assertEqual(s.error, "", s.summary())
            self.assertEqual((s.lost, s.reordered), (0, 0), s.summary())

    # --- the tests, in order -----------------------------------------------------------------------------

    def test_1_play_portal_and_logout_saved(self):
        # Two players log in on map 1 (scene server 1), see each other's moves and
        # chats, take the portal to map 2 (scene server 2) and leave. They wait for each
        # other on each map: on a busy machine one login may come long after the other.
        stats = self.run_bots(2, first_pid=101, portal=True, spread=0.0, steps=16, chat_every=4, meet=True)
        self.assert_clean(stats)
        for me, other in ((stats[0], gcid(102)), (stats[1], gcid(101))):
            self.assertTrue(me.registered and me.logged_in and me.left, me.summary())
            self.assertGreater(me.moves_seen, 0, me.summary())
            self.assertGreater(me.chats_seen, 0, me.summary())
            self.assertIn(other, me.last_seq, "the other player's messages never arrived: %r" % me.summary())
            self.assertTrue(me.portal_done, me.summary())
            self.assertEqual(me.terrains, [1, 2], me.summary())
        # The logout saved the character where the portal set it down, on map 2.
        for pid in (101, 102):
            map_id, x, y, _ = self.wait_row(pid, 2)
            self.assertEqual((float(x), float(y)), (32.0, 32.0))

    def test_2_reconnect_within_timeout_resumes(self):
        stats = self.run_bots(1, first_pid=201, reconnect=1.0, steps=10)
        self.assert_clean(stats)
        s = stats[0]
        self.assertTrue(s.resumed, s.summary())
        self.assertEqual(s.enter_maps, 2, s.summary())
        self.wait_row(201, 1)

    def test_3_admin_token_and_reload_through_every_tier(self):
        with admin.AdminClient.connect("127.0.0.1", self.ports["commander"]) as tool:
            with self.assertRaises(admin.AdminError):
                tool.register(self.wrong_token)
        with self.cluster.admin() as tool:
            maps = tool.map_list()
            self.assertEqual(sorted(i for i, _ in maps[0]), list(TERRAIN_IDS))
            for kind in ("scripts", "config"):
                with self.subTest(kind=kind):
                    answers, missing = tool.reload(kind, (1, 1, 1, 1), timeout=30.0, terrain_ids=TERRAIN_IDS)
                    self.assertEqual(missing, [], answers)
                    got = sorted((a.tier, a.terrain_id or 0) for a in answers)
                    self.assertEqual(got, sorted([("keystone", 0), ("vault", 0), ("harbor", 0)]
                                                 + [("terrain", i) for i in TERRAIN_IDS]))
            # Still answering after the reloads: a player plays as before.
            self.assert_clean(self.run_bots(1, first_pid=301, steps=4))

    def test_4_latency_probe_through_every_tier(self):
        answers = asyncio.run(bots.probe("127.0.0.1", self.ports["client"], self.secrets, aid=AID, pid=1,
                                         timeout=20.0, expect=len(TERRAIN_IDS) + 1))
        self.assertEqual(sorted(a["server_id"] for a in answers), [0] + list(TERRAIN_IDS), answers)
        for a in answers:
            with self.subTest(server=a["server_id"]):
                self.assertNotIn(0, a["stamps"], a)
                hops = bots.probe_tiers(a)
                for hop, us in hops.items():
                    self.assertGreaterEqual(us, 0, hops)
                    self.assertLessEqual(us, hops["total"], hops)

    def test_5_online_cap_and_waiting_list(self):
        # A configuration reload lowers the gateway's caps to 2 online and 2 waiting for
        # this case only; the file is put back and reloaded again at the end.
        config = self.run_dir / "harbor" / "harbor.lua"
        original = config.read_text()

        def reload_harbor():
            with self.cluster.admin() as tool:
                answers, missing = tool.reload("config", (0, 0, 0, 1), timeout=30.0)
            self.assertEqual((missing, [a.result for a in answers]), ([], [0]))

        config.write_text(original + "\nMaxOnlinePlayerNum = 2\nMaxWaitPlayerNum = 2\n")
        try:
            reload_harbor()
            held, waiting, refused = asyncio.run(self.cap_scenario())
        finally:
            config.write_text(original)
            reload_harbor()

        self.assertEqual(refused, (client.RET_MAX_DELAY_PLAYER_NUM, True))
        first, second = waiting
        # Each waiting client was told its place, moved up when the one ahead was
        # let in, and was let in when a player left.
        self.assertEqual(first.queue_places, [1, 0], first.summary())
        self.assertEqual(second.queue_places, [2, 1, 0], second.summary())
        self.assert_clean(waiting)
        for s in waiting:
            self.assertTrue(s.queued and s.registered and s.logged_in and s.left, s.summary())
        # The second came in while the first still walked: it saw the first one's moves,
        # each in order and none missing.
        self.assertIn(gcid(503), second.last_seq, second.summary())
        # Players who left while others waited were logged out and saved as usual.
        for pid in held:
            self.wait_row(pid, 1)

    async def cap_scenario(self):
        """Two held players fill the gateway; two more wait (a third is refused); the
        held players leave one after the other. Answers (held pids, the waiting bots'
        stats, (register result, closed) of the refused one)."""
        def new_bot(pid, **kw):
            return bots.Bot(self.world, self.secrets, "127.0.0.1", self.ports["client"], AID, pid, timeout=30.0,
                            **kw)

        async def until(what, check):
            deadline = time.monotonic() + 60.0     # a bound for a hang, not a speed goal
            while not check():
                self.assertLess(time.monotonic(), deadline, "waited in vain for " + what)
                await asyncio.sleep(0.05)

        held = []
        try:
            for pid in (501, 502):
                conn, reader = await new_bot(pid)._login()
                held.append((conn, reader))
            first = new_bot(503, steps=40, interval=0.2, chat_every=4)
            second = new_bot(504, steps=12, interval=0.2, chat_every=4)
            first_run = asyncio.ensure_future(first.run())
            await until("the first waiting place", lambda: first.stats.queue_places or first.stats.error)
            second_run = asyncio.ensure_future(second.run())
            await until("the second waiting place", lambda: second.stats.queue_places or second.stats.error)

            extra = await bots.AsyncClient.connect("127.0.0.1", self.ports["client"], self.secrets.key)
            try:
                ticket = self.secrets.tickets.ticket(AID, 505)
                extra.send(client.CLIENT_REGISTER, client.register_body(
                    AID, 505, client.register_digest(self.secrets.salt, AID, 505, ticket), ticket))
                code, _, data = await asyncio.wait_for(extra.recv(), 30)
                result = data[0] if code == client.CLIENT_REGISTER and data else None
                try:
                    await asyncio.wait_for(extra.recv(), 30)
                    closed = False
                except asyncio.IncompleteReadError:
                    closed = True
            finally:
                await extra.close()

            for i in range(2):
                conn, reader = held.pop(0)
                reader.cancel()
                await conn.close()
                if i == 0:
                    await until("the first waiting client let in",
                                lambda: first.stats.registered or first.stats.error)
                    await until("the second waiting client moved up",
                                lambda: second.stats.queue_places[-1:] == [1] or second.stats.error)
            return (501, 502), await asyncio.gather(first_run, second_run), (result, closed)
        finally:
            for conn, reader in held:
                reader.cancel()
                await conn.close()

    def test_6_register_needs_a_ticket_from_the_account_service(self):
        # The launcher's harbor has a ticket key: the salt alone no longer lets a client in.
        key = self.secrets.key
        for ticket, result in ((None, client.RET_MD5ERROR), (self.secrets.tickets.ticket(AID, 601), client.RET_SUCCESS)):
            with self.subTest(ticket=bool(ticket)):
                with client.ClientConn.connect("127.0.0.1", self.ports["client"], 10.0, key=key,
                                               salt=self.secrets.salt) as c:
                    self.assertEqual(c.register(AID, 601, ticket=ticket, timeout=10.0), result)

    def play_as(self, *players, steps=2, meet=False):
        """Bots of the given (pid, nick) at once (meeting each other when `meet`); answers the Bot objects
        once all are done."""
        async def together():
            pids = [pid for pid, _ in players] if meet else []
            group = [bots.Bot(self.world, self.secrets, "127.0.0.1", self.ports["client"], AID, pid, steps=steps,
                              interval=0.1, linger=0.5, timeout=30.0, meet=pids) for pid, _ in players]
            for bot, (_, nick) in zip(group, players):
                bot.nick = nick
            await asyncio.gather(*(bot.run() for bot in group))
            return group
        return asyncio.run(together())

    def row_nick(self, pid):
        """The row's nick as bytes (hexadecimal on the way: the query tool's character set is not the row's)."""
        return [bytes.fromhex(hex_nick) for hex_nick, in self.sql("SELECT HEX(nick) FROM characters WHERE gcid=%d"
                                                                  % gcid(pid))]

    def test_7_nick_rules_against_the_row(self):
        # docs/client.md's rules on the world's real row (VARCHAR(64) of a utf8mb4 table).
        too_long, widest = "a" * 65, "\U0001F600" * 64          # 65 bytes; 64 characters in 256 bytes
        # A zero byte inside: taken whole or refused, never cut to "a".
        refused, fresh, zero = self.play_as((701, too_long), (702, widest), (705, "a\x00b"))
        for bot in (refused, zero):
            self.assertIn("permanent", bot.stats.error)
            self.assertEqual(bot.stats.login_failed, 1)
            self.assertEqual(self.row_nick(bot.pid), [], "a refused login made a row")
        self.assertEqual(fresh.stats.error, "", fresh.stats.summary())
        self.assertEqual((fresh.entered["nick"], fresh.entered.get("moves")), (widest, 0), "a fresh login")
        self.assertEqual(self.row_nick(702), [widest.encode()])
        # The first login fixed the nick: a later one with another nick plays under the row's (once the leave's
        # save is done, a login is taken).
        self.wait_row(702, 1)
        deadline = time.monotonic() + 30
        while True:
            again, = self.play_as((702, "other"))
            if "busy" not in again.stats.error or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(again.stats.error, "", again.stats.summary())
        self.assertEqual(again.entered["nick"], widest)
        # Two players may share a nick: both play, and see each other.
        ann, also_ann = self.play_as((703, "ann"), (704, "ann"), steps=8, meet=True)
        for bot in (ann, also_ann):
            self.assertEqual(bot.stats.error, "", bot.stats.summary())
            self.assertEqual(bot.entered["nick"], "ann")
            self.assertGreater(bot.stats.moves_seen, 0, bot.stats.summary())
            self.assertEqual(self.row_nick(bot.pid), [b"ann"])

    def test_9_shutdown_notice_then_every_program_exits_cleanly(self):
        async def held_player_sees_notice():
            bot = bots.Bot(self.world, self.secrets, "127.0.0.1", self.ports["client"], AID, 901, timeout=30.0)
            conn, reader = await bot._login()
            reader.cancel()
            try:
                stopping = asyncio.ensure_future(asyncio.to_thread(self.cluster.stop))
                notice = None
                while notice is None:
                    code, _, data = await asyncio.wait_for(conn.recv(), 60)
                    if code == NOTIFY_LOGOUT:
                        notice = int.from_bytes(data[:4], "little")
                return notice, await stopping
            finally:
                await conn.close()

        notice, code = asyncio.run(held_player_sees_notice())
        self.assertEqual(notice, FAST_NOTICE_MS)
        self.assertEqual(code, 0, "".join(self.cluster.output))
        out = "".join(self.cluster.output)
        self.assertNotIn("exited with", out)
        stops = [line.split()[1] for line in out.splitlines() if line.startswith("stopping ") and
                 line.split()[1] != "the"]
        self.assertEqual(stops, ["harbor", "terrain1", "terrain2", "keystone", "vault", "account", "MariaDB"], out)
        # keystone's online report reached 0 (every logout saved, the held player's too)
        # before the scene servers were stopped.
        self.assertNotIn("still online", out)
        self.assertNotIn("online report not available", out)
        self.assertEqual(self.cluster.problems(), [])
        for name in self.cluster.program_dirs():
            self.assertNotIn(self.wrong_token, self.cluster.logs(name), name)


if __name__ == "__main__":
    unittest.main()
