#include "PeerMessages.h"

#include "OpCodes.h"
#include "net/Packet.h"
#include "net/SceneServerIds.h"

namespace {
// Checked reads in field order from the start of the body; any short read marks the reader failed.
struct BodyReader {
    explicit BodyReader(Packet* p) : p(p) { p->resetRpos(); }
    bool room(size_t n) {
        if (ok && p->size() >= static_cast<size_t>(p->getRpos()) + n) return true;
        ok = false;
        return false;
    }
    int32_t i32() { return room(4) ? p->readInt() : 0; }
    uint32_t u32() { return room(4) ? p->readUInt() : 0; }
    uint16_t u16() { return room(2) ? p->readUShort() : 0; }
    std::string str() {
        std::string out;
        const int before = p->getRpos();
        if (!room(1)) return out;
        p->readString(&out);
        if (p->getRpos() == before) ok = false;
        return out;
    }
    Packet* p;
    bool ok = true;
};
}  // namespace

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
    if (opcode >= REGION2D_CALLBACK && opcode <= DB_DO_CURL_BACK) return PEER_INTERNAL_REFUSED;
    return luaOpcode != 0 ? PEER_LUA : PEER_UNKNOWN;
}

bool readRegisterBody(Packet* p, uint16_t& serverIndex, uint32_t& sid) {
    BodyReader r(p);
    serverIndex = r.u16();
    sid = r.u32();
    return r.ok;
}

bool registerIndexAllowed(bool isBase, uint16_t serverIndex) {
    return isBase ? serverIndex == 0 : serverIndex != 0 && serverIndex < SCENE_SERVER_ID_LIMIT;
}

bool readRequestHead(Packet* p, int32_t& luaIdx, uint32_t& key) {
    BodyReader r(p);
    luaIdx = r.i32();
    key = r.u32();
    return r.ok;
}

bool readQueryGold(Packet* p, QueryGoldRequest& q) {
    BodyReader r(p);
    q.luaIdx = r.i32();
    q.key = r.u32();
    q.productId = r.u32();
    q.areaId = r.u32();
    q.playerId = r.u32();
    return r.ok;
}

bool readAddGold(Packet* p, AddGoldRequest& a) {
    BodyReader r(p);
    a.luaIdx = r.i32();
    a.key = r.i32();
    a.playerId = r.i32();
    a.account = r.str();
    a.productId = r.i32();
    a.regionId = r.i32();
    a.gold = r.i32();
    a.adduser = r.str();
    a.memo = r.str();
    return r.ok;
}

bool readConsumeGold(Packet* p, ConsumeGoldRequest& c) {
    BodyReader r(p);
    c.luaIdx = r.i32();
    c.key = r.i32();
    for (int32_t& v : c.values) v = r.i32();
    c.ext = r.str();
    return r.ok;
}

bool readCurl(Packet* p, CurlRequest& c) {
    BodyReader r(p);
    c.luaIdx = r.i32();
    c.key = r.u32();
    c.host = r.str();
    c.query = r.str();
    c.form = r.str();
    return r.ok;
}
