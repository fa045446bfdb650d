"""Client admission of the gateway: register results, the online cap and the
waiting list, take-over of a key, the queue query, the register rate and the
deadline for unregistered connections."""

import os
import re
import socket
import time
import unittest
from pathlib import Path

from clusterwire import client, messages, opcodes
import programtest

from harbor_rig import DEFAULT_SALT, OWN_AID, Gateway, key_of, quiet

SOURCE = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3])


class ClosedWithoutTicketKeyTest(programtest.ProgramTestCase):
    def register_from_another_host(self, top):
        """Starts the gateway without a ticket key; answers the register result of a client from this host's
        address outside loopback, and checks that a loopback client registers."""
        other = programtest.non_loopback_address()
        if other is None:
            self.skipTest("no address outside loopback on this machine")
        gw = Gateway(self, top=top)
        sock = socket.create_connection(("127.0.0.1", gw.client_port), timeout=5, source_address=(other, 0))
        far = client.ClientConn(sock, key=gw.key, salt=gw.salt)
        self.addCleanup(far.close)
        result = far.register(OWN_AID, 1001)
        self.assertEqual(gw.client().register(OWN_AID, 1002), client.RET_SUCCESS)
        return gw, result

    def test_without_a_ticket_key_registers_come_from_loopback_clients_only(self):
        gw, result = self.register_from_another_host({})
        self.assertEqual(result, client.RET_MD5ERROR)
        gw.program.wait_for("Harbor.TicketKey is not set, so registers are taken from loopback clients only", 5)
        self.assertEqual(gw.program.count(r"registers are taken from loopback clients only \(OpenWithoutSecret"), 1)

    def test_the_operator_may_take_registers_from_anywhere_without_a_ticket_key(self):
        gw, result = self.register_from_another_host({"OpenWithoutSecret": 1})
        self.assertEqual(result, client.RET_SUCCESS)
        self.assertEqual(gw.program.count("OpenWithoutSecret = 1: registers are taken from any address"), 1)


class RegisterTest(programtest.ProgramTestCase):
    def test_register_results_and_closing(self):
        gw = Gateway(self)
        good = client.register_digest(DEFAULT_SALT, OWN_AID, 1001)
        cases = [
            # (aid, pid, digest, result, closed afterwards)
            (OWN_AID, 1001, good, client.RET_SUCCESS, False),
            (0, 5, client.register_digest(DEFAULT_SALT, 0, 5), client.RET_PARAM_ERROR, True),
            (OWN_AID, 0, client.register_digest(DEFAULT_SALT, OWN_AID, 0), client.RET_PARAM_ERROR, True),
            (OWN_AID, 1002, client.register_digest(DEFAULT_SALT, OWN_AID, 1002).upper(), client.RET_MD5ERROR, True),
            (OWN_AID, 1003, client.register_digest(DEFAULT_SALT, OWN_AID, 1003)[:31], client.RET_MD5ERROR, True),
            (OWN_AID, 1004, client.register_digest("another salt of 28 charactrs", OWN_AID, 1004),
             client.RET_MD5ERROR, True),
            # A game gateway serves a client through the keystone of the client's own area: none for 9.
            (9, 1005, client.register_digest(DEFAULT_SALT, 9, 1005), client.RET_NOTFOUNDKEYSTONE, True),
        ]
        for aid, pid, digest, result, closed in cases:
            with self.subTest(aid=aid, pid=pid, result=result):
                c = gw.client()
                self.assertEqual(c.register(aid, pid, digest), result)
                if closed:
                    c.expect_closed(5)
                else:
                    self.assertEqual(c.queue_position(), 0)
        # Neither the salt nor an expected digest is ever written to a log.
        logs = gw.program.logs()
        self.assertNotIn(DEFAULT_SALT, logs)
        self.assertNotIn(client.register_digest(DEFAULT_SALT, OWN_AID, 1002), logs)

    def test_answers_carry_the_encode_types_the_client_page_gives(self):
        # docs/client.md's transport table: the encode type of the gateway's answer to codes 1, 2 and 3.
        page = {}
        for line in (SOURCE / "docs" / "client.md").read_text().splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 4 and cells[0] in ("1", "2", "3") and cells[1] in ("to client", "both"):
                m = re.search((r"to client " if cells[1] == "both" else "") + r"[^;]*\(encode (\d)\)", cells[2])
                self.assertIsNotNone(m, "code %s: no encode type of the answer in %r" % (cells[0], cells[2]))
                page[int(cells[0])] = int(m.group(1))
        self.assertEqual(sorted(page), [1, 2, 3])
        c = Gateway(self).client()
        c.send_register(OWN_AID, 1001)
        got = {client.CLIENT_REGISTER: c.recv_until(client.CLIENT_REGISTER, 5).encode}
        for code in (client.CLIENT_PING, client.CLIENT_CHECKQUEUE):
            c.send(code)
            got[code] = c.recv_until(code, 5).encode
        self.assertEqual(got, page)

    def test_secret_settings_replace_the_defaults(self):
        salt = "Zq9!aB3#cD4$eF5%gH6^iJ7&kL8*"
        key = bytes(range(16, 32))
        gw = Gateway(self, salt=salt, key=key)
        c = gw.client()
        self.assertEqual(c.register(OWN_AID, 77), client.RET_SUCCESS)
        # The default salt no longer opens the gateway.
        other = gw.client(salt=DEFAULT_SALT)
        self.assertEqual(other.register(OWN_AID, 78), client.RET_MD5ERROR)

    def test_register_rate_per_address(self):
        gw = Gateway(self, harbor={"RegisterBurst": 2, "RegisterPerSecond": 1})
        self.assertEqual(gw.client().register(OWN_AID, 1, client.register_digest(DEFAULT_SALT, OWN_AID, 9)),
                         client.RET_MD5ERROR)
        self.assertEqual(gw.client().register(OWN_AID, 2), client.RET_SUCCESS)
        third = gw.client()
        third.send_register(OWN_AID, 3)
        self.assertEqual(third.expect_closed(5), [])  # over the rate: closed without an answer
        time.sleep(1.2)
        self.assertEqual(gw.client().register(OWN_AID, 4), client.RET_SUCCESS)

    def test_unregistered_connection_closed_after_deadline(self):
        gw = Gateway(self, harbor={"AuthDeadline": 1})
        idle = gw.client()
        admitted = gw.admitted(OWN_AID, 5)
        self.assertEqual(idle.expect_closed(5), [])
        self.assertEqual(admitted.queue_position(), 0)


    def test_address_check_of_the_listener(self):
        gw = Gateway(self, top={"AllowIP": "10.0.0.1,127.0.0.2"})
        self.assertEqual(gw.client().expect_refused(5), "127.0.0.1")


class WaitingListTest(programtest.ProgramTestCase):
    def test_cap_waiting_list_and_admission_on_logout(self):
        gw = Gateway(self, top={"MaxOnlinePlayerNum": 2, "MaxWaitPlayerNum": 1})
        first = gw.admitted(OWN_AID, 1)
        gw.admitted(OWN_AID, 2)
        third = gw.client()
        self.assertEqual(third.register(OWN_AID, 3), client.RET_MAXPLAYERNUM)
        self.assertEqual(third.queue_position(), 1)
        fourth = gw.client()
        self.assertEqual(fourth.register(OWN_AID, 4), client.RET_MAX_DELAY_PLAYER_NUM)
        fourth.expect_closed(5)
        # Registering again while the list is full keeps the one place it has.
        self.assertEqual(third.register(OWN_AID, 3), client.RET_MAXPLAYERNUM)
        self.assertEqual(third.queue_position(), 1)
        # Game traffic of a waiting client goes nowhere.
        third.send(70, b"early")
        first.close()
        logout = gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5)
        self.assertEqual(logout.uid, key_of(OWN_AID, 1))
        self.assertEqual(messages.read_logout(logout.body), (False, False))
        self.assertEqual(third.queue_position(), 0)
        third.send(70, b"admitted")
        fwd = gw.keystone.recv_until(lambda p: p.opcode == 0 and p.lua_opcode == 70, 5)
        self.assertEqual((fwd.uid, fwd.body), (key_of(OWN_AID, 3), b"admitted"))

    def test_takeover_of_a_key(self):
        gw = Gateway(self)
        old = gw.admitted(OWN_AID, 50)
        new = gw.admitted(OWN_AID, 50)
        packets = old.expect_closed(5)
        self.assertEqual([p.code for p in packets], [client.CLIENT_KICKPLAYER_BY_OTHER])
        logout = gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5)
        self.assertEqual((logout.uid, messages.read_logout(logout.body)), (key_of(OWN_AID, 50), (False, False)))
        new.send(70, b"mine")
        fwd = gw.keystone.recv_until(lambda p: p.opcode == 0, 5)
        self.assertEqual((fwd.uid, fwd.body), (key_of(OWN_AID, 50), b"mine"))
        # The old connection's close logs nobody out a second time.
        self.assertTrue(quiet(gw.keystone, 0.5))

    def test_queue_query_of_an_unknown_connection_closes_it(self):
        gw = Gateway(self)
        c = gw.client()
        c.send(client.CLIENT_CHECKQUEUE)
        self.assertEqual(c.expect_closed(5), [])


if __name__ == "__main__":
    unittest.main()
