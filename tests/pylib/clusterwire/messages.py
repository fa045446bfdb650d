"""Bodies of the link registration handshakes and of the logout, as builders and readers.

All raw little-endian (see `body`). Requests are sent with packet id 0 and uid 0
unless said otherwise; answers carry the request's packet id.

    P2B_REGISTER 4020       gateway -> keystone: u16 harbor type, u32 aid, string address, u32 port
                            [, u64 the gateway's start identity]
    B2P_REGISTER_RSP 2001   keystone -> gateway: i32 aid, i32 harbor type, i32 client port
                            [, u64 keystone's identity: its start identity, changed when it gives players up]
    M2B_REGISTER 4001       terrain -> keystone: bool first, u16 terrain id, u32 n,
                            n x {u64 segment (low u32 first map id, high u32 last), i32 player max}
    B2M_REGISTER_RSP 6001   keystone -> terrain: u8 result (0 accepted, 255 id taken); after 0: u32 aid
                            [, u64 keystone's start identity]
    B2D_REGISTER 1001       keystone -> vault: u16 server index (0), u32 sid (0 the first time)
    M2D_REGISTER 1002       terrain -> vault: u16 terrain id, u32 sid
    D2B_REGISTER_RSP 4002 / D2M_REGISTER_RSP 6002
                            vault -> peer: u8 result (0 registered, 2 refused: the sid's holder
                            is still up), u32 sid (0 when refused)
    CM2B_REGISTER 4009      tool -> keystone: string token;
                            answer u8 0 + u32 tool index, u8 1 wrong token, u8 2 no index free
    MSG_LOGOUT 10001        gateway -> keystone (uid = player key): bool game login confirmed, bool soft leave
"""

from .body import Reader, Writer

__all__ = [
    "harbor_register", "read_harbor_register", "harbor_register_rsp", "read_harbor_register_rsp",
    "terrain_register", "read_terrain_register", "terrain_register_rsp", "read_terrain_register_rsp",
    "vault_register", "read_vault_register", "vault_register_rsp", "read_vault_register_rsp",
    "tool_register", "read_tool_register_rsp", "logout", "read_logout",
]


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


def harbor_register(harbor_type, aid, address, port, identity=None):
    return _identity(Writer().u16(harbor_type).u32(aid).string(address).u32(port), identity)


def read_harbor_register(body):
    """(harbor type, aid, address, port, start identity or None)"""
    r = Reader(body)
    values = (r.u16(), r.u32(), r.string(), r.u32())
    return _done(r, values + (_read_identity(r),))


def harbor_register_rsp(aid, harbor_type, client_port, identity=None):
    return _identity(Writer().i32(aid).i32(harbor_type).i32(client_port), identity)


def read_harbor_register_rsp(body):
    """(aid, harbor type, client port, keystone's identity or None)"""
    r = Reader(body)
    values = (r.i32(), r.i32(), r.i32())
    return _done(r, values + (_read_identity(r),))


def terrain_register(first, terrain_id, segments):
    """segments: (first map id, last map id, player max) in the order to send."""
    w = Writer().boolean(first).u16(terrain_id).u32(len(segments))
    for first_map, last_map, player_max in segments:
        w.u64((last_map << 32) | first_map).i32(player_max)
    return w.bytes()


def read_terrain_register(body):
    """(first, terrain id, [(first map id, last map id, player max), ...])"""
    r = Reader(body)
    first, terrain_id, n = r.boolean(), r.u16(), r.u32()
    segments = []
    for _ in range(n):
        segment = r.u64()
        segments.append((segment & 0xFFFFFFFF, segment >> 32, r.i32()))
    return _done(r, (first, terrain_id, segments))


def terrain_register_rsp(result, aid=None, identity=None):
    w = Writer().u8(result)
    if result == 0:
        w.u32(aid or 0)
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


def vault_register(index, sid):
    return Writer().u16(index).u32(sid).bytes()


def read_vault_register(body):
    """(server index, sid)"""
    r = Reader(body)
    return _done(r, (r.u16(), r.u32()))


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
