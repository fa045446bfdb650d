// vault's peer packet path on arbitrary packets: the routing decision of the main thread, every body reader
// of the messages vault reads (registration and its admitted indexes, account-service requests and the head
// they share). Input layout: byte 0 bit 0 =
// the link is registered; bytes 1-2 opcode, 3-4 Lua opcode (little-endian); the rest is the body. Readers
// must answer false on short or malformed bodies and never read outside them; internal opcodes must never
// reach the scripts and nothing but a registration is served before one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OpCodes.h"
#include "PeerMessages.h"
#include "net/SceneServerIds.h"
#include "fuzz_check.h"
#include "net/Packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const bool registered = (data[0] & 1) != 0;
    uint16_t opcode = 0, luaOpcode = 0;
    memcpy(&opcode, data + 1, 2);
    memcpy(&luaOpcode, data + 3, 2);
    const uint8_t* bodyBytes = data + 5;
    const size_t bodySize = size - 5;

    const PeerAction action = classifyPeerPacket(registered, opcode, luaOpcode);
    if (!registered) CHECK(action == PEER_REGISTER || action == PEER_IGNORE || action == PEER_NOT_LOGGED_IN);
    if (opcode >= REGION2D_CALLBACK && opcode <= DB_DO_CURL_BACK) CHECK(action != PEER_LUA);
    if (registered && action == PEER_UNKNOWN) CHECK(luaOpcode == 0);

    Packet* p = new Packet(0, opcode, luaOpcode, bodySize);
    if (bodySize > 0) p->Append(bodyBytes, bodySize);
    p->updateMsgSize();

    uint16_t index = 0;
    uint32_t sid = 0;
    if (readRegisterBody(p, index, sid)) {
        CHECK(bodySize >= 6);
        // keystone only as index 0, a scene server only under the id limit; never both.
        const bool asBase = registerIndexAllowed(true, index), asScene = registerIndexAllowed(false, index);
        CHECK(asBase == (index == 0));
        CHECK(asScene == (index != 0 && index < SCENE_SERVER_ID_LIMIT));
    }
    int32_t headIdx = 0;
    uint32_t headKey = 0;
    const bool head = readRequestHead(p, headIdx, headKey);
    CHECK(head == (bodySize >= 8));
    QueryGoldRequest q;
    if (readQueryGold(p, q)) {
        CHECK(bodySize >= 20);
        CHECK(head && q.luaIdx == headIdx && q.key == headKey);
    }
    AddGoldRequest a;
    if (readAddGold(p, a)) CHECK(a.account.size() + a.adduser.size() + a.memo.size() + 27 <= bodySize);
    ConsumeGoldRequest c;
    if (readConsumeGold(p, c)) CHECK(c.ext.size() + 45 <= bodySize);
    CurlRequest u;
    if (readCurl(p, u)) CHECK(u.host.size() + u.query.size() + u.form.size() + 11 <= bodySize);
    p->decRef();
    return 0;
}
