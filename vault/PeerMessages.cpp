/*
 * Sorts each peer packet into a PeerAction and decodes the request bodies with a BodyReader that
 * fails on a short read. Registration state is checked first, then exact opcodes, then the range
 * reserved for vault's own traffic, and only then the Lua opcode.
 */
#include "PeerMessages.h"

#include "OpCodes.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/SceneServerIds.h"

PeerAction classifyPeerPacket(bool registered, uint16_t opcode, uint16_t luaOpcode) {
    if (!registered) {
        if (opcode == B2D_REGISTER || opcode == M2D_REGISTER) return PEER_REGISTER;
        if (opcode == B2D_PING || opcode == M2D_PING) return PEER_IGNORE;
        return PEER_NOT_LOGGED_IN;
    }
    switch (opcode) {
        case CLIENT_DISPATCH: return PEER_LUA;
        case B2D_REGISTER:
        case M2D_REGISTER: return PEER_REGISTERED_AGAIN;
        case B2D_PING:
        case M2D_PING: return PEER_IGNORE;
        case B2D_LUA_RELOAD:
        case D2D_LUA_RELOAD: return PEER_LUA_RELOAD;
        case B2D_CFG_RELOAD: return PEER_CFG_RELOAD;
        default: break;
    }
    // Checked after the switch, so this range is refused even when luaOpcode is non-zero.
    if (opcode >= REGION2D_CALLBACK && opcode <= DB_DO_CURL_BACK) return PEER_INTERNAL_REFUSED;
    return luaOpcode != 0 ? PEER_LUA : PEER_UNKNOWN;
}

// Every body here is read quietly: the callers answer a short one ("register packet too short", "bad request
// body").
bool readRegisterBody(Packet* p, uint16_t& serverIndex, uint32_t& sid) {
    BodyReader r(p);
    // Zeroed first so a failed read leaves no stale value in the caller's variables.
    serverIndex = 0;
    sid = 0;
    return r.read(serverIndex) && r.read(sid);
}

bool registerIndexAllowed(bool isBase, uint16_t serverIndex) {
    // Example: keystone with index 0 passes; a scene server with 0, or with SCENE_SERVER_ID_LIMIT
    // itself, fails.
    return isBase ? serverIndex == 0 : serverIndex != 0 && serverIndex < SCENE_SERVER_ID_LIMIT;
}

bool readRequestHead(Packet* p, int32_t& luaIdx, uint32_t& key) {
    BodyReader r(p);
    luaIdx = 0;
    key = 0;
    return r.read(luaIdx) && r.read(key);
}

bool readQueryGold(Packet* p, QueryGoldRequest& q) {
    BodyReader r(p);
    return r.read(q.luaIdx) && r.read(q.key) && r.read(q.productId) && r.read(q.areaId) && r.read(q.playerId);
}

bool readAddGold(Packet* p, AddGoldRequest& a) {
    BodyReader r(p);
    return r.read(a.luaIdx) && r.read(a.key) && r.read(a.playerId) && r.str(a.account) && r.read(a.productId) &&
           r.read(a.regionId) && r.read(a.gold) && r.str(a.adduser) && r.str(a.memo);
}

bool readConsumeGold(Packet* p, ConsumeGoldRequest& c) {
    BodyReader r(p);
    // Fields are filled as they are read, so on failure the caller still has luaIdx and key when
    // those two were present.
    if (!(r.read(c.luaIdx) && r.read(c.key))) return false;
    for (int32_t& v : c.values)
        if (!r.read(v)) return false;
    return r.str(c.ext);
}

bool readCurl(Packet* p, CurlRequest& c) {
    BodyReader r(p);
    return r.read(c.luaIdx) && r.read(c.key) && r.str(c.host) && r.str(c.query) && r.str(c.form);
}
