"""Login tickets at the gateway: with Harbor.TicketKey set, only a register that
shows the key's unexpired ticket for its own ids gets in, and a refused one
never takes an online player over; without a key the gateway says so once and
admits as before, its digest still covering a ticket that a client sends."""

import time
import unittest

from clusterwire import client, opcodes, proc, tickets
import programtest

from harbor_rig import DEFAULT_SALT, OWN_AID, Gateway, quiet

TICKET_KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f0ticketkey"
NO_KEY_WARNING = "Harbor.TicketKey is not set"


def ticket(pid, aid=OWN_AID, key=TICKET_KEY, seconds=300):
    return tickets.make_ticket(key, aid, pid, int(time.time()) + seconds)


class TicketTest(programtest.ProgramTestCase):
    def test_register_needs_its_own_valid_ticket_and_never_takes_a_player_over(self):
        gw = Gateway(self, ticket_key=TICKET_KEY)
        online = gw.client()
        self.assertEqual(online.register(OWN_AID, 2001, ticket=ticket(2001)), client.RET_SUCCESS)
        good = ticket(2001)
        expiry, _, mac = good.partition(":")
        cases = [
            # (what, ticket sent or None for no field)
            ("no ticket field (an older client)", None),
            ("empty ticket", ""),
            ("made with another key", ticket(2001, key="not the gateway's key")),
            ("expired", ticket(2001, seconds=-5)),
            ("valid for good", tickets.make_ticket(TICKET_KEY, OWN_AID, 2001, 2 ** 64 - 1)),
            ("valid longer than an hour", ticket(2001, seconds=3600 + 120)),
            ("another player's", ticket(2002)),
            ("another area's", ticket(2001, aid=OWN_AID + 1)),
            ("expiry moved later", "%d:%s" % (int(expiry) + 3600, mac)),
            ("mac alone", mac),
            ("too long to read", good + "0" * 200),
        ]
        for what, sent in cases:
            with self.subTest(what):
                thief = gw.client()
                self.assertEqual(thief.register(OWN_AID, 2001, ticket=sent), client.RET_MD5ERROR)
                thief.expect_closed(5)
                # The player plays on: no kick, no logout toward keystone, still admitted.
                self.assertEqual(online.queue_position(), 0)
                self.assertTrue(quiet(gw.keystone, 0.2, lambda p: p.opcode == opcodes.MSG_LOGOUT))
        # The right ticket on a new connection is the player's own client coming back: it takes the key over.
        again = gw.client()
        self.assertEqual(again.register(OWN_AID, 2001, ticket=good), client.RET_SUCCESS)
        self.assertEqual(online.recv_until(client.CLIENT_KICKPLAYER_BY_OTHER, 5).body, b"")
        self.assertEqual(gw.client().register(OWN_AID, 2003, ticket=ticket(2003)), client.RET_SUCCESS)
        logs = gw.program.logs()
        self.assertNotIn(NO_KEY_WARNING, logs)
        for secret in (TICKET_KEY, mac):
            self.assertNotIn(secret, logs)
        self.assertIn("login ticket expired", logs)
        self.assertIn("login ticket valid too long", logs)
        # The refusal's line names its reason; 4 is the client's code for all of them, not an MD5 error.
        gw.program.wait_for("register refused: login ticket expired, socket", 5)
        gw.program.wait_for(r"register refused: login ticket forged \(not made with Harbor.TicketKey for this "
                            r"player\), socket", 5)
        gw.program.wait_for("register refused: login ticket missing", 5)
        self.assertNotIn("RET_MD5ERROR", gw.program.logs())

    def test_without_a_key_the_gateway_warns_once_and_the_digest_covers_a_sent_ticket(self):
        gw = Gateway(self)
        self.assertEqual(gw.client().register(OWN_AID, 3001), client.RET_SUCCESS)
        self.assertEqual(gw.client().register(OWN_AID, 3002, ticket="anything"), client.RET_SUCCESS)
        # A ticket left out of the digest is a digest mismatch.
        c = gw.client()
        self.assertEqual(c.register(OWN_AID, 3003, client.register_digest(DEFAULT_SALT, OWN_AID, 3003),
                                    ticket="anything"), client.RET_MD5ERROR)
        gw.program.wait_for("register refused: wrong register digest, socket", 5)
        self.assertEqual(gw.program.count(NO_KEY_WARNING), 1)


if __name__ == "__main__":
    unittest.main()
