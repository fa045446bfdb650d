"""A scene server stopped in order (SIGINT) while vault is down: its exit waits
for vault's answers to the players' saves (ExitSaveWaitSeconds, 20 s here).

- vault comes back within the wait: the stop saves every player and exits
  clean (exit code 0), keeping nothing;
- vault stays down and a second SIGINT hurries the stop: what vault did not
  answer is kept in the scene server's folder (one ERROR line per character,
  exit code 3); vault and the scene server started again, the kept states go
  to vault first and keystone holds those players' logins until each is
  answered: every player comes back at its last position, on its own map.

Each stop tells keystone, before its link goes, which states it saved and
which it kept: keystone counts none of them lost.

The saves are padded past 64 KiB and the stop's save of each player is
followed by another message to vault (what game scripts do): the save is
what is kept. One state line of the kept file is damaged before the start:
that player alone comes back where its row was; every other state is saved.

Each ends with every last position in MySQL, each save applied once, no one
online and every count 0.

Then, on that cluster, entries arrive at scene server 1 as it stops in order
(first logins to map 1, and portals from map 2 whose states keystone hands
over): its keystone link is frozen with them queued, the stop begins, and it
reads them then, a few rounds. It takes none: each is refused, the movers'
states are saved by scene server 2 they came from, and after the restart
every player logs in again, each row naming a map of the world and every
mover standing where it last stood."""

import asyncio
import os
import time
import unittest

import programtest
from clusterwire import bots
from faultcase import WAIT, FaultCase, HeldPlayers, gcid

PLAYERS = tuple(range(301, 313))      # 12 players on map 1, scene server 1
FIRST = tuple(range(313, 319))        # log in to map 1 as scene server 1 stops
MOVERS = tuple(range(319, 325))       # on map 2, take the portal to map 1 as scene server 1 stops
STAY = 325                            # on map 1: the stop waits for its save
ROUNDS = 3
REFUSED = r"entry refused: the scene server is stopping, aid=1, cid=(\d+),"
EXIT_WAIT = 20                        # ExitSaveWaitSeconds of the scene servers
KEPT = r"state not saved: cid=(\d+) aid=1: vault has not answered its save; kept in (\S+),"
# The sample scripts with each save padded by 70,000 bytes, and a message to vault after the stop's save under
# the save's packet id (vault logs it as unexpected and answers nothing).
EDITS = {"terrain/logic/scene.lua": [
    ("  if t.generation and order then p:writeUInt(order) end\n",
     "  if t.generation and order then p:writeUInt(order) end\n  p:writeString(string.rep(\"p\", 70000))\n"),
    ("  e = { t = t }\n  ending[t.gcid] = e\n  leave_scene(t)\n  send_save(e)\n  return true\n",
     "  e = { t = t }\n  ending[t.gcid] = e\n  leave_scene(t)\n  send_save(e)\n"
     "  local q = Packet(e.save, 1199, 8)\n  q:setGcid(t.gcid)\n  q:writeUInt(1)\n  external.m2dSendPacket(q)\n"
     "  return true\n"),
]}


class StoppedWhileVaultDown(FaultCase):
    def terrain_pid(self):
        return self.cluster.info["programs"]["terrain1"]["pid"]

    def stop_code(self, runs):
        """The exit code the scene server's stop number `runs` reported."""
        codes = self.matches("terrain1", r"^.*scene server stops, exit code (\d+)")
        self.assertEqual(len(codes), runs, "stops of scene server 1")
        return int(codes[-1])

    def walk(self, held, round_no):
        """Each player makes a last move that another one sees; answers pid -> that position."""
        last = {}
        for i, pid in enumerate(PLAYERS):
            last[pid] = (29.0 + i % 6 + round_no, 30.0 + i // 6 + round_no / 2)
            self.move_seen(held, pid, last[pid], PLAYERS)
        return last

    def vault_gone(self):
        self.cluster.kill("vault")
        self.wait_log("terrain1", r"\[M2D\] ReConnect database error")

    def stopped(self, runs):
        """Scene server 1 ended its stop number `runs` by itself (no second signal): reaped, its code answered."""
        self.wait_log("terrain1", r"scene server stops, exit code", runs, timeout=EXIT_WAIT + 30)
        self.cluster.stop_program("terrain1")
        return self.stop_code(runs)

    def vault_back(self, starts):
        """vault started again (its start number `starts`), and keystone registered with it: logins load."""
        self.cluster.start_program("vault")
        self.wait_log("keystone", r"Base server register to DB server OK", starts)

    def back_in(self, held, last, starts):
        """Scene server 1 came back (its start number `starts`): its players are told, log in again at the
        first try within 30 s, at the position `last` names for each on map 1."""
        self.wait_log("keystone", r"terrain 1 first register!", starts)
        self.wait_until(lambda: all(held.bot(pid).stats.forced_out >= 1 for pid in PLAYERS),
                        "the clients of scene server 1 told", timeout=20)
        trying = time.monotonic()
        held.login(*PLAYERS)
        took = time.monotonic() - trying
        self.assertLess(took, 30.0, "back in game")
        for pid in PLAYERS:
            with self.subTest(pid=pid):
                bot = held.bot(pid)
                self.assertEqual((bot.map_id, bot.stats.login_failed), (1, 0))
                self.assertAlmostEqual(bot.position[0], last[pid][0], delta=0.11)
                self.assertAlmostEqual(bot.position[1], last[pid][1], delta=0.11)
        return took

    def test_stop_while_vault_is_down(self):
        # The saves are counted: none while playing.
        self.start_cluster(env={"CLUSTER_EXIT_SAVE_WAIT_SECONDS": str(EXIT_WAIT),
                                "CLUSTER_SAVE_EVERY_SECONDS": "3600"},
                           scripts=self.edited_scripts(EDITS))
        folder = self.cluster.program_dirs()["terrain1"]
        held = HeldPlayers(self)
        held.login(*PLAYERS)
        last = self.walk(held, 0)

        # vault comes back within the wait: the stop waits for the answers, then exits clean.
        self.vault_gone()
        self.cluster.interrupt("terrain1")       # the launcher knows of the stop: no crash to it
        self.wait_log("terrain1", r"exit drain waits up to %ds \(ExitSaveWaitSeconds\)" % EXIT_WAIT)
        self.vault_back(2)
        self.assertEqual(self.stopped(1), 0)
        self.assertEqual(self.count("terrain1", r"state not saved"), 0)
        self.assertEqual(list(folder.glob("*.kept")), [])
        self.cluster.start_program("terrain1")
        took_clean = self.back_in(held, last, 2)
        row_last, last = last, self.walk(held, 1)

        # vault stays down and a second signal hurries the stop: the states are kept, the stop says unclean.
        self.vault_gone()
        self.cluster.interrupt("terrain1")
        self.wait_log("terrain1", r"exit drain waits up to %ds" % EXIT_WAIT, 2)
        self.cluster.stop_program("terrain1")       # the second SIGINT
        self.assertEqual(self.count("terrain1", r"a second exit signal: the exit drain ends now"), 1)
        self.assertEqual(self.stop_code(2), 3)
        kept = self.matches("terrain1", KEPT)
        self.assertEqual(sorted(int(cid) for cid, _ in kept), list(PLAYERS))
        files = {path for _, path in kept}
        self.assertEqual(len(files), 1)
        path = files.pop()
        self.assertTrue(os.path.isabs(path) and os.path.exists(path), path)
        self.assertEqual(os.path.dirname(path), str(folder))

        # One digit of a state in the middle of the file changed: that state alone is set aside.
        with open(path) as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), len(PLAYERS) + 3)
        hurt = int(lines[7].split()[0]) & 0xFFFFFFFF
        at = len(lines[7]) // 2
        lines[7] = lines[7][:at] + ("1" if lines[7][at] == "0" else "0") + lines[7][at + 1:]
        with open(path, "w") as f:
            f.write("\n".join(lines))

        # Both started again: the kept states are saved first, the players come back where they were; the
        # player whose state was damaged, where its row was.
        self.vault_back(3)
        self.cluster.start_program("terrain1")
        took_kept = self.back_in(held, {**last, hurt: row_last[hurt]}, 3)
        self.wait_until(lambda: not os.path.exists(path), "the kept states file gone once all are answered")
        # vault's answers to the kept states have no player on the scene server by design: no WARN line each.
        self.assertEqual(self.count("terrain1", r"packet from db.*(luaOpcode=1104|for no player)"), 0)
        self.assertEqual(self.count("terrain1", r"kept states file \S+ is damaged \(1 line not whole \(line 8\); 1 of "
                                    r"%d states could not be read\): %d whole states read"
                                    % (len(PLAYERS), len(PLAYERS) - 1)), 1)
        self.assertEqual(len(list(folder.glob("terrain-1.kept.damaged.*"))), 1)

        held.leave(*PLAYERS)
        self.wait_online(0)
        # Each player: its login rows's spawn, then three saves (two stops and the last logout), each once; the
        # damaged one's second never reached vault.
        saves = {pid: 2 if pid == hurt else 3 for pid in PLAYERS}
        self.wait_saves(saves)
        rows, answers = self.rows(), self.save_answers()
        for pid in PLAYERS:
            with self.subTest(pid=pid):
                self.assertEqual(sorted(answers[gcid(pid)]), list(range(1, saves[pid] + 1)), "save answers")
                self.assertEqual(rows[gcid(pid)][3], saves[pid], "saves in the row")
                self.assert_position(pid, 1, [row_last[pid] if pid == hurt else last[pid]])
        self.assertEqual(self.count("keystone", r"login refused"), 0)
        # Both stops were orderly: keystone forced the players out without taking their states as lost.
        self.assertEqual(self.count("keystone", r"scene server 1 stopped in order: the states of the %d characters "
                                    r"on it were saved or kept" % len(PLAYERS)), 2)
        self.assertEqual(self.count("keystone", r"ended without an orderly stop"), 0)
        # Each stop told keystone before its link went what it saved and what it kept: nothing counted lost.
        for saved, kept in ((len(PLAYERS), 0), (0, len(PLAYERS))):
            self.assertEqual(self.count("keystone", r"scene server 1 stops in order: it saved %d states and kept %d "
                                        % (saved, kept)), 1)
        self.assertEqual(self.count("keystone", r"state lost"), 0)
        self.wait_counts_zero()
        print("\nscene server stopped while vault was down: back in game %.1f s (saved at the stop), "
              "%.1f s (kept in a file) after trying" % (took_clean, took_kept))
        self.entries_into_a_stopping_scene_server(held, 2)

    def entries_into_a_stopping_scene_server(self, held, runs):
        """Scene server 1 (stopped `runs` times so far) is frozen and told to stop, and keystone sends it the entries
        of first logins and of portals from map 2 meanwhile; vault is frozen too as it thaws, so its stop waits for
        the exit save of the player still on it: it reads the entries while it stops. Each round it refuses them
        all and exits clean; keystone forces those clients out, the movers' states saved on map 2. Started again,
        every player logs in again, every row names map 1 or 2, and vault refused no save."""
        held.login(*MOVERS, STAY)
        for pid in MOVERS:
            held.portal(pid, 2)
        saves = dict.fromkeys(MOVERS, 0)
        left_map_2 = r"handleAfterLeaveMap aid=1, cid=\d+, packid=\d+, is_same_server=0"
        loaded = r"login aid=1 pid=(?:%s) " % "|".join(map(str, FIRST))
        for round_no in range(ROUNDS):
            last = {}
            for i, pid in enumerate(MOVERS):
                last[pid] = (29.0 + i + round_no, 31.0 + round_no)
                self.move_seen(held, pid, last[pid], MOVERS)
            terrain, vault = self.terrain_pid(), self.cluster.info["programs"]["vault"]["pid"]
            refused, left, loads = (self.count("terrain1", REFUSED), self.count("keystone", left_map_2),
                                    self.count("keystone", loaded))
            forced = {pid: held.bot(pid).stats.forced_out for pid in MOVERS}
            programtest.freeze(terrain)
            try:
                self.cluster.interrupt("terrain1")
                logins = [asyncio.run_coroutine_threadsafe(self.try_login(pid), held.loop) for pid in FIRST]
                held._run(self.send_portals(held, MOVERS, 1))
                self.wait_log("keystone", left_map_2, left + len(MOVERS))
                self.wait_log("keystone", loaded, loads + len(FIRST))
                programtest.freeze(vault)
                try:
                    programtest.thaw(terrain)
                    self.wait_log("terrain1", REFUSED, refused + len(FIRST) + len(MOVERS))
                finally:
                    programtest.thaw(vault)
            finally:
                programtest.thaw(terrain)
            self.assertEqual(self.stopped(runs + round_no + 1), 0)
            self.assertEqual(sorted(int(c) for c in self.matches("terrain1", REFUSED)[refused:]),
                             sorted(FIRST + MOVERS), "entries refused as it stops")
            self.assertEqual([f.result(WAIT) for f in logins], ["forced out"] * len(FIRST))
            # The movers' clients are told; their states went back to scene server 2 and are saved there.
            self.wait_until(lambda: all(held.bot(pid).stats.forced_out > forced[pid] for pid in MOVERS),
                            "the movers' clients told")
            for pid in MOVERS:
                saves[pid] += 1
            self.wait_saves(saves)
            for pid in MOVERS:
                self.assert_position(pid, 2, [last[pid]])
            self.cluster.start_program("terrain1")
            self.wait_log("keystone", r"terrain 1 first register!", runs + round_no + 2)
            held.login(*MOVERS, *FIRST, STAY)
            self.assertEqual({pid: held.bot(pid).map_id for pid in MOVERS + FIRST + (STAY,)},
                             {**dict.fromkeys(MOVERS, 2), **dict.fromkeys(FIRST + (STAY,), 1)})
            held.leave(*FIRST)
            self.wait_online(len(MOVERS) + 1)
        held.leave(*MOVERS, STAY)
        self.wait_online(0)
        self.assertEqual({row[0] for row in self.rows().values()}, {1, 2}, "maps the rows name")
        self.assertEqual(self.count("vault", r"character save refused"), 0)
        self.assertEqual([n for n in ("terrain1", "terrain2") if self.count(n, r"save gcid=\d+ map=0\b")], [])
        self.assertEqual(self.count("keystone", r"state lost"), 0)
        self.wait_counts_zero()
        print("\nentries into a stopping scene server: %d refused in %d rounds, every player back in game"
              % (self.count("terrain1", REFUSED), ROUNDS))

    async def try_login(self, pid):
        """One login: answers "forced out" when its client is told to log in again, else how it ended (None:
        in game, then it leaves)."""
        bot = self.bot(pid)
        login = asyncio.ensure_future(bot._login())
        while not login.done() and bot.stats.forced_out == 0:
            await asyncio.sleep(0.05)
        if not login.done():
            login.cancel()
            return "forced out"
        try:
            conn, reader = login.result()
        except Exception as e:  # noqa: BLE001 - the answer
            return e
        reader.cancel()
        await conn.close()
        return None

    @staticmethod
    async def send_portals(held, pids, map_id):
        for pid in pids:
            bot, conn, _ = held.players[pid]
            bot._entered.clear()
            conn.send(bot.world.op["C2M_PORTAL"], bot.world.encode("Portal", {"map_id": map_id}), bots.ENCODE_PB)
            await conn.writer.drain()


if __name__ == "__main__":
    unittest.main()
