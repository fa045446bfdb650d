// The script classes Packet and FastPacket; see lua/LuaPacket.h.
#include "lua/LuaPacket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "util/JsonString.h"
#include "util/LogService.h"

namespace lua_bind {

val2user<Packet>::val2user(uint32_t packetId, uint16_t luaOpcode, size_t reserve)
    : user(new Packet(packetId, 0, luaOpcode, reserve)) {}

val2user<Packet>::~val2user() {
    Packet* p = static_cast<Packet*>(m_p);
    m_p = nullptr;
    if (p == nullptr) return;
    SL_INFO("gc delete packet, opcode=" << p->getOpCode() << ", luaOpcode=" << p->getLuaOpCode());
    p->decRef();
}

}  // namespace lua_bind

namespace {

using lua_bind::class_def;
using lua_bind::class_name;

size_t readReserve(lua_State* L, int idx) {
    return static_cast<size_t>(
        std::min<unsigned long>(lua_bind::read<unsigned long>(L, idx), SCRIPT_PACKET_MAX_RESERVE));
}

// Packet(packetId, luaOpcode, reserve); index 1 is the class table.
int packet_new(lua_State* L) {
    const uint32_t packetId = lua_bind::read<unsigned int>(L, 2);
    const uint16_t luaOpcode = lua_bind::read<unsigned short>(L, 3);
    const size_t reserve = readReserve(L, 4);
    luaL_checkstack(L, 2, "Packet");
    void* block = lua_newuserdata(L, sizeof(lua_bind::val2user<Packet>));
    new (block) lua_bind::val2user<Packet>(packetId, luaOpcode, reserve);
    lua_bind::detail::set_class_meta(L, class_name<Packet>::registry_key());
    return 1;
}

// FastPacket(size)
int fast_packet_new(lua_State* L) {
    const size_t size = readReserve(L, 2);
    luaL_checkstack(L, 2, "FastPacket");
    void* block = lua_newuserdata(L, sizeof(lua_bind::val2user<FastPacket>));
    new (block) lua_bind::val2user<FastPacket>(size);
    lua_bind::detail::set_class_meta(L, class_name<FastPacket>::registry_key());
    return 1;
}

// Methods whose native operation answers something the script method does not.
int packet_set_gcid(lua_State* L) {
    Packet* p = lua_bind::lua2object<Packet>(L, 1);
    p->setGcid(lua_tonumber(L, 2));
    return 0;
}

int packet_write_fast_packet_raw(lua_State* L) {
    Packet* p = lua_bind::lua2object<Packet>(L, 1);
    p->writeFastPacketRaw(lua_bind::lua2object<FastPacket>(L, 2));
    return 0;
}

template <typename T>
void defRaw(lua_State* L, const char* name, lua_CFunction fn) {
    if (!lua_bind::detail::begin_def(L, class_name<T>::registry_key())) return;
    lua_pushstring(L, name);
    lua_pushcclosure(L, fn, 0, name, class_name<T>::name());
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// The methods both classes have (38); `writeUInt` differs and is bound by each class.
template <typename T>
void defCommon(lua_State* L) {
    class_def<T>(L, "size", &ByteBuffer::size);
    class_def<T>(L, "clear", &ByteBuffer::clear);
    class_def<T>(L, "setOpt", &ByteBuffer::setOpt);
    class_def<T>(L, "isFastPack", &ByteBuffer::isFastPack);
    class_def<T>(L, "getLuaOpCode", &ByteBuffer::getLuaOpCode);
    class_def<T>(L, "getRpos", &ByteBuffer::getRpos);
    class_def<T>(L, "getWpos", &ByteBuffer::getWpos);
    class_def<T>(L, "enableTraceBin", &ByteBuffer::enableTraceBin);
    class_def<T>(L, "dumpPkgAsString", &ByteBuffer::dumpPkgAsString);
    class_def<T>(L, "writeByte", &ByteBuffer::writeByte);
    class_def<T>(L, "writeShort", &ByteBuffer::writeShort);
    class_def<T>(L, "writeUShort", &ByteBuffer::writeUShort);
    class_def<T>(L, "writeUInt16", &ByteBuffer::writeUShort);
    class_def<T>(L, "writeInt", &ByteBuffer::writeInt);
    class_def<T>(L, "writeIntWithSignBit", &ByteBuffer::writeIntWithSignBit);
    class_def<T>(L, "writeUInt32", &ByteBuffer::writeUInt);
    class_def<T>(L, "writeLong", &ByteBuffer::writeInt64);
    class_def<T>(L, "writeULong", &ByteBuffer::writeUInt64);
    class_def<T>(L, "writeFloat", &ByteBuffer::writeFloat);
    class_def<T>(L, "writeFloat1000", &ByteBuffer::writeFloat1000);
    class_def<T>(L, "writeFloat100", &ByteBuffer::writeFloat100);
    class_def<T>(L, "writeFloat10", &ByteBuffer::writeFloat10);
    class_def<T>(L, "writeCoord", &ByteBuffer::writeCoord);
    class_def<T>(L, "writePath", &ByteBuffer::writePath);
    class_def<T>(L, "writePathCnt", &ByteBuffer::writePathCnt);
    class_def<T>(L, "writeString", &ByteBuffer::writeString);
    class_def<T>(L, "writeCString", &ByteBuffer::writeJsonString);
    class_def<T>(L, "pbcWriteUInt64", &ByteBuffer::pbcWriteUInt64);
    class_def<T>(L, "pbcWriteInt64WithSignBit", &ByteBuffer::pbcWriteInt64WithSignBit);
    class_def<T>(L, "pbcReadUInt64", &ByteBuffer::pbcReadUInt64);
    class_def<T>(L, "pbcReadInt64WithSignBit", &ByteBuffer::pbcReadInt64WithSignBit);
    class_def<T>(L, "readInt64WithSignBit", &ByteBuffer::readInt64WithSignBit);
    class_def<T>(L, "readByte", &ByteBuffer::readByte);
    class_def<T>(L, "readInt", &ByteBuffer::readInt);
    class_def<T>(L, "readUInt", &ByteBuffer::readUInt);
    class_def<T>(L, "readPathCnt", &ByteBuffer::readPathCnt);
    class_def<T>(L, "readPath", &ByteBuffer::readPath);
}

// A bound packet raises its buffer failures in the state stored in it. A method called from a coroutine must
// raise in that coroutine (a pcall there catches it; raised in the bound main state it unwinds the wrong
// stack), so every method runs with a bound packet rebound to the calling state, and the binding restored
// after. The wrapper has the method's own upvalues at the same indices, then the method's C function and the
// class metatable, and calls that function directly, so the method reads its upvalues as before.
template <typename T, int N>
int callInCallingState(lua_State* L) {
    lua_CFunction fn = nullptr;
    std::memcpy(&fn, lua_touserdata(L, lua_upvalueindex(N + 1)), sizeof(fn));
    // Packets are bound to a state's main thread (entry-point and timer calls): a call from there has nothing
    // to rebind, and most calls come from there.
    const bool mainThread = lua_pushthread(L) != 0;
    lua_pop(L, 1);
    if (mainThread) return fn(L);
    ByteBuffer* buf = nullptr;
    // The object check of the binding, against the metatable kept with the closure (no registry lookup).
    if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
        if (lua_rawequal(L, -1, lua_upvalueindex(N + 2))) {
            buf = static_cast<T*>(static_cast<lua_bind::user*>(lua_touserdata(L, 1))->m_p);
        }
        lua_pop(L, 1);
    }
    const bool rebind = buf != nullptr && buf->GetLuaState() != nullptr && buf->GetLuaState() != L;
    CPacketLuaStateHolder hold(rebind ? buf : nullptr, L);
    return fn(L);
}

// Wraps every method of class T (C functions of the class table whose names do not start with "__").
template <typename T>
void runMethodsInCallingState(lua_State* L) {
    constexpr int kMaxUpvalues = 2;
    const lua_CFunction wrappers[kMaxUpvalues + 1] = {callInCallingState<T, 0>, callInCallingState<T, 1>,
                                                      callInCallingState<T, 2>};
    if (!lua_bind::detail::begin_def(L, class_name<T>::registry_key())) return;
    const int mt = lua_gettop(L);
    if (!lua_checkstack(L, kMaxUpvalues + 6)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, mt) != 0) {
        const int value = lua_gettop(L);
        const lua_CFunction fn = lua_tocfunction(L, value);
        if (fn != nullptr && lua_type(L, value - 1) == LUA_TSTRING &&
            std::strncmp(lua_tostring(L, value - 1), "__", 2) != 0) {
            int n = 0;
            while (n <= kMaxUpvalues && lua_getupvalue(L, value, n + 1) != nullptr) ++n;
            if (n <= kMaxUpvalues) {
                std::memcpy(lua_newuserdata(L, sizeof(fn)), &fn, sizeof(fn));
                lua_pushvalue(L, mt);
                lua_pushcclosure(L, wrappers[n], n + 2, nullptr, class_name<T>::name());
                lua_pushvalue(L, value - 1);
                lua_insert(L, -2);
                lua_rawset(L, mt);  // replacing the value of an existing key keeps the traversal valid
            }
        }
        lua_settop(L, value - 1);
    }
    lua_pop(L, 1);
}

void regFastPacket(lua_State* L) {
    lua_bind::class_add<FastPacket>(L, "FastPacket");
    lua_bind::class_con<FastPacket>(L, fast_packet_new);
    defCommon<FastPacket>(L);
    // A fast packet's writeUInt takes a signed value and writes as writeInt does.
    class_def<FastPacket>(L, "writeUInt", &ByteBuffer::writeInt);
    class_def<FastPacket>(L, "setWritable", &ByteBuffer::setWritable);
    class_def<FastPacket>(L, "readInt32", &ByteBuffer::readInt);
    class_def<FastPacket>(L, "readUInt32", &ByteBuffer::readUInt);
    runMethodsInCallingState<FastPacket>(L);
}

void regPacket(lua_State* L) {
    lua_bind::class_add<Packet>(L, "Packet");
    lua_bind::class_con<Packet>(L, packet_new);
    defCommon<Packet>(L);
    class_def<Packet>(L, "writeUInt", &ByteBuffer::writeUInt);
    class_def<Packet>(L, "setEncodeType", &Packet::setEncodeType);
    class_def<Packet>(L, "getEncodeType", &Packet::getEncodeType);
    class_def<Packet>(L, "getOpcode", &Packet::getLuaOpCode);
    class_def<Packet>(L, "setOpcode", &Packet::setLuaOpCode);
    class_def<Packet>(L, "getCid", &Packet::getCid);
    class_def<Packet>(L, "getAid", &Packet::getAid);
    class_def<Packet>(L, "setAid", &Packet::setAid);
    class_def<Packet>(L, "getGcid", &Packet::getGcid);
    defRaw<Packet>(L, "setGcid", packet_set_gcid);
    class_def<Packet>(L, "getCookieUidSaved", &Packet::getCookieUidSaved);
    class_def<Packet>(L, "getAidSaved", &Packet::getAidSaved);
    class_def<Packet>(L, "getCidSaved", &Packet::getCidSaved);
    class_def<Packet>(L, "getPacketId", &Packet::getPacketId);
    class_def<Packet>(L, "setPacketId", &Packet::setPacketId);
    class_def<Packet>(L, "readBool", &ByteBuffer::readBool);
    class_def<Packet>(L, "readShort", &ByteBuffer::readShort);
    class_def<Packet>(L, "readUShort", &ByteBuffer::readUShort);
    class_def<Packet>(L, "readFloat", &ByteBuffer::readFloat);
    class_def<Packet>(L, "readFloat1000", &ByteBuffer::readFloat1000);
    class_def<Packet>(L, "readFloat100", &ByteBuffer::readFloat100);
    class_def<Packet>(L, "readFloat10", &ByteBuffer::readFloat10);
    class_def<Packet>(L, "readCoord", &ByteBuffer::readCoord);
    class_def<Packet>(L, "readLong", &ByteBuffer::readLong);
    class_def<Packet>(L, "readULong", &ByteBuffer::readULong);
    // One shared result object per method and state: readString copies out of it, readCString answers it.
    lua_bind::class_def_with_upvalue<Packet>(L, "readString", &ByteBuffer::readString);
    lua_bind::class_def_with_upvalue<Packet>(L, "readCString", &ByteBuffer::readJsonString);
    class_def<Packet>(L, "writeBool", &ByteBuffer::writeBool);
    defRaw<Packet>(L, "writeFastPacketRaw", packet_write_fast_packet_raw);
    runMethodsInCallingState<Packet>(L);
}

}  // namespace

void regPacketClasses(lua_State* L) {
    regFastPacket(L);
    regPacket(L);
}

void pushBorrowedPacket(lua_State* L, Packet* p) {
    lua_bind::object2lua<Packet>(L, p);
}

void pushNoGcPacket(lua_State* L) {
    luaL_checkstack(L, 2, "makeNoGcPacket");
    void* block = lua_newuserdata(L, sizeof(lua_bind::ptr2user<Packet>));
    new (block) lua_bind::ptr2user<Packet>(nullptr);
    lua_bind::detail::set_class_meta(L, class_name<Packet>::registry_key());
}

void cancelBindGcPacket(lua_State* L, int idx, Packet* package) {
    if (package == nullptr) return;
    if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
    lua_bind::user* u = lua_bind::object_record<Packet>(L, idx);
    if (u != nullptr && u->m_p == package && dynamic_cast<lua_bind::val2user<Packet>*>(u) != nullptr) {
        // The script object becomes inert: no methods and no collection action; its reference is the
        // caller's.
        u->m_p = nullptr;
        luaL_checkstack(L, 1, "CANCEL_BIND_GC_PACKET");
        lua_pushnil(L);
        lua_setmetatable(L, idx);
        return;
    }
    package->incRef();
}
