// The message bodies vault reads from its peers and from its own account-service requests, and the routing
// decision for a peer packet. Pure functions over a packet (no threads, no sockets), so the whole peer packet
// path can be exercised on arbitrary bytes. Every read is checked: a short or malformed body answers false.
#pragma once

#include <cstdint>
#include <string>

class Packet;

// What the main thread does with a packet from a peer link.
enum PeerAction {
    PEER_REGISTER,           // unregistered link: 1001 / 1002
    PEER_IGNORE,             // pings
    PEER_NOT_LOGGED_IN,      // anything else before registration: dropped
    PEER_REGISTERED_AGAIN,   // a registration on a registered link: dropped
    PEER_LUA,                // script traffic for a Lua worker
    PEER_LUA_RELOAD,         // 1005 / 1006
    PEER_CFG_RELOAD,         // 1016
    PEER_INTERNAL_REFUSED,   // 1007-1015 belong to vault itself: dropped
    PEER_UNKNOWN             // no Lua opcode and no known opcode: dropped
};
PeerAction classifyPeerPacket(bool registered, uint16_t opcode, uint16_t luaOpcode);

// U16 server index, U32 sid (then the trailing proof of the cluster secret, read by the handler).
const size_t REGISTER_BODY_BYTES = 6;
bool readRegisterBody(Packet* p, uint16_t& serverIndex, uint32_t& sid);
// keystone registers with index 0, a scene server with its id (1 up to SCENE_SERVER_ID_LIMIT, exclusive).
bool registerIndexAllowed(bool isBase, uint16_t serverIndex);

// Account-service requests (bodies built by the script library of the Lua workers).
struct QueryGoldRequest {
    int32_t luaIdx = 0;
    uint32_t key = 0, productId = 0, areaId = 0, playerId = 0;
};
struct AddGoldRequest {
    int32_t luaIdx = 0, key = 0, playerId = 0;
    std::string account;
    int32_t productId = 0, regionId = 0, gold = 0;
    std::string adduser, memo;
};
struct ConsumeGoldRequest {
    int32_t luaIdx = 0, key = 0;
    int32_t values[9] = {};  // product, area, player, character, type, used, goods, coins, nums
    std::string ext;
};
struct CurlRequest {
    int32_t luaIdx = 0;
    uint32_t key = 0;
    std::string host, query, form;
};
bool readQueryGold(Packet* p, QueryGoldRequest& r);
bool readAddGold(Packet* p, AddGoldRequest& r);
bool readConsumeGold(Packet* p, ConsumeGoldRequest& r);
bool readCurl(Packet* p, CurlRequest& r);
// The first two fields every request starts with (lua_idx, key); false when the body is shorter.
bool readRequestHead(Packet* p, int32_t& luaIdx, uint32_t& key);
