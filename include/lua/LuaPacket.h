// The script classes Packet and FastPacket and the rules by which packets change hands with scripts.
// A packet made by a script constructor is owned by its script object (one packet reference, released when
// the object is collected); a packet that native code pushes is borrowed and never touched by the collector.
// A native function that passes a script's packet on takes it over with CANCEL_BIND_GC_PACKET, after which
// the native caller holds exactly one reference of its own. Everything here runs on the thread of the state.
// Include this header wherever val2user<Packet> is named: its specialisation below must be the one in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua/lua_bind_class.h"
#include "net/FastPacket.h"
#include "net/Packet.h"

struct JsonString;

LUA_BIND_TYPE_NAME(Packet, "6Packet");
LUA_BIND_TYPE_NAME(FastPacket, "10FastPacket");

// Largest body a script constructor may reserve; larger requests are cut to it (the body still grows on
// writes up to the byte buffer's own limit).
const size_t SCRIPT_PACKET_MAX_RESERVE = 10 * 1000 * 1000;

namespace lua_bind {

// The owning record of a script-made packet: it holds the packet's creation reference and releases it when
// collected (logging "gc delete packet" at INFO). A record whose packet was taken over holds null.
template <>
struct val2user<Packet> : user {
    val2user(uint32_t packetId, uint16_t luaOpcode, size_t reserve);
    ~val2user() override;
};

}  // namespace lua_bind

// Registers class FastPacket, then class Packet, with their constructors and methods.
void regPacketClasses(lua_State* L);

// Pushes a borrowed Packet object for p (nil for null); the caller keeps its reference.
void pushBorrowedPacket(lua_State* L, Packet* p);

// The borrowed Packet object of makeNoGcPacket: it refers to no packet (its pointer is null), so collecting
// it does nothing and every method or reader refuses it with a script error. Native code may later store a
// packet pointer in its record (the record is the userdata block, a lua_bind::user).
void pushNoGcPacket(lua_State* L);

// The hand-over: when the object at idx owns `package`, its pointer is cleared and its metatable removed (the
// script's reference passes to the caller); otherwise the caller gains one reference. Null package: nothing.
void cancelBindGcPacket(lua_State* L, int idx, Packet* package);
#define CANCEL_BIND_GC_PACKET(idx, package) cancelBindGcPacket(L, (idx), (package))

// Binds a packet to a script state for one call: byte-buffer failures on it then raise script errors in that
// state. The previous binding (normally none) is restored when the holder ends. While a holder lives, a
// coroutine resumed from the bound state (coroutine.resume, or a function of coroutine.wrap) takes the
// binding over until it yields or ends, so a failure in any native it calls, the programs' own included,
// raises in that coroutine. Holders belong to the thread that made them and end on it.
class CPacketLuaStateHolder {
public:
    CPacketLuaStateHolder(ByteBuffer* pkg, lua_State* L);
    ~CPacketLuaStateHolder();
    CPacketLuaStateHolder(const CPacketLuaStateHolder&) = delete;
    CPacketLuaStateHolder& operator=(const CPacketLuaStateHolder&) = delete;

    ByteBuffer* m_pPkg;

private:
    lua_State* m_pPrev;
    // The live holders of this thread (a doubly linked list), walked when a coroutine is resumed.
    CPacketLuaStateHolder* m_pPrevHolder;
    CPacketLuaStateHolder* m_pNextHolder;
    friend void moveBufferBindings(lua_State* from, lua_State* to);
    friend class LentPacket;
};
#define PACKET_LUA_STATE_HOLDER(L, pkg) CPacketLuaStateHolder _packetLuaStateHolder((pkg), (L))

// Rebinds every buffer bound to `from` by a live holder of this thread to `to`.
void moveBufferBindings(lua_State* from, lua_State* to);

// Makes L the state that runs scripts on this thread while the guard lives: the buffers bound to the state
// that ran until now (none outside every call) move to L and back when the guard ends. The coroutine
// functions take it for the coroutine they resume, LuaEngine::callEntry for its state: an entry point that a
// native of a running coroutine calls then raises its failures in its own call, never in the suspended
// coroutine (whose run the error would tear). Lives on the stack of the state's thread.
class CRunningLuaState {
public:
    explicit CRunningLuaState(lua_State* L);
    // The same with the state that runs until now named (the resumer of a coroutine).
    CRunningLuaState(lua_State* from, lua_State* L);
    ~CRunningLuaState();
    CRunningLuaState(const CRunningLuaState&) = delete;
    CRunningLuaState& operator=(const CRunningLuaState&) = delete;

private:
    lua_State* m_pFrom;
    lua_State* m_pTo;
    lua_State* m_pPrevRunning;
};

// Lends a packet to scripts for one call on L: binds it to L (as CPacketLuaStateHolder) and pushes, on
// request, one borrowed Packet object for it. When the holder ends, that object refers to no packet any more
// (a script that kept it gets the "no class" script error on every use), the shared result of readCString
// is emptied when it views the packet's bytes (unless an enclosing holder still binds the packet), and the
// previous binding is back.
// The caller keeps its packet reference throughout. Requires: L stays open while the holder lives; the
// holder lives on the state's thread.
class LentPacket {
public:
    LentPacket(lua_State* L, Packet* pkg);
    ~LentPacket();
    // Pushes the script object of the lending (always the same object); nil for a null packet; nothing
    // without a state (L null: an engine without one, whose callEntry then answers -1 and reads nothing).
    void push();

    LentPacket(const LentPacket&) = delete;
    LentPacket& operator=(const LentPacket&) = delete;

private:
    // True when another live holder of this thread binds the packet (an enclosing lending of it).
    bool boundElsewhere() const;

    lua_State* m_L;
    Packet* m_pPkg;
    CPacketLuaStateHolder m_hold;
    int m_ref;                  // registry reference keeping the object alive; LUA_NOREF until pushed
    lua_bind::user* m_pRecord;  // the object's record, cleared when the lending ends
    int m_viewRef;              // registry reference keeping readCString's shared result alive
    JsonString* m_pView;        // that result, null when the state has none
};
