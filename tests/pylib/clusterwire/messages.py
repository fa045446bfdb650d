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

The proof of the cluster secret (`ClusterSecret`) is HMAC-SHA256(secret, the link's label) in lowercase hex;
builders append it when given a secret, readers check it when given one (a proof is skipped otherwise).
"""

import hashlib
import hmac

from .body import Reader, Writer

# The ClusterSecret the test rigs give the programs.
CLUSTER_SECRET = "cluster-secret-of-the-tests"
PROOF_LABELS = {
    "gateway": "cluster peer: gateway registers with keystone",
    "terrain": "cluster peer: scene server registers with keystone",
    "keystone-vault": "cluster peer: keystone registers with vault",
    "terrain-vault": "cluster peer: scene server registers with vault",
}

__all__ = [
    "harbor_register", "read_harbor_register", "harbor_register_rsp", "read_harbor_register_rsp",
    "terrain_register", "read_terrain_register", "terrain_register_rsp", "read_terrain_register_rsp",
    "vault_register", "read_vault_register", "vault_register_rsp", "read_vault_register_rsp",
    "tool_register", "read_tool_register_rsp", "logout", "read_logout", "peer_proof", "CLUSTER_SECRET",
]


def peer_proof(secret, link):
    """The proof a peer of `link` (a PROOF_LABELS key) shows with its registration."""
    return hmac.new(secret.encode(), PROOF_LABELS[link].encode(), hashlib.sha256).hexdigest()


def _with_proof(w, secret, link):
    if secret:
        w.string(peer_proof(secret, link))
    return w.bytes()


def _check_proof(r, secret, link):
    """Reads a trailing proof when there is one; with a secret it must be there and right."""
    proof = r.string() if r.remaining() else None
    if secret is not None and proof != peer_proof(secret, link):
        raise ValueError("registration without the right proof of the cluster secret: %r" % (proof,))


def _done(r, values):
    r.expect_end()
    return values


def _identity(w, identity):
    """Appends the optional trailing start identity (None: a peer that sends none)."""
    if identity is not None:
        w.u64(identity)
    return w.bytes()


def _read_identity(r):
    return r.u64() if r.remaining() else None


def harbor_register(harbor_type, aid, address, port, identity=None, secret=None):
    w = Writer().u16(harbor_type).u32(aid).string(address).u32(port)
    if identity is not None or secret:
        w.u64(identity or 0)    # before a proof the identity is written, 0 when unknown
    return _with_proof(w, secret, "gateway")


def read_harbor_register(body, secret=None):
    """(harbor type, aid, address, port, start identity or None)"""
    r = Reader(body)
    values = (r.u16(), r.u32(), r.string(), r.u32())
    identity = _read_identity(r)
    _check_proof(r, secret, "gateway")
    return _done(r, values + (identity,))


def harbor_register_rsp(aid, harbor_type, client_port, identity=None):
    return _identity(Writer().i32(aid).i32(harbor_type).i32(client_port), identity)


def read_harbor_register_rsp(body):
    """(aid, harbor type, client port, keystone's identity or None)"""
    r = Reader(body)
    values = (r.i32(), r.i32(), r.i32())
    return _done(r, values + (_read_identity(r),))


def terrain_register(first, terrain_id, segments, secret=None):
    """segments: (first map id, last map id, player max) in the order to send."""
    w = Writer().boolean(first).u16(terrain_id).u32(len(segments))
    for first_map, last_map, player_max in segments:
        w.u64((last_map << 32) | first_map).i32(player_max)
    return _with_proof(w, secret, "terrain")


def read_terrain_register(body, secret=None):
    """(first, terrain id, [(first map id, last map id, player max), ...])"""
    r = Reader(body)
    first, terrain_id, n = r.boolean(), r.u16(), r.u32()
    segments = []
    for _ in range(n):
        segment = r.u64()
        segments.append((segment & 0xFFFFFFFF, segment >> 32, r.i32()))
    _check_proof(r, secret, "terrain")
    return _done(r, (first, terrain_id, segments))


def terrain_register_rsp(result, aid=None, identity=None, answer_wait=None):
    """answer_wait: keystone's trailing answer wait after the identity (None: a keystone that tells none)."""
    w = Writer().u8(result)
    if result == 0:
        w.u32(aid or 0)
        if answer_wait is not None:
            return w.u64(identity or 0).u32(answer_wait).bytes()
        return _identity(w, identity)
    return w.bytes()


def read_terrain_register_rsp(body):
    """(result, aid or None, keystone's start identity or None)"""
    r = Reader(body)
    result = r.u8()
    if result != 0:
        return _done(r, (result, None, None))
    aid = r.u32()
    return _done(r, (result, aid, _read_identity(r)))


def vault_register(index, sid, secret=None, terrain=False):
    return _with_proof(Writer().u16(index).u32(sid), secret, "terrain-vault" if terrain else "keystone-vault")


def read_vault_register(body, secret=None, terrain=False):
    """(server index, sid)"""
    r = Reader(body)
    values = (r.u16(), r.u32())
    _check_proof(r, secret, "terrain-vault" if terrain else "keystone-vault")
    return _done(r, values)


def vault_register_rsp(result, sid):
    return Writer().u8(result).u32(sid).bytes()


def read_vault_register_rsp(body):
    """(result, sid)"""
    r = Reader(body)
    return _done(r, (r.u8(), r.u32()))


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
