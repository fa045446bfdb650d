// The codec environment and the script module pb.
#include "PB_Lua/PB_Lua.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PBSwitches.h"
#include "analyst/TickAnalyst.h"
#include "lauxlib.h"
#include "lua/lua_cjson.h"
#include "util/BinBufFixed.h"
#include "util/LogService.h"
#include "util/PBBase.h"

#include "lobject.h"
#include "lstate.h"

using PBBase::CPBMessageInfo;

std::string g_strPBFolder;
std::atomic<int> PROFILE_DEBUG_PB{0};

CPBEnv::CPBEnv() {}

CPBEnv::~CPBEnv() {
    Release();
}

void CPBEnv::Release() {
    m_pEncoder.reset();
    m_pDecoder.reset();
}

void CPBEnv::Init(lua_State* L) {
    m_lDataLen = 0;
    m_iDirtyLen = 0;
    m_strLastErr.clear();
    m_strTableTxt.clear();
    m_bEnablePBDebugMsg = PBDBG_ENABLE_TRACE_ENC_DEC_FIELD.load();
    m_uTid = static_cast<uint32_t>(gettid());
    m_uPid = static_cast<uint32_t>(getpid());
    m_bBufReadyForEncode = true;
    m_uNameCacheGeneration = g_PBMetaData.Generation();
    m_bufEncode.InitAlloc(PB_ENCODE_BUF_SIZE);
    m_pEncoder = std::make_unique<PBEncode::CPBEncode>(this);
    m_pDecoder = std::make_unique<PBDecode::CPBDecode>(this, L);
}

void CPBEnv::ResetEncode() {
    m_strLastErr.clear();
    m_strTableTxt.clear();
    // Only what the previous encode wrote is dirty; clearing the whole 1 MiB on every call would dominate
    // small messages.
    unsigned char* mem = m_bufEncode.GetBinBuffer();
    int dirty = m_iDirtyLen < m_bufEncode.GetBufSize() ? m_iDirtyLen : m_bufEncode.GetBufSize();
    if (mem && dirty > 0) std::memset(mem, 0, static_cast<size_t>(dirty));
    m_iDirtyLen = 0;
    m_bufEncode.SetWritable(true);
    m_lDataLen = 0;
    m_bBufReadyForEncode = true;
}

void CPBEnv::ResetDecode() {
    m_strLastErr.clear();
    m_strTableTxt.clear();
    m_bufEncode.SetWritable(false);
}

namespace {

// Registry keys (addresses only) of the state's environment and of the private metatables.
char kEnvKey;
char kEnvMeta;
char kMsgMeta;
char kGuardMeta;
char kHandleCache;

std::atomic<uint64_t> s_envSerial{0};

// The environment lives inside its userdata; `alive` stays readable after the collector destroyed it.
struct EnvBox {
    uint64_t id;
    bool alive;
    alignas(CPBEnv) unsigned char mem[sizeof(CPBEnv)];
    CPBEnv* env() { return std::launder(reinterpret_cast<CPBEnv*>(mem)); }
};

// Every live environment of the process, so that removepb can release them; guarded by s_envsMutex, which
// also orders an environment's release by its collector against removepb.
std::mutex s_envsMutex;
std::unordered_set<EnvBox*> s_envs;

void releaseEnv(EnvBox* box) {
    if (!box->alive) return;
    box->alive = false;
    box->env()->~CPBEnv();
}

struct MsgBox {
    CPBMessageInfo* msg;
    uint32_t generation;  // of g_PBMetaData when the handle was made
};

struct GuardBox {
    uint64_t envId;  // 0 once it has acted
};

void pushRegistry(lua_State* L, char* key) {
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// The module's functions carry the private metatables as upvalues, so a type check costs no registry look-up.
const int UV_ENV_META = lua_upvalueindex(1);
const int UV_MSG_META = lua_upvalueindex(2);
// The empty string, the table text of every call that asked for none: pushed without interning it again.
const int UV_EMPTY = lua_upvalueindex(3);

void pushTableText(lua_State* L, const std::string& text) {
    if (text.empty()) {
        lua_pushvalue(L, UV_EMPTY);
    } else {
        lua_pushlstring(L, text.data(), text.size());
    }
}

// The full userdata at idx when its metatable is the private one at metaIdx (a pseudo or absolute index),
// else null.
void* toPrivate(lua_State* L, int idx, int metaIdx) {
    // An argument against an upvalue of the running module function (every script call): read in place,
    // with the answers of the calls below.
    if (idx > 0 && metaIdx < LUA_GLOBALSINDEX) {
        const TValue* o = L->base + (idx - 1);
        if (o >= L->top || !ttisuserdata(o)) return nullptr;
        const CClosure& fn = curr_func(L)->c;
        const int uv = LUA_GLOBALSINDEX - metaIdx;
        if (uv > fn.nupvalues) return nullptr;
        const TValue* meta = &fn.upvalue[uv - 1];
        const Table* mt = uvalue(o)->metatable;
        return mt && ttistable(meta) && hvalue(meta) == mt ? static_cast<void*>(rawuvalue(o) + 1) : nullptr;
    }
    void* p = lua_touserdata(L, idx);
    if (!p || lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
    bool same = lua_rawequal(L, -1, metaIdx) != 0;
    lua_pop(L, 1);
    return same ? p : nullptr;
}

// The same against the metatable stored in the registry under key.
void* toPrivateByKey(lua_State* L, int idx, char* key) {
    int abs = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    pushRegistry(L, key);
    void* p = toPrivate(L, abs, lua_gettop(L));
    lua_pop(L, 1);
    return p;
}

CPBEnv* checkEnv(lua_State* L, int idx) {
    // The common case first: a live environment.
    if (EnvBox* box = static_cast<EnvBox*>(toPrivate(L, idx, UV_ENV_META)); box && box->alive) return box->env();
    if (!lua_isuserdata(L, idx) || !lua_touserdata(L, idx))
        luaL_error(L, "checkuserdata error.idx %d is nil", idx);
    EnvBox* box = static_cast<EnvBox*>(toPrivate(L, idx, UV_ENV_META));
    if (!box) luaL_error(L, "checkuserdata error.idx %d is not a pb environment", idx);
    if (!box->alive) luaL_error(L, "checkuserdata error.idx %d is a released pb environment", idx);
    return box->env();
}

// The message named or handled at idx: null (name empty) for anything but a string or a handle; a userdata
// that is no live handle is a script error.
CPBMessageInfo* argMsg(lua_State* L, int idx, CPBEnv* env, const char*& name) {
    name = "";
    if (lua_type(L, idx) == LUA_TSTRING) {
        name = lua_tostring(L, idx);
        return pbc_GetMsg(&g_PBMetaData, name, &env->m_strLastErr);
    }
    if (!lua_isuserdata(L, idx)) return nullptr;
    MsgBox* box = static_cast<MsgBox*>(toPrivate(L, idx, UV_MSG_META));
    if (!box || !box->msg) luaL_error(L, "checkuserdata error.idx %d is nil", idx);
    if (box->generation != g_PBMetaData.Generation()) {
        luaL_error(L, "checkuserdata error.idx %d is a message handle of cleared schemas", idx);
    }
    name = box->msg->strMsgName.c_str();
    return box->msg;
}

// Bytes of a data argument: a string or a JsonString view (a count after it may shorten the view); nil gives
// no bytes. Anything else, an address in particular, is a script error.
void argData(lua_State* L, int idx, const char*& data, size_t& len) {
    data = nullptr;
    len = 0;
    // A string argument (every decode of a script) is read in place.
    if (idx > 0 && L->base + (idx - 1) < L->top && ttisstring(L->base + (idx - 1))) {
        const TString* s = rawtsvalue(L->base + (idx - 1));
        data = getstr(s);
        len = s->tsv.len;
        return;
    }
    if (lua_isnoneornil(L, idx)) return;
    if (!lua_tojsonbytes(L, idx, data, len)) luaL_argerror(L, idx, "string or JsonString expected");
}

void newMetatable(lua_State* L, char* key, lua_CFunction gc, const char* gcName) {
    pushRegistry(L, key);
    bool exists = lua_istable(L, -1);
    lua_pop(L, 1);
    if (exists) return;
    lua_pushlightuserdata(L, key);
    lua_newtable(L);
    // Hides the table from getmetatable, so scripts cannot reach __gc or swap fields.
    lua_pushliteral(L, "__metatable");
    lua_pushliteral(L, "pb");
    lua_rawset(L, -3);
    if (gc) {
        lua_pushliteral(L, "__gc");
        lua_pushcfunction(L, gc, gcName);
        lua_rawset(L, -3);
    }
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int envGc(lua_State* L) {
    EnvBox* box = static_cast<EnvBox*>(lua_touserdata(L, 1));
    if (!box) return 0;
    std::lock_guard<std::mutex> lock(s_envsMutex);
    s_envs.erase(box);
    releaseEnv(box);
    return 0;
}

int pb_env_new(lua_State* L) {
    pushRegistry(L, &kEnvKey);
    EnvBox* current = static_cast<EnvBox*>(toPrivate(L, -1, UV_ENV_META));
    if (current && current->alive) return 1;
    lua_pop(L, 1);
    EnvBox* box = static_cast<EnvBox*>(lua_newuserdata(L, sizeof(EnvBox)));
    box->id = 0;
    box->alive = false;
    CPBEnv* env = new (box->mem) CPBEnv();
    box->alive = true;
    box->id = ++s_envSerial;
    {
        std::lock_guard<std::mutex> lock(s_envsMutex);
        s_envs.insert(box);
    }
    lua_pushvalue(L, UV_ENV_META);
    lua_setmetatable(L, -2);
    // The environment table of the userdata is the state's field-name cache (see PBAccess::FieldName).
    lua_newtable(L);
    lua_setfenv(L, -2);
    env->Init(L);
    lua_pushlightuserdata(L, &kEnvKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    if (PROFILE_DEBUG_PB)
        printf("\r\n [%u:%u] pb_env_new pEnv:%p.", env->m_uPid, env->m_uTid, static_cast<void*>(env));
    return 1;
}

// Collected guard: detaches the state's environment, so the next pb_env_new makes a fresh one. The
// environment itself is destroyed by its own collector once nothing refers to it.
int _clear_gcobj(lua_State* L) {
    GuardBox* guard = static_cast<GuardBox*>(lua_touserdata(L, 1));
    if (!guard || guard->envId == 0) return 0;
    uint64_t id = guard->envId;
    guard->envId = 0;
    pushRegistry(L, &kEnvKey);
    EnvBox* box = static_cast<EnvBox*>(toPrivateByKey(L, -1, &kEnvMeta));
    lua_pop(L, 1);
    if (box && box->id == id) {
        lua_pushlightuserdata(L, &kEnvKey);
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

int pb_gc(lua_State* L) {
    CPBEnv* env = checkEnv(L, 1);
    (void)env;
    uint64_t id = static_cast<EnvBox*>(lua_touserdata(L, 1))->id;
    GuardBox* guard = static_cast<GuardBox*>(lua_newuserdata(L, sizeof(GuardBox)));
    guard->envId = id;
    pushRegistry(L, &kGuardMeta);
    lua_setmetatable(L, -2);
    return 1;
}

// Pushes the state's name cache: the environment table of the environment at stack index 1. Its entries are
// keyed by field and message serials, and a schema reload gives every message and field a new one: a cache of
// older schemas is dropped whole, else each reload's names and table shapes would stay as long as the state.
void pushNameCache(lua_State* L, CPBEnv* env) {
    const uint32_t generation = g_PBMetaData.Generation();
    if (env->m_uNameCacheGeneration != generation) {
        lua_newtable(L);
        lua_setfenv(L, 1);
        env->m_uNameCacheGeneration = generation;
    }
    lua_getfenv(L, 1);
}

// Pushes the state's handle of msg: one per message and schema load, so that look-ups of one name answer
// equal values (scripts key tables by them). The cache holds its handles weakly.
void pushHandle(lua_State* L, CPBMessageInfo* msg) {
    const uint32_t generation = g_PBMetaData.Generation();
    luaL_checkstack(L, 4, "pb_getmsg");
    pushRegistry(L, &kHandleCache);
    const int cache = lua_gettop(L);
    lua_pushlightuserdata(L, msg);
    lua_rawget(L, cache);
    MsgBox* box = static_cast<MsgBox*>(toPrivate(L, -1, UV_MSG_META));
    if (box && box->msg == msg && box->generation == generation) {
        lua_remove(L, cache);
        return;
    }
    lua_pop(L, 1);
    box = static_cast<MsgBox*>(lua_newuserdata(L, sizeof(MsgBox)));
    box->msg = msg;
    box->generation = generation;
    lua_pushvalue(L, UV_MSG_META);
    lua_setmetatable(L, -2);
    if (lua_istable(L, cache)) {
        lua_pushlightuserdata(L, msg);
        lua_pushvalue(L, -2);
        lua_rawset(L, cache);
    }
    lua_remove(L, cache);
}

int pb_getmsg(lua_State* L) {
    CTickAnalyst ta(ANALYST_PB_LUA_GETMSG);
    CPBEnv* env = checkEnv(L, 1);
    const char* name = luaL_checkstring(L, 2);
    if (!std::strchr(name, '.')) {
        printf("\r\n[%u:%u] error on pb_getmsg.package name needed.:%s.", env->m_uPid, env->m_uTid, name);
        return 0;
    }
    CPBMessageInfo* msg = pbc_GetMsg(&g_PBMetaData, name, &env->m_strLastErr);
    if (!msg) {
        printf("\r\n[%u:%u] error on pb_getmsg.invalid message name:%s.", env->m_uPid, env->m_uTid, name);
        return 0;
    }
    pushHandle(L, msg);
    return 1;
}

int pb_encode(lua_State* L) {
    CTickAnalyst ta(ANALYST_PB_LUA_ENCODE);
    CPBEnv* env = checkEnv(L, 1);
    const char* name = "";
    CPBMessageInfo* msg = argMsg(L, 2, env, name);
    const bool wantText = lua_toboolean(L, 3) != 0;
    if (!env->m_bBufReadyForEncode) {
        printf("\r\n [%u:%u] pb_encode Warning!!!!!type_name:%s.buffer not clear yet,reuse unsafely!!!",
               env->m_uPid, env->m_uTid, name);
    }
    env->ResetEncode();
    lua_settop(L, 4);
    if (!msg) {
        PBBase::PBC_SET_ERR(&env->m_strLastErr, "error on pb_encode.invalid message name:%s.", name);
        if (env->m_bEnablePBDebugMsg) {
            printf("\r\n [%u:%u] pb_encode error.type_name:%s.tableTxt:%s.error:%s.", env->m_uPid,
                   env->m_uTid, name, env->m_strTableTxt.c_str(), env->m_strLastErr.c_str());
        }
        lua_pushboolean(L, 0);
        lua_pushlstring(L, env->m_strLastErr.data(), env->m_strLastErr.size());
        pushTableText(L, env->m_strTableTxt);
        return 3;
    }
    pushNameCache(L, env);
    env->m_pEncoder->SetNameCache(lua_gettop(L));
    // Until the encoder reports what it wrote, all of it counts as dirty (a script error may cut it short).
    env->m_iDirtyLen = PB_MAX_MESSAGE_SIZE;
    int len = 0;
    bool ok = env->m_pEncoder->Encode(L, 4, len, env->m_strLastErr, wantText ? &env->m_strTableTxt : nullptr,
                                      *msg, env->m_bufEncode, &env->m_iDirtyLen);
    if (!ok) {
        if (env->m_bEnablePBDebugMsg) {
            printf("\r\n [%d:%d] pb_encode error.type_name:%s.tableTxt:%s.error:%s.", env->m_uPid,
                   env->m_uTid, name, env->m_strTableTxt.c_str(), env->m_strLastErr.c_str());
        }
        lua_pushboolean(L, 0);
        lua_pushlstring(L, env->m_strLastErr.data(), env->m_strLastErr.size());
        pushTableText(L, env->m_strTableTxt);
        return 3;
    }
    env->m_lDataLen = len;
    env->m_bBufReadyForEncode = false;
    if (env->m_bEnablePBDebugMsg) {
        printf("\r\n [%d:%d] pb_encode ok.type_name:%s.tableTxt:%s.", env->m_uPid, env->m_uTid, name,
               env->m_strTableTxt.c_str());
    }
    lua_pushboolean(L, 1);
    lua_pushlstring(L, reinterpret_cast<const char*>(env->m_bufEncode.GetBinBuffer()),
                    static_cast<size_t>(len));
    pushTableText(L, env->m_strTableTxt);
    return 3;
}

int pb_decode(lua_State* L) {
    CTickAnalyst ta(ANALYST_PB_LUA_DECODE);
    CPBEnv* env = checkEnv(L, 1);
    const char* name = "";
    CPBMessageInfo* msg = argMsg(L, 2, env, name);
    const bool wantText = lua_toboolean(L, 3) != 0;
    env->ResetDecode();
    const char* data = nullptr;
    size_t len = 0;
    argData(L, 4, data, len);
    std::string* text = wantText ? &env->m_strTableTxt : nullptr;
    std::string& err = env->m_strLastErr;
    bool ok = false;
    if (!msg) {
        PBBase::PBC_SET_ERR(&err, "error on pb_decode.invalid message name:%s.", name);
    } else if (len == 0) {
        // Nothing to view: answered before a buffer is set up over the bytes.
        PBBase::PBC_SET_ERR(&err, "decoding table error.failed to get fieldIdMax.msg:%s.",
                            msg->strMsgName.c_str());
    } else if (len > static_cast<size_t>(PB_MAX_MESSAGE_SIZE)) {
        PBBase::PBC_SET_ERR(&err, "error on pb_decode.msg_name:%s.data len:%lu greater than %d.",
                            msg->strMsgName.c_str(), static_cast<unsigned long>(len), PB_MAX_MESSAGE_SIZE);
    } else {
        CBinBufFixed view;
        view.InitFixBuf(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), static_cast<int>(len),
                        false);
        view.SetWritable(false);
        pushNameCache(L, env);
        env->m_pDecoder->SetNameCache(lua_gettop(L));
        int pos = 0;
        ok = env->m_pDecoder->Decode(L, pos, err, text, *msg, view) != nullptr;
    }
    if (env->m_bEnablePBDebugMsg) {
        if (ok) {
            printf("\r\n [%d:%d] pb_decode ok.type_name:%s.tableTxt:%s .", env->m_uPid, env->m_uTid,
                   name, env->m_strTableTxt.c_str());
        } else {
            printf("\r\n [%d:%d] pb_decode failed.type_name:%s.tableTxt:%s error:%s.", env->m_uPid,
                   env->m_uTid, name, env->m_strTableTxt.c_str(), err.c_str());
        }
    }
    if (!ok) lua_pushlstring(L, err.data(), err.size());
    lua_pushboolean(L, ok);
    pushTableText(L, env->m_strTableTxt);
    return 3;
}

int pb_clear_buf(lua_State* L) {
    checkEnv(L, 1)->m_bBufReadyForEncode = true;
    return 0;
}

int enableTracePBC(lua_State* L) {
    checkEnv(L, 1)->m_bEnablePBDebugMsg = lua_toboolean(L, 2) != 0;
    return 0;
}

int bin2txt(lua_State* L) {
    int type = static_cast<int>(luaL_checkinteger(L, 1));
    const char* data = nullptr;
    size_t len = 0;
    argData(L, 2, data, len);
    if (len > static_cast<size_t>(INT32_MAX)) luaL_argerror(L, 3, "byte count too large");
    std::string text;
    PBBase::ByteArrayToTxt(type, data, static_cast<int>(len), text, -1);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

}  // namespace

int SetPBFolder(const char* folder, int profileDebug) {
    PROFILE_DEBUG_PB = profileDebug;
    g_strPBFolder = folder ? folder : "";
    int skip = g_bEnableUpdateProtoOnline.load();
    if (skip != 0) return skip;
    return LoadAllPBFiles(&g_PBMetaData, g_strPBFolder.c_str(), nullptr);
}

void pbc_OnAppExit() {
    g_PBMetaData.Clear();
}

void removepb() {
    pbc_OnAppExit();
    std::lock_guard<std::mutex> lock(s_envsMutex);
    for (EnvBox* box : s_envs) releaseEnv(box);
    s_envs.clear();
}

int luaopen_pb(lua_State* L) {
    luaL_checkstack(L, 6, "luaopen_pb");
    newMetatable(L, &kEnvMeta, envGc, "pb_env_gc");
    newMetatable(L, &kMsgMeta, nullptr, nullptr);
    newMetatable(L, &kGuardMeta, _clear_gcobj, "_clear_gcobj");
    pushRegistry(L, &kHandleCache);
    const bool haveCache = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!haveCache) {
        lua_pushlightuserdata(L, &kHandleCache);
        lua_newtable(L);
        lua_newtable(L);
        lua_pushliteral(L, "v");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_getglobal(L, "pb");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "pb");
    }
    static const struct {
        const char* name;
        lua_CFunction fn;
    } funcs[] = {{"pb_env_new", pb_env_new},         {"_gc", pb_gc},           {"pb_getmsg", pb_getmsg},
                 {"pb_encode", pb_encode},           {"pb_decode", pb_decode}, {"pb_clear_buf", pb_clear_buf},
                 {"enableTracePBC", enableTracePBC}, {"bin2txt", bin2txt}};
    for (const auto& f : funcs) {
        lua_pushstring(L, f.name);
        pushRegistry(L, &kEnvMeta);
        pushRegistry(L, &kMsgMeta);
        lua_pushliteral(L, "");
        lua_pushcclosure(L, f.fn, 3, f.name);
        lua_rawset(L, -3);
    }
    return 1;
}

void openPbModule(lua_State* L) {
    const int top = lua_gettop(L);
    luaopen_pb(L);
    lua_settop(L, top);
}
