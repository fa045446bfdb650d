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

from faultcase import FaultCase, gcid

PIDS = range(301, 321)      # 20 clients that log in and leave at once
TERRAINS = ("terrain1", "terrain2")
SENT = r"save gcid=(\d+) "
SAVED = r"saved gcid=(\d+) count=(\d+)"
LEFT_EARLY = r"HandlePlayerLeave before the player exists"


class LoginThenClose(FaultCase):
    def login_and_close(self, pids):
        async def one(pid):
            bot = self.bot(pid)
            conn = await bots.AsyncClient.connect("127.0.0.1", self.ports["client"], self.secrets.key)
            try:
                await bot._register(conn)
                conn.send(self.world.op["C2B_CHARACTER_LOGIN"], body.Writer().string(bot.nick).bytes(),
                          bots.ENCODE_BIN)
            finally:
                await conn.close()

        async def all_of():
            await asyncio.gather(*(one(pid) for pid in pids))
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
        vault = self.cluster.info["programs"]["vault"]["pid"]
        proc.freeze(vault)
        try:
            self.login_and_close(PIDS)
            # Every leave reached keystone while the login still waited for vault.
            self.wait_log("keystone", LEFT_EARLY, len(PIDS))
        finally:
            proc.thaw(vault)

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


if __name__ == "__main__":
    unittest.main()
