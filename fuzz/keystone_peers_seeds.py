#!/usr/bin/env python3
"""Writes the keystone_peers target's seeds (fuzz/corpus/keystone_peers/) and dictionary (fuzz/keystone_peers.dict).

Seeds are realistic peer sequences in the target's step format (see fuzz/keystone_peers_fuzz.cpp): logins answered
by vault and the scene server, moves between two scene servers, link drops under way, the clock moved past the
time-outs, logouts. They let libFuzzer start from deep states and from inputs of realistic length; the dictionary
holds whole steps of those sequences, so mutations insert them anywhere. Run it after changing the step format.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Tables of the target (indexes below are into these).
GATEWAY_OPS = [0, 34, 35, 36, 37, 38, 40, 2006, 4019, 4020, 4021, 4034, 4038, 4039, 10001]
TERRAIN_OPS = [34, 35, 36, 37, 38, 40, 4001, 4003, 4004, 4005, 4006, 4007, 4008, 4012, 4014, 4015, 4016, 4018,
               4032, 4036]
VAULT_OPS = [0, 0, 0, 4002, 4013, 4037]
KNOWN_LUA = [0, 64, 1101, 1102, 1103, 1104, 1301, 4101, 4102, 4103, 4201]
OWN_AID = 7


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def f32(v):
    return struct.pack("<f", v)


def text(s):
    """A packet string: varint length, then the bytes."""
    b = s.encode()
    n = len(b)
    head = b""
    while n >= 0x80:
        head += u8((n & 0x7F) | 0x80)
        n >>= 7
    return head + u8(n) + b


def lua_sel(lua):
    return u8(KNOWN_LUA.index(lua)) if lua in KNOWN_LUA else u8(0xE0) + u16(lua)


def body(b):
    assert len(b) < 256
    return u8(len(b)) + b


def kind(family, slot=0, raw=False):
    return u8(family | (8 if raw else 0) | (slot << 4))


def gpid(pid, aid=OWN_AID):
    return (aid << 32) | pid


# Steps.
def gateway(op, lua, b, pid, slot=0, packet_id=0, aid=OWN_AID):
    who = u8(1) if aid == OWN_AID else u8(0) + u32(aid)
    return kind(0, slot) + u8(GATEWAY_OPS.index(op)) + lua_sel(lua) + u32(packet_id) + who + u8(pid) + body(b)


def terrain(op, b, pid, slot=0, lua=0, packet_id=0):
    return kind(1, slot) + u8(TERRAIN_OPS.index(op)) + lua_sel(lua) + u32(packet_id) + u8(pid) + body(b)


def vault(lua, b, pid=0, packet_id=0):
    return kind(2) + u8(VAULT_OPS.index(0)) + lua_sel(lua) + u32(packet_id) + u8(pid) + body(b)


def register_own_gateway(slot, identity=None):
    """The own gateway (type 0); `identity` 1 is the process the input starts with, 2 and 3 others."""
    if identity is None:
        return kind(4, slot) + u8(72)  # gateway, own aid, no start identity
    return kind(4, slot) + u8(168) + u8(identity - 1)


def register_terrain(slot, terrain_id, maps, first):
    return kind(4, slot) + u8(25 if first else 1) + u16(terrain_id) + u8(maps)


def drop(slot, which):
    return kind(5, slot) + u8({"gateway": 0, "terrain": 1, "tool": 2}[which])


def drop_vault():
    return kind(5, raw=True)


def tick(seconds):
    """A tick after `seconds` (below 16, or a multiple of 30 up to 3840)."""
    if seconds < 16:
        return kind(6) + u8(seconds)
    assert seconds % 30 == 0 and 30 <= seconds <= 3840
    return kind(6) + u8(127 + seconds // 30)


# Messages of a player's session (pid 0-3; the character key is the player key in the sample world).
def login(pid, nick, slot=0):
    return gateway(0, 64, text(nick) + text("127.0.0.1"), pid, slot)


def character(pid, nick, map_id):
    return vault(1102, u64(gpid(pid)) + text(nick) + u32(map_id) + f32(10.0) + f32(12.5) + u8(1) + u32(1), pid)


def login_answered(pid, slot=0):
    return terrain(4018, u8(1), pid, slot)


def entered(pid, slot=0, is_login=True):
    return terrain(4003, u8(1) + u8(1 if is_login else 0), pid, slot)


def request_space(pid, map_id, slot=0):
    return terrain(4004, u32(map_id), pid, slot)


def left(pid, slot=0, hand_over=b"\x01\x02\x03\x04\x05\x06\x07\x08"):
    return terrain(4005, u8(1) + u32(len(hand_over)) + hand_over, pid, slot)


def leave(pid, soft=False, slot=0):
    return gateway(10001, 0, u8(1) + (u8(1) if soft else b""), pid, slot)


def try_logout_answer(pid, slot=0):
    return terrain(4014, u8(1), pid, slot)


def logout_answer(pid, slot=0):
    return terrain(4016, u8(1), pid, slot)


def play(pid, nick, map_id=1):
    """Login through to the first entry on scene server 1 (slot 0)."""
    return [login(pid, nick), character(pid, nick, map_id), login_answered(pid), entered(pid)]


def logout_through_terrain(pid, slot=0):
    return [leave(pid), tick(90), try_logout_answer(pid, slot), logout_answer(pid, slot)]


# Scene server 2 on slot 1 runs maps 1-3; map 3 only there, so a portal to map 3 is a move between servers.
SECOND_TERRAIN = register_terrain(1, 2, 3, True)

SEEDS = {
    "move_between_terrains": play(0, "hero") + [SECOND_TERRAIN, request_space(0, 3), left(0),
                                                login_answered(0, 1), entered(0, 1, False)]
    + logout_through_terrain(0, 1),
    # The entry went out, the target's link dropped and it stayed away past the retries: the player goes back.
    "entry_target_gone_goes_back": play(1, "ann") + [SECOND_TERRAIN, request_space(1, 3), left(1),
                                                     drop(1, "terrain"), tick(1), tick(30), entered(1, 0, False)]
    + logout_through_terrain(1),
    # The entry went out, the target's link dropped and it registered again (same process): sent again.
    "entry_resent_after_drop": play(2, "bo") + [SECOND_TERRAIN, request_space(2, 3), left(2), drop(1, "terrain"),
                                                tick(5), register_terrain(1, 2, 3, False), login_answered(2, 1),
                                                entered(2, 1, False)] + logout_through_terrain(2, 1),
    # The target went away before the leave was answered: the entry waits, the target comes back fresh.
    "entry_waits_for_target": play(3, "cy") + [SECOND_TERRAIN, request_space(3, 3), drop(1, "terrain"), left(3),
                                               tick(15), register_terrain(1, 2, 3, True), entered(3, 1, False),
                                               tick(60)],
    # The own gateway is gone past the logout time-out: its online players are logged out.
    "gateway_gone": play(0, "dee") + play(1, "eve") + [drop(0, "gateway"), tick(60), tick(30),
                                                        try_logout_answer(0), logout_answer(0), tick(90)],
    # The own gateway was started again: its players lost their clients; one logs in again and resumes.
    "gateway_back_resume": play(2, "fay") + play(3, "ike") + [drop(0, "gateway"), tick(15),
                                                              register_own_gateway(1, 2), login(2, "fay", 1),
                                                              tick(3), leave(2, slot=1), tick(60)],
    # The own gateway's link only dropped (same process): its players play on.
    "gateway_link_drop": play(1, "jo") + [drop(0, "gateway"), tick(15), register_own_gateway(1, 1), tick(60),
                                          leave(1, slot=1), tick(90), try_logout_answer(1), logout_answer(1)],
    # The player's scene server is away while it leaves: retried, then given up, and told once it is back.
    "given_up_told_on_return": play(1, "gus") + [drop(0, "terrain"), leave(1), tick(60), tick(10), tick(10),
                                                 tick(10), tick(10), register_terrain(0, 1, 2, False), tick(3840)],
    # vault answers a login that was not noted as under way after the own gateway was given up: the player
    # made then has no client either and is logged out.
    "player_made_after_gateway_given_up": play(0, "kim") + [drop(0, "gateway"), tick(60), tick(1),
                                                            character(2, "lu", 1), login_answered(2), entered(2),
                                                            tick(1), tick(90)],
    # A client (player key 0) leaves before vault's answer; the player made then cannot be placed (character
    # key 0 is refused): it has no key, and is removed all the same.
    "left_login_never_placed": [gateway(0, 64, text("nil") + text("127.0.0.1"), 0, aid=0),
                                gateway(10001, 0, u8(0), 0, aid=0),
                                vault(1102, u64(0) + text("nil") + u32(1) + f32(1.0) + f32(1.0) + u8(1) + u32(1)),
                                tick(1), tick(90)],
    # As above, but the account logs in again before the logout time-out: the unplaced player goes at once
    # and the new login is not refused.
    "left_login_never_placed_logs_in_again": [gateway(0, 64, text("nil") + text("127.0.0.1"), 0, aid=0),
                                              gateway(10001, 0, u8(0), 0, aid=0),
                                              vault(1102, u64(0) + text("nil") + u32(1) + f32(1.0) + f32(1.0)
                                                    + u8(1) + u32(1)),
                                              gateway(0, 64, text("nil") + text("127.0.0.1"), 0, aid=0),
                                              vault(1102, u64(0) + text("nil") + u32(1) + f32(1.0) + f32(1.0)
                                                    + u8(1) + u32(2)),
                                              tick(1), tick(90)],
    # A login while the logout is under way is held until the logout ends; the vault link drops meanwhile.
    "login_held_during_logout": play(0, "hal") + [leave(0), tick(90), login(0, "hal"), try_logout_answer(0),
                                                  drop_vault(), logout_answer(0), tick(1),
                                                  character(0, "hal", 1), login_answered(0), entered(0)],
}


# A long day: most of the above in one input (pids reused only once the earlier player is gone).
SEEDS["long_day"] = (SEEDS["move_between_terrains"] + SEEDS["entry_target_gone_goes_back"]
                     + [login(2, "bo"), character(2, "bo", 1), login_answered(2), entered(2),
                        register_terrain(1, 2, 3, False), request_space(2, 3), left(2), drop(1, "terrain"), tick(5), register_terrain(1, 2, 3, False),
                        login_answered(2, 1), entered(2, 1, False)]
                     + play(3, "cy") + [drop(0, "gateway"), tick(60), tick(30), register_own_gateway(1, 3),
                                        login(3, "cy", 1), tick(90), drop_vault(), tick(3840)])


def dictionary():
    """Whole steps, and the fields mutations most need."""
    steps = {
        "login": login(0, "hero"),
        "character": character(0, "hero", 1),
        "character_map3": character(1, "ann", 3),
        "login_answered": login_answered(0),
        "entered": entered(0),
        "entered_second": entered(0, 1, False),
        "request_space_3": request_space(0, 3),
        "left": left(0),
        "leave": leave(0),
        "try_logout_answer": try_logout_answer(0),
        "logout_answer": logout_answer(0),
        "second_terrain": SECOND_TERRAIN,
        "terrain_again": register_terrain(1, 2, 3, False),
        "own_gateway": register_own_gateway(1),
        "drop_gateway": drop(0, "gateway"),
        "drop_terrain": drop(1, "terrain"),
        "drop_vault": drop_vault(),
        "tick_30": tick(30),
        "tick_60": tick(60),
        "tick_hour": tick(3720),
    }
    lines = []
    for name, b in steps.items():
        lines.append('%s="%s"' % (name, "".join("\\x%02x" % c for c in b)))
    return "\n".join(lines) + "\n"


def main():
    out = os.path.join(HERE, "corpus", "keystone_peers")
    for name, steps in SEEDS.items():
        data = b"".join(steps)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(HERE, "keystone_peers.dict"), "w") as f:
        f.write("# Whole steps of realistic peer sequences; written by fuzz/keystone_peers_seeds.py.\n")
        f.write(dictionary())
    return 0


if __name__ == "__main__":
    sys.exit(main())
