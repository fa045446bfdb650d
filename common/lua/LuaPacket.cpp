// The script classes Packet and FastPacket; see lua/LuaPacket.h.
#include "lua/LuaPacket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "lua/lua_cjson.h"
#include "util/JsonString.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace lua_bind {

val2user<Packet>::val2user(uint32_t packetId, uint16_t luaOpcode, size_t reserve)
    : user(new Packet(packetId, 0, luaOpcode, reserve)) {}

val2user<Packet>::~val2user() {
    Packet* p = static_cast<Packet*>(m_p);
    m_p = nullptr;
    if (p == nullptr) return;
    // As often as scripts make packets for what clients send: limited; DEBUG, as the objects' line.
    SL_LIMITED("gc delete packet", SL_DEBUG,
               "gc delete packet, opcode=" << p->getOpCode() << ", luaOpcode=" << p->getLuaOpCode());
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

void regFastPacket(lua_State* L) {
    lua_bind::class_add<FastPacket>(L, "FastPacket");
    lua_bind::class_con<FastPacket>(L, fast_packet_new);
    defCommon<FastPacket>(L);
    // A fast packet's writeUInt takes a signed value and writes as writeInt does.
    class_def<FastPacket>(L, "writeUInt", &ByteBuffer::writeInt);
    class_def<FastPacket>(L, "setWritable", &ByteBuffer::setWritable);
    class_def<FastPacket>(L, "readInt32", &ByteBuffer::readInt);
    class_def<FastPacket>(L, "readUInt32", &ByteBuffer::readUInt);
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
}

// ---- bindings follow the running coroutine ------------------------------------------------------------
// A bound buffer raises its failures in the state stored in it. Raised in the bound main state while one of
// its coroutines runs, an error would unwind the wrong stack, so resuming a coroutine hands it the bindings
// of the resumer for as long as it runs. The natives a coroutine calls (the programs' own included) then
// raise there, where a pcall inside it or the resume's own answer catches them.

thread_local CPacketLuaStateHolder* t_holders = nullptr;
// The state that runs scripts on this thread, as far as CRunningLuaState guards tell; null outside them.
thread_local lua_State* t_running = nullptr;

// Calls the function below `nargs` arguments with co holding the caller's bindings; answers the status of
// the protected call (the results, or the error value, are on the stack).
int callWithBindingsIn(lua_State* L, lua_State* co, int nargs) {
    CRunningLuaState running(L, co);
    return lua_pcall(L, nargs, LUA_MULTRET, 0);
}

// coroutine.resume(co, ...): upvalue 1 is the library's own resume.
int resume_with_bindings(lua_State* L) {
    const int nargs = lua_gettop(L);
    lua_State* co = lua_tothread(L, 1);
    luaL_argcheck(L, co != nullptr, 1, "coroutine expected");  // raised here, with this function's name
    luaL_checkstack(L, 1, "coroutine.resume");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    if (t_holders == nullptr) {
        CRunningLuaState running(L, co);  // nothing to move, but natives of co may call entry points
        lua_call(L, nargs, LUA_MULTRET);
        return lua_gettop(L);
    }
    if (callWithBindingsIn(L, co, nargs) != 0) return lua_error(L);  // the resume's own argument errors
    return lua_gettop(L);
}

// The function coroutine.wrap answers: upvalue 1 the coroutine, 2 the library's resume. It resumes and
// answers the results, or raises the coroutine's error with the caller's position, as the library's does.
int wrapped_resume(lua_State* L) {
    const int nargs = lua_gettop(L);
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    luaL_checkstack(L, 2, "coroutine.wrap");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_insert(L, 1);
    if (callWithBindingsIn(L, co, nargs + 1) != 0) return lua_error(L);
    if (!lua_toboolean(L, 1)) {
        lua_settop(L, 2);
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return lua_gettop(L) - 1;
}

// coroutine.wrap(f): upvalue 1 is the library's resume.
int wrap_with_bindings(lua_State* L) {
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    luaL_checkstack(L, 2, "coroutine.wrap");
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, wrapped_resume, 2, "wrap", "coroutine");
    return 1;
}

// Pushes the shared result object of Packet.readCString in L (the method's second upvalue, see regPacket);
// nil when the state has none.
void pushSharedCStringView(lua_State* L) {
    luaL_checkstack(L, 3, "LentPacket");
    lua_pushlightuserdata(L, class_name<Packet>::registry_key());
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "readCString");
        lua_rawget(L, -2);
    } else {
        lua_pushnil(L);
    }
    lua_remove(L, -2);
    if (!lua_iscfunction(L, -1) || lua_getupvalue(L, -1, 2) == nullptr) lua_pushnil(L);
    lua_remove(L, -2);
}

// Replaces coroutine.resume and coroutine.wrap (when the library is open) by the binding-aware versions.
void resumeWithBindings(lua_State* L) {
    luaL_checkstack(L, 4, "regPacketClasses");
    lua_getglobal(L, "coroutine");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "resume");
    if (lua_tocfunction(L, -1) == resume_with_bindings || !lua_iscfunction(L, -1)) {
        lua_pop(L, 2);  // already in place, or not the library's
        return;
    }
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, wrap_with_bindings, 1, "wrap", "coroutine");
    lua_setfield(L, -3, "wrap");
    lua_pushcclosure(L, resume_with_bindings, 1, "resume", "coroutine");
    lua_setfield(L, -2, "resume");
    lua_pop(L, 1);
}

}  // namespace

CPacketLuaStateHolder::CPacketLuaStateHolder(ByteBuffer* pkg, lua_State* L)
    : m_pPkg(pkg),
      m_pPrev(pkg ? pkg->GetLuaState() : nullptr),
      m_pPrevHolder(nullptr),
      m_pNextHolder(nullptr) {
    if (m_pPkg == nullptr) return;
    m_pPkg->SetLuaState(L);
    m_pNextHolder = t_holders;
    if (t_holders != nullptr) t_holders->m_pPrevHolder = this;
    t_holders = this;
}

CPacketLuaStateHolder::~CPacketLuaStateHolder() {
    if (m_pPkg == nullptr) return;
    m_pPkg->SetLuaState(m_pPrev);
    if (m_pPrevHolder != nullptr) {
        m_pPrevHolder->m_pNextHolder = m_pNextHolder;
    } else {
        t_holders = m_pNextHolder;
    }
    if (m_pNextHolder != nullptr) m_pNextHolder->m_pPrevHolder = m_pPrevHolder;
}

void moveBufferBindings(lua_State* from, lua_State* to) {
    for (CPacketLuaStateHolder* h = t_holders; h != nullptr; h = h->m_pNextHolder) {
        if (h->m_pPkg->GetLuaState() == from) h->m_pPkg->SetLuaState(to);
    }
}

CRunningLuaState::CRunningLuaState(lua_State* L) : CRunningLuaState(t_running, L) {}

CRunningLuaState::CRunningLuaState(lua_State* from, lua_State* L)
    : m_pFrom(from), m_pTo(L), m_pPrevRunning(t_running) {
    if (m_pFrom != nullptr && m_pFrom != m_pTo) moveBufferBindings(m_pFrom, m_pTo);
    t_running = m_pTo;
}

CRunningLuaState::~CRunningLuaState() {
    if (m_pFrom != nullptr && m_pFrom != m_pTo) moveBufferBindings(m_pTo, m_pFrom);
    t_running = m_pPrevRunning;
}

LentPacket::LentPacket(lua_State* L, Packet* pkg)
    : m_L(L),
      m_pPkg(pkg),
      m_hold(pkg, L),
      m_ref(LUA_NOREF),
      m_pRecord(nullptr),
      m_viewRef(LUA_NOREF),
      m_pView(nullptr) {}

LentPacket::~LentPacket() {
    if (m_pRecord == nullptr) return;
    // Every use of the object from now on is refused by the binding's object check.
    m_pRecord->m_p = nullptr;
    luaL_unref(m_L, LUA_REGISTRYINDEX, m_ref);
    if (m_pView != nullptr) {
        // A view of the packet's bytes kept by the script would read them after the packet is gone.
        const uintptr_t at = reinterpret_cast<uintptr_t>(m_pView->str);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(m_pPkg->contents());
        if (at >= begin && at < begin + m_pPkg->contentSize() && !boundElsewhere()) {
            m_pView->str = nullptr;
            m_pView->len = 0;
        }
        luaL_unref(m_L, LUA_REGISTRYINDEX, m_viewRef);
    }
}

bool LentPacket::boundElsewhere() const {
    for (const CPacketLuaStateHolder* h = t_holders; h != nullptr; h = h->m_pNextHolder) {
        if (h != &m_hold && h->m_pPkg == m_pPkg) return true;
    }
    return false;
}

void LentPacket::push() {
    if (m_L == nullptr) return;
    if (m_pPkg == nullptr) {
        luaL_checkstack(m_L, 1, "LentPacket");
        lua_pushnil(m_L);
        return;
    }
    if (m_pRecord != nullptr) {
        luaL_checkstack(m_L, 1, "LentPacket");
        lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_ref);
        return;
    }
    lua_bind::object2lua<Packet>(m_L, m_pPkg);
    luaL_checkstack(m_L, 1, "LentPacket");
    lua_pushvalue(m_L, -1);
    m_ref = luaL_ref(m_L, LUA_REGISTRYINDEX);
    m_pRecord = static_cast<lua_bind::user*>(lua_touserdata(m_L, -1));
    pushSharedCStringView(m_L);
    m_pView = lua_tojsonstring(m_L, -1);
    if (m_pView != nullptr) {
        m_viewRef = luaL_ref(m_L, LUA_REGISTRYINDEX);
    } else {
        lua_pop(m_L, 1);
    }
}

void regPacketClasses(lua_State* L) {
    regFastPacket(L);
    regPacket(L);
    resumeWithBindings(L);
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
