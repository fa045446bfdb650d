// Stand-ins for frame operations; see FrameCompat.h.
#include "FrameCompat.h"

#include "net/LuaOpCodes.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/GlobalVars.h"
#include "util/GlobalVarsLoad.h"
#include "util/LogService.h"

void terrainLogLuaSndPkg(const char* tag1, const char* tag2, Packet* packet) {
    if (!g_GlobalVars.bDumpLuaSndPkg || !ShouldTracePkg(packet)) return;
    PrintAndLogApp("aid:%u pid:%u luaCode:%u(%s) opCode:%u size:%u pkgid:%u [%s] [%s] [LUA_SND_PKG].",
                   packet->getAid(), packet->getPid(), packet->getLuaOpCode(),
                   getPkgName(packet->getLuaOpCode()), packet->getOpCode(),
                   static_cast<unsigned>(packet->size()), packet->getPacketId(), tag1, tag2);
}

void takeUnsentOutput(Socket* lost, std::deque<Packet*>& out) {
    // Only the push queue can be read from the main thread today; the send queue belongs to the I/O thread.
    Socket::PacketList copy;
    lost->copyOutPacketList(copy);
    for (Packet* p : copy) {
        p->incRef();
        out.push_back(p);
    }
}
