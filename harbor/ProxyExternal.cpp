// The gateway's script library `external`: its own entries first, then the common list.
#include <cstring>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "DebugMacros.h"
#include "ForwardPacketToClientRunnable.h"
#include "ProxyLuaEngine.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "lua/lua_bind.h"
#include "util/LogService.h"

namespace {

// The gateway's own script functions, copied into the library ahead of the common list.
const luaL_Reg kHarborOwn[] = {
    {"v2cSendPacket", v2cSendPacket},
};
const size_t kHarborOwnCount = sizeof(kHarborOwn) / sizeof(kHarborOwn[0]);

}  // namespace

int luaopen_external(lua_State* L) {
    // One slot per own entry, one per common entry and one for the closing null pair; static, so
    // the table is built on the first call only and reused after that.
    static luaL_Reg lib[kHarborOwnCount + COMMON_EXTERNAL_COUNT + 1];
    static bool built = false;
    if (!built) {
        for (size_t i = 0; i < kHarborOwnCount; ++i) lib[i] = kHarborOwn[i];
        // The null pair closes the list of own entries before it is handed to
        // append_luaopen_external.
        lib[kHarborOwnCount] = {nullptr, nullptr};
        append_luaopen_external(lib);
        built = true;
    }
    // luaL_register leaves the library table on the stack, which is the single value returned.
    luaL_register(L, "external", lib);
    return 1;
}

int v2cSendPacket(lua_State* L) {
    externalNeedArgs(L, 1);
    const uint64_t key = lua_bind::read<unsigned long>(L, 1);
    if (lua_isnoneornil(L, 2)) return luaL_error(L, "packet can not NULL");
    Packet* p = lua_bind::lua2object<Packet>(L, 2);
    if (p == nullptr) return luaL_error(L, "packet can not NULL");
    // The key read from the first argument also becomes the packet's uid.
    p->setUid(key);
    CANCEL_BIND_GC_PACKET(2, p);  // from here the send holds one reference of its own
    LOG_LUA_SND_PKG("APP_NAME", "v2cSendPacket", p);
    ClientSocket* target = ClientPacketHandle::getInstance().getClientSocketMgr()->getClientSocketById(key, false);
    // The prefix is read in its listed form; all of it must lie inside the body.
    const uint8_t* body = p->datas();
    const size_t size = p->dataSize();
    uint16_t n = 0;
    if (size >= 3) std::memcpy(&n, body + 1, sizeof(n));
    // Example: n = 2 gives clientOff = 3 + 2 * 8 = 19, so a body of 18 bytes is refused.
    const size_t clientOff = 3 + static_cast<size_t>(n) * 8;
    IF_NOT(size >= 3 && size >= clientOff) {
        // A short prefix drops the reference taken above and sends nothing.
        p->decRef();
        return 0;
    }
    // The client packet is built while p still holds its reference, before the decRef below.
    Packet* q = ForwardPacketToClientRunnable::buildClientPacket(p, clientOff);
    SL_INFO("vccccrccounts:" << p->getRefCounts() << "+ and toClientPacket is:" << static_cast<void*>(q)
                             << " luaopcode:" << p->getLuaOpCode() << "packetid:" << p->getPacketId()
                             << " refcounts:" << p->getRefCounts());
    SL_INFO("vccccccPacket decRef(" << static_cast<void*>(p) << "), luaOpcode=" << p->getLuaOpCode()
                                    << ", packid=" << p->getPacketId() << ", head size=" << HEADER_SIZE
                                    << ", real size=" << p->contentSize() << ", refCount is " << p->getRefCounts() << " ");
    p->decRef();
    ClientPacketHandle::getInstance().pushOutputPacket(target, q);
    return 0;
}
