"""Strangers on keystone's gateway and scene-server ports: a connection that has not registered with the proof
of the cluster secret acts on nothing, cannot take a live identity, and is closed after the deadline."""
import hashlib
import hmac
import socket
import time
import unittest

from kspeers import (AID, B2P_REGISTER_RSP, B2M_REGISTER_RSP, MSG_LOGOUT, P2B_REGISTER, KeystoneCase, Link,
                     challenged, gpid)
from clusterwire.body import Writer
from clusterwire.messages import (CLUSTER_SECRET, PROOF_LABELS, Handshake, harbor_register, peer_proof,
                                  read_harbor_register_refusal, read_harbor_register_rsp, read_terrain_register_rsp,
                                  terrain_register)
import programtest

PK_TO_GAME, GAME_TO_ALL_CLIENT, B2C_TO_CLIENTS, MSG_DO_MONITOR = 35, 38, 39, 49
PK_TYPE, PK_AID = 5, 900


def to_all(marker):
    """A to-client routing prefix for every player, then a client body."""
    return Writer().i8(1).i32(marker).bytes()


def silent(link, pred, timeout):
    """True when nothing matching pred arrives within timeout (what arrives is kept)."""
    try:
        link.expect(pred, timeout)
        return False
    except AssertionError:
        return True


class StrangerTest(KeystoneCase):
    def setUp(self):
        super().setUp()
        self.start(Keystone={'PkProxyTypes': str(PK_TYPE)}, PeerRegisterTimeout=2)
        self.gw = self.gateway(identity=11)
        self.assertEqual(self.gw.registered(), (AID, 0, 9000))
        self.pk = self.gateway(aid=PK_AID, harbor_type=PK_TYPE)
        self.assertEqual(self.pk.registered(), (AID, 0, 9000))

    def stranger(self, port_kind='proxy'):
        s = Link.connect_to(self.ports[port_kind])
        self.addCleanup(s.close)
        return s

    def test_an_unregistered_gateway_connection_acts_on_nothing(self):
        s = self.stranger()
        # What the registered gateways may send, from a connection that never registered.
        s.send_op(GAME_TO_ALL_CLIENT, to_all(666), lua=3001)
        s.send_op(PK_TO_GAME, b'', lua=56, uid=gpid(41), packid=2700)
        s.send_op(0, b'', lua=56, uid=gpid(42), packid=2701)
        s.send_op(MSG_LOGOUT, Writer().boolean(True).boolean(False).bytes(), uid=gpid(42))
        s.send_op(MSG_DO_MONITOR, Writer().u64(1).u64(2).u64(3).u64(4).bytes(), packid=2702)
        # A probe answer from an unregistered scene-server connection would go to the own gateway's clients.
        self.stranger('map').send_op(MSG_DO_MONITOR, Writer().u64(1).u64(2).bytes(), packid=2703)
        time.sleep(0.5)
        # The same from the registered gateways: the first of each kind to arrive is theirs.
        self.pk.link.send_op(GAME_TO_ALL_CLIENT, to_all(777), lua=3001)
        self.pk.link.send_op(PK_TO_GAME, b'', lua=56, uid=gpid(43), packid=2800)
        self.gw.client(44, 56, packid=2801)
        self.assertEqual(self.gw.link.expect(lambda p: p.opcode == B2C_TO_CLIENTS, 5).body, to_all(777))
        self.assertEqual(self.vault.event('internal'), 'internal %d false 56 2800' % gpid(43))
        self.assertEqual(self.vault.event('client'), 'client %d false 56 2801 0' % gpid(44))
        self.assertTrue(silent(self.vault.link, lambda p: p.opcode == MSG_DO_MONITOR, 0.5), 'no probe fanned out')
        self.assertTrue(silent(self.gw.link, lambda p: p.opcode == MSG_DO_MONITOR, 0.3), 'no probe answer passed on')
        self.assertTrue(self.prog.wait_text('from a connection that has not registered', 5))

    def test_registrations_without_the_right_proof_are_refused(self):
        wrong = [('no proof', None), ('another secret', 'not-the-cluster-secret')]
        for what, secret in wrong:
            with self.subTest(what):
                # The own gateway's identity with a new start identity: it would replace the live link and
                # log every player out.
                g = self.gateway(identity=12, secret=secret)
                self.assertTrue(g.link.closed(5), 'closed')
                self.assertFalse(any(p.opcode == B2P_REGISTER_RSP for p in g.link.kept), 'no answer')
                sc = self.scene(3, [(1001, 1001, 10)], secret=secret)
                self.assertTrue(sc.link.closed(5), 'closed')
                self.assertFalse(any(p.opcode == B2M_REGISTER_RSP for p in sc.link.kept), 'no answer')
        # A proof made for another link kind, or the fixed proof of an older build, proves nothing here.
        for port, fields, label in (('proxy', harbor_register(0, AID, '10.0.0.1', 9001, 13), 'terrain'),
                                    ('map', terrain_register(True, 3, [(1001, 1001, 10)]), 'gateway')):
            s = self.stranger(port)
            challenge = challenged(s, CLUSTER_SECRET).challenge
            s.send_op(P2B_REGISTER if port == 'proxy' else 4001,
                      fields + Writer().string('n0nce').string(peer_proof(CLUSTER_SECRET, label, challenge, 'n0nce',
                                                                          fields)).bytes(), packid=3)
            self.assertTrue(s.closed(5), 'closed')
            older = self.stranger(port)
            older.send_op(P2B_REGISTER if port == 'proxy' else 4001, fields + Writer().string(
                hmac.new(CLUSTER_SECRET.encode(), PROOF_LABELS[label].encode(), hashlib.sha256).hexdigest()).bytes())
            self.assertTrue(older.closed(5), 'closed')
        # The live gateway link was never replaced: traffic still reaches it.
        self.vault.eval('local p = Packet(3000, 994, 4) p:writeInt(1) return external.b2cSendPacket(p)')
        self.assertEqual(self.gw.link.expect(lambda p: p.lua_opcode == 994, 5).packet_id, 3000)
        self.assertFalse(self.gw.link.closed(0.2))
        # With the proof the same scene server registers.
        self.assertEqual(self.scene(3, [(1001, 1001, 10)]).registered(), 0)

    def test_a_proof_seen_once_proves_nothing_again(self):
        # What an eavesdropper saw: a scene server's proven registration, taken once.
        seen = self.stranger('map')
        proof = challenged(seen, CLUSTER_SECRET)
        body = terrain_register(True, 3, [(1001, 1001, 10)], proof)
        seen.send_op(4001, body, packid=3)
        rsp = seen.expect(lambda p: p.opcode == B2M_REGISTER_RSP, 5)
        self.assertEqual(read_terrain_register_rsp(rsp.body, proof)[0], 0)
        seen.close()
        # The same bytes on a new connection (here, or at any other listener sharing the secret, which asks with
        # a challenge of its own) are closed unanswered.
        replay = self.stranger('map')
        replay.send_op(4001, body, packid=3)
        self.assertTrue(replay.closed(5), 'closed')
        self.assertFalse(any(p.opcode == B2M_REGISTER_RSP for p in replay.kept), 'no answer')
        # A gateway's proof made for one connection's challenge proves nothing on another.
        asked, other = self.stranger(), self.stranger()
        other.send_op(P2B_REGISTER, harbor_register(PK_TYPE + 1, PK_AID + 1, '10.0.0.1', 9001, 11,
                                                    challenged(asked, CLUSTER_SECRET)))
        self.assertTrue(other.closed(5), 'closed')
        self.assertFalse(any(p.opcode == B2P_REGISTER_RSP for p in other.kept), 'no answer')

    def test_a_proven_gateway_without_a_start_identity_changes_no_player(self):
        # Before its proof a registration carries the start identity; a sender without one writes 0, which is
        # unknown: neither it nor the identity seen before it tells of a gateway started again.
        for identity in (None, 11):
            self.close_gateway(self.gw)
            self.gw = self.gateway(identity=identity)
            self.assertEqual(self.gw.registered(), (AID, 0, 9000))
        self.assertNotIn('Own gateway started again', self.prog.text())
        self.close_gateway(self.gw)
        self.assertEqual(self.gateway(identity=12).registered(), (AID, 0, 9000))
        self.assertTrue(self.prog.wait_text('Own gateway started again', 5))

    def test_connections_that_do_not_register_are_closed_after_the_deadline(self):
        idle = [self.stranger('proxy'), self.stranger('map')]
        chatty = self.stranger('proxy')
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not chatty.closed(0.5):
            chatty.send_op(PK_TO_GAME, b'', lua=1102, uid=gpid(44))   # activity is no registration
        for s in idle + [chatty]:
            self.assertTrue(s.closed(10), 'closed')
        # The registered links stay.
        self.assertFalse(self.gw.link.closed(0.2))


class LiveIdentityTest(KeystoneCase):
    def test_a_proven_duplicate_does_not_push_out_a_link_that_speaks(self):
        # Silence is counted in whole seconds: the span leaves a loaded machine room between a message and the
        # next claim, and the loop below outlasts it.
        self.start(Keystone={'PkProxyTypes': str(PK_TYPE)}, KeepAliveSetting={'MaxTimeSpan': 4})
        own = self.gateway(identity=11)
        self.assertEqual(own.registered(), (AID, 0, 9000))
        pk = self.gateway(aid=PK_AID, harbor_type=PK_TYPE)
        self.assertEqual(pk.registered(), (AID, 0, 9000))
        claims = [('own gateway, started again', dict(identity=12), own),
                  ('cross-server gateway of the type', dict(aid=PK_AID, harbor_type=PK_TYPE), pk)]
        # While the live links speak, proven duplicates are closed and the live links stay: the own gateway's
        # duplicate after a refusal that names the holder, the cross-server one unanswered.
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            for what, claim, live in claims:
                live.link.send_op(4021)     # P2B_SERVER_ALIVE: heard
                dup = self.gateway(**claim)
                self.assertTrue(dup.link.closed(5), what)
                answers = [read_harbor_register_refusal(p.body, dup.handshake) for p in dup.link.kept
                           if p.opcode == B2P_REGISTER_RSP]
                holder = '%s:%d' % live.link.sock.getsockname()
                self.assertEqual(answers, [holder] if live is own else [], what)
        self.assertFalse(own.link.closed(0.2) or pk.link.closed(0.2), 'the live links stay')
        self.vault.eval('local p = Packet(3000, 994, 4) p:writeInt(1) return external.b2cSendPacket(p)')
        self.assertEqual(own.link.expect(lambda p: p.lua_opcode == 994, 5).packet_id, 3000)
        self.assertNotIn('Own gateway started again', self.prog.text())
        # Once the own gateway's link has been silent that long, a proven gateway takes its place (its peer
        # vanished without closing it).
        deadline = time.monotonic() + 30
        while True:
            dup = self.gateway(identity=12)
            answer = dup.link.recv_or_none(2)     # None: closed unanswered
            if answer is not None and read_harbor_register_refusal(answer.body, dup.handshake) is None:
                break
            self.assertLess(time.monotonic(), deadline, 'a silent link is taken over')
        self.assertEqual(answer.opcode, B2P_REGISTER_RSP)
        self.assertEqual(read_harbor_register_rsp(answer.body, dup.handshake)[:3], (AID, 0, 9000))
        self.assertTrue(own.link.closed(5), 'the silent link is closed')
        self.assertTrue(self.prog.wait_text('Own gateway started again', 5))


class SceneStrangerTest(KeystoneCase):
    def test_an_unregistered_scene_server_connection_is_answered_nothing_and_logged_within_the_limit(self):
        self.start(Log={'LimitLines': 2, 'LimitSeconds': 3600})
        live = self.scene(3, [(1001, 1001, 10)])
        self.assertEqual(live.registered(), 0)
        # A registration whose count does not fit its body hides where its proof would be: it proves nothing,
        # so it is closed unanswered, whether its id is held or free.
        for terrain_id in (3, 4):
            with self.subTest(terrain_id=terrain_id):
                s = Link.connect_to(self.ports['map'])
                self.addCleanup(s.close)
                s.send_op(4001, Writer().boolean(False).u16(terrain_id).u32(1000).bytes(), packid=3)
                self.assertTrue(s.closed(5), 'closed')
                self.assertFalse(any(p.opcode == B2M_REGISTER_RSP for p in s.kept), 'no answer')
        # Anything but a registration before one is dropped, and a stranger repeating it cannot flood the log.
        s = Link.connect_to(self.ports['map'])
        self.addCleanup(s.close)
        for _ in range(20):
            s.send_op(0, b'', lua=56, uid=gpid(45))
            s.send_op(4007, b'', lua=4100, uid=gpid(45))
        wrong = Handshake('not-the-cluster-secret', challenged(s, CLUSTER_SECRET).challenge)
        s.send_op(4001, terrain_register(True, 4, [(1002, 1002, 10)], wrong), packid=4)
        self.assertTrue(s.closed(5), 'closed')
        self.assertTrue(self.prog.wait_text('Terrain register refused, id=4', 5))
        text = self.prog.text()
        self.assertLessEqual(text.count('opcode can not be 0'), 2)
        self.assertLessEqual(text.count('OpCode error'), 2)
        self.assertFalse(live.link.closed(0.2))


class EmptyAllowListTest(KeystoneCase):
    def test_an_empty_allow_list_admits_loopback_peers_once_the_secret_is_set(self):
        self.start(Keystone={'ProxyAllowIPs': '', 'MapAllowIPs': ''})
        self.assertEqual(self.gateway().registered(), (AID, 0, 9000))
        self.assertEqual(self.scene(3, [(1001, 1001, 10)]).registered(), 0)


def from_address(address, port):
    """A link to keystone's port from `address` (another host, as the programs see it)."""
    link = Link(socket.create_connection(('127.0.0.1', port), timeout=5, source_address=(address, 0)))
    link.sock.settimeout(None)
    return link


class NoSecretTest(KeystoneCase):
    def peers_from_another_host(self, open_):
        """Starts keystone without a secret, its allow lists naming this host's other address as well; answers
        the gateway and scene-server links from that address, their registrations sent."""
        other = programtest.non_loopback_address()
        if other is None:
            self.skipTest('no address outside loopback on this machine')
        self.start(ClusterSecret=None, OpenWithoutSecret=1 if open_ else 0,
                   Keystone={'ProxyAllowIPs': '127.0.0.1,' + other, 'MapAllowIPs': '127.0.0.1,' + other})
        far = from_address(other, self.ports['proxy'])
        self.addCleanup(far.close)
        far.send_op(P2B_REGISTER, harbor_register(0, AID, '10.0.0.1', 9001))
        scene = from_address(other, self.ports['map'])
        self.addCleanup(scene.close)
        scene.send_op(4001, terrain_register(True, 3, [(1001, 1001, 10)]), packid=3)
        return far, scene

    def test_without_a_secret_peers_come_from_loopback_only_whatever_the_lists_say(self):
        far, scene = self.peers_from_another_host(False)
        for link in (far, scene):
            self.assertTrue(link.closed(5), 'refused')
            self.assertFalse(any(p.opcode in (B2P_REGISTER_RSP, B2M_REGISTER_RSP) for p in link.kept))
        self.assertTrue(self.prog.wait_text(
            'refused: ClusterSecret is not set, so peers are taken from loopback addresses only', 5))
        self.assertIn('take peers from loopback addresses only (OpenWithoutSecret = 1', self.prog.text())
        # This host's peers register as before.
        self.assertEqual(self.gateway(secret=None).registered(), (AID, 0, 9000))

    def test_the_operator_may_open_the_ports_without_a_secret(self):
        far, scene = self.peers_from_another_host(True)
        self.assertEqual(far.expect(lambda p: p.opcode == B2P_REGISTER_RSP, 10).opcode, B2P_REGISTER_RSP)
        self.assertEqual(scene.expect(lambda p: p.opcode == B2M_REGISTER_RSP, 10).reader().u8(), 0)
        self.assertIn('OpenWithoutSecret = 1: the internal ports take peers from any address', self.prog.text())

    def test_without_a_secret_older_peers_register_but_take_no_live_identity(self):
        self.start(ClusterSecret=None, Keystone={'MapAllowIPs': ''})
        gw = self.gateway(secret=None)      # a gateway of an older build
        self.assertEqual(gw.registered(), (AID, 0, 9000))
        # Nobody proves anything: the live gateway link is not taken over (its players would lose their moves).
        again = self.gateway(secret=None, identity=7)
        self.assertTrue(again.link.closed(5), 'closed')
        self.vault.eval('local p = Packet(3000, 994, 4) p:writeInt(1) return external.b2cSendPacket(p)')
        self.assertEqual(gw.link.expect(lambda p: p.lua_opcode == 994, 5).packet_id, 3000)
        # An empty allow list keeps meaning nobody.
        self.assertTrue(self.scene(3, [(1001, 1001, 10)], secret=None).link.closed(5))
        self.assertEqual(self.prog.text().count('ClusterSecret is not set'), 1)


if __name__ == '__main__':
    unittest.main()
