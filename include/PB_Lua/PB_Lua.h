// The codec's face towards programs and scripts: the codec environment CPBEnv (encode buffer, texts of the
// last call, one encoder and one decoder), the script module `pb`, and the process entry points SetPBFolder,
// pbc_OnAppExit and removepb.
// Each script state has its own environment (a full userdata kept in that state's registry, owned by the
// state and destroyed by its collector), so states on several threads never share one; decoded tables land on
// the stack of the calling state. Message handles and environments carry private metatables: any other value
// in their place is a script error. The schema registry (g_PBMetaData) is shared read-only by every state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PB_Lua/pb_enc_dec.h"
#include "lua.h"
#include "util/BinBufAlloc.h"

// Size of the encode buffer, allocated once per environment; also the largest message (PB_MAX_MESSAGE_SIZE).
const int PB_ENCODE_BUF_SIZE = 1024 * 1024;

class CPBEnv {
public:
    CPBEnv();
    virtual ~CPBEnv();
    CPBEnv(const CPBEnv&) = delete;
    CPBEnv& operator=(const CPBEnv&) = delete;

    // Frees the encoder and decoder (idempotent); the destructor calls it, the buffer goes with the object.
    virtual void Release();

    // Sets the fields up and allocates the encode buffer; L is the state the environment belongs to.
    void Init(lua_State* L);
    // Before an encode: clears both texts, zeroes the bytes the previous encode wrote, makes the buffer
    // writable.
    void ResetEncode();
    // Before a decode: clears both texts, makes the buffer read-only.
    void ResetDecode();

    CBinBufAlloc m_bufEncode;
    int m_lDataLen = 0;   // length of the last encoded message
    int m_iDirtyLen = 0;  // bytes of m_bufEncode the last encode wrote (zeroed by the next ResetEncode)
    std::string m_strLastErr;
    std::string m_strTableTxt;
    bool m_bEnablePBDebugMsg = false;
    std::unique_ptr<PBEncode::CPBEncode> m_pEncoder;
    std::unique_ptr<PBDecode::CPBDecode> m_pDecoder;
    uint32_t m_uTid = 0;
    uint32_t m_uPid = 0;
    bool m_bBufReadyForEncode = true;
    // Schema generation (CPBMetaData::Generation) whose names and table shapes the state's name cache holds.
    uint32_t m_uNameCacheGeneration = 0;
};

// Schema folder given at start-up, and the debug switch given with it (prints of environment creation).
extern std::string g_strPBFolder;
extern std::atomic<int> PROFILE_DEBUG_PB;

// Loads the schemas below folder (unless g_bEnableUpdateProtoOnline is set, whose value is then answered).
// Main thread, once, before scripts run. Answers LoadAllPBFiles' code.
int SetPBFolder(const char* folder, int profileDebug);
// Clears the schema registry; message handles still held by scripts become stale (using one is a script
// error).
void pbc_OnAppExit();
// pbc_OnAppExit, then releases every environment (encoder, decoder, encode buffer). The states keep only
// the emptied objects: using one is a script error, and pb_env_new then makes a fresh environment.
// Requires: no script state uses pb meanwhile (program exit).
void removepb();
// Registers the module table `pb` (global; extended when it exists) and leaves it on the stack: pb_env_new,
// _gc, pb_getmsg, pb_encode, pb_decode, pb_clear_buf, enableTracePBC, bin2txt.
int luaopen_pb(lua_State* L);
// luaopen_pb with the stack left as it was: how a script engine opens pb among its modules (in its
// regClasses, before the engine's classes).
void openPbModule(lua_State* L);
