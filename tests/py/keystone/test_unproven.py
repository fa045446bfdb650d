"""Connections to keystone's peer ports that never prove themselves cost it a registration's bytes each, and
only a bounded number of them at a time: keystone stays small and answers on, and their lines are limited."""
import os
import time
import unittest

from clusterwire.body import Writer
from clusterwire.opcodes import CM2B_GET_MAP_LIST, CM2B_REGISTER
from attacks import SlotHolder, UnfinishedRegistrations, rss_kb
from kspeers import M2B_REGISTER, TOKEN, KeystoneCase, Link

CONNECTIONS = 400
GROWTH_BOUND_KB = 128 * 1024
LINE_LIMIT = 10


class UnprovenConnectionsTest(KeystoneCase):
    def test_unfinished_registrations_leave_keystone_small_answering_and_its_log_bounded(self):
        # The scene server that registers during the attack connects from another host's address.
        self.start(Log={'LimitLines': LINE_LIMIT, 'LimitSeconds': 3600},
                   Keystone={'MapAllowIPs': '127.0.0.1,127.0.0.2'})
        before = rss_kb(self.prog.pid)
        # Each declares a registration of 4 MiB and sends all of it but 64 KiB, as far as keystone reads.
        flood = UnfinishedRegistrations(self.ports['map'], CONNECTIONS, M2B_REGISTER)
        self.addCleanup(flood.close)
        flood.send(seconds=20)
        grown = rss_kb(self.prog.pid) - before
        held = flood.reap()
        print('keystone RSS before %d KB, grown by %d KB; %d connections held, %d refused'
              % (before, grown, held, flood.refused))
        # The held connections' and the refusals' lines stay within the log limit.
        text = self.prog.text()
        self.assertLessEqual(text.count('ListenSocket createSocket'), LINE_LIMIT + 1)
        self.assertLessEqual(text.count('have not registered yet'), LINE_LIMIT + 1)
        self.assertLess(grown, GROWTH_BOUND_KB)
        # keystone answers at once: on its vault link, and a scene server from another address registers.
        started = time.monotonic()
        self.assertEqual(self.vault.eval('return J(1)', timeout=5), (True, '1'))
        self.assertEqual(self.scene(3, [(1001, 1001, 10)], source='127.0.0.2').registered(timeout=5), 0)
        print('answered within %.2f s' % (time.monotonic() - started))
        # Closed by the stranger, its connections give their places back: a scene server from its address
        # registers again (keystone refuses it while they are held).
        flood.close()
        deadline = time.monotonic() + 15
        while True:
            try:
                self.assertEqual(self.scene(4, [(1002, 1002, 10)]).registered(timeout=2), 0)
                break
            except (AssertionError, OSError):   # refused while they are held: reset at connect or after it
                if time.monotonic() > deadline:
                    raise
        self.assertLessEqual(self.prog.text().count('Set Net Error'), LINE_LIMIT + 1)

    def test_connections_held_past_their_bound_give_their_places_back_at_the_deadline(self):
        # Stopped at the bound, they never read on to the end of the stream: the deadline's close must end
        # them, or their places stay taken and no scene server from their address registers again.
        self.start(PeerRegisterTimeout=2, PeerUnprovenPerAddress=4)
        flood = UnfinishedRegistrations(self.ports['map'], 4, M2B_REGISTER)
        self.addCleanup(flood.close)
        flood.send(seconds=10)
        self.assertEqual(flood.held, 4)
        # The stranger keeps them open; keystone closes them after 2 s and a scene server gets in.
        deadline = time.monotonic() + 15
        while True:
            try:
                self.assertEqual(self.scene(3, [(1001, 1001, 10)]).registered(timeout=2), 0)
                break
            except (AssertionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def test_a_restarted_scene_server_registers_while_a_stranger_holds_and_reopens_every_place(self):
        # The shipped bounds; the stranger holds all 128 places from 8 addresses, reopening each one closed.
        self.start(Keystone={'MapAllowIPs': '*'})
        holder = SlotHolder(self.ports['map'], ['127.0.0.%d' % i for i in range(2, 10)], 16).start()
        self.addCleanup(holder.stop)
        deadline = time.monotonic() + 10
        while holder.opened < 128 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        started = time.monotonic()
        tries = 0
        while True:
            tries += 1
            try:
                scene = self.scene(3, [(1001, 1001, 10)])
                self.assertEqual(scene.registered(timeout=2), 0)
                break
            except (AssertionError, OSError):   # refused while no place is past its grace
                self.assertLess(time.monotonic(), started + 5, 'not registered within 5 s (%d tries)' % tries)
                time.sleep(0.1)
        print('registered after %.2f s and %d tries' % (time.monotonic() - started, tries))
        self.assertTrue(self.prog.wait_text('its place went to a connection from 127.0.0.1', 1))


def open_descriptors(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


class CommandPortTest(KeystoneCase):
    def test_unfinished_logins_leave_keystone_small_and_the_right_token_gets_in(self):
        # The command port counts no connections (idle ones never keep the right token out): each is read
        # only as far as a token login goes.
        self.start(Keystone={'CommanderLoginTimeout': 5})
        before, descriptors = rss_kb(self.prog.pid), open_descriptors(self.prog.pid)
        flood = UnfinishedRegistrations(self.ports['cmd'], 100, CM2B_REGISTER)
        self.addCleanup(flood.close)
        flood.send(seconds=20)
        grown = rss_kb(self.prog.pid) - before
        print('keystone RSS before %d KB, grown by %d KB under %d unfinished logins' % (before, grown, flood.held))
        self.assertEqual(flood.held, 100)
        # 100 x 4 MiB without the bound; a login's 4 KiB and a receive buffer each with it.
        self.assertLess(grown, 32 * 1024)
        # The right token gets in at once, and a packet longer than a login sent right behind it is served
        # once the token is taken.
        tool = Link.connect_to(self.ports['cmd'])
        self.addCleanup(tool.close)
        tool.send_op(CM2B_REGISTER, Writer().string(TOKEN).bytes())
        tool.send_op(CM2B_GET_MAP_LIST, b'\0' * (64 * 1024))
        answer = tool.expect(lambda p: p.opcode == CM2B_REGISTER, 5, 'register answer').reader()
        self.assertEqual(answer.u8(), 0)
        self.assertEqual(tool.expect(lambda p: p.opcode == CM2B_GET_MAP_LIST, 5, 'map list').reader().u8(), 0)
        # Closed at the login time-out, the unfinished ones leave keystone: their descriptors go.
        deadline = time.monotonic() + 15
        while open_descriptors(self.prog.pid) > descriptors + 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(open_descriptors(self.prog.pid), descriptors + 1)


if __name__ == '__main__':
    unittest.main()
