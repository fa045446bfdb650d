"""Each program on an address of its own (127.0.0.2 to 127.0.0.6 on loopback, as on separate hosts) with
exact allow lists: the cluster works, and a connection from an address no list names is refused on every
internal port before anything it sends is handled. Uses clusterwire.mariadb through the launcher."""

import socket
import time
import unittest

from clusterwire import link, messages, opcodes
from faultcase import AID, FaultCase

ADDRESSES = {"vault": "127.0.0.2", "keystone": "127.0.0.3", "terrain1": "127.0.0.4", "terrain2": "127.0.0.5",
             "harbor": "127.0.0.6"}
STRANGER = "127.0.0.9"
TOKEN_ANSWER = opcodes.CM2B_REGISTER


def closed_without_answer(conn, answer_opcode, timeout=10.0):
    """True when the peer closes the connection without sending `answer_opcode`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            p = conn.recv(max(0.01, deadline - time.monotonic()))
        except (link.PeerClosed, ConnectionResetError):
            return True
        except TimeoutError:
            return False
        if p.opcode == answer_opcode:
            return False
    return False


class AddressesTest(FaultCase):
    def test_programs_on_their_own_addresses_admit_exactly_their_peers(self):
        env = {"CLUSTER_ADDRESSES": ",".join("%s=%s" % kv for kv in ADDRESSES.items())}
        c = self.start_cluster(env=env)
        # Up at all means every link came from its program's own address: the allow lists name no other.
        self.assert_clean(self.run_bots(4, first_pid=7100))
        self.wait_online(0)

        secrets = c.secrets
        internal = [
            ("vault", ADDRESSES["vault"], self.ports["vault"], opcodes.B2D_REGISTER,
             messages.vault_register(0, 0), opcodes.D2B_REGISTER_RSP),
            ("gateway link", ADDRESSES["keystone"], self.ports["gateway_link"], opcodes.P2B_REGISTER,
             messages.harbor_register(0, AID, "127.0.0.9", 1), opcodes.B2P_REGISTER_RSP),
            ("scene-server link", ADDRESSES["keystone"], self.ports["map"], opcodes.M2B_REGISTER,
             messages.terrain_register(True, 3, [(1, 1, 10)]), opcodes.B2M_REGISTER_RSP),
            ("command port", ADDRESSES["keystone"], self.ports["commander"], opcodes.CM2B_REGISTER,
             messages.tool_register(secrets["admin_token"]), TOKEN_ANSWER),
        ]
        for what, host, port, opcode, body, answer in internal:
            with self.subTest(what):
                sock = socket.create_connection((host, port), timeout=5, source_address=(STRANGER, 0))
                conn = link.LinkConn(sock)
                self.addCleanup(conn.close)
                try:
                    conn.send(opcode, body)
                except OSError:
                    pass    # already closed: refused all the same
                self.assertTrue(closed_without_answer(conn, answer), "refused and closed without an answer")
        # The refusals left the cluster as it was.
        self.assert_clean(self.run_bots(2, first_pid=7200))


if __name__ == "__main__":
    unittest.main()
