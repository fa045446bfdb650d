"""keystone on the sample world's script tree, with vault and the gateway played by link peers: a login is
never left unanswered, also when its load cannot be sent (no vault link); one repeated while its load is under way
loads nothing more, and loads again once that load is lost (its link gone, or left unanswered past the wait); and
what a client can make the scripts repeat at will writes a bounded log."""

import os
import re
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from clusterwire import bots
from clusterwire.body import Writer
from clusterwire.link import unpack_routing_prefix
from clusterwire.schema import read_lua_opcodes

from kspeers import (AID, B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2P_PLAYER_GAME_LOGIN, M2B_AFTER_ENTER_MAP,
                     M2B_CHARACTER_LOGIN_RSP, M2B_REQUEST_SPACE, M2B_TO_LUA, KeystoneCase, gpid)

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
OPS = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
PID = 61
PK_TO_GAME, GAME_TO_GAME = 35, 40      # what a cross-server gateway sends for the scripts


class SampleLoginTest(KeystoneCase):
    def start_sample(self, scene=False, load_wait=None, **settings):
        """keystone on the sample tree, linked to vault and its gateway (and scene server 3, running map 1);
        answers the gateway and the scene server. One window of the log limits lasts the whole test, so that
        the bounds of the log lines are exact. With load_wait, on a copy of the tree whose repeated logins wait
        that many seconds on a load under way."""
        scripts = SAMPLE / "scripts"
        if load_wait is not None:
            scripts = Path(tempfile.mkdtemp(prefix='keystone-sample-'))
            self.addCleanup(shutil.rmtree, scripts, True)
            shutil.copytree(SAMPLE / "scripts", scripts, dirs_exist_ok=True)
            login_lua = scripts / "Keystone" / "logic" / "login.lua"
            text = login_lua.read_text()
            self.assertIn("local LOAD_WAIT = 30 ", text)
            login_lua.write_text(text.replace("local LOAD_WAIT = 30 ", "local LOAD_WAIT = %d " % load_wait))
        self.start(accept=False, ScriptDir=str(scripts) + "/", LANG="en",
                   Reconnect={'Count': 1000, 'TimeSpan': 200}, Log={'LimitSeconds': 3600}, **settings)
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        if not scene:
            return gw, None
        s3 = self.scene(3, [(1, 1, 50)])
        self.assertEqual(s3.registered(), 0)
        return gw, s3

    def test_a_login_whose_load_cannot_be_sent_is_answered_login_failed(self):
        gw, _ = self.start_sample()
        # vault goes away for good: keystone keeps trying to reach it and has no link meanwhile.
        self.vault.close()
        self.assertTrue(self.prog.wait_text('[B2D] ReConnect database error', 30))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], Writer().string("hero").string("10.0.0.5").bytes(), packid=2001)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.assertTrue(self.prog.wait_text('login refused aid=7 pid=%d: no vault link' % PID, 5))
        self.assert_written_at('[INFO ]', 'login refused aid=7 pid=%d: no vault link' % PID)
        self.assert_written_at('[WARN ]', 'b2dSendPacket, no vault link')

    def test_a_login_repeated_after_its_load_was_lost_with_the_vault_link_is_answered_login_failed(self):
        gw, _ = self.start_sample()
        login = Writer().string("hero").string("10.0.0.5").bytes()
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        self.vault.link.expect(lambda p: p.lua_opcode == OPS["B2D_LOAD_CHARACTER"], 10, 'the load')
        # vault dies with the load unanswered; the client tries again while keystone has no vault link.
        self.vault.close()
        self.assertTrue(self.prog.wait_text('[B2D] ReConnect database error', 30))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        # A client repeating its login meanwhile is answered each time, and writes a bounded log.
        for packid in range(2003, 2103):
            gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=packid)
        for _ in range(2003, 2103):
            gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        text = self.prog.text()
        self.assertLessEqual(text.count('b2dSendPacket, no vault link'), 2 * 10)  # a console copy at most
        self.assertGreater(text.count('b2dSendPacket, no vault link'), 0)

    def assert_written_at(self, level, needle):
        """Each log line with `needle` is at `level`: what a client sees while vault or its scene server is away
        is no fault of keystone's."""
        lines = [line for line in self.prog.text().splitlines() if needle in line and line.startswith('[')]
        self.assertTrue(lines and all(line.startswith(level) for line in lines), lines)

    def loads_until(self, last_pid):
        """The tickets of the loads vault gets, by player id, up to and with the load of last_pid."""
        tickets = {}
        while last_pid not in tickets:
            r = self.vault.link.expect(lambda p: p.lua_opcode == OPS["B2D_LOAD_CHARACTER"], 10, 'a load').reader()
            key, _ = r.u64(), r.string()
            tickets.setdefault(key & 0xffffffff, []).append(r.u32())
        return tickets

    def answer_load(self, ticket, generation):
        character = Writer().u64(gpid(PID)).string("hero").u32(1).f32(1).f32(2).boolean(False).u32(generation)
        self.vault.link.send_op(0, character.u32(ticket).bytes(), lua=OPS["D2B_CHARACTER"], packid=2001)

    def entered_generation(self, scene):
        """The load generation that the first entry of the player carries to its scene server."""
        r = scene.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean()), (gpid(PID), gpid(PID), "hero", True))
        r.i32(), r.f32(), r.f32(), r.string(), r.u32(), r.u32()     # length; x, y, nick, moves, sequence
        return r.u32()

    def test_a_login_repeated_while_its_load_is_under_way_loads_once_and_writes_a_bounded_log(self):
        gw, scene = self.start_sample(scene=True)
        login = Writer().string("hero").string("10.0.0.5").bytes()
        for packid in range(2001, 2101):
            gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=packid)
        # Another client's login behind them: its load comes once all the repeats were handled.
        gw.client(PID + 1, OPS["C2B_CHARACTER_LOGIN"], Writer().string("other").string("10.0.0.6").bytes(),
                  packid=2101)
        tickets = self.loads_until(PID + 1)
        self.assertEqual(len(tickets[PID]), 1, "one load for a hundred logins")
        # The answer to that load makes the player.
        self.answer_load(tickets[PID][0], 5)
        self.assertEqual(self.entered_generation(scene), 5)
        text = self.prog.text()
        self.assertEqual(text.count('load aid=7 pid=%d ticket=' % PID), 1)
        self.assertEqual(text.count('login repeated while its load is under way aid=7 pid=%d' % PID), 10)

    def test_a_login_repeated_after_its_load_went_unanswered_on_a_link_that_stayed_loads_again(self):
        # vault keeps the link but never answers the load (a worker stuck or failed on it): a login repeated
        # past the wait loads again instead of waiting on it for good.
        gw, scene = self.start_sample(scene=True, load_wait=4)
        login = Writer().string("hero").string("10.0.0.5").bytes()
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        first = self.loads_until(PID)[PID]
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        self.assertTrue(self.prog.wait_text('login repeated while its load is under way aid=7 pid=%d' % PID, 10))
        time.sleep(5)
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2003)
        second = self.loads_until(PID)[PID]
        self.assertNotEqual(first, second)
        # The script writes the line after the load went out.
        self.prog.wait_for(re.escape('load aid=7 pid=%d ticket=' % PID), count=2)
        self.assertEqual(self.prog.text().count('load aid=7 pid=%d ticket=' % PID), 2,
                         "a load for the first login and one for the late repeat")
        # Should the first answer come after all, it makes no player; the latest one's does.
        self.answer_load(first[0], 1)
        self.assertTrue(self.prog.wait_text('answer to an earlier load dropped aid=7 pid=%d' % PID, 10))
        self.answer_load(second[0], 2)
        self.assertEqual(self.entered_generation(scene), 2)

    def test_a_login_repeated_after_its_vault_link_was_lost_loads_again_and_the_latest_load_makes_the_player(self):
        gw, scene = self.start_sample(scene=True)
        login = Writer().string("hero").string("10.0.0.5").bytes()
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        first = self.loads_until(PID)[PID][0]
        # The link goes with the load unanswered; keystone links to vault again, and the client tries again.
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('[B2D] ReConnect database successfuy', 10))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        second = self.loads_until(PID)[PID][0]
        self.assertNotEqual(first, second)
        # The first load's answer, delivered late, makes no player; the latest one's does.
        self.answer_load(first, 1)
        self.assertTrue(self.prog.wait_text('answer to an earlier load dropped aid=7 pid=%d' % PID, 10))
        self.answer_load(second, 2)
        self.assertEqual(self.entered_generation(scene), 2)

    def test_an_older_vaults_answer_makes_a_player_that_carries_no_generation_once(self):
        gw, scene = self.start_sample(scene=True)
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], Writer().string("hero").string("10.0.0.5").bytes(), packid=2001)
        self.loads_until(PID)
        # No generation and no ticket: the answer as a vault of an older build writes it. Only the vault link's
        # answers get this far, so it answers the load under way.
        character = Writer().u64(gpid(PID)).string("hero").u32(1).f32(1).f32(2).boolean(False)
        self.vault.link.send_op(0, character.bytes(), lua=OPS["D2B_CHARACTER"], packid=2001)
        r = scene.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean()), (gpid(PID), gpid(PID), "hero", True))
        r.i32(), r.f32(), r.f32(), r.string(), r.u32(), r.u32()     # length; x, y, nick, moves, sequence
        r.expect_end()                                              # no generation, never a made-up 0
        self.prog.wait_for(re.escape('character without a load generation gpid='))
        self.assertEqual(self.prog.text().count('character without a load generation gpid='), 1)
        # The same answer again finds no load under way: it makes no second player.
        self.vault.link.send_op(0, character.bytes(), lua=OPS["D2B_CHARACTER"], packid=2001)
        self.assertTrue(self.prog.wait_text('answer to no load under way dropped aid=7 pid=%d ticket=0' % PID, 10))
        with self.assertRaises(AssertionError):
            scene.expect(B2M_CHARACTER_LOGIN, 0.5)

    def test_only_the_vault_link_answers_a_load(self):
        # A proven cross-server gateway of a listed type and a scene server send vault's answer to the load under
        # way, its very ticket included: neither makes a player.
        gw, scene = self.start_sample(scene=True, Keystone={'PkProxyTypes': '7'})
        pk = self.gateway(aid=900, harbor_type=7)
        self.assertEqual(pk.registered()[0], AID)
        # A player online: cross-server messages naming it pass keystone's line check and reach the scripts.
        self.place(gw, scene, Writer().string("hero").string("10.0.0.5").bytes())
        other = PID + 1
        gw.client(other, OPS["C2B_CHARACTER_LOGIN"], Writer().string("second").string("10.0.0.6").bytes(),
                  packid=2002)
        ticket = self.loads_until(other)[other][0]
        character = Writer().u64(gpid(other)).string("forged").u32(1).f32(1).f32(2).boolean(False).u32(9)
        forged = character.u32(ticket).bytes()
        for opcode in (PK_TO_GAME, GAME_TO_GAME):
            pk.link.send_op(opcode, forged, lua=OPS["D2B_CHARACTER"], uid=gpid(PID), packid=2002)
        scene.send(M2B_TO_LUA, forged, uid=gpid(PID), packid=2002, lua=OPS["D2B_CHARACTER"])
        self.prog.wait_for(lambda text: text.count('vault answer %d from another link dropped'
                                                   % OPS["D2B_CHARACTER"]) >= 3, 10)
        # The load is still under way: vault's answer to it makes the player.
        character = Writer().u64(gpid(other)).string("second").u32(1).f32(1).f32(2).boolean(False).u32(5)
        self.vault.link.send_op(0, character.u32(ticket).bytes(), lua=OPS["D2B_CHARACTER"], packid=2002)
        r = scene.expect(B2M_CHARACTER_LOGIN).reader()
        self.assertEqual((r.u64(), r.u64(), r.string()), (gpid(other), gpid(other), "second"))

    def place(self, gw, scene, login):
        """The character logs in and plays on scene 3 (one character per account: gcid = gpid)."""
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2001)
        load = self.vault.link.expect(lambda p: p.lua_opcode == OPS["B2D_LOAD_CHARACTER"], 10, 'the load').reader()
        self.assertEqual((load.u64(), load.string()), (gpid(PID), "hero"))
        character = Writer().u64(gpid(PID)).string("hero").u32(1).f32(1).f32(2).boolean(False).u32(1).u32(load.u32())
        self.vault.link.send_op(0, character.bytes(), lua=OPS["D2B_CHARACTER"], packid=2001)
        scene.expect(B2M_CHARACTER_LOGIN)
        scene.expect(B2M_ENTER_MAP)
        scene.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=gpid(PID), packid=2001)
        scene.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=gpid(PID), packid=2001)
        gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 10, 'game login')

    def test_a_client_asking_for_a_portal_at_will_writes_a_bounded_log(self):
        gw, scene = self.start_sample(scene=True)
        self.place(gw, scene, Writer().string("hero").string("10.0.0.5").bytes())
        # The scene server passes each portal request on, here to a map that does not exist.
        for packid in range(3001, 3101):
            scene.send(M2B_REQUEST_SPACE, Writer().u32(99).bytes(), uid=gpid(PID), packid=packid,
                       lua=OPS["M2B_PORTAL"])
        lines = lambda: self.prog.text().count('portal gpid=%d to map 99' % gpid(PID))  # noqa: E731
        deadline = time.monotonic() + 10
        while lines() < 10 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)             # the rest of the requests, handled by now, wrote nothing more
        self.assertEqual(lines(), 10)

    def test_a_resume_refused_while_the_scene_server_is_away_is_answered_login_failed(self):
        gw, scene = self.start_sample(scene=True, Keystone={'PlayerLogoutTimeout': 60})
        login = Writer().string("hero").string("10.0.0.5").bytes()
        self.place(gw, scene, login)
        # The client goes, then its scene server; the client comes back within the logout time-out: its resume
        # is refused, and it is told so instead of being left waiting.
        gw.leave(PID, soft=False)
        scene.link.close()
        self.assertTrue(self.prog.wait_text('removeTerrain terrainId:3', 10))
        gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=2002)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.assertTrue(self.prog.wait_text('resume refused aid=7 pid=%d' % PID, 5))
        # What a client sees while its scene server is away: no fault of keystone's.
        self.assert_written_at('[INFO ]', 'resume refused aid=7 pid=%d' % PID)
        # A client repeating it meanwhile is answered each time, and writes a bounded log.
        for packid in range(2003, 2103):
            gw.client(PID, OPS["C2B_CHARACTER_LOGIN"], login, packid=packid)
        for _ in range(2003, 2103):
            gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.prog.wait_for(re.escape('resume aid=7 pid=%d ' % PID), count=10)
        self.assertEqual(self.prog.text().count('resume aid=7 pid=%d ' % PID), 10)

    def test_only_the_address_the_gateway_appends_is_taken(self):
        self.start(accept=False, ScriptDir=str(SAMPLE / "scripts") + "/", LANG="en")
        self.vault.accept()
        self.vault.register()
        self.assertTrue(self.prog.wait_text('sample world starts', 30))
        gw = self.gateway()
        gw.registered()
        load = OPS["B2D_LOAD_CHARACTER"]
        cases = [
            # (what the client sent before the gateway's address, loaded)
            ("an address of its own after the nick", Writer().string("hero").string("6.6.6.6"), False),
            ("a nick that swallows the gateway's text", Writer().u8(9 + 9).raw(b"hero66666"), False),
            ("bytes after the nick", Writer().string("hero").raw(b"\x00"), False),
            ("a nick alone", Writer().string("hero"), True),
        ]
        for n, (what, sent, loaded) in enumerate(cases):
            with self.subTest(what):
                pid = PID + 1 + n
                body = sent.string("10.0.0.5").bytes()
                gw.client(pid, OPS["C2B_CHARACTER_LOGIN"], body, packid=2001 + n)
                if loaded:
                    got = self.vault.link.expect(lambda p: p.lua_opcode == load, 10, 'the load').reader()
                    self.assertEqual((got.u64(), got.string()), (gpid(pid), "hero"))
                else:
                    gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
                    self.assertTrue(self.prog.wait_text('login refused aid=7 pid=%d: the body is not' % pid, 5))
                    self.assertIsNone(self.vault.link.recv_or_none(0.3), 'no load')

    def test_a_nick_the_row_cannot_hold_or_with_control_characters_is_refused_for_good_before_any_load(self):
        # The row's nick is VARCHAR(64) of a utf8mb4 table: 64 characters, not bytes, of text MySQL takes; an
        # empty nick names nobody; control characters would reach other clients' terminals.
        gw, _ = self.start_sample()
        world = bots.World()
        cases = [
            # (nick bytes, loaded)
            (b"a" * 64, True),
            ("\u00e9".encode() * 64, True),                  # 64 characters in 128 bytes
            ("\U0001F600".encode() * 64, True),              # 256 bytes, the most a fitting nick has
            (b"a" * 65, False),
            (b"", False),
            ("\u00e9".encode() * 65, False),
            (b"a" * 1000, False),
            (b"bad\xff", False),                            # not UTF-8
            (b"\xc0\xaf", False),                           # an overlong form
            (b"\xe0\x80\xaf", False),                       # overlong in three bytes
            (b"\xf0\x82\x82\xac", False),                   # overlong in four bytes
            (b"\x80", False),                               # a continuation byte without a lead
            (b"\xed\xa0\x80", False),                       # a surrogate
            (b"\xf4\x90\x80\x80", False),                   # past U+10FFFF
            (b"cut\xe2\x82", False),                        # a character cut short
            # A zero byte: the script's text stops at it, and the row would hold what came before it.
            (b"a\x00b", False),
            (b"\x00abc", False),
            (b"abc\x00", False),
            (b"a" * 63 + b"\x00" + b"a" * 63, False),       # its length takes two bytes of the body
            # Control characters would reach the other clients raw: C0, DEL and C1 (U+0080-U+009F).
            (b"\x1b[31mred", False),                        # a terminal's colour sequence
            (b"\x01", False),
            (b"tab\tbed", False),
            (b"line\n", False),
            (b"\x1f", False),
            (b"del\x7f", False),
            ("\u0080".encode(), False),
            ("x\u009b31m".encode(), False),                 # the one-character CSI
            ("\u009f".encode(), False),
            (b" ", True),                                   # the first one past the C0 range
            (b"~", True),                                   # the last one before DEL
            ("\u00a0".encode(), True),                      # the first one past the C1 range
            ("\u00c0".encode(), True),                      # its second byte 0x80, as a C1's
            ("\u0100\u0880".encode(), True),                # 0x80-0x9F bytes in longer characters
        ]
        load = OPS["B2D_LOAD_CHARACTER"]
        for n, (nick, loaded) in enumerate(cases):
            with self.subTest(nick=nick[:12], size=len(nick)):
                pid = PID + 1 + n
                body = Writer().string(nick).string("10.0.0.5").bytes()
                gw.client(pid, OPS["C2B_CHARACTER_LOGIN"], body, packid=2001 + n)
                if loaded:
                    got = self.vault.link.expect(lambda p: p.lua_opcode == load, 10, 'the load').reader()
                    self.assertEqual((got.u64(), got.string_bytes()), (gpid(pid), nick))
                    continue
                answer = gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
                _, keys, rest = unpack_routing_prefix(answer.body)
                failed = world.decode("LoginFailed", rest)
                self.assertEqual((keys, failed["gpid"], failed.get("permanent")), ([gpid(pid)], gpid(pid), True))
                self.assertIn("1 to 64 characters", failed["reason"])
                self.assertIn("no zero byte or other control character", failed["reason"])
                self.assertIsNone(self.vault.link.recv_or_none(0.3), 'no load')
        # Once: a client that tries again is refused again, and still nothing is loaded.
        gw.client(PID + 4, OPS["C2B_CHARACTER_LOGIN"], Writer().string(b"a" * 65).string("10.0.0.5").bytes(),
                  packid=2100)
        gw.link.expect(lambda p: p.lua_opcode == OPS["B2C_LOGIN_FAILED"], 10, 'LoginFailed')
        self.assertIsNone(self.vault.link.recv_or_none(0.3), 'no load')


if __name__ == "__main__":
    unittest.main()
