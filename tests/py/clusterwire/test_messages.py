"""Registration and logout bodies against bytes written out by hand."""

import unittest

from clusterwire import messages as m
from clusterwire.body import ShortBody


def h(text):
    return bytes.fromhex(text)


# (builder, its arguments, reader, what the reader answers, bytes)
CASES = [
    (m.harbor_register, (0, 3, "1.2.3.4", 7000), m.read_harbor_register, (0, 3, "1.2.3.4", 7000, None),
     h("0000" "03000000" "07") + b"1.2.3.4" + h("581b0000")),
    (m.harbor_register, (0, 3, "1.2.3.4", 7000, 0x0102030405060708), m.read_harbor_register,
     (0, 3, "1.2.3.4", 7000, 0x0102030405060708),
     h("0000" "03000000" "07") + b"1.2.3.4" + h("581b0000" "0807060504030201")),
    (m.harbor_register_rsp, (3, 0, 7100), m.read_harbor_register_rsp, (3, 0, 7100, None),
     h("03000000" "00000000" "bc1b0000")),
    (m.harbor_register_rsp, (3, 0, 7100, 9), m.read_harbor_register_rsp, (3, 0, 7100, 9),
     h("03000000" "00000000" "bc1b0000" "0900000000000000")),
    (m.harbor_register_refusal, (0, "10.0.0.6:40112"), m.read_harbor_register_refusal, "10.0.0.6:40112",
     h("00000000" "00000000" "00000000" "0000000000000000" "0e") + b"10.0.0.6:40112"),
    (m.harbor_register_rsp, (3, 0, 7100), m.read_harbor_register_refusal, None, h("03000000" "00000000" "bc1b0000")),
    (m.terrain_register, (True, 2, [(1, 5, 100)]), m.read_terrain_register, (True, 2, [(1, 5, 100)]),
     h("01" "0200" "01000000" "01000000" "05000000" "64000000")),
    (m.terrain_register_rsp, (0, 9), m.read_terrain_register_rsp, (0, 9, None), h("00" "09000000")),
    (m.terrain_register_rsp, (0, 9, 7), m.read_terrain_register_rsp, (0, 9, 7),
     h("00" "09000000" "0700000000000000")),
    (m.terrain_register_rsp, (255,), m.read_terrain_register_rsp, (255, None, None), h("ff")),
    (m.vault_register, (0, 0), m.read_vault_register, (0, 0), h("0000" "00000000")),
    (m.vault_register_rsp, (2, 0), m.read_vault_register_rsp, (2, 0), h("02" "00000000")),
    (m.vault_register_rsp, (0, 0x65000001), m.read_vault_register_rsp, (0, 0x65000001), h("00" "01000065")),
    (m.tool_register, ("t" * 18,), None, None, h("12") + b"t" * 18),
    (m.logout, (True, False), m.read_logout, (True, False), h("01" "00")),
]


class MessagesTest(unittest.TestCase):
    def test_bodies(self):
        for build, args, read, answer, wire in CASES:
            with self.subTest(build=build.__name__, args=args):
                self.assertEqual(build(*args), wire)
                if read:
                    self.assertEqual(read(wire), answer)

    def test_readers_refuse_short_and_long_bodies(self):
        self.assertEqual(m.read_tool_register_rsp(h("00" "05000000")), (0, 5))
        self.assertEqual(m.read_tool_register_rsp(h("01")), (1, None))
        with self.assertRaises(ShortBody):
            m.read_vault_register_rsp(h("00" "0100"))
        with self.assertRaises(ValueError):
            m.read_logout(h("010000"))

    def test_proofs_bind_the_challenge_the_fields_and_the_answer(self):
        secret = "s3cret"
        listener = m.Handshake.listening(secret)
        connector = m.Handshake(secret, m.read_peer_challenge(m.peer_challenge(listener.challenge)))
        reg = m.vault_register(0, 7, connector)
        self.assertEqual(m.read_vault_register(reg, listener), (0, 7))
        self.assertEqual(listener.nonce, connector.nonce)
        self.assertEqual(m.read_vault_register_rsp(m.vault_register_rsp(0, 9, listener), connector), (0, 9))
        # Another connection's challenge, another identity under the proof, another secret, a scene server's
        # proof: each refused; a reader without a handshake skips the proof.
        refused = [
            (m.Handshake.listening(secret), reg),
            (m.Handshake(secret, listener.challenge), m.vault_register(1, 7) + reg[6:]),
            (m.Handshake("guess", listener.challenge), reg),
        ]
        for other, body in refused:
            with self.assertRaises(ValueError):
                m.read_vault_register(body, other)
        with self.assertRaises(ValueError):
            m.read_vault_register(m.vault_register(0, 7, m.Handshake(secret, listener.challenge), terrain=True),
                                  m.Handshake(secret, listener.challenge))
        self.assertEqual(m.read_vault_register(reg), (0, 7))
        # The answer is bound to the registration's nonces and to its own fields.
        with self.assertRaises(ValueError):
            m.read_vault_register_rsp(m.vault_register_rsp(0, 9, listener)[:1] + b"\x08" + 
                                      m.vault_register_rsp(0, 9, listener)[2:], connector)
        late = m.Handshake(secret, listener.challenge)
        late.nonce = "0" * 32
        with self.assertRaises(ValueError):
            m.read_vault_register_rsp(m.vault_register_rsp(0, 9, late), connector)


if __name__ == "__main__":
    unittest.main()
