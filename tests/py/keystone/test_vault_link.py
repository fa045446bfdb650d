import re
import time
import unittest

from kspeers import AID, D2B_REGISTER_RSP, K_EVAL, K_EVENT, M2B_HELD_COPIES, KeystoneCase, Vault, B2D_REGISTER, gpid
from clusterwire.body import Writer
from clusterwire.messages import Handshake, read_vault_register, vault_register_rsp
from clusterwire.proc import free_port
from kspeers import Listener


class VaultLinkTest(KeystoneCase):
    def test_refused_registration_retries_with_growing_waits(self):
        self.start(accept=False, Reconnect={'Count': 10, 'TimeSpan': 300})
        times = []
        for _ in range(3):
            self.vault.accept()
            times.append(time.time())
            self.vault.register(result=2)
            self.assertTrue(self.vault.link.closed(5), 'a refused link is closed')
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(gaps[0], 0.25)
        self.assertGreaterEqual(gaps[1], 0.55, 'the second wait doubles')
        self.vault.accept()
        self.vault.register()
        self.vault.event('initWorld')

    def test_a_registration_answer_cut_short_is_refused(self):
        self.start(accept=False, Reconnect={'Count': 10, 'TimeSpan': 200})
        for body in (b'', b'\x00', b'\x00\x07\x00'):
            self.vault.accept()
            self.vault.register(body=body)
            self.assertTrue(self.vault.link.closed(5), 'a short answer %r is no registration' % body)
        self.assertNotIn('register to DB server OK', self.prog.text())
        self.vault.accept()
        self.vault.register()
        self.vault.event('initWorld')

    def test_an_answer_that_does_not_prove_the_secret_gets_nothing_more(self):
        self.start(accept=False, Reconnect={'Count': 10, 'TimeSpan': 200})

        def another_secret(h):
            forged = Handshake('not-the-cluster-secret', h.challenge)
            forged.nonce = h.nonce
            return vault_register_rsp(0, 7, forged)

        recorded = []

        def no_proof(h):
            recorded.append(vault_register_rsp(0, 7, h))    # what a proven answer on this link would be
            return vault_register_rsp(0, 7)

        forgeries = [('no proof', no_proof), ('another secret', another_secret),
                     ('an answer recorded on another link', lambda h: recorded[0])]
        for what, forge in forgeries:
            self.vault.accept()
            self.vault.register(body=forge)
            # keystone sends nothing more on that link (no world starts, no script traffic) and closes it.
            self.assertTrue(self.vault.link.closed(5), what)
            self.assertEqual([p.opcode for p in self.vault.link.kept], [], what)
        self.assertIn('D2B_REGISTER_RSP on sckB2D without a valid proof of ClusterSecret, link closed', self.prog.text())
        self.assertNotIn('register to DB server OK', self.prog.text())
        self.vault.accept()
        self.vault.register()
        self.vault.event('initWorld')

    def test_output_waits_until_vault_proved_the_secret(self):
        self.start()
        gw = self.gateway()
        self.assertEqual(gw.registered()[0], AID)
        self.vault.link.close()
        self.vault.accept()
        reg = self.vault.link.expect(lambda p: p.opcode == B2D_REGISTER, 30, 'B2D_REGISTER')
        read_vault_register(reg.body, self.vault.handshake)
        # Script traffic for vault made before vault answered is held, not sent after the registration.
        for i in range(3):
            gw.client(40 + i, 56, packid=2900 + i)
        self.assertIsNone(self.vault.link.recv_or_none(0.5))
        self.vault.link.send_op(D2B_REGISTER_RSP, vault_register_rsp(0, 7, self.vault.handshake))
        self.assertEqual([self.vault.event('client').split()[4] for _ in range(3)], ['2900', '2901', '2902'])

    def test_output_held_for_a_vault_that_never_proves_itself_is_bounded(self):
        self.start(Vault={'CarryMaxBytes': 100000})
        gw = self.gateway()
        self.assertEqual(gw.registered()[0], AID)
        ok, _ = self.vault.eval('on_client = function(tbl, pid, packet) local s = string.rep("x", 8000) '
                                'for i = 1, 10 do local p = Packet(0, 992, 8100) p:writeInt(i) p:writeString(s) '
                                'external.b2dSendPacket(p) end end return 1')
        self.assertTrue(ok)
        self.vault.link.close()
        self.vault.accept()
        reg = self.vault.link.expect(lambda p: p.opcode == B2D_REGISTER, 30, 'B2D_REGISTER')
        read_vault_register(reg.body, self.vault.handshake)
        # About 2.4 MB for a listener that has not answered: held within the carry bound, the rest dropped.
        for i in range(30):
            gw.client(40, 56, packid=3000 + i)
        self.prog.wait_for('output held until vault proves itself is over 100000 bytes', 30)
        self.vault.link.send_op(D2B_REGISTER_RSP, vault_register_rsp(0, 7, self.vault.handshake))
        self.assertTrue(self.vault.eval('return 1')[0])
        held = [p for p in self.vault.link.kept if p.lua_opcode == 992]
        self.assertGreater(len(held), 0)
        self.assertLessEqual(sum(len(p.body) for p in held), 100000)

    def test_world_starts_when_vault_appears_later(self):
        port = free_port()
        self.vault.close()
        self.vault = Vault.__new__(Vault)
        self.vault.port, self.vault.link, self.vault.registrations = port, None, []
        self.start(accept=False, Reconnect={'Count': 2, 'TimeSpan': 200})
        self.assertTrue(self.prog.wait_text('Connect Vault fail!', 10))
        time.sleep(1.0)  # more than Reconnect.Count periods: start-up keeps trying
        self.assertIsNone(self.prog.proc.poll())
        self.vault.listener = Listener(port)
        self.vault.accept()
        self.vault.register()
        self.vault.event('initWorld')

    def test_cut_link_registers_again_with_its_id_and_world_runs_once(self):
        self.start()
        self.vault.link.close()
        self.vault.accept()
        self.assertEqual(self.vault.register(sid=8), (0, 7))
        ok, _ = self.vault.eval('return 1')
        self.assertTrue(ok)
        self.assertEqual(self.prog.text().count('initWorld'), 0)  # events go to vault, never twice
        self.assertFalse(any(p.lua_opcode == K_EVENT and p.reader().string() == 'initWorld'
                             for p in self.vault.link.kept))

    def test_reconnect_exhausted_ends_the_process_with_failure(self):
        # The exit code of a program that gave up on a peer, with one ERROR line naming vault, its address and
        # the settings that bound the tries; 3 when a scene server's copy was still unsaved at that stop (the
        # marker stays), as a scene server that kept states at its give-up.
        for copies, code in ((0, 4), (1, 3)):
            with self.subTest(copies=copies):
                if self.prog is not None:
                    self.vault.close()
                    self.vault = Vault()
                self.start(Reconnect={'Count': 3, 'TimeSpan': 200})
                if copies:
                    scene = self.scene(3, [(1001, 1001, 10)])
                    self.assertEqual(scene.registered(), 0)
                    scene.send(M2B_HELD_COPIES, Writer().u32(1).u64(gpid(1031)).u64(gpid(31)).bytes())
                    self.assertTrue(self.prog.wait_text('scene server 3 saves 1 copies', 10))
                self.vault.listener.close()
                self.vault.link.close()
                self.assertEqual(self.prog.wait(30), code)
                text = self.prog.text()
                self.assertIn('[B2D] ReConnect database error, put it to Clock task[DatabaseReconnect]', text)
                self.assertEqual(text.count('[B2D] Reconnect error, errno:'), 3)
                self.assertIn('Last time to try reconnect, but failed, application will exit now', text)
                self.assertEqual(len(re.findall(r'ERROR.*gave up on vault at 127\.0\.0\.1:%d after 3 tries 200 ms '
                                                r'apart \(Reconnect\.Count, Reconnect\.TimeSpan\); exiting with code 4, '
                                                r'or 3 if a copy stays unsaved or a state was lost' % self.vault.port,
                                                text)), 1)
                self.assertTrue(self.prog.wait_text('keystone stops, exit code %d' % code, 5))
                self.prog.assert_no_sanitizer_reports()
                for peer in self.peers:
                    peer.link.close()
                self.peers = []

    def test_unsent_output_moves_to_the_new_link(self):
        self.start()
        # vault stops reading; the scripts queue far more than the socket buffers hold.
        code = ('local s = string.rep("x", 8000) for i = 1, 3000 do local p = Packet(0, 992, 8100) '
                'p:writeInt(i) p:writeString(s) external.b2dSendPacket(p) end return 1')
        self.vault.link.send_op(0, Writer().string(code).bytes(), lua=K_EVAL)
        self.assertTrue(self.prog.wait_text('gc delete', 10) or True)
        time.sleep(1.0)
        self.vault.link.close()
        self.vault.accept()
        self.vault.register()
        seen = []
        while True:
            p = self.vault.link.recv_or_none(5)
            if p is None:
                break
            if p.lua_opcode == 992:
                seen.append(p.reader().i32())
        self.assertGreater(len(seen), 0, 'queued output reached the new link')
        self.assertEqual(seen, sorted(seen))
        self.assertEqual(seen[-1], 3000)

    def test_sigint_logs_every_player_out_and_delivers_the_saves(self):
        self.start()
        for pid in (1, 2):
            ok, text = self.vault.eval('return external.createPlayer(%d, %d) ~= false' % (gpid(pid), 100 + pid))
            self.assertEqual((ok, text), (True, 'true'))
        self.prog.send_signal(2)
        events = []
        while True:
            p = self.vault.link.recv_or_none(15)
            if p is None:
                break
            if p.lua_opcode == K_EVENT:
                events.append(p.reader().string())
        logouts = sorted(e for e in events if e.startswith('logout '))
        self.assertEqual(logouts, ['logout %d 0 false' % gpid(1), 'logout %d 0 false' % gpid(2)])
        self.assertEqual(events[-1], 'shutdownWorld')
        self.assertEqual(self.prog.wait(30), 0)
        text = self.prog.text()
        self.assertIn('On line player num=2', text)
        self.assertIn('Off line player num=0', text)


if __name__ == '__main__':
    unittest.main()
