"""Strangers on vault's peer port: a registration must prove the cluster secret, a connection that does not
register is closed after the deadline, and Vault.AllowPeers follows a configuration reload. A real keystone that
vault refuses waits longer before each try and says once what to check."""
import hashlib
import hmac
import os
import re
import signal
import socket
import time
import unittest

from clusterwire import body, flood, link, messages, opcodes, proc
import attacks
import programtest
from vault_rig import OP_QUERY, VaultRig, answer, request, text


def closed_unanswered(conn, timeout=5.0):
    """True when the peer closes the link without sending anything."""
    try:
        return conn.expect_closed(timeout) == []
    except AssertionError:
        return False


class PeerProofTest(programtest.ProgramTestCase):
    def test_registrations_without_the_right_proof_are_refused(self):
        rig = VaultRig(self, top={"PeerRegisterTimeout": 2})
        keystone, sid = rig.peer(0)
        scene, _ = rig.peer(3, terrain=True)
        older = hmac.new(messages.CLUSTER_SECRET.encode(), messages.PROOF_LABELS["keystone-vault"].encode(),
                         hashlib.sha256).hexdigest()
        # Each registration is made for the challenge of the connection it is sent on.
        wrong = [
            ("keystone index 0, no proof", opcodes.B2D_REGISTER, lambda h: messages.vault_register(0, 0)),
            ("keystone index 0, another secret", opcodes.B2D_REGISTER,
             lambda h: messages.vault_register(0, 0, messages.Handshake("guess", h.challenge))),
            ("keystone resuming the live sid, no proof", opcodes.B2D_REGISTER,
             lambda h: messages.vault_register(0, sid)),
            ("keystone, the fixed proof of an older build", opcodes.B2D_REGISTER,
             lambda h: messages.vault_register(0, 0) + body.Writer().string(older).bytes()),
            ("keystone, a scene server's proof", opcodes.B2D_REGISTER,
             lambda h: messages.vault_register(0, 0, h, terrain=True)),
            ("scene server, keystone's proof", opcodes.M2D_REGISTER, lambda h: messages.vault_register(4, 0, h)),
            ("scene server, a proof cut short", opcodes.M2D_REGISTER,
             lambda h: messages.vault_register(4, 0) + b"\x40ab"),
        ]
        for what, opcode, reg in wrong:
            with self.subTest(what):
                c = rig.connect()
                c.send(opcode, reg(c.handshake), packet_id=77)
                # A registered peer may read and write rows: the refused one is closed before it can ask.
                request(c, OP_QUERY, text("SELECT 1"), cid=5)
                self.assertTrue(closed_unanswered(c), "closed without an answer")
        # The live links were neither replaced nor disturbed.
        request(keystone, OP_QUERY, text("SELECT 41"), cid=5)
        self.assertIsNotNone(answer(keystone, OP_QUERY))
        request(scene, OP_QUERY, text("SELECT 42"), cid=6)
        self.assertIsNotNone(answer(scene, OP_QUERY))
        self.assertIn("no valid proof of ClusterSecret", rig.program.logs())

    def test_a_proof_seen_once_proves_nothing_again(self):
        rig = VaultRig(self)
        seen = rig.connect()
        registration = messages.vault_register(3, 0, seen.handshake, terrain=True)
        seen.send(opcodes.M2D_REGISTER, registration, packet_id=77)
        result, sid = messages.read_vault_register_rsp(seen.recv(10).body, seen.handshake, terrain=True)
        self.assertEqual(result, 0)
        # What an eavesdropper saw, on a new connection (as at any other vault sharing the secret, which asks
        # with a challenge of its own): closed unanswered, whether it names sid 0 or the sid it saw granted.
        for replay in (registration, messages.vault_register(3, sid, seen.handshake, terrain=True)):
            c = rig.connect()
            c.send(opcodes.M2D_REGISTER, replay, packet_id=78)
            self.assertTrue(closed_unanswered(c), "closed without an answer")
        request(seen, OP_QUERY, text("SELECT 44"), cid=6)
        self.assertIsNotNone(answer(seen, OP_QUERY))

    def test_a_proven_duplicate_does_not_push_out_a_live_link_until_it_is_silent(self):
        # Silence is counted in whole seconds: the span leaves a loaded machine room between a request and the
        # next claim, and the loop below outlasts it.
        rig = VaultRig(self, top={"KeepAliveSetting": {"MaxTimeSpan": 4}})
        keystone, sid = rig.peer(0)
        # While keystone's link speaks, a proven second keystone and one resuming its live sid are refused.
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            request(keystone, OP_QUERY, text("SELECT 45"), cid=5)
            self.assertIsNotNone(answer(keystone, OP_QUERY))
            self.assertEqual(rig.register(rig.connect(), 0, 0), (2, 0))
            self.assertEqual(rig.register(rig.connect(), 0, sid), (2, 0))
        request(keystone, OP_QUERY, text("SELECT 46"), cid=5)
        self.assertIsNotNone(answer(keystone, OP_QUERY))
        # Silent that long (its peer vanished without closing it): the proven one resuming the sid takes over.
        deadline = time.monotonic() + 30
        while True:
            result, granted = rig.register(rig.connect(), 0, sid)
            if result == 0:
                break
            self.assertLess(time.monotonic(), deadline, "a silent link is taken over")
            time.sleep(0.5)
        self.assertEqual(granted, sid)
        keystone.expect_closed(5)      # the silent link is closed

    def test_a_connection_that_does_not_register_is_closed_after_the_deadline(self):
        rig = VaultRig(self, top={"PeerRegisterTimeout": 2})
        idle = rig.connect()
        idle.send(49, b"\x00" * 32)     # a probe is not echoed before a registration either
        pinging = rig.connect()
        for _ in range(20):
            try:
                pinging.send(opcodes.B2D_PING, b"")     # ignored, and no registration
            except OSError:
                break
            if closed_unanswered(pinging, 0.5):
                break
        self.assertTrue(closed_unanswered(idle, 10))
        self.assertTrue(closed_unanswered(pinging, 10))
        self.assertEqual(rig.register(rig.connect(), 0, 0)[0], 0)

    def test_a_refused_peer_that_retries_leaves_the_error_lines_limited(self):
        rig = VaultRig(self, top={"Log": {"Path": str(self.tmp / "log" / "vault"), "Level": 0,
                                          "LimitLines": 10, "LimitSeconds": 3600}})
        for what, opcode in [("keystone", opcodes.B2D_REGISTER), ("scene server", opcodes.M2D_REGISTER)]:
            with self.subTest(what):
                tries = attacks.retry_refused(
                    rig.port, lambda: flood.wrong_proof_registration(opcode, flood.vault_fields()))
                self.assertGreater(tries, 100)
        log = rig.program.logs()
        # The refusals write ERROR lines: a reading that finds none would prove nothing.
        self.assertTrue(attacks.error_kinds(log))
        self.assertEqual(attacks.unlimited_error_kinds(log, 10), {})

    def test_allow_peers_follows_a_configuration_reload(self):
        rig = VaultRig(self, vault={"AllowPeers": "127.0.0.2"})

        def connect_from(address):
            sock = socket.create_connection(("127.0.0.1", rig.port), timeout=5, source_address=(address, 0))
            conn = link.LinkConn(sock)
            self.addCleanup(conn.close)
            return conn

        def admitted(address):
            return rig.greet(connect_from(address))

        def not_admitted(conn):
            """Closed at once (after the listener's address notice, code 8), a proven registration unanswered."""
            try:
                conn.send(opcodes.B2D_REGISTER,
                          messages.vault_register(0, 0, messages.Handshake(messages.CLUSTER_SECRET, "0" * 32)))
            except OSError:
                pass
            try:
                return all(p.opcode == 8 for p in conn.expect_closed(5))
            except (AssertionError, ConnectionResetError):
                return False

        self.assertTrue(not_admitted(connect_from("127.0.0.1")), "not on the list")
        keystone = admitted("127.0.0.2")
        self.assertEqual(rig.register(keystone, 0, 0)[0], 0)
        rig.rewrite_config(Vault=dict(rig.config["Vault"], AllowPeers="127.0.0.1"))
        keystone.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=5)
        self.assertEqual(keystone.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 10).body, b"\x00")
        self.assertTrue(not_admitted(connect_from("127.0.0.2")), "taken off the list by the reload")
        rig.drop(keystone)      # a live identity stays with its link
        self.assertEqual(rig.register(admitted("127.0.0.1"), 0, 0)[0], 0)

    def test_a_configuration_reload_never_switches_the_secret_off(self):
        rig = VaultRig(self)
        keystone, _ = rig.peer(0)
        for what, secret in (("lost from the file", None), ("emptied", "")):
            with self.subTest(what):
                if secret is None:
                    rig.config.pop("ClusterSecret", None)
                    proc.write_lua_config(rig.config_path, rig.config)
                else:
                    rig.rewrite_config(ClusterSecret=secret)
                reloads = rig.program.count(r"reload config \.\.\.")
                keystone.send(opcodes.B2D_CFG_RELOAD, b"", packet_id=5)
                self.assertEqual(keystone.recv_until(opcodes.D2B_CFG_RELOAD_RSP, 10).body, b"\x00")
                rig.program.wait_for(r"reload config \.\.\.", 10, count=reloads + 1)
                # A stranger without a proof is still refused; a proven scene server still gets in.
                stranger = rig.connect(messages.CLUSTER_SECRET)     # still challenged
                stranger.send(opcodes.M2D_REGISTER, messages.vault_register(99, 0, terrain=True), packet_id=77)
                request(stranger, OP_QUERY, text("SELECT 1"), cid=5)
                self.assertTrue(closed_unanswered(stranger), "closed without an answer")
                proven = rig.connect(messages.CLUSTER_SECRET)
                self.assertEqual(rig.register(proven, 99, 0, terrain=True)[0], 0)
                rig.drop(proven)
                self.assertEqual(rig.program.count("ClusterSecret is missing or empty; the secret in use stays"),
                                 reloads + 1)


# A keystone's try: each connection after the first (the refusal's wait, then a connect).
KEYSTONE_TRY = "[B2D] ReConnect database successfuy!"
STAMP = re.compile(r"\[\d{4} (\d{2})(\d{2})(\d{2})'(\d{3})\]\s+(.*)")
RELOAD_CONFIG = 39


def stamped(program, needle):
    """Seconds (from the day the run started) of each log-file line of the program that holds needle."""
    found = []
    for path in program.log_files():
        day = last = 0
        for line in path.read_text(errors="replace").splitlines():
            m = STAMP.search(line)
            if not m:
                continue
            h, mi, sec, ms = (int(g) for g in m.groups()[:4])
            at = h * 3600 + mi * 60 + sec + ms / 1000.0
            if at < last - 3600:
                day += 86400        # a run across midnight: the stamps start the day again
            last = at
            if needle in m.group(5):
                found.append(day + at)
    return sorted(found)


def log_lines(program, needle):
    return [line for path in program.log_files() for line in path.read_text(errors="replace").splitlines()
            if needle in line]


class RefusedKeystoneTest(programtest.ProgramTestCase):
    SPAN_MS = 200

    def keystone(self, rig, secret):
        ports = [proc.free_port() for _ in range(3)]
        fixtures = os.path.abspath(os.path.join(os.environ.get("CLUSTER_TEST_FIXTURES", "tests/fixtures"),
                                                "keystone")) + "/"
        config = {
            "ARENA_ID": 7, "HarborType": 0, "ClusterSecret": secret, "ScriptDir": fixtures,
            "Keystone": {"ProxyPort": ports[0], "MapPort": ports[1], "CommanderPort": ports[2],
                         "ScriptDir": "Keystone", "CommanderToken": "TestToken-2026abc!"},
            "Vault": {"Host": "127.0.0.1", "Port": rig.port},
            "Harbor": {"Port": 9000},
            "Reconnect": {"Count": 3, "TimeSpan": self.SPAN_MS},
            "ProcessWaitTime": 10, "InternalNetThreadNum": 1, "ExitDrainMaxSeconds": 2,
            "Log": {"Level": 0, "Path": str(self.tmp_dir("keystone-log-" + secret[:4])) + "/app"},
        }
        path = proc.write_lua_config(self.tmp_dir("keystone-" + secret[:4]) / "keystone.lua", config)
        return self.start([proc.binary("keystone"), path], log_dir=self.tmp_dir("keystone-log-" + secret[:4]))

    def assert_refused_with_growing_waits(self, keystone, checks):
        keystone.wait_for(re.escape(KEYSTONE_TRY), 30, count=4)
        times = stamped(keystone, KEYSTONE_TRY)
        # From Reconnect.TimeSpan, doubling: 0.2, 0.4, 0.8, 1.6 s ... (never shorter; a busy machine may add).
        for k, (a, b) in enumerate(zip(times, times[1:4])):
            self.assertGreaterEqual(b - a, 0.9 * self.SPAN_MS * 2 ** (k + 1) / 1000.0, "wait %d of %r" % (k, times))
        refused = log_lines(keystone, "registration with vault at 127.0.0.1:%d refused" % keystone.vault_port)
        self.assertEqual(len(refused), 1, "one line for the episode, not one a try: %r" % refused)
        self.assertIn("[ERROR]", refused[0])
        # Nor an ERROR line of the link for each close: the closes are the refusal's.
        self.assertEqual(keystone.count(r"\[ERROR\].*name=sckB2D\b"), 0, "an ERROR line a try")
        for text in checks:
            self.assertIn(text, refused[0])

    def test_a_refused_keystone_waits_longer_each_time_and_says_once_what_to_check(self):
        rig = VaultRig(self)
        # Another secret: vault closes each registration unanswered.
        stranger = self.keystone(rig, "another-cluster-secret-of-32-chars-or-more")
        stranger.vault_port = rig.port
        self.assert_refused_with_growing_waits(
            stranger, ["closed without an answer", "check that ClusterSecret is the same", "Vault.AllowPeers"])
        self.assertNotIn("register to DB server OK", stranger.logs())
        stranger.stop()

        # The right secret from an address vault's list does not name: refused at accept.
        rig.rewrite_config(Vault=dict(rig.config["Vault"], AllowPeers="127.0.0.2"))
        rig.program.send_signal(RELOAD_CONFIG)
        time.sleep(0.5)
        keystone = self.keystone(rig, messages.CLUSTER_SECRET)
        keystone.vault_port = rig.port
        self.assert_refused_with_growing_waits(
            keystone, ["does not admit our address 127.0.0.1", "list it in Vault.AllowPeers"])
        self.assertEqual(log_lines(keystone, "OpCode error"), [])
        # Listed: the next try registers and the episode ends.
        rig.rewrite_config(Vault=dict(rig.config["Vault"], AllowPeers="127.0.0.1"))
        rig.program.send_signal(RELOAD_CONFIG)
        keystone.wait_for(r"Base server register to DB server OK", 30)
        keystone.wait_for(r"registration with vault at 127\.0\.0\.1:\d+ accepted after \d+ refused tries", 5)


class NoSecretTest(programtest.ProgramTestCase):
    def test_without_a_secret_peers_come_from_loopback_only_whatever_the_list_says(self):
        other = programtest.non_loopback_address()
        if other is None:
            self.skipTest("no address outside loopback on this machine")
        for open_ in (False, True):
            with self.subTest(OpenWithoutSecret=open_):
                # An empty Vault.AllowPeers admits loopback addresses only, open or not, as keystone's lists do.
                rig = VaultRig(self, top={"ClusterSecret": "", "OpenWithoutSecret": 1 if open_ else 0})
                sock = socket.create_connection(("127.0.0.1", rig.port), timeout=5, source_address=(other, 0))
                far = link.LinkConn(sock)
                self.addCleanup(far.close)
                if open_:
                    try:
                        far.send(opcodes.B2D_REGISTER, messages.vault_register(0, 0))
                    except OSError:
                        pass
                    self.assertTrue(all(p.opcode == 8 for p in far.expect_closed(5)), "refused")
                    rig.program.wait_for("peer %s is not a loopback address and Vault.AllowPeers is empty, "
                                         "refused" % other, 5)
                    rig.program.wait_for("ip=%s is not allowed by Vault.AllowPeers, closed" % other, 5)
                    self.assertEqual(rig.register(rig.connect(), 0, 0)[0], 0)    # this host's peer
                else:
                    try:
                        far.send(opcodes.B2D_REGISTER, messages.vault_register(0, 0))
                    except OSError:
                        pass
                    self.assertTrue(all(p.opcode == 8 for p in far.expect_closed(5)), "refused")
                    rig.program.wait_for("refused: ClusterSecret is not set, so peers are taken from loopback "
                                         "addresses only", 5)
                    self.assertEqual(rig.register(rig.connect(), 0, 0)[0], 0)    # this host's peer
                rig.program.stop()

    def test_without_a_secret_older_peers_register_but_take_no_live_identity(self):
        rig = VaultRig(self, top={"ClusterSecret": ""})
        keystone, sid = rig.peer(0)                 # an older keystone: no proof
        scene, _ = rig.peer(3, terrain=True)
        # Nobody proves anything: a second keystone beside the live one, one resuming its live sid, or one
        # naming a sid vault does not know (as after a vault restart), is refused; a scene server likewise.
        self.assertEqual(rig.register(rig.connect(), 0, 0), (2, 0))
        self.assertEqual(rig.register(rig.connect(), 0, sid), (2, 0))
        self.assertEqual(rig.register(rig.connect(), 0, sid ^ 0x5A5A), (2, 0))
        self.assertEqual(rig.register(rig.connect(), 3, sid ^ 0x5A5A, terrain=True), (2, 0))
        request(keystone, OP_QUERY, text("SELECT 43"), cid=5)
        self.assertIsNotNone(answer(keystone, OP_QUERY))
        self.assertEqual(rig.program.logs().count("ClusterSecret is not set"), 1)


if __name__ == "__main__":
    unittest.main()
