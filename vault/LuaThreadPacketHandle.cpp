#include "LuaThreadPacketHandle.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ClientSocket.h"
#include "OpCodes.h"
#include "Vault.h"
#include "VaultCrossData.h"
#include "database/Database.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "net/PeerRetry.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

namespace {
const int MYSQL_CONNECT_TRIES = 10;

// A worker without its database serves nobody: the start ends with the log's usual line and one line for
// whoever started it naming the settings to check (never the password's value) and MySQL's reason. A server
// that did not answer may be late (on another host no unit order waits for it): that ends with the code a
// service manager restarts; a refusal of the account or the database only a changed setting mends.
[[noreturn]] void failMysql(const char* logLine, const std::string& host, int port, const std::string& user,
                            const std::string& db, const std::string& problem, bool unreachable) {
    log_service::instance()->writeLine(CRIT, logLine);
    printf("%s\n", logLine);
    const std::string where = "cannot use MySQL at Mysql.hostname=" + host + " Mysql.port=" + std::to_string(port) +
                              " Mysql.username=" + user + " Mysql.database=" + db + " " + problem;
    if (unreachable)
        start_setting::failWith(where + "; start MySQL there or correct these settings; exiting with code " +
                                    std::to_string(peerretry::EXIT_CODE_GAVE_UP),
                                peerretry::EXIT_CODE_GAVE_UP);
    start_setting::failWith(where + "; correct these settings (or Mysql.password)");
}
}  // namespace

LuaThreadPacketHandle::~LuaThreadPacketHandle() {
    if (luaEngine) luaEngine->call_shutdown_world();
    luaEngine.reset();
    database.reset();
}

void LuaThreadPacketHandle::initLua(VaultCrossData* data) {
    database.reset(Database::CreateDatabaseInterface(1));
    std::string host, db, user, password;
    int port = 0;
    data->getMysqlConfig(host, db, user, password, port);
    database->setTimeouts(data->getMysqlTimeouts());
    // A stopping program does not wait out a MySQL outage: the requests still queued fail and are answered.
    database->setStopCheck([data] { return data->isExit(); });
    bool connected = false;
    int tries = 0;
    while (!connected && tries < MYSQL_CONNECT_TRIES) {
        SL_INFO("try to connect to mysql at " << ++tries);
        connected = database->Initialize(host.c_str(), static_cast<unsigned int>(port), user.c_str(),
                                          password.c_str(), db.c_str(), 1, 1024, true, true);
        // A refusal of the account or the database is not waited out: only a changed setting mends it.
        if (!connected && !database->setupUnreachable()) break;
        if (!connected && tries < MYSQL_CONNECT_TRIES) sleep(1);
    }
    if (!connected)
        failMysql("can not connect to mysql.exit process mandatory!!!!", host, port, user, db,
                  (database->setupUnreachable() ? "(" + std::to_string(tries) + " tries 1 s apart): "
                                                : std::string("(refused): ")) +
                      database->setupFailure(),
                  database->setupUnreachable());
    SL_INFO("connected to mysql");
    QueryResult* qr = database->QueryNA("show processlist;", nullptr);
    if (qr == nullptr)
        failMysql("execute test sql failed.exit process mandatory!!!!", host, port, user, db,
                  "(connected, but \"show processlist\" failed: see the log)", true);
    QueryResult::DeleteQR(qr);

    luaEngine.reset(new DbLuaEngine(data->getScriptDir(), lua_idx));
    IF_NOT(this->luaEngine->init_lua() == 0) CRITICAL_EXIT("init_lua failed.exit process mandatory!!!!");
    database->setLuaState(luaEngine->getLuaState());
    SL_INFO("LuaThreadPacketHandle::initLua database=" << static_cast<void*>(database.get())
                                                       << ",luaEngine=" << static_cast<void*>(luaEngine.get())
                                                       << ",luaState=" << static_cast<void*>(luaEngine->getLuaState())
                                                       << ",lua_idx=" << lua_idx);
    lua_State* L = luaEngine->getLuaState();
    lua_pushstring(L, "LUA_THREAD_IDX");
    lua_pushnumber(L, lua_idx);
    lua_rawset(L, LUA_GLOBALSINDEX);
    luaEngine->setCrossData(data);
    IF_NOT(this->luaEngine->load_scripts() == 0)
    CRITICAL_EXIT("load_scripts failed.lua_idx:%d.exit process mandatory!!!!", lua_idx);
}

void LuaThreadPacketHandle::lua_init_world() {
    if (luaEngine->call_init_world(database.get(), lua_idx) != 0) {
        log_service::instance()->forceToFile();
        CRITICAL_EXIT("call_init_world error, server exit now!!!");
    }
}

int LuaThreadPacketHandle::handlePacket(Socket* s, Packet* packet) {
    ClientSocket* link = dynamic_cast<ClientSocket*>(s);
    // The sid the link was registered with: answers reach the peer through whichever link holds it then.
    const uint32_t sid = link != nullptr ? link->getRouteSid() : 0;
    const MessageOrigin origin(link);
    switch (packet->getOpCode()) {
        case CLIENT_DISPATCH: luaEngine->call_mainIndex(sid, packet); break;
        case B2D_LUA_RELOAD:
        case D2D_LUA_RELOAD: {
            luaEngine->setNeedDoReload();
            const bool ok = luaEngine->reload_scripts() == 0;
            if (!ok) SL_ERRO("lua worker " << lua_idx << " reload failed: " << luaEngine->reloadFailure());
            if (Vault* v = Vault::instance()) v->luaReloadDone(packet, ok);
            break;
        }
        case DB_ADD_GOLD_BACK: luaEngine->call_addGoldCallBack(sid, packet); break;
        case DB_CONSUMED_GOLD_BACK: luaEngine->call_consumeGoldCallBack(sid, packet); break;
        case DB_QUERY_GOLD_BACK: luaEngine->call_queryGoldIndex(sid, packet); break;
        case DB_DO_CURL_BACK:
            SL_INFO("DB_DO_CURL_BACK, sid=" << sid << ",aid=" << packet->getAid() << ",cid=" << packet->getCid());
            luaEngine->call_curlIndex(sid, packet);
            break;
        default:
            if (packet->getLuaOpCode() != 0) {
                luaEngine->call_mainIndex(sid, packet);
            } else {
                SL_LIMITED("unknown opcode", SL_ERRO,
                           "unknown opcode=" << packet->getOpCode() << ",aid=" << packet->getAid()
                                             << ",cid=" << packet->getCid());
            }
    }
    // What the call left of a transaction ends with it, so the next request runs normally.
    if (database->endScriptCall())
        SL_ERRO("after opcode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode()
                                << ", cid=" << packet->getCid() << " on lua thread " << lua_idx);
    return 0;
}
