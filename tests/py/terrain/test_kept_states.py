"""The kept-states file of a scene server, across its stop and its next start, with keystone and vault played by
link peers. vault never answers the saves of the stop: each character's save call is kept, every message it sent
vault in order (whatever its size up to the largest message vault takes, a log row before the save or a query
after it), and only vault's answer to the last of them releases the login; one damaged line costs
that character alone, and a file that is there but cannot be read stops the start (exit 2, one line) and stays."""

import os
import re
import shutil
import signal
import time
import subprocess
import unittest

from clusterwire import opcodes, proc
from clusterwire.body import Reader

import terrain_harness as th

KEPT = "terrain-7.kept"
# cid -> what its player's data asks of the test scripts' save at the stop (see c_save_table).
PLAYERS = {21: "waits pad", 22: "waits", 23: "waits query", 24: "waits logfirst"}
# cid -> the Lua opcodes its kept save call sends vault again, in order.
KEPT_CALLS = {21: [th.M2D_SAVE], 23: [th.M2D_SAVE, th.M2D_QUERY], 24: [th.M2D_LOG, th.M2D_SAVE]}


class KeptStatesTest(th.TerrainCase):
    def stop_keeping(self):
        """A scene server whose players' saves vault does not answer, stopped: answers its folder."""
        terrain, k, v, _, _ = self.running_terrain(ExitSaveWaitSeconds=1)
        for cid, data in PLAYERS.items():
            self.login(k, cid, data, th.str_bytes(data))
            self.enter(k, cid, 1, 1)   # a copy is saved at the stop once its entry came
        terrain.send_signal(signal.SIGINT)
        sent = {}
        while len(sent) < len(PLAYERS):
            p = v.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 10)
            sent[p.uid] = p
        self.assertEqual(terrain.wait(30), 3, terrain.logs()[-3000:])
        logs = terrain.logs()
        for cid in PLAYERS:
            self.assertIn("state not saved: cid=%d aid=%d" % (cid, th.AID), logs)
        self.assertNotIn("state lost", logs)
        self.assertGreater(len(sent[th.gcid(21)].body), 70000)
        # Its last word to keystone names them kept: their logins wait for the next start's saves.
        self.assertEqual(th.stop_report(k), (sorted((th.gcid(cid), 1000 + cid) for cid in PLAYERS), []))
        self.programs.remove(terrain)
        return terrain.cwd

    def start_again(self):
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port, ExitSaveWaitSeconds=1)
        k = keystone.accept(10)
        self.addCleanup(k.close)
        th.answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10))
        r = Reader(k.recv_until(opcodes.M2B_HELD_COPIES, 10).body)
        held = sorted((r.u64(), r.u64()) for _ in range(r.u32()))
        self.assertTrue(r.boolean(), "named unasked: the states an earlier stop kept")
        v = vault.accept(10)
        self.addCleanup(v.close)
        th.answer_vault(v, v.recv_until(opcodes.M2D_REGISTER, 10), 17)
        return terrain, k, v, held

    def test_each_last_save_is_kept_and_a_damaged_line_costs_its_state_alone(self):
        folder = self.stop_keeping()
        path = folder / KEPT
        lines = path.read_text().splitlines()
        self.assertEqual(len(lines), 2 + len(PLAYERS))
        # One digit of the middle state (22's) changed.
        middle = lines[2]
        at = len(middle) // 2
        lines[2] = middle[:at] + ("1" if middle[at] == "0" else "0") + middle[at + 1:]
        path.write_text("\n".join(lines) + "\n")

        terrain, k, v, held = self.start_again()
        whole = sorted(KEPT_CALLS)
        self.assertEqual(held, [(th.gcid(cid), 1000 + cid) for cid in whole])
        sent = {}
        for _ in range(sum(len(ops) for ops in KEPT_CALLS.values())):
            p = v.recv_until(lambda p: p.uid != 0, 10)
            sent.setdefault(p.uid, []).append(p)
        for cid in whole:
            with self.subTest(cid=cid):
                calls = sent[th.gcid(cid)]
                self.assertEqual([p.lua_opcode for p in calls], KEPT_CALLS[cid])
                r = Reader(next(p for p in calls if p.lua_opcode == th.M2D_SAVE).body)
                self.assertEqual(r.string(), PLAYERS[cid])
                if "pad" in PLAYERS[cid]:
                    self.assertEqual(r.string(), "p" * 70000)
        logs = terrain.logs()
        self.assertEqual(logs.count("kept states file %s is damaged (1 line not whole (line 3); 1 of %d states could "
                                    "not be read)" % (path, len(PLAYERS))), 1, logs)
        aside = [p for p in folder.iterdir() if p.name.startswith(KEPT + ".damaged.")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(aside[0].read_text(), lines[2] + "\n")

        # vault answers the log row 24's save call sent first: no release, as the save may not be applied yet
        # (the 4042 that follows is 21's).
        log = sent[th.gcid(24)][0]
        v.send(0, lua_opcode=th.M2D_LOG + 100, uid=log.uid, packet_id=log.packet_id)
        # Each answer of vault to a call's last message releases its character's logins (4042), the last one
        # the file.
        for cid in whole:
            last = sent[th.gcid(cid)][-1]
            v.send(0, lua_opcode=last.lua_opcode + 100, uid=last.uid, packet_id=last.packet_id)
            done = k.recv_until(opcodes.M2B_COPY_SAVED, 10)
            self.assertEqual((done.uid, Reader(done.body).u64()), (th.gcid(cid), 1000 + cid))
        # The file follows the answers within the tick that took them.
        deadline = time.monotonic() + 10
        while path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(path.exists())
        self.assertEqual(terrain.stop(), 0)

    def test_a_state_lost_at_the_stop_is_no_clean_stop(self):
        terrain, k, _, _, _ = self.running_terrain(ExitSaveWaitSeconds=1)
        self.login(k, 31, "waits nosave", th.str_bytes("waits nosave"))
        self.enter(k, 31, 1, 1)
        terrain.send_signal(signal.SIGINT)
        self.assertEqual(terrain.wait(30), 3, terrain.logs()[-3000:])
        logs = terrain.logs()
        self.assertEqual(logs.count("state lost: cid=31 aid=%d: the scripts sent vault no save for it at the stop"
                                    % th.AID), 1, logs[-3000:])
        self.assertEqual(logs.count("state lost"), 1)
        self.assertFalse((terrain.cwd / KEPT).exists())
        self.assertEqual(th.stop_report(k), ([], []), "a lost state is neither saved nor kept")
        # The run marker stays: the next start tells keystone the last process lost its players' play, not
        # that their states were saved or kept.
        self.assertTrue((terrain.cwd / "terrain-7.running").exists())
        self.programs.remove(terrain)

    def test_a_player_its_last_save_call_ends_is_named_saved(self):
        # 33's save call at the stop sends nothing and waits; the call at the end of the wait sends its save and
        # ends it at once. That save went out: the report names it saved, and the stop is clean.
        terrain, k, v, _, _ = self.running_terrain(ExitSaveWaitSeconds=1)
        self.login(k, 33, "lateends", th.str_bytes("lateends"))
        self.enter(k, 33, 1, 1)
        terrain.send_signal(signal.SIGINT)
        self.assertEqual(th.stop_report(k), ([], [(th.gcid(33), 1033)]))
        self.assertEqual(terrain.wait(30), 0, terrain.logs()[-3000:])
        self.assertNotIn("state lost", terrain.logs())
        self.assertEqual(v.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 10).uid, th.gcid(33))
        self.programs.remove(terrain)

    def stop_while_vault_registers(self, cid, data, max_bytes, exit_wait):
        """vault's link is back but its registration unanswered, so what the stop sends vault waits in the
        output, bounded by `max_bytes`; the scene server with player `cid` (its `data`) is stopped. Answers the
        program, keystone's link, the new vault link and its registration."""
        terrain, k, v, _, vault = self.running_terrain(ExitSaveWaitSeconds=exit_wait,
                                                       Vault={"PendingOutputMaxBytes": max_bytes})
        self.login(k, cid, data, th.str_bytes(data))
        self.enter(k, cid, 1, 1)
        v.close()
        v2 = vault.accept(10)
        self.addCleanup(v2.close)
        reg = v2.recv_until(opcodes.M2D_REGISTER, 10)
        terrain.send_signal(signal.SIGINT)
        return terrain, k, v2, reg

    def test_a_save_that_did_not_fit_the_vault_output_at_the_stop_is_lost(self):
        cases = [
            # The scripts do not wait for 26's answer, so the player goes at once, and its state with it.
            ("the call does not wait", 26, "plain", 16),
            # The log row before the save fits the output, the padded save does not. The scripts say they wait,
            # but end the player inside the call: no answer of vault tells the save reached it.
            ("the call ends its player itself", 27, "waits logfirst pad endsincall", 4096),
        ]
        for what, cid, data, max_bytes in cases:
            with self.subTest(what):
                terrain, k, _, _ = self.stop_while_vault_registers(cid, data, max_bytes, 1)
                self.assertEqual(terrain.wait(30), 3, terrain.logs()[-3000:])
                logs = terrain.logs()
                self.assertEqual(logs.count("state lost: cid=%d aid=%d: its save at the stop did not fit the vault "
                                            "link's waiting output" % (cid, th.AID)), 1, logs[-3000:])
                self.assertEqual(logs.count("state lost: cid=%d " % cid), 1)
                self.assertIn("[M2D] link down and its waiting output is full", logs)
                self.assertEqual(th.stop_report(k), ([], []), "a lost state is neither saved nor kept")
                self.programs.remove(terrain)

    def test_a_query_dropped_after_the_save_at_the_stop(self):
        # The stop's save fits the output, the query its call sends after it does not. The scripts end the
        # player on vault's answer to the save, which comes once the registration is answered. With a packet id
        # of its own the query was not the save: the state is saved, and named so. Under the save's packet id
        # the answer cannot tell which went: lost.
        cases = [("a query with its own packet id", 23, "waits queryown", True),
                 ("a query under the save's packet id", 28, "waits query", False)]
        for n, (what, cid, data, saved) in enumerate(cases, 1):
            with self.subTest(what):
                terrain, k, v2, reg = self.stop_while_vault_registers(cid, data, 80, 10)
                # The cases share a log folder: this one's drop is the n-th.
                terrain.wait_for(re.escape("[M2D] link down and its waiting output is full"), count=n)
                th.answer_vault(v2, reg, 17)
                save = v2.recv_until(lambda p: p.lua_opcode == th.M2D_SAVE, 10)
                v2.send(0, b"", lua_opcode=th.D2M_SAVED, uid=save.uid, packet_id=save.packet_id)
                self.assertEqual(th.stop_report(k), ([], [(th.gcid(cid), 1000 + cid)] if saved else []))
                self.assertEqual(terrain.wait(30), 0 if saved else 3, terrain.logs()[-3000:])
                self.assertEqual(terrain.logs().count("state lost: cid=%d " % cid), 0 if saved else 1)
                self.programs.remove(terrain)

    def test_a_scene_server_that_gave_up_on_vault_names_the_code_it_ends_with(self):
        # Its give-up line said "exiting with code 4", and the stop that kept its player's state ended it with 3.
        terrain, k, v, _, vault = self.running_terrain(ExitSaveWaitSeconds=1)
        self.login(k, 24, "waits", th.str_bytes("waits"))
        self.enter(k, 24, 1, 1)
        vault.close()
        v.close()
        self.assertEqual(terrain.wait(30), 3, terrain.logs()[-3000:])
        logs = terrain.logs()
        self.assertIn("state not saved: cid=24 aid=%d" % th.AID, logs)
        gave_up = re.findall(r"\[ERROR\].*(gave up on vault at .*)", logs)
        self.assertEqual(len(gave_up), 1, logs[-3000:])
        self.assertTrue(gave_up[0].endswith("(Reconnect.Count, Reconnect.TimeSpan); exiting with code 4, or 3 if its "
                                            "stop keeps or loses a state"), gave_up[0])
        self.assertEqual(re.findall(r"scene server stops, exit code (\d+)", logs), ["3"])
        self.programs.remove(terrain)

    def test_a_save_still_waiting_for_vault_at_the_end_is_not_named_saved(self):
        # The scripts do not wait for 25's save, which waits in the output for a vault link that never comes back:
        # it goes nowhere, so the report names only 24's state, kept, and 25's is lost at ERROR.
        terrain, k, v, _, vault = self.running_terrain(ExitSaveWaitSeconds=1)
        for cid, data in ((24, "waits"), (25, "plain")):
            self.login(k, cid, data, th.str_bytes(data))
            self.enter(k, cid, 1, 1)
        vault.close()
        v.close()
        self.assertEqual(terrain.wait(30), 3, terrain.logs()[-3000:])
        logs = terrain.logs()
        self.assertEqual(logs.count("state lost: cid=25 aid=%d: its save at the stop still waited for the vault link "
                                    "at the end" % th.AID), 1, logs[-3000:])
        self.assertEqual(logs.count("state lost"), 1)
        self.assertEqual(th.stop_report(k), ([(th.gcid(24), 1024)], []))
        self.programs.remove(terrain)

    def test_a_file_that_cannot_be_read_stops_the_start_and_stays(self):
        setpriv = shutil.which("setpriv")
        cases = [("a folder in its place", None, "Is a directory")]
        nobody = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"] if setpriv else None
        # The operator's case: the file is root's, mode 0600, and the scene server runs as another user (where
        # that user may run the build and read the maps).
        if nobody and os.geteuid() == 0 and subprocess.run(
                nobody + ["sh", "-c", 'test -x "$0" && test -r "$1"', proc.binary("terrain"),
                          str(th.FIXTURES / "maps" / "map_1.map")]).returncode == 0:
            cases.append(("owned by another user, mode 0600", nobody, "Permission denied"))
        os.chmod(self.tmp, 0o755)
        for i, (what, prefix, reason) in enumerate(cases):
            with self.subTest(what):
                name = "unreadable%d" % i
                folder = self.tmp_dir(name)
                logs = self.tmp_dir("log_" + name)
                for d in (folder, logs):
                    os.chmod(d, 0o777)
                path = folder / KEPT
                if prefix is None:
                    path.mkdir()
                else:
                    path.write_text("terrain kept states 2\nend 0\n")
                    os.chmod(path, 0o600)
                before = path.read_text() if path.is_file() else None
                cfg = self.config(7, proc.free_port(), proc.free_port(), name)
                os.chmod(cfg, 0o644)
                os.chmod(self.scripts(), 0o755)
                argv = (prefix or []) + [proc.binary("terrain"), cfg, "7"]
                terrain = self.start(argv, name=name, cwd=folder, log_dir=logs)
                self.assertEqual(terrain.wait(30), 2, terrain.logs()[-3000:])
                lines = [line for line in terrain.stderr().splitlines() if line.strip()]
                self.assertEqual(lines, ["kept states file %s cannot be read (%s): the start stops and leaves it "
                                         "as it is; make it readable by the user the scene server runs as, or move "
                                         "it away to give its states up" % (path, reason)])
                logged = "".join(f.read_text(errors="replace") for f in terrain.log_files())
                self.assertIn(lines[0], logged, logged[-1500:])
                self.assertEqual(path.read_text() if path.is_file() else None, before)
                self.assertTrue(path.exists())
                self.assertEqual([p.name for p in folder.iterdir() if p.name.startswith(KEPT + ".")], [])
                # No player came: the next start must not take this one for a crash.
                self.assertEqual(list(folder.glob("*.running")), [], "run marker left")
                self.programs.remove(terrain)


if __name__ == "__main__":
    unittest.main()
