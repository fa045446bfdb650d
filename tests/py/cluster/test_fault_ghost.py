"""Clients that send their login and close at once, while vault is held
(SIGSTOP), so that every leave reaches keystone before vault's character
answer: each login still completes, and its player is logged out and saved at
once instead of staying online with no client. The online report reaches 0,
every such player is saved exactly once, and each logs in again at the first
try.

The sample world counts saves in the row (characters.saves); the scene server
logs the save it sends ("save gcid=") and vault's answer ("saved gcid= count=")."""

import asyncio
import collections
import unittest

from clusterwire import body, bots, proc
import programtest

from faultcase import FaultCase, gcid

PIDS = range(301, 321)      # 20 clients that log in and leave at once
AGAIN = range(331, 336)     # 5 clients that log in twice before their character came
TERRAINS = ("terrain1", "terrain2")
SENT = r"save gcid=(\d+) "
SAVED = r"saved gcid=(\d+) count=(\d+)"
LEFT_EARLY = r"HandlePlayerLeave before the player exists"
SUPERSEDED = r"save superseded gcid=(\d+)"
EARLIER_DROPPED = r"answer to an earlier load dropped aid=\d+ pid=(\d+)"
LOAD_SENT = r"load aid=\d+ pid=33\d ticket="
REPEATED = r"login repeated while its load is under way aid=\d+ pid=33\d"


class LoginThenClose(FaultCase):
    shared_cluster = True       # the cases' players and log lines are their own

    def login_and_close(self, pids, before_close=None):
        """Each client logs in and closes; with before_close (a blocking call), they close once it returned."""
        async def one(pid, sent, closing):
            try:
                bot = self.bot(pid)
                ticket = await bot._ticket()
                conn = await bots.AsyncClient.connect("127.0.0.1", self.ports["client"], self.secrets.key)
                try:
                    await bot._register(conn, ticket)
                    conn.send(self.world.op["C2B_CHARACTER_LOGIN"], body.Writer().string(bot.nick).bytes(),
                              bots.ENCODE_BIN)
                    await conn.writer.drain()
                    sent.set_result(None)
                    await closing
                finally:
                    await conn.close()
            except BaseException as e:
                # A client that could not send its login fails the wait for all of them instead of holding it.
                if not sent.done():
                    sent.set_exception(e)
                raise

        async def all_of():
            loop = asyncio.get_running_loop()
            closing = loop.create_future()
            sent = [loop.create_future() for _ in pids]
            clients = asyncio.gather(*(one(pid, done, closing) for pid, done in zip(pids, sent)))
            await asyncio.gather(*sent)
            if before_close:
                await loop.run_in_executor(None, before_close)
            closing.set_result(None)
            await clients
        asyncio.run(all_of())

    def saves(self, pattern):
        found = collections.defaultdict(list)
        for name in TERRAINS:
            for match in self.matches(name, pattern):
                key = match[0] if isinstance(match, tuple) else match
                found[int(key)].append(match)
        return found

    def test_clients_gone_before_their_character_came_are_logged_out_and_saved(self):
        self.start_cluster()
        left_before = self.count("keystone", LEFT_EARLY)
        vault = self.cluster.info["programs"]["vault"]["pid"]
        programtest.freeze(vault)
        try:
            self.login_and_close(PIDS)
            # Every leave reached keystone while the login still waited for vault.
            self.wait_log("keystone", LEFT_EARLY, left_before + len(PIDS))
        finally:
            programtest.thaw(vault)

        keys = [gcid(pid) for pid in PIDS]
        self.wait_until(lambda: all(len(self.saves(SAVED)[key]) == 1 for key in keys), "one answered save each")
        self.wait_online(0)
        sent, answered = self.saves(SENT), self.saves(SAVED)
        rows = dict(self.cluster.sql("SELECT gcid, saves FROM characters"))
        for pid, key in zip(PIDS, keys):
            with self.subTest(pid=pid):
                self.assertEqual(len(sent[key]), 1, "saved once, not twice")
                self.assertEqual(int(rows[str(key)]), int(answered[key][0][1]))
        # The gateway was never told of a game login for a client it no longer had.
        self.assertEqual(self.count("harbor", r"socket not found! recv game login packet"), 0)

        # Each logs in again at the first try and plays.
        self.assert_clean(self.run_bots(len(PIDS), PIDS[0]))
        self.wait_online(0)

    def test_a_login_repeated_while_the_first_loads_keeps_its_saves(self):
        # Clients that gave up waiting for their character (the world's database slow) and came back: the
        # repeated login loads nothing more, and the answer to the first load makes the player, which carries
        # the row's latest load generation, so its save is applied, not refused as an older login's.
        self.start_cluster()
        left_before = self.count("keystone", LEFT_EARLY)
        vault = self.cluster.info["programs"]["vault"]["pid"]
        programtest.freeze(vault)
        try:
            # Each client leaves once its login sent its load, then logs in again and leaves the same way.
            self.login_and_close(AGAIN, lambda: self.wait_log("keystone", LOAD_SENT, len(AGAIN)))
            self.login_and_close(AGAIN, lambda: self.wait_log("keystone", REPEATED, len(AGAIN)))
            self.wait_log("keystone", LEFT_EARLY, left_before + 2 * len(AGAIN))
            self.assertEqual(self.count("keystone", LOAD_SENT), len(AGAIN), "a repeated login loads nothing")
        finally:
            programtest.thaw(vault)

        keys = [gcid(pid) for pid in AGAIN]
        self.wait_until(lambda: all(self.saves(SAVED)[key] or self.saves(SUPERSEDED)[key] for key in keys),
                        "an answer to each save")
        self.wait_online(0)
        answered, superseded = self.saves(SAVED), self.saves(SUPERSEDED)
        rows = {int(row[0]): (int(row[1]), int(row[2]))
                for row in self.cluster.sql("SELECT gcid, saves, loads FROM characters")}
        dropped = collections.Counter(int(pid) for pid in self.matches("keystone", EARLIER_DROPPED))
        for pid, key in zip(AGAIN, keys):
            with self.subTest(pid=pid):
                self.assertEqual(len(superseded[key]), 0, "no save refused as an older login's")
                self.assertEqual(len(answered[key]), 1)
                self.assertEqual(rows[key], (1, 1), "one load for both logins, the player saved once")
                self.assertEqual(dropped[pid], 0, "the one load's answer made the player")

        self.assert_clean(self.run_bots(len(AGAIN), AGAIN[0]))
        self.wait_online(0)


if __name__ == "__main__":
    unittest.main()
