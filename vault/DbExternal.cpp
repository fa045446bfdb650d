// The script library `external` of a Lua worker: sending to peers, account-service requests, extra MySQL
// connections and freeing result sets. Every function runs on the calling worker's thread.
#include <unistd.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "ClientSocket.h"
#include "ClientSocketPacketHandle.h"
#include "DbLuaEngine.h"
#include "OpCodes.h"
#include "RegionThreadPacketHandle.h"
#include "Vault.h"
#include "VaultCrossData.h"
#include "database/Database.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "net/Packet.h"
#include "util/LogService.h"

namespace {

// Each worker runs its scripts on its own thread: the origin of the message it handles is the thread's.
thread_local DB_ClientType t_originKind = DB_CLIENT_TYPE_UNKNOWN;
// The registered index of the originating link; 0 whenever t_originKind is unknown.
thread_local uint16_t t_originIndex = 0;

// Raises a Lua argument error, which does not return, when fewer than n arguments are given,
// always naming argument 1: needArgs(L, 10) with nine arguments raises "expected 10 argument".
void needArgs(lua_State* L, int n) {
    if (lua_gettop(L) < n) luaL_argerror(L, 1, (std::string("expected ") + std::to_string(n) + " argument").c_str());
}

uint32_t u32Arg(lua_State* L, int i) { return lua_bind::read<unsigned int>(L, i); }
int32_t i32Arg(lua_State* L, int i) { return lua_bind::read<int>(L, i); }
// The length is kept, so embedded zero bytes survive; a nil or table argument yields the text
// "error nil string" instead of an error.
std::string strArg(lua_State* L, int i) {
    size_t len = 0;
    const char* s = lua_tolstring(L, i, &len);
    return s != nullptr ? std::string(s, len) : std::string("error nil string");
}

// An amount: a whole number from 0 to 2^31 - 1, or the request is refused before it is built.
bool amountArg(lua_State* L, int i, int32_t& out) {
    const lua_Number d = lua_tonumber(L, i);
    // `!(d >= 0)` also rejects NaN; 12.5 fails the floor test and 2147483648 is over the limit, so
    // both are refused, while 0 and 2147483647 pass.
    if (!lua_isnumber(L, i) || !(d >= 0) || d > 2147483647.0 || std::floor(d) != d) return false;
    out = static_cast<int32_t>(d);
    return true;
}

// Reads the worker's global LUA_THREAD_IDX; if it is not a number, lua_tonumber gives 0. It is the
// first int written into every request below.
int32_t luaIdx(lua_State* L) {
    lua_getglobal(L, "LUA_THREAD_IDX");
    const int32_t v = static_cast<int32_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return v;
}

// The link of sid with a reference (released by the holder).
struct LinkRef {
    // The destructor releases a reference, so the lookup hands one over; each luaL_error below is
    // raised only while s is null, so nothing is held when the error leaves the function.
    explicit LinkRef(uint32_t sid) : s(ClientSocketPacketHandle::getInstance().getClientSocketMgr()->getClientSocket(sid)) {}
    ~LinkRef() {
        if (s != nullptr) s->releaseRef();
    }
    LinkRef(const LinkRef&) = delete;
    LinkRef& operator=(const LinkRef&) = delete;
    ClientSocket* s;
};

// The function's own reference is dropped whether or not the task was queued; with no Vault
// instance nothing is queued and false is answered.
bool queueRegion(ClientSocket* sock, Packet* req) {
    req->updateMsgSize();
    Vault* v = Vault::instance();
    const bool queued = v != nullptr && v->addRegionTask(sock, req);
    req->decRef();
    return queued;
}

// A request refused before it was queued still gets its result (code -1), so a script waiting on the
// callback is answered. Answers false, the script function's own result.
bool refuseRegion(ClientSocket* sock, Packet* req, const char* why) {
    // The size is fixed before the refusal, so the refused request carries its final layout.
    req->updateMsgSize();
    if (Vault* v = Vault::instance()) v->refuseRegionRequest(sock, req, REGION_ERR_REFUSED, why);
    req->decRef();
    return false;
}

// Script call dbSendPacket(sid, packet). A nil packet raises; an unknown sid logs and answers
// false without taking the packet.
int dbSendPacket(lua_State* L) {
    needArgs(L, 2);
    const uint32_t sid = u32Arg(L, 1);
    if (lua_isnil(L, 2)) return luaL_error(L, "package can not NULL");
    Packet* pkg = lua_bind::lua2object<Packet>(L, 2);
    if (pkg == nullptr) return luaL_error(L, "package can not NULL");
    ClientSocketMgr* mgr = ClientSocketPacketHandle::getInstance().getClientSocketMgr();
    if (!mgr->hasSid(sid)) {
        SL_ERRO("socket is null, has disconect! packid=" << pkg->getPacketId() << ", sid=" << sid
                                                         << ", luaOpcode=" << pkg->getLuaOpCode());
        lua_pushboolean(L, 0);
        return 1;
    }
    if (g_GlobalVars.bTrace_dbSendPacket)
        SL_INFO("send packet to sid=" << sid << ", opcode=" << pkg->getOpCode() << ", luaOpcode="
                                      << pkg->getLuaOpCode() << ", packid=" << pkg->getPacketId() << ", ");
    // A packet the script made is taken over; a lent one is queued as a copy, since its holder may go on
    // using it.
    lua_bind::user* rec = lua_bind::object_record<Packet>(L, 2);
    Packet* out = nullptr;
    // Only a value record is a packet Lua owns; cancelling its collection moves ownership to the
    // send queue, so the script must not use it afterwards.
    if (rec != nullptr && dynamic_cast<lua_bind::val2user<Packet>*>(rec) != nullptr) {
        CANCEL_BIND_GC_PACKET(2, pkg);
        out = pkg;
    } else {
        out = pkg->clonePacket();
    }
    // The size is updated on the object actually queued, which is the copy when one was made.
    out->updateMsgSize();
    // Looked up again under the table lock: a resume switching the link meanwhile has moved what was
    // queued before, and this packet lands behind it.
    lua_pushboolean(L, mgr->sendToSid(sid, out) ? 1 : 0);
    return 1;
}

// Script call addGold(key, sid, product, region, player, cid, account, gold, adduser, memo[,
// packId]); packId defaults to 0.
int addGold(lua_State* L) {
    needArgs(L, 10);
    const uint32_t key = u32Arg(L, 1), sid = u32Arg(L, 2), productId = u32Arg(L, 3), regionId = u32Arg(L, 4),
                   playerId = u32Arg(L, 5), cid = u32Arg(L, 6);
    const std::string account = strArg(L, 7);
    int32_t gold = 0;
    const std::string adduser = strArg(L, 9), memo = strArg(L, 10);
    const uint32_t packId = lua_gettop(L) >= 11 ? u32Arg(L, 11) : 0;
    LinkRef link(sid);
    if (link.s == nullptr) return luaL_error(L, "addGold :: sock not found by sid = %d", static_cast<int>(sid));
    // Logs the gold argument as given, before validation, so a refused amount appears in the log.
    SL_APP("addGold: lua_idx=" << luaIdx(L) << ", key=" << key << ",(player_id)pid=" << playerId
                               << ", account=" << account << ", product_id=" << productId << ", aid=" << regionId
                               << ", gold=" << lua_tonumber(L, 8) << ", adduser=" << adduser << ", memo=" << memo);
    // When the check fails, gold keeps 0, and the refused request carries 0.
    const bool amountOk = amountArg(L, 8, gold);
    Packet* req = new Packet(packId, DB_ADD_GOLD, 64 + account.size() + adduser.size() + memo.size());
    // Region in the high half, cid in the low: region 3 and cid 7 give 0x0000000300000007.
    req->setUid((static_cast<uint64_t>(regionId) << 32) | cid);
    req->writeInt(luaIdx(L));
    req->writeInt(static_cast<int32_t>(key));
    req->writeInt(static_cast<int32_t>(playerId));
    req->writeString(account.c_str());
    req->writeInt(static_cast<int32_t>(productId));
    req->writeInt(static_cast<int32_t>(regionId));
    req->writeInt(gold);
    req->writeString(adduser.c_str());
    req->writeString(memo.c_str());
    // The request is built in full before refusing, so the refusal answers the script with the
    // same fields a queued request would carry.
    if (!amountOk) {
        SL_ERRO("addGold refused: amount out of range, key=" << key);
        lua_pushboolean(L, refuseRegion(link.s, req, "amount out of range") ? 1 : 0);
        return 1;
    }
    lua_pushboolean(L, queueRegion(link.s, req) ? 1 : 0);
    return 1;
}

// Script call consumeGold(key, sid, nine ints, ext, packId); unlike addGold, packId is required.
int consumeGold(lua_State* L) {
    needArgs(L, 13);
    const uint32_t key = u32Arg(L, 1), sid = u32Arg(L, 2);
    int32_t v[9];
    // Slots: 0 product, 1 aid, 2 pid, 3 cid, 4 type, 5 used (arg 8), 6 goodsid, 7 coins (arg 10),
    // 8 nums (arg 11).
    for (int i = 0; i < 9; ++i) v[i] = i32Arg(L, 3 + i);  // product .. nums
    const std::string ext = strArg(L, 12);
    const uint32_t packId = u32Arg(L, 13);
    LinkRef link(sid);
    if (link.s == nullptr) return luaL_error(L, "sock not found by sid = %d", static_cast<int>(sid));
    SL_APP("consumeGold: lua_idx=" << luaIdx(L) << ", key=" << key << ", product_id=" << v[0] << ", aid=" << v[1]
                                   << ",(player_id) pid=" << v[2] << ", cid=" << v[3] << ", type=" << v[4]
                                   << ", used=" << lua_tonumber(L, 8) << ", goodsid=" << v[6]
                                   << ", coins=" << lua_tonumber(L, 10) << ", nums=" << lua_tonumber(L, 11)
                                   << ", ext=" << ext);
    // The three amounts replace their i32Arg readings when valid; after the first failed check,
    // the later slots keep their i32Arg values, and the request is refused either way.
    const bool amountOk = amountArg(L, 8, v[5]) && amountArg(L, 10, v[7]) && amountArg(L, 11, v[8]);
    Packet* req = new Packet(packId, DB_CONSUME_GOLD, 64 + ext.size());
    // The inner casts to uint32_t stop a negative aid or cid from sign-extending: cid -1 fills
    // only the low half with 0xFFFFFFFF.
    req->setUid((static_cast<uint64_t>(static_cast<uint32_t>(v[1])) << 32) | static_cast<uint32_t>(v[3]));
    req->writeInt(luaIdx(L));
    req->writeInt(static_cast<int32_t>(key));
    for (int i = 0; i < 9; ++i) req->writeInt(v[i]);
    req->writeString(ext.c_str());
    if (!amountOk) {
        SL_ERRO("consumeGold refused: amount out of range, key=" << key);
        lua_pushboolean(L, refuseRegion(link.s, req, "amount out of range") ? 1 : 0);
        return 1;
    }
    lua_pushboolean(L, queueRegion(link.s, req) ? 1 : 0);
    return 1;
}

// Script call queryGold(key, sid, product, area, player, cid, packId); it has no amount, so it is
// never refused before queueing.
int queryGold(lua_State* L) {
    needArgs(L, 7);
    const uint32_t key = u32Arg(L, 1), sid = u32Arg(L, 2), productId = u32Arg(L, 3), areaId = u32Arg(L, 4),
                   playerId = u32Arg(L, 5), cid = u32Arg(L, 6), packId = u32Arg(L, 7);
    LinkRef link(sid);
    if (link.s == nullptr) return luaL_error(L, "queryGold :: sock not found by sid = %d", static_cast<int>(sid));
    SL_INFO("queryGold:lua_idx=" << luaIdx(L) << ", key=" << key << ",product_id=" << productId << ", aid=" << areaId
                                 << ", pid=" << playerId << " ,cid=" << cid << ", packid=" << packId);
    // 24 bytes fits the six 4-byte fields written: the worker index and five unsigned values.
    Packet* req = new Packet(packId, DB_QUERY_GOLD, 24);
    req->setUid((static_cast<uint64_t>(areaId) << 32) | cid);
    req->writeInt(luaIdx(L));
    req->writeUInt(key);
    req->writeUInt(productId);
    req->writeUInt(areaId);
    req->writeUInt(playerId);
    lua_pushboolean(L, queueRegion(link.s, req) ? 1 : 0);
    return 1;
}

// Script call curl(key, sid, host, get, form, uid, packId); the uid is taken whole from the script
// instead of being built from region and cid.
int curl(lua_State* L) {
    needArgs(L, 7);
    const uint32_t key = u32Arg(L, 1), sid = u32Arg(L, 2);
    const std::string host = strArg(L, 3), get = strArg(L, 4), form = strArg(L, 5);
    const uint64_t uid = lua_bind::read<unsigned long>(L, 6);
    const uint32_t packId = u32Arg(L, 7);
    LinkRef link(sid);
    if (link.s == nullptr) return luaL_error(L, "sock not found by sid = %d", static_cast<int>(sid));
    Packet* req = new Packet(packId, DB_DO_CURL, 32 + host.size() + get.size() + form.size());
    req->setUid(uid);
    req->writeInt(luaIdx(L));
    req->writeUInt(key);
    req->writeString(host.c_str());
    req->writeString(get.c_str());
    req->writeString(form.c_str());
    const bool queued = queueRegion(link.s, req);
    // Logs only locals, because req may no longer be used after queueRegion has dropped its
    // reference.
    SL_INFO("addCURL: lua_idx=" << luaIdx(L) << ", key=" << key << ", sid=" << sid << ", host=" << host
                                << ", get=" << get << ", packid=" << packId);
    lua_pushboolean(L, queued ? 1 : 0);
    return 1;
}

// Connections opened by scripts, so dbClose accepts only handles it handed out; those a script never closed
// are closed when the worker thread ends.
struct ScriptConnections {
    // dbClose checks membership here before deleting.
    std::set<Database*> open;
    ~ScriptConnections() {
        for (Database* db : open) delete db;
    }
};
// Per thread: each worker keeps its own set, and its destructor runs when that worker's thread
// ends.
thread_local ScriptConnections t_scriptConnections;

// Script call dbConnect(host, port, user, password[, dbName[, tries]]); dbName is used only if it
// is a string, and tries defaults to 10. It answers a handle, or no value on failure.
int dbConnect(lua_State* L) {
    needArgs(L, 4);
    const std::string host = strArg(L, 1), user = strArg(L, 3), password = strArg(L, 4);
    const int port = lua_bind::read<int>(L, 2);
    const std::string dbName = lua_gettop(L) >= 5 && lua_isstring(L, 5) ? strArg(L, 5) : std::string();
    const int tries = lua_gettop(L) >= 6 ? lua_bind::read<int>(L, 6) : 10;
    // The unique_ptr deletes the interface on each failing return; only a tested connection is
    // released to the script.
    std::unique_ptr<Database> db(Database::CreateDatabaseInterface(1));
    db->setTimeouts(VaultCrossData::getInstance().getMysqlTimeouts());
    db->setStopCheck([] { return VaultCrossData::getInstance().isExit(); });
    bool connected = false;
    // With tries = 3: attempts 1 to 3, sleeping after the first two only; tries of 0 or less makes
    // no attempt and takes the failure path.
    for (int i = 1; i <= tries && !connected; ++i) {
        SL_INFO("try to connect to mysql at " << i << " DBName:" << dbName);
        connected = db->Initialize(host.c_str(), static_cast<unsigned int>(port), user.c_str(), password.c_str(),
                                   dbName.c_str(), 1, 1024, true, true);
        if (!connected && i < tries) sleep(1);
    }
    if (!connected) {
        SL_ERRO("can not connect to mysql:" << dbName);
        printf("can not connect to mysql:%s\n", dbName.c_str());
        return 0;
    }
    SL_INFO("connected to mysql:" << dbName);
    // A test query confirms the connection can run statements before the handle is handed out.
    QueryResult* qr = db->QueryNA("show processlist;", nullptr);
    if (qr == nullptr) {
        SL_ERRO("execute test sql failed:" << dbName);
        printf("execute test sql failed:%s\n", dbName.c_str());
        return 0;
    }
    QueryResult::DeleteQR(qr);
    db->setLuaState(L);
    Database* p = db.release();
    t_scriptConnections.open.insert(p);
    // A light userdata is never collected by Lua: only dbClose or the end of the thread frees the
    // connection.
    lua_pushlightuserdata(L, p);
    return 1;
}

int dbClose(lua_State* L) {
    needArgs(L, 1);
    // A pointer not handed out by dbConnect on this thread, or one already closed, is not deleted.
    Database* p = static_cast<Database*>(lua_touserdata(L, 1));
    IF_OK(p != nullptr && t_scriptConnections.open.count(p) != 0) {
        t_scriptConnections.open.erase(p);
        delete p;
    }
    return 0;
}

int dbFreeRecordset(lua_State* L) {
    needArgs(L, 1);
    // Freeing is left entirely to freeQueryResultObject; nothing is returned to the script.
    IF_OK(freeQueryResultObject(L, 1)) {}
    return 0;
}

// Which peer sent the message the scripts handle now: "keystone" or "scene" and its registered index (a scene
// server's id); nothing outside a peer's message. Any registered peer may send any script message, so a
// script tells by this whose requests it takes.
int peer(lua_State* L) {
    if (t_originKind == DB_CLIENT_TYPE_BASE) {
        lua_pushstring(L, "keystone");
    } else if (t_originKind == DB_CLIENT_TYPE_MAP) {
        lua_pushstring(L, "scene");
    } else {
        // Outside a peer's message, peer() returns no values, so the script sees nil.
        return 0;
    }
    lua_pushnumber(L, t_originIndex);
    return 2;
}

}  // namespace

MessageOrigin::MessageOrigin(const ClientSocket* link) {
    // A null link sets the unknown kind, so peer() answers nothing during that message.
    t_originKind = link != nullptr ? link->getClientType() : DB_CLIENT_TYPE_UNKNOWN;
    t_originIndex = link != nullptr ? link->getServerIndex() : 0;
}

MessageOrigin::~MessageOrigin() {
    // Reset on leaving scope, so a later call outside any message cannot see the previous sender.
    t_originKind = DB_CLIENT_TYPE_UNKNOWN;
    t_originIndex = 0;
}

int db_luaopen_external(lua_State* L) {
    // Room for the nine vault entries, the common ones and one terminator; being static, the array
    // is filled and appended to only on the first call, and later workers reuse it.
    static luaL_Reg lib[10 + COMMON_EXTERNAL_COUNT + 1] = {
        {"dbSendPacket", dbSendPacket}, {"addGold", addGold},       {"consumeGold", consumeGold},
        {"queryGold", queryGold},       {"curl", curl},             {"dbClose", dbClose},
        {"dbConnect", dbConnect},       {"dbFreeRecordset", dbFreeRecordset}, {"peer", peer},
        {nullptr, nullptr}};
    static luaL_Reg* full = append_luaopen_external(lib);
    (void)full;
    luaL_register(L, "external", lib);
    // luaL_register leaves the library table on the stack; it is popped so this function returns
    // with the stack unchanged.
    lua_pop(L, 1);
    return 0;
}
