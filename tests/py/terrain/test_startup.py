"""Scene-server start-up: refused settings, script trees and worlds end the process with a non-zero code
and their message; a good start registers with keystone, then vault, and starts the world once. What keystone
sends before the world has started waits for it, in order."""

import re
import time
import unittest

from clusterwire import link, messages, opcodes, proc
from clusterwire.body import Reader, Writer

import terrain_harness as th


def reached(cid):
    """What the scene server logs for an entry of character cid that came before its world: waiting (or, from an
    older build, refused)."""
    return (r"the character login of cid=%d waits for the script world to start|call_initPlayer fail, aid=\d+, "
            r"cid=%d, .*login refused" % (cid, cid))


def held(report):
    """The character keys a 4041 names."""
    r = Reader(report.body)
    keys = []
    for _ in range(r.u32()):
        keys.append(r.u64())
        r.u64()
    return keys


class StartupFailureTest(th.TerrainCase):
    def test_refused_start_ups(self):
        nobody = proc.free_port()
        cases = [
            # (name, start_terrain keyword arguments, text expected in the output or logs)
            ("no id argument", {"args": lambda cfg: [cfg]}, "Usage:"),
            ("empty map pattern", {"MapDataScenePath": ""}, "bad setting MapDataScenePath: empty"),
            ("map pattern without a conversion", {"MapDataScenePath": "maps/map.map"},
             "terrain MapDataScenePath is not a valid pattern!"),
            ("missing entry point", {"Terrain": {"ScriptDir": "terrain_broken"}},
             "terrain, lua function c_try_logout not exists"),
            ("zero keystone port", {"Keystone": {"MapPort": 0}},
             "bad setting Keystone.MapPort: 0 is out of range"),
            ("keystone not listening", {"keystone_port": nobody}, "gave up on keystone at 127.0.0.1:"),
        ]
        # The save wait must stay below keystone's answer wait, which the launcher writes to both programs.
        disagree = "settings disagree: Terrain.SaveWaitSeconds=%d must be at least 1 and below " \
                   "Keystone.SceneAnswerWaitSeconds=%d"
        cases += [
            ("save wait at the answer wait", {"Terrain": {"SaveWaitSeconds": 59}}, disagree % (59, 59)),
            ("answer wait below the default save wait", {"Keystone": {"SceneAnswerWaitSeconds": 20}},
             disagree % (30, 20)),
            ("negative save wait", {"Terrain": {"SaveWaitSeconds": -1}, "Keystone": {"SceneAnswerWaitSeconds": 5}},
             disagree % (-1, 5)),
        ]
        # Whoever started it reads the cause in one line on stderr, naming the setting or argument.
        stderr_lines = {
            "no id argument": "no scene-server id given: start it as ",
            "keystone not listening": "cannot reach keystone at 127.0.0.1:%d (Keystone.Host, Keystone.MapPort) in "
                                      % nobody,
        }
        # Cases that give up on a peer: exit code 4 and one ERROR line naming it and the settings.
        gave_up = {"keystone not listening": r"gave up on keystone at 127\.0\.0\.1:\d+ after 3 tries 100 ms apart "
                                             r"\(Reconnect\.Count, Reconnect\.TimeSpan\)"}
        for name, kwargs, text in cases:
            with self.subTest(name):
                terrain = self.start_terrain(name=name.replace(" ", "_"), **kwargs)
                code = terrain.wait(20)
                self.assertNotEqual(code, 0, name)
                self.assertIn(text, terrain.logs())
                if name in stderr_lines:
                    lines = [line for line in terrain.stderr().splitlines() if line.strip()]
                    self.assertEqual(len(lines), 1, terrain.stderr())
                    self.assertIn(stderr_lines[name], lines[0])
                if name in gave_up:
                    self.assertEqual(code, 4)
                    self.assertEqual(terrain.count(r"\[ERROR\].*" + gave_up[name]), 1, "one line gives up")
                # No player came: the next start must not take this one for a crash.
                self.assertEqual(list(terrain.cwd.glob("*.running")), [], "run marker left")
                self.programs.remove(terrain)
                terrain.assert_no_sanitizer_reports()

    def test_a_run_marker_stays_only_for_a_crash_keystone_has_not_heard_of(self):
        """terrain-<id>.running: a start that ends before any player could come leaves none of its own; one a
        crashed process left stays until keystone heard of the crash (the trailing Bool of the first 4041)."""
        nobody = proc.free_port()
        cases = [
            # (name, marker there at start, how far the start goes, marker there at the end)
            ("gives up on vault", False, "vault away", False),
            ("crashed, gives up on keystone", True, "keystone away", True),
            ("crashed, stopped before its registration was answered", True, "unanswered", True),
            ("crashed, stopped after its report", True, "reported", False),
        ]
        for name, crashed, how, left in cases:
            with self.subTest(name):
                folder = self.tmp_dir(name.replace(" ", "_").replace(",", ""))
                marker = folder / "terrain-7.running"
                if crashed:
                    marker.write_text("scene server runs\n")
                keystone, vault = self.listeners()
                terrain = self.start_terrain(7, nobody if how == "keystone away" else keystone.port,
                                             nobody if how == "vault away" else vault.port, name=folder.name)
                if how == "keystone away":
                    self.assertEqual(terrain.wait(20), 4)
                else:
                    k = keystone.accept(10)
                    reg = k.recv_until(opcodes.M2B_REGISTER, 10)
                    if how == "unanswered":
                        terrain.stop()
                    else:
                        th.answer_keystone(k, reg)
                        r = Reader(k.recv_until(opcodes.M2B_HELD_COPIES, 10).body)
                        self.assertEqual(r.u32(), 0)
                        self.assertTrue(r.boolean())
                        self.assertEqual(r.boolean(), crashed, "the last process crashed")
                        if how == "vault away":
                            self.assertEqual(terrain.wait(20), 4)
                        else:
                            v = vault.accept(10)
                            th.answer_vault(v, v.recv_until(opcodes.M2D_REGISTER, 10), 17)
                            k.recv_until(lambda p: p.lua_opcode == th.M2B_WORLD, 10)
                            self.assertEqual(terrain.stop(), 0)
                            v.close()
                    k.close()
                self.assertEqual(marker.exists(), left)
                self.programs.remove(terrain)
                terrain.assert_no_sanitizer_reports()

    def test_a_second_process_of_an_id_in_its_folder_is_refused_in_one_line(self):
        # It took the first one's run marker for a crash ("ended without an orderly stop"), read its kept states
        # and tried keystone's refusal of the taken id for ever.
        keystone, vault = self.listeners()
        first = self.start_terrain(7, keystone.port, vault.port, name="taken")
        k = keystone.accept(10)
        th.answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10))
        second = self.start_terrain(7, keystone.port, vault.port, name="taken")
        self.assertEqual(second.wait(20), 2)
        marker = first.cwd / "terrain-7.running"
        self.assertEqual([line for line in second.stderr().splitlines() if line.strip()], [
            "scene server 7 already runs from this folder (%s is held by a running scene server of this id): a "
            "second one with its id is refused" % marker])
        self.assertNotIn("without an orderly stop", second.logs())
        with self.assertRaises(TimeoutError):
            keystone.accept(1)                          # it never dialled keystone
        self.assertTrue(first.running)
        self.assertTrue(marker.exists())
        self.programs.remove(second)
        second.assert_no_sanitizer_reports()
        k.close()

    def test_an_id_keystone_holds_for_another_is_tried_reconnect_count_times_and_named_once(self):
        # keystone refuses an id another scene server holds; the refused one tried again for ever, an ERROR each
        # time. The harness's Reconnect.Count is 3.
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port)
        k = keystone.accept(10)
        for _ in range(3):
            th.answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10), result=255)
        self.assertEqual(terrain.wait(20), 4)
        self.assertEqual(terrain.count(r"\[ERROR\].*keystone refused the registration of scene server 7 "
                                       r"\(retCode=255\): another scene server holds the id; trying again up to 3 "
                                       r"times"), 1)
        # The give-up line says how the tries were paced: the wait after each refusal doubled from
        # Reconnect.TimeSpan (100 ms here), not a fixed Reconnect.TimeSpan apart.
        self.assertEqual(re.findall(r"registration refused (\d) time\(s\) in a row, registering again in (\d+) ms",
                                    terrain.logs()), [("1", "100"), ("2", "200")])
        self.assertEqual(terrain.count(r"\[ERROR\].*gave up on keystone at 127\.0\.0\.1:%d after 3 refused tries "
                                       r"with waits doubling from 100 ms up to 30 s \(Reconnect\.Count, "
                                       r"Reconnect\.TimeSpan\); exiting with code 4" % keystone.port), 1)
        self.assertEqual(terrain.count("ms apart"), 0)
        self.programs.remove(terrain)
        terrain.assert_no_sanitizer_reports()
        k.close()

    def test_failed_world_ends_the_process(self):
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port, TerrainTest={"FailInitWorld": 1})
        k = keystone.accept(10)
        reg = k.recv_until(opcodes.M2B_REGISTER, 10)
        th.answer_keystone(k, reg)
        v = vault.accept(10)
        vreg = v.recv_until(opcodes.M2D_REGISTER, 10)
        # A login before the world waits for it; the world fails, and the process ends without having taken it
        # (nor answered it: keystone keeps what it sent on a link that is gone).
        g = th.gcid(1)
        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(g, 1001, "early", True, th.str_bytes("x")), uid=g,
               packet_id=3001)
        terrain.wait_for(reached(1))
        th.answer_vault(v, vreg, 5)
        self.assertNotEqual(terrain.wait(30), 0)
        self.assertIn("c_initWorld failed", terrain.logs())
        self.assertEqual([p.opcode for p in k.expect_closed(10) if p.uid == g], [])
        k.close()
        v.close()


class RegistrationTest(th.TerrainCase):
    def test_an_answer_that_does_not_prove_the_secret_gets_nothing_more(self):
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port)
        k = keystone.accept(10)
        reg = k.recv_until(opcodes.M2B_REGISTER, 10)
        messages.read_terrain_register(reg.body, k.handshake)
        forged = messages.Handshake("not-the-cluster-secret", k.handshake.challenge)
        forged.nonce = k.handshake.nonce
        k.send(opcodes.B2M_REGISTER_RSP, messages.terrain_register_rsp(0, th.AID, 0, forged), packet_id=reg.packet_id)
        # Nothing more goes out on that link, and vault is not dialled on its word.
        self.assertEqual([p.opcode for p in k.expect_closed(10)], [])
        terrain.wait_for("B2M_REGISTER_RSP on .* without a valid proof of ClusterSecret, link closed", 5)
        with self.assertRaises(TimeoutError):
            vault.accept(0.3)
        k2 = keystone.accept(10)
        self.addCleanup(k2.close)
        th.answer_keystone(k2, k2.recv_until(opcodes.M2B_REGISTER, 10))
        v = vault.accept(10)
        self.addCleanup(v.close)
        th.answer_vault(v, v.recv_until(opcodes.M2D_REGISTER, 10), 17)
        k2.recv_until(lambda p: p.lua_opcode == th.M2B_WORLD, 10)
        k.close()

    def test_refusals_are_retried_and_the_world_starts_once(self):
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port)
        k = keystone.accept(10)
        reg = k.recv_until(opcodes.M2B_REGISTER, 10)
        # Refused (id taken): the same connection registers again after a back-off, vault is not dialled yet.
        first, terrain_id, segments = th.answer_keystone(k, reg, result=255)
        self.assertEqual((first, terrain_id), (True, 7))
        self.assertEqual(sorted(segments), [(1, 1, 100), (10, 20, 0)])
        again = k.recv_until(opcodes.M2B_REGISTER, 10)
        with self.assertRaises(TimeoutError):
            vault.accept(0.2)
        self.assertEqual(th.answer_keystone(k, again)[:2], (True, 7))

        v = vault.accept(10)
        vreg = v.recv_until(opcodes.M2D_REGISTER, 10)
        self.assertEqual(th.answer_vault(v, vreg, 0, result=2), (7, 0))
        vreg = v.recv_until(opcodes.M2D_REGISTER, 10)
        self.assertEqual(th.answer_vault(v, vreg, 17), (7, 0))
        world = k.recv_until(lambda p: p.lua_opcode == th.M2B_WORLD, 10)
        self.assertEqual(Reader(world.body).i32(), 1)

        # Lost vault link: the replacement resumes registration 17; the world is not started again.
        v.close()
        v2 = vault.accept(10)
        vreg = v2.recv_until(opcodes.M2D_REGISTER, 10)
        self.assertEqual(th.answer_vault(v2, vreg, 17), (7, 17))
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        echo = k.recv_until(lambda p: p.lua_opcode in (th.M2B_ECHO, th.M2B_WORLD), 5)
        self.assertEqual(echo.lua_opcode, th.M2B_ECHO)
        self.assertEqual(Reader(echo.body).string(), "internal:false:0")
        self.assertEqual(terrain.stop(), 0)
        k.close()
        v2.close()

    def test_a_refused_scene_server_waits_longer_each_try_and_says_once_what_to_check(self):
        keystone, vault = self.listeners()
        terrain = self.start_terrain(7, keystone.port, vault.port)    # Reconnect.TimeSpan 100 ms

        def unanswered(conn):
            """Another secret: the registration is closed without an answer."""
            conn.recv_until(opcodes.M2B_REGISTER if conn.listener is keystone else opcodes.M2D_REGISTER, 10)
            conn.close()

        def address_refused(conn):
            """An address the allow list does not name: the listener's notice (8, the address), then closed."""
            conn.send(opcodes.CLIENT_IP_LIMIT, Writer().string("127.0.0.1").bytes())
            conn.close()

        # (link, listener, how it refuses, what its one line says)
        cases = [
            ("keystone", keystone, unanswered, "refused (closed without an answer): check that ClusterSecret is "
                                               "the same here and in keystone's configuration"),
            ("vault", vault, address_refused, "refused: its listener does not admit our address 127.0.0.1; "
                                              "list it in Vault.AllowPeers on vault"),
        ]
        for name, listener, refuse, says in cases:
            with self.subTest(name):
                tried = []
                for _ in range(4):
                    conn = listener.accept(10)
                    conn.listener = listener
                    tried.append(time.monotonic())
                    refuse(conn)
                # From Reconnect.TimeSpan, doubling (never shorter; a busy machine may add).
                for k, (a, b) in enumerate(zip(tried, tried[1:])):
                    self.assertGreaterEqual(b - a, 0.9 * 0.1 * 2 ** k, "wait %d" % k)
                line = "registration with %s at 127.0.0.1:%d " % (name, listener.port)
                self.assertEqual(terrain.count(r"\[ERROR\].*" + re.escape(line + "refused")), 1,
                                 "one line for the episode")
                self.assertIn(line + says, terrain.logs())
                conn = listener.accept(10)
                self.addCleanup(conn.close)
                if listener is keystone:
                    first, _, _ = th.answer_keystone(conn, conn.recv_until(opcodes.M2B_REGISTER, 10))
                    # None was accepted before: still the first registration, which forces out the players
                    # keystone had on this server's last run.
                    self.assertTrue(first)
                else:
                    th.answer_vault(conn, conn.recv_until(opcodes.M2D_REGISTER, 10), 17)
                terrain.wait_for(re.escape(line) + r"accepted after 4 refused tries", 10)
                # The episode's line is the only ERROR of the refused tries: their closes are the refusal's.
                link_name = {"keystone": "sckM2B", "vault": "sckM2D"}[name]
                self.assertEqual(terrain.count(r"\[ERROR\].*name=%s\b" % link_name), 0, "an ERROR line a try")
        self.assertEqual(terrain.count(r"OpCode error"), 0)



class BeforeTheWorldTest(th.TerrainCase):
    """keystone accepts the scene server and sends it entries at once; the world starts only when vault accepts
    it. A move's entry carries the state keystone kept for it: refused, that state would be gone."""

    def registered_without_world(self, keystone, vault, identity, name=None, **overrides):
        """The scene server registered with keystone (start identity `identity`) and dialled vault, whose answer
        is held back: (program, keystone link, vault link, vault's registration)."""
        terrain = self.start_terrain(7, keystone.port, vault.port, name=name, **overrides)
        k = keystone.accept(10)
        self.addCleanup(k.close)
        th.answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10), identity)
        v = vault.accept(10)
        self.addCleanup(v.close)
        return terrain, k, v, v.recv_until(opcodes.M2D_REGISTER, 10)

    def send_entry(self, k, cid, data, is_login):
        g = th.gcid(cid)
        k.send(opcodes.B2M_CHARACTER_LOGIN, th.character_login(g, 1000 + cid, "p%d" % cid, is_login,
                                                              th.str_bytes(data)),
               uid=g, packet_id=3000 + cid if is_login else 0)
        k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1001).u32(1).u32(1).boolean(is_login).bytes(), uid=g,
               packet_id=4000 + cid if is_login else 0)

    def started_again(self, keystone, k):
        """keystone is started again (start identity 2): link k drops and the scene server registers with the new
        one; answers its link."""
        k.close()
        k2 = keystone.accept(10)
        self.addCleanup(k2.close)
        th.answer_keystone(k2, k2.recv_until(opcodes.M2B_REGISTER, 10), 2)
        return k2

    def until_echo(self, k):
        """What the scene server sent keystone up to its answer to an echo sent now."""
        k.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_INTERNAL_ECHO)
        k.recv_until(lambda p: p.lua_opcode == th.M2B_ECHO, 10)
        return k.skipped

    @staticmethod
    def told(packets, cid):
        """What the packets told keystone of character cid, in order: init, entered, login answer, logout, saved."""
        names = {th.M2B_INIT: "init", th.M2B_LOGOUT: "logout"}
        said = []
        for p in packets:
            if p.uid != th.gcid(cid):
                continue
            if p.opcode == opcodes.M2B_AFTER_ENTER_MAP:
                said.append(("entered", Reader(p.body).boolean()))
            elif p.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP:
                said.append(("created", Reader(p.body).boolean()))
            elif p.opcode == opcodes.M2B_COPY_SAVED:
                said.append("saved")
            elif p.lua_opcode in names:
                said.append(names[p.lua_opcode])
        return said

    def test_entries_wait_for_the_world_and_go_on_in_order(self):
        keystone, vault = self.listeners()
        terrain, k, v, vreg = self.registered_without_world(keystone, vault, 1)
        # A move's entry with its state, then a first login; both come before the world.
        self.send_entry(k, 51, "moved", False)
        self.send_entry(k, 52, "row", True)
        terrain.wait_for(reached(51))
        terrain.wait_for(reached(52))
        # keystone's own probe (a uid: its fence) is answered in order with what it sent before, so it waits
        # with them; a gateway's probe is answered at once.
        k.send(opcodes.MSG_DO_MONITOR, b"", uid=th.gcid(51), packet_id=777)
        k.send(opcodes.MSG_DO_MONITOR, b"probe", packet_id=778)
        self.assertEqual(k.recv_until(opcodes.MSG_DO_MONITOR, 10).packet_id, 778)
        th.answer_vault(v, vreg, 17)
        seen = self.until_echo(k)
        first = [p for p in seen if p.opcode != opcodes.M2B_HELD_COPIES][0]
        self.assertEqual(first.lua_opcode, th.M2B_WORLD, "the world starts first")
        self.assertEqual(self.told(seen, 51), ["init", ("entered", True)])
        self.assertEqual(self.told(seen, 52), ["init", ("created", True), ("entered", True)])
        fence = [i for i, p in enumerate(seen) if p.opcode == opcodes.MSG_DO_MONITOR]
        entered = [i for i, p in enumerate(seen) if p.opcode == opcodes.M2B_AFTER_ENTER_MAP]
        self.assertEqual([seen[i].packet_id for i in fence], [777])
        self.assertGreater(fence[0], max(entered), "the fence is answered after what came before it")
        terrain.wait_for(r"the script world started: the 5 messages of keystone that waited for it are handled$")
        self.assertEqual(terrain.count(r"login refused"), 0)
        self.assertEqual(terrain.stop(), 0)

    def test_entries_of_a_keystone_started_again_are_saved_for_it(self):
        # keystone is started again while its entry waits for the world: the copy it makes is logged out for
        # the keystone that is gone (saved), and named to the new one as held from then on; nothing else of it
        # reaches the new one.
        keystone, vault = self.listeners()
        terrain, k, v, vreg = self.registered_without_world(keystone, vault, 1)
        self.send_entry(k, 53, "moved later", False)     # its logout ends when B2M_END_LOGOUTS comes
        terrain.wait_for(reached(53))
        k2 = self.started_again(keystone, k)
        # The state its entry carries is named to the new keystone at once, unasked (kept true: no report of
        # this process's players), however long the world takes: that keystone holds the character's logins
        # until the copy is saved, instead of loading its older row once its own report wait is over.
        early = k2.recv_until(opcodes.M2B_HELD_COPIES, 10)
        self.assertEqual(held(early), [th.gcid(53)])
        r = Reader(early.body)
        r.u32(), r.u64(), r.u64()
        self.assertTrue(r.boolean())
        self.send_entry(k2, 54, "row", True)
        terrain.wait_for(reached(54))
        th.answer_vault(v, vreg, 17)
        seen = self.until_echo(k2)
        # Named again once the copy is there, never as none before it: an empty report would let keystone load
        # the character's older row.
        self.assertEqual([held(p) for p in seen if p.opcode == opcodes.M2B_HELD_COPIES], [[th.gcid(53)]])
        self.assertEqual(self.told(seen, 53), [])
        self.assertEqual(self.told(seen, 54), ["init", ("created", True), ("entered", True)])
        k2.send(opcodes.B2M_TO_LUA, lua_opcode=th.B2M_END_LOGOUTS)
        self.assertEqual(self.told(self.until_echo(k2), 53), ["saved", "logout"])
        terrain.wait_for(r"keystone was started again: logging out the 1 players it does not have")
        self.assertEqual(terrain.stop(), 0)

    def test_a_stop_before_the_world_says_which_states_of_a_keystone_that_is_gone_it_loses(self):
        # A move's entry carries the state its keystone kept; that keystone gone, the entry waiting here is the
        # one place left of it. A stop before the world loses it: said, and no clean stop. A first login's state
        # is in its row, a move returned meanwhile (given up, "plays on") is saved where it went back to, and
        # what the keystone of now sent it keeps and sends again.
        keystone, vault = self.listeners()
        terrain, k, v, vreg = self.registered_without_world(keystone, vault, 1)
        self.send_entry(k, 55, "moved", False)
        self.send_entry(k, 56, "row", True)
        self.send_entry(k, 57, "went back", False)
        k.send(opcodes.B2M_LOGOUT, Writer().boolean(False).boolean(True).boolean(True).bytes(), uid=th.gcid(57))
        terrain.wait_for(reached(57))
        k2 = self.started_again(keystone, k)
        self.send_entry(k2, 58, "kept by the keystone of now", False)
        terrain.wait_for(reached(58))
        self.assertEqual(terrain.stop(), 3)
        self.assertEqual(re.findall(r"state lost: cid=(\d+)", terrain.logs()), ["55"])

    def test_what_waits_for_a_world_that_does_not_start_is_bounded(self):
        # vault never accepts the scene server (say its allow list lacks it): what keystone sends meanwhile
        # would be held for as long as the process runs. Past the bound the start ends, naming each state the
        # held entries carry: the keystone of now keeps its own and sends them again (exit code 4); one of a
        # keystone that is gone is lost (exit code 3).
        for gone in (False, True):
            with self.subTest(gone=gone):
                keystone, vault = self.listeners()
                terrain, k, v, vreg = self.registered_without_world(keystone, vault, 1, name="bounded%d" % gone,
                                                                    Keystone={"BeforeWorldMaxBytes": 2000})
                if gone:
                    self.send_entry(k, 61, "moved", False)
                    terrain.wait_for(reached(61))
                    k = self.started_again(keystone, k)
                self.send_entry(k, 62, "moved", False)
                self.send_entry(k, 63, "row", True)
                for i in range(40):
                    k.send(opcodes.B2M_TO_LUA, b"x" * 100, lua_opcode=th.B2M_INTERNAL_ECHO)
                self.assertEqual(terrain.wait(30), 3 if gone else 4, terrain.logs()[-3000:])
                logs = terrain.logs()
                self.assertEqual(len(re.findall(r"passed Keystone.BeforeWorldMaxBytes=2000 bytes .*the start ends, "
                                                r"exiting with code 4, or 3 if it loses a state", logs)), 1)
                self.assertEqual(re.findall(r"state lost: cid=(\d+)", logs), ["61"] if gone else [])
                self.assertEqual(re.findall(r"state kept by keystone: cid=(\d+)", logs), ["62"])
                self.assertEqual(terrain.count(r"call_initPlayer"), 0)
                self.programs.remove(terrain)


if __name__ == "__main__":
    unittest.main()
