import os
import resource
import socket
import time
import unittest
from pathlib import Path

from kspeers import (AID, B2D_LUA_RELOAD, B2M_LUA_RELOAD, B2P_LUA_RELOAD, CLIENT_KICKPLAYER_BY_GM, CM2B_GET_MAP_LIST,
                     CM2B_LUA_RELOAD, CM2B_REGISTER, D2B_LUA_RELOAD_RSP, KeystoneCase, M2B_LUA_RELOAD_RSP,
                     MSG_DO_MONITOR, P2B_LUA_RELOAD_RSP, TOKEN, copied_fixture_tree, gpid)
from clusterwire.body import Writer
from clusterwire.opcodes import CM2B_CFG_RELOAD
from kspeers import Link

ANTI_ADDICTION = 30000


class AdminTest(KeystoneCase):
    def setUp(self):
        super().setUp()
        self.start(Keystone={'CommanderLoginTimeout': 2})
        self.gw = self.gateway()
        self.gw.registered()
        self.sc = self.scene(3, [(1001, 1001, 100)])
        self.sc.registered()

    def tool(self):
        t = Link.connect_to(self.ports['cmd'])
        self.addCleanup(t.close)
        return t

    def register(self, t, token):
        t.send_op(CM2B_REGISTER, Writer().string(token).bytes())
        return t.expect(lambda p: p.opcode == CM2B_REGISTER, 5, 'register answer').reader()

    def test_token_is_checked_never_logged_and_bounded_in_tries(self):
        t = self.tool()
        self.assertEqual(self.register(t, 'wrong-token-0001').u8(), 1)
        r = self.register(t, TOKEN)
        self.assertEqual((r.u8(), r.u32()), (0, 1))
        bad = self.tool()
        for _ in range(3):
            self.assertEqual(self.register(bad, 'wrong-token-0002').u8(), 1)
        self.assertTrue(bad.closed(5), 'closed after three wrong tokens')
        idle = self.tool()
        self.assertTrue(idle.closed(6), 'an unregistered connection is closed after the login time-out')
        text = self.prog.text()
        for secret in (TOKEN, 'wrong-token-0001', 'wrong-token-0002'):
            self.assertNotIn(secret, text)

    def test_packets_before_registration_write_bounded_lines(self):
        # Anyone who reaches the port may send packets before registering: each is dropped, and the lines
        # saying so stay few however many come.
        t = self.tool()
        for _ in range(300):
            t.send_op(CM2B_GET_MAP_LIST, b'')
        self.assertEqual(self.register(t, TOKEN).u8(), 0)
        self.assertLessEqual(self.prog.text().count('sock not login'), 30)

    def test_the_anti_addiction_message_runs_a_script_only_for_a_registered_tool(self):
        t = self.tool()
        t.send_op(ANTI_ADDICTION, Writer().string('before').bytes(), lua=ANTI_ADDICTION)
        self.assertTrue(self.prog.wait_text('this opcode is not allowed = %d' % ANTI_ADDICTION, 5))
        self.assertEqual(self.register(t, TOKEN).u8(), 0)
        t.send_op(ANTI_ADDICTION, Writer().string('after').bytes(), lua=ANTI_ADDICTION)
        self.assertEqual(self.vault.event('anti'), 'anti after')

    def test_idle_connections_never_keep_the_right_token_out(self):
        # More idle connections than tool indexes: the right token still gets in, and every one of them is
        # closed after the login time-out.
        count = 1003
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 200), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        idle = []
        for _ in range(count):
            s = socket.create_connection(('127.0.0.1', self.ports['cmd']), timeout=10)
            self.addCleanup(s.close)
            idle.append(s)
        t = self.tool()
        r = self.register(t, TOKEN)
        self.assertEqual((r.u8(), r.u32()), (0, 1))
        for n, s in enumerate(idle):
            s.settimeout(10)
            try:
                self.assertEqual(s.recv(1), b'', 'idle connection %d closed' % n)
            except ConnectionResetError:
                pass
        self.assertFalse(t.closed(0.5), 'the registered tool stays')

    def test_a_configuration_reload_keeps_a_token_in_use(self):
        # A reload that brings no token keeps the one in use; a new token replaces it.
        t = self.tool()
        self.assertEqual(self.register(t, TOKEN).u8(), 0)
        config = Path(self.prog.dir) / 'server.lua'
        original = config.read_text()
        line = 'CommanderToken = "%s",' % TOKEN
        self.assertIn(line, original)
        for text, token, refused in ((original.replace(line, ''), TOKEN, None),
                                     (original.replace(line, 'CommanderToken = "",'), TOKEN, None),
                                     (original.replace(line, 'CommanderToken = "Fresh-Token-0042",'),
                                      'Fresh-Token-0042', TOKEN)):
            with self.subTest(token=token, text=text[-200:]):
                config.write_text(text)
                reloads = self.prog.text().count('Get Config:PlayerLogoutTimeout=')
                t.send_op(CM2B_CFG_RELOAD, bytes([1, 0, 0, 0]))
                self.assertEqual(t.expect(lambda p: p.opcode == CM2B_CFG_RELOAD, 5).reader().u8(), 0)
                self.prog.wait_for(lambda log, n=reloads: log.count('Get Config:PlayerLogoutTimeout=') > n, 10)
                self.assertEqual(self.register(self.tool(), token).u8(), 0)
                if refused is not None:
                    self.assertEqual(self.register(self.tool(), refused).u8(), 1)
        self.assertIn('the token in use stays', self.prog.text())
        self.assertNotIn('Fresh-Token-0042', self.prog.text())

    def test_reload_is_relayed_to_every_tier_and_answers_come_back(self):
        t = self.tool()
        r = self.register(t, TOKEN)
        self.assertEqual(r.u8(), 0)
        idx = r.u32()
        t.send_op(CM2B_LUA_RELOAD, bytes([1, 1, 1, 1]))
        own = t.expect(lambda p: p.opcode == CM2B_LUA_RELOAD, 5, 'own answer')
        self.assertEqual((own.packet_id, own.reader().u8()), (idx, 0))
        self.assertEqual(self.sc.expect(B2M_LUA_RELOAD).packet_id, idx)
        self.assertEqual(self.vault.link.expect(lambda p: p.opcode == B2D_LUA_RELOAD, 5).packet_id, idx)
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == B2P_LUA_RELOAD, 5).packet_id, idx)
        self.sc.send(M2B_LUA_RELOAD_RSP, b'\x00', packid=idx)
        self.vault.link.send_op(D2B_LUA_RELOAD_RSP, b'\x00', packid=idx)
        self.gw.link.send_op(P2B_LUA_RELOAD_RSP, b'\x00', packid=idx)
        for opcode in (M2B_LUA_RELOAD_RSP, D2B_LUA_RELOAD_RSP, P2B_LUA_RELOAD_RSP):
            got = t.expect(lambda p, o=opcode: p.opcode == o, 5, 'answer %d' % opcode)
            self.assertEqual(got.packet_id, idx)

    def test_map_list_kick_and_injected_message(self):
        t = self.tool()
        idx = self.register(t, TOKEN)
        self.assertEqual(idx.u8(), 0)
        idx = idx.u32()
        t.send_op(CM2B_GET_MAP_LIST)
        r = t.expect(lambda p: p.opcode == CM2B_GET_MAP_LIST, 5).reader()
        self.assertEqual((r.u8(), r.u8(), r.u16(), r.string(), r.string()), (0, 1, 3, '127.0.0.1', '127.0.0.1'))
        ok, _ = self.vault.eval('external.createPlayer(%d, 5) local t = external.getCharacterByGpid(%d) '
                                'external.createSpace(1001, 0, false) local i = Packet(0, 0, 4) i:writeInt(1) '
                                'return t.obj:teleport(1, i, %d, "k", 0)' % (gpid(9), gpid(9), gpid(5)))
        self.assertTrue(ok)
        t.send_op(CLIENT_KICKPLAYER_BY_GM, b'kick', uid=gpid(5))
        back = t.expect(lambda p: p.opcode == CLIENT_KICKPLAYER_BY_GM, 5)
        self.assertEqual((back.uid, back.packet_id, back.body), (gpid(9), idx, b'kick'))
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == CLIENT_KICKPLAYER_BY_GM, 5).uid, gpid(9))
        t.send_op(CLIENT_KICKPLAYER_BY_GM, b'kick', uid=gpid(6))
        self.assertIsNone(t.recv_or_none(0.5), 'an unknown character gets no answer')
        # An injected message with a Lua opcode of 101-900 reaches the internal entry point as the tool's.
        t.send_op(0, b'', lua=150, uid=gpid(11))
        self.assertEqual(self.vault.event('internal'), 'internal %d false 150 %d' % (gpid(11), idx))
        # What the scripts answer with the tool's packet id goes to the tool, not to the gateway.
        self.vault.eval('local p = Packet(%d, 994, 4) p:writeInt(3) return external.b2cSendPacket(p)' % idx)
        self.assertEqual(t.expect(lambda p: p.lua_opcode == 994, 5).packet_id, idx)

    def test_latency_probe_passes_every_tier_with_time_stamps(self):
        self.gw.link.send_op(MSG_DO_MONITOR, Writer().u64(1).bytes(), packid=2222)
        to_scene = self.sc.expect(MSG_DO_MONITOR)
        # keystone appends its U64 time stamp and the target's id (scene id, 0 for vault); the sending
        # socket then adds its own U64 send stamp.
        self.assertEqual((to_scene.packet_id, to_scene.reader().u64(), to_scene.body[-9]), (2222, 1, 3))
        to_vault = self.vault.link.expect(lambda p: p.opcode == MSG_DO_MONITOR, 5)
        self.assertEqual((to_vault.packet_id, to_vault.body[-9]), (2222, 0))
        self.sc.send(MSG_DO_MONITOR, to_scene.body, packid=2222)
        back = self.gw.link.expect(lambda p: p.opcode == MSG_DO_MONITOR, 5)
        self.assertEqual(back.packet_id, 2222)
        self.assertTrue(back.body.startswith(to_scene.body))
        self.assertGreater(len(back.body), len(to_scene.body))



# Every copy of keystone knows it; a configuration takes it only by naming it.
BUILT_IN_TOKEN = 'Gq7TmZrXwKp3LdVs9#'


class GuessingTest(KeystoneCase):
    def tool(self):
        t = Link.connect_to(self.ports['cmd'])
        self.addCleanup(t.close)
        return t

    def spend_free_tries(self, token):
        """Starts keystone and sends the free wrong tokens of the address on one connection (then closed)."""
        self.start()
        first = self.tool()
        for _ in range(3):
            first.send_op(CM2B_REGISTER, Writer().string(token).bytes())
            self.assertEqual(first.expect(lambda p: p.opcode == CM2B_REGISTER, 5).reader().u8(), 1)
        self.assertTrue(first.closed(5))

    def test_wrong_tokens_slow_down_per_address_across_connections(self):
        self.spend_free_tries('wrong-token-0003')
        # A guesser starting afresh on new connections gets one check per growing slot (1 s, then 2 s, ...).
        guessers = [self.tool() for _ in range(4)]
        for g in guessers:
            g.send_op(CM2B_REGISTER, Writer().string('wrong-token-0004').bytes())
        deadline = time.monotonic() + 2.5
        answered = 0
        for g in guessers:
            p = g.recv_or_none(max(0.0, deadline - time.monotonic()))
            answered += p is not None and p.opcode == CM2B_REGISTER
        self.assertLessEqual(answered, 2, 'guesses checked within 2.5 s')
        for g in guessers:
            g.close()
        # The right token is still accepted when the address's slot comes.
        t = self.tool()
        t.send_op(CM2B_REGISTER, Writer().string(TOKEN).bytes())
        r = t.expect(lambda p: p.opcode == CM2B_REGISTER, 30, 'register answer').reader()
        self.assertEqual(r.u8(), 0)
        text = self.prog.text()
        self.assertIn('administration logins from 127.0.0.1 slowed down', text)
        for secret in (TOKEN, 'wrong-token-0003', 'wrong-token-0004'):
            self.assertNotIn(secret, text)

    def test_registrations_waiting_for_their_turn_are_bounded_per_address(self):
        self.spend_free_tries('wrong-token-0005')
        # Now every token from the address waits for its slot: only a few wait, the others are closed at
        # once (each one used to wait with its whole packet). Each is as long as a login may be (a longer one
        # is not even read before the login time-out).
        crowd = [self.tool() for _ in range(12)]
        for c in crowd:
            c.send_op(CM2B_REGISTER, Writer().string('y' * 4000).bytes())
        time.sleep(0.5)
        closed = sum(c.closed(0.2) for c in crowd)
        self.assertGreaterEqual(closed, 12 - 4)
        self.assertIn('already wait for their turn: connection closed', self.prog.text())

    def test_the_built_in_token_is_taken_only_when_named(self):
        # Named in the configuration, the built-in token works and keystone warns about it at start.
        self.start(Keystone={'CommanderToken': BUILT_IN_TOKEN})
        t = self.tool()
        t.send_op(CM2B_REGISTER, Writer().string(BUILT_IN_TOKEN).bytes())
        self.assertEqual(t.expect(lambda p: p.opcode == CM2B_REGISTER, 10).reader().u8(), 0)
        self.assertIn('settings left at their built-in values', self.prog.text())
        self.assertNotIn(BUILT_IN_TOKEN, self.prog.text())

    def test_a_token_text_that_cannot_be_read_is_a_wrong_token(self):
        # An unreadable, overlong or empty text is refused, never taken as empty.
        self.start()
        for body in (Writer().string('x' * 5000).bytes(), b'\x05ab', b'\xff', Writer().string('').bytes()):
            t = self.tool()
            t.send_op(CM2B_REGISTER, body)
            self.assertEqual(t.expect(lambda p: p.opcode == CM2B_REGISTER, 10).reader().u8(), 1, body[:8])
            t.close()


class ReloadOutcomeTest(KeystoneCase):
    """The tool's answer to keystone's own script reload, on a script tree the test changes."""

    tool = AdminTest.tool
    register = AdminTest.register

    def setUp(self):
        super().setUp()
        self.scripts = copied_fixture_tree(self)
        self.start(ScriptDir=str(self.scripts) + '/')

    def test_own_reload_answer_tells_whether_the_reload_went_through(self):
        t = self.tool()
        self.assertEqual(self.register(t, TOKEN).u8(), 0)
        probe = self.scripts / 'Keystone' / 'logic' / 'probe.lua'
        good = 'reload scripts successfully!'
        cases = [
            ('the tree as it is', None, 0, good),
            ('a file that does not compile', 'PROBE = = 1\n', 1,
             'reload scripts failed: reload file : %s fail' % probe),
            ('a file that raises while it runs', 'error("raised on purpose")\n', 1,
             'reload scripts failed: reload file : %s fail' % probe),
            ('an entry point gone', 'SAVED_LOGOUT = c_logout\nc_logout = nil\n', 1,
             'reload scripts failed: reg_luaInteface failed'),
            ('the tree mended', 'c_logout = c_logout or SAVED_LOGOUT\n', 0, good),
        ]
        for n, (what, text, code, line) in enumerate(cases, 1):
            with self.subTest(what):
                if text is not None:
                    probe.write_text(text)
                    os.utime(probe, (1000000 + n, 1000000 + n))  # a new modification time for each case
                seen, successes = self.prog.logs().count(line), self.prog.logs().count(good)
                t.send_op(CM2B_LUA_RELOAD, bytes([1, 0, 0, 0]))
                own = t.expect(lambda p: p.opcode == CM2B_LUA_RELOAD, 5, 'own answer')
                self.assertEqual(own.reader().u8(), code)
                self.prog.wait_for(lambda text, l=line, c=seen: text.count(l) > c, 10)
                if code != 0:
                    # Written in order: a success line of this reload would be there before its failure line.
                    self.assertEqual(self.prog.logs().count(good), successes, 'no success line for a failure')


class ToolConnectionLinesTest(KeystoneCase):
    """A tool closes its connection after its commands, and a load run opens hundreds: no error. Their lines are
    INFO and limited as one kind; a peer link that closes is still an ERROR, and so is a connection to the tools'
    port that closes before it proved itself (a tool of another world, a port scan)."""

    tool = AdminTest.tool
    register = AdminTest.register

    def test_tools_closing_their_connections_write_limited_info_lines(self):
        limit, tools = 10, 40
        self.start(Log={'LimitLines': limit, 'LimitSeconds': 3600})
        gw = self.gateway()
        gw.registered()
        self.tool().close()
        for _ in range(tools):
            t = self.tool()
            self.assertEqual(self.register(t, TOKEN).u8(), 0)
            t.close()
        # Every connection closed before is gone once a new one gets the first index.
        deadline = time.monotonic() + 15
        while True:
            t = self.tool()
            first = self.register(t, TOKEN)
            t.close()
            if (first.u8(), first.u32()) == (0, 1):
                break
            self.assertLess(time.monotonic(), deadline, 'the closed tool connections are still held')
            time.sleep(0.1)
        self.close_gateway(gw)
        self.prog.stop()        # every line written out
        closed = [line for line in self.prog.text().splitlines() if 'Set Net Error' in line]
        tools_closed = [line for line in closed if 'name=sckB2Cmd' in line]
        self.assertTrue(tools_closed)
        self.assertLessEqual(len(tools_closed), limit)
        self.assertEqual(len([line for line in tools_closed if '[INFO ]' not in line]), 1, tools_closed)
        self.assertIn('[ERROR]', tools_closed[0], 'the unproven one, closed first')
        self.assertEqual(len([line for line in closed if 'name=sckB2P' in line and '[ERROR]' in line]), 1, closed)


if __name__ == '__main__':
    unittest.main()
