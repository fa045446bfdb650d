"""Bodies of the link registration handshakes and of the logout, as builders and readers.

All raw little-endian (see `body`). Requests are sent with packet id 0 and uid 0
unless said otherwise; answers carry the request's packet id.

    P2B_REGISTER 4020       gateway -> keystone: u16 harbor type, u32 aid, string address, u32 port
                            [, u64 the gateway's start identity (0: unknown)] [, string proof]
    B2P_REGISTER_RSP 2001   keystone -> gateway: i32 aid, i32 harbor type, i32 client port
                            [, u64 keystone's identity: its start identity, changed when it gives players up]
    M2B_REGISTER 4001       terrain -> keystone: bool first, u16 terrain id, u32 n,
                            n x {u64 segment (low u32 first map id, high u32 last), i32 player max}
                            [, string proof]
    B2M_REGISTER_RSP 6001   keystone -> terrain: u8 result (0 accepted, 255 id taken); after 0: u32 aid
                            [, u64 keystone's start identity]
    B2D_REGISTER 1001       keystone -> vault: u16 server index (0), u32 sid (0 the first time)
                            [, string proof]
    M2D_REGISTER 1002       terrain -> vault: u16 terrain id, u32 sid [, string proof]
    D2B_REGISTER_RSP 4002 / D2M_REGISTER_RSP 6002
                            vault -> peer: u8 result (0 registered, 2 refused: the sid's holder
                            is still up), u32 sid (0 when refused)
    CM2B_REGISTER 4009      tool -> keystone: string token;
                            answer u8 0 + u32 tool index, u8 1 wrong token, u8 2 no index free
    MSG_LOGOUT 10001        gateway -> keystone (uid = player key): bool game login confirmed, bool soft leave

With the cluster secret (`ClusterSecret`) set a listener sends MSG_PEER_CHALLENGE (string nonce) on accept;
the connector's registration then ends with [string its own nonce, string proof] and the listener's answer
(either result) with [string its proof]. Each proof is lowercase hex HMAC-SHA256(secret, label + "\n" +
challenge + "\n" + connector nonce + "\n" + the body's bytes before it), a registration's under its link's
label, an answer's under the listener's label. A `Handshake` keeps one connection's nonces: builders append a
proof when given one with a secret, readers check it when given one (anything trailing is skipped otherwise).
"""

import hashlib
import hmac
import os

from .body import Reader, Writer, decode_varint

# The ClusterSecret the test rigs give the programs.
CLUSTER_SECRET = "cluster-secret-of-the-tests-at-32-chars-or-more"
PROOF_LABELS = {
    "gateway": "cluster peer: gateway registers with keystone",
    "terrain": "cluster peer: scene server registers with keystone",
    "keystone-vault": "cluster peer: keystone registers with vault",
    "terrain-vault": "cluster peer: scene server registers with vault",
}
ANSWER_LABELS = {
    "gateway": "cluster listener: keystone answers a gateway",
    "terrain": "cluster listener: keystone answers a scene server",
    "keystone-vault": "cluster listener: vault answers keystone",
    "terrain-vault": "cluster listener: vault answers a scene server",
}

__all__ = [
    "harbor_register", "read_harbor_register", "harbor_register_rsp", "read_harbor_register_rsp",
    "harbor_register_refusal", "read_harbor_register_refusal",
    "terrain_register", "read_terrain_register", "terrain_register_rsp", "read_terrain_register_rsp",
    "vault_register", "read_vault_register", "vault_register_rsp", "read_vault_register_rsp",
    "tool_register", "read_tool_register_rsp", "logout", "read_logout", "peer_proof", "CLUSTER_SECRET",
    "Handshake", "peer_challenge", "read_peer_challenge",
]


class Handshake:
    """One connection's side of the proofs: the secret (None: none), the listener's challenge and the
    connector's nonce of the registration (set by the builder or the reader)."""

    def __init__(self, secret, challenge=None):
        self.secret = secret
        self.challenge = challenge
        self.nonce = None

    @classmethod
    def listening(cls, secret):
        """A listener's side of a new connection: a fresh challenge when there is a secret."""
        return cls(secret, os.urandom(16).hex() if secret else None)


def peer_challenge(nonce):
    return Writer().string(nonce).bytes()


def read_peer_challenge(body):
    r = Reader(body)
    return _done(r, r.string())


def peer_proof(secret, label, challenge, nonce, fields):
    """The proof under `secret` of `label` (a PROOF_LABELS or ANSWER_LABELS key, or the label itself), bound to
    both nonces and the body bytes `fields` before it."""
    text = PROOF_LABELS.get(label) or label
    data = b"\n".join([text.encode(), challenge.encode(), nonce.encode(), bytes(fields)])
    return hmac.new(secret.encode(), data, hashlib.sha256).hexdigest()


def _same_proof(got, expected):
    # Compared in constant time, as the programs do: where a guess first differs must not show.
    return hmac.compare_digest(got.encode(), expected.encode())


def _with_proof(w, proof, link):
    if proof is not None and proof.secret:
        if proof.challenge is None:
            raise ValueError("a registration is proven only against the listener's challenge")
        proof.nonce = os.urandom(16).hex()
        mac = peer_proof(proof.secret, link, proof.challenge, proof.nonce, w.bytes())
        w.string(proof.nonce).string(mac)
    return w.bytes()


def _check_proof(r, body, proof, link):
    """Reads the trailing nonce and proof; with a secret they must be there and right."""
    fields = body[:r.pos]
    nonce = r.string() if r.remaining() else None
    mac = r.string() if r.remaining() else None
    if proof is None or not proof.secret:
        return
    if nonce is None or mac is None or proof.challenge is None or \
            not _same_proof(mac, peer_proof(proof.secret, link, proof.challenge, nonce, fields)):
        raise ValueError("registration without the right proof of the cluster secret: %r" % (mac,))
    proof.nonce = nonce


def _with_answer_proof(w, proof, link):
    if proof is not None and proof.secret:
        w.string(peer_proof(proof.secret, ANSWER_LABELS[link], proof.challenge, proof.nonce, w.bytes()))
    return w.bytes()


def _check_answer_proof(r, body, proof, link):
    fields = body[:r.pos]
    mac = r.string() if r.remaining() else None
    if proof is None or not proof.secret:
        return
    if mac is None or not _same_proof(mac, peer_proof(proof.secret, ANSWER_LABELS[link], proof.challenge, proof.nonce,
                                                      fields)):
        raise ValueError("answer without the listener's proof of the cluster secret: %r" % (mac,))


def _done(r, values):
    r.expect_end()
    return values


def _identity(w, identity):
    """Appends the optional trailing start identity (None: a listener that sends none)."""
    if identity is not None:
        w.u64(identity)
    return w


def _read_identity(r):
    return r.u64() if r.remaining() >= 8 else None


def harbor_register(harbor_type, aid, address, port, identity=None, proof=None):
    """proof: the gateway's Handshake (None, or one without a secret: no proof)."""
    w = Writer().u16(harbor_type).u32(aid).string(address).u32(port)
    if identity is not None or (proof is not None and proof.secret):
        w.u64(identity or 0)    # before a proof the identity is written, 0 when unknown
    return _with_proof(w, proof, "gateway")


def read_harbor_register(body, proof=None):
    """(harbor type, aid, address, port, start identity or None); proof: the listener's Handshake."""
    r = Reader(body)
    values = (r.u16(), r.u32(), r.string(), r.u32())
    identity = _read_identity(r)
    _check_proof(r, body, proof, "gateway")
    return _done(r, values + (identity,))


def harbor_register_rsp(aid, harbor_type, client_port, identity=None, proof=None):
    if proof is not None and proof.secret and identity is None:
        identity = 0    # before the proof the identity is written
    w = _identity(Writer().i32(aid).i32(harbor_type).i32(client_port), identity)
    return _with_answer_proof(w, proof, "gateway")


def read_harbor_register_rsp(body, proof=None):
    """(aid, harbor type, client port, keystone's identity or None); proof: the gateway's Handshake."""
    r = Reader(body)
    values = (r.i32(), r.i32(), r.i32())
    identity = _read_identity(r)
    _check_answer_proof(r, body, proof, "gateway")
    return _done(r, values + (identity,))


def harbor_register_refusal(harbor_type, holder, proof=None):
    """keystone's refusal of a gateway while the world's gateway link is held: aid 0, port 0, identity 0, then
    the holder ("address:port") after the proof."""
    return harbor_register_rsp(0, harbor_type, 0, 0, proof) + Writer().string(holder).bytes()


def read_harbor_register_refusal(body, proof=None):
    """The holder of a refusing answer (aid 0); None for an answer that is no refusal."""
    r = Reader(body)
    aid = r.i32()
    r.i32(), r.i32()
    if aid != 0:
        return None
    r.u64()
    if proof is not None and proof.secret:
        _check_answer_proof(r, body, proof, "gateway")
    return _done(r, r.string())


def terrain_register(first, terrain_id, segments, proof=None):
    """segments: (first map id, last map id, player max) in the order to send."""
    w = Writer().boolean(first).u16(terrain_id).u32(len(segments))
    for first_map, last_map, player_max in segments:
        w.u64((last_map << 32) | first_map).i32(player_max)
    return _with_proof(w, proof, "terrain")


def read_terrain_register(body, proof=None):
    """(first, terrain id, [(first map id, last map id, player max), ...])"""
    r = Reader(body)
    first, terrain_id, n = r.boolean(), r.u16(), r.u32()
    segments = []
    for _ in range(n):
        segment = r.u64()
        segments.append((segment & 0xFFFFFFFF, segment >> 32, r.i32()))
    _check_proof(r, body, proof, "terrain")
    return _done(r, (first, terrain_id, segments))


def terrain_register_rsp(result, aid=None, identity=None, proof=None, answer_wait=None):
    """answer_wait: keystone's trailing answer wait after the identity (None: a keystone that tells none)."""
    w = Writer().u8(result)
    if result == 0:
        w.u32(aid or 0)
        if proof is not None and proof.secret:
            # The fields before the proof are all written, as keystone does (its default answer wait).
            identity = 0 if identity is None else identity
            answer_wait = 59 if answer_wait is None else answer_wait
        if identity is None and answer_wait is not None:
            identity = 0    # the field after it needs it written
        _identity(w, identity)
        if answer_wait is not None:
            w.u32(answer_wait)
    return _with_answer_proof(w, proof, "terrain")


def read_terrain_register_rsp(body, proof=None):
    """(result, aid or None, keystone's start identity or None)"""
    r = Reader(body)
    result = r.u8()
    aid = identity = None
    if result == 0:
        aid = r.u32()
        identity = _read_identity(r)
        if identity is not None and r.remaining() >= 4 and not _only_a_string_left(r):
            r.u32()     # keystone's answer wait
    _check_answer_proof(r, body, proof, "terrain")
    return _done(r, (result, aid, identity))


def _only_a_string_left(r):
    """Whether what remains is exactly one string (a proof), so no fixed-size field comes before it."""
    try:
        n, pos = decode_varint(r._data, r.pos)
    except Exception:
        return False
    return pos + n == len(r._data)


def _vault_link(terrain):
    return "terrain-vault" if terrain else "keystone-vault"


def vault_register(index, sid, proof=None, terrain=False):
    return _with_proof(Writer().u16(index).u32(sid), proof, _vault_link(terrain))


def read_vault_register(body, proof=None, terrain=False):
    """(server index, sid)"""
    r = Reader(body)
    values = (r.u16(), r.u32())
    _check_proof(r, body, proof, _vault_link(terrain))
    return _done(r, values)


def vault_register_rsp(result, sid, proof=None, terrain=False):
    return _with_answer_proof(Writer().u8(result).u32(sid), proof, _vault_link(terrain))


def read_vault_register_rsp(body, proof=None, terrain=False):
    """(result, sid)"""
    r = Reader(body)
    values = (r.u8(), r.u32())
    _check_answer_proof(r, body, proof, _vault_link(terrain))
    return _done(r, values)


def tool_register(token):
    return Writer().string(token).bytes()


def read_tool_register_rsp(body):
    """(result, tool index or None)"""
    r = Reader(body)
    result = r.u8()
    return _done(r, (result, r.u32() if result == 0 else None))


def logout(game_login, soft_leave):
    return Writer().boolean(game_login).boolean(soft_leave).bytes()


def read_logout(body):
    """(game login confirmed, soft leave)"""
    r = Reader(body)
    return _done(r, (r.boolean(), r.boolean()))
