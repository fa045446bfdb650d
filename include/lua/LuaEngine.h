// LuaEngine: one Lua state with everything the system gives its scripts: native modules and script classes,
// the program's script tree loaded in a fixed order, reloads of changed files, configuration values published
// to the scripts (table Config), and the six common entry points. Programs derive their engines from it.
// An engine and its state are used only by the thread that owns the engine; the only lock taken is the
// configuration reader's mutex. Failures are answered as codes (see each operation) and reported in the logs.
//
// Script tree, relative to the engine directory <ScriptDir><scriptDir>/ (prefix: scriptDir up to "server",
// then "_"): ../include/strict.lua, ../loadfirst/LogDef.lua, ../include/opcodes.lua, <prefix>loader.lua,
// every
// ".lua" file below the directories of the global table loadLuaDirs (reloads: reLoadLuaDirs), and last
// <prefix>interface.lua.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lua.h"

class CrossData;
class Packet;

// File path -> modification time (seconds) recorded when the file was last run.
typedef std::map<std::string, int64_t> FileTimes;

// Pushes fn as a closure with n upvalues and no function or class name.
void lua_pushcclosure_simp(lua_State* L, lua_CFunction fn, int n);

// How a program takes its set of entry points (LuaEngine::lookupEntryPoints).
struct EntryPointRules {
    // Names the program in the line printed for a missing one: "<owner>, lua function <name> not exists".
    const char* owner = nullptr;
    // A first tree that lacks a required one takes none either; else it takes what it has.
    bool allOrNothing = false;
    // Runs once every required one exists, before any handle switches: answers what else the tree lacks
    // (having printed its own line), which refuses the tree as a missing entry point does, or null.
    std::function<const char*()> ready;
};

class LuaEngine {
public:
    explicit LuaEngine(const std::string& scriptDir);

    // Registers the script classes: JsonString with the JSON module, StdString, FastPacket, Packet.
    // The programs' engines open the message codec's module pb here first (PB_Lua/PB_Lua.h openPbModule):
    // the codec stands on the script host, so the host does not open it itself.
    virtual void regClasses();
    virtual ~LuaEngine();
    // Looks up the entry points; 0 when all exist, else -1 with every handle in force as it was (see
    // lookupEntryPoints). Base: the six common ones (commonEntryPoints).
    virtual int reg_luaInteface();
    // Calls c_initWorld; 0 when it answered 12345, else -1.
    virtual int call_init_world();
    // Writes the memory statistics line (now is not used by the base).
    virtual void ThreadLoop5Minutes(uint64_t now);

    // Creates the state and opens the standard libraries; reads ScriptDir when no script root is set yet.
    // 0, or -1 when the state cannot be created.
    int init_lua();
    // Closes the state (registry handles become -1). Answers 0.
    int close();
    lua_State* getLuaState() const { return L; }
    CrossData* getCrossData() const { return m_pCrossData; }
    void setCrossData(CrossData* crossData) { m_pCrossData = crossData; }

    // First load: 0 loaded, -1 no state or registration failed, -2 a directory scan failed, -3 a script file
    // failed.
    int load_scripts();
    void setNeedDoReload() { need_do_reload = true; }
    // Runs a requested reload (files whose modification time changed): 0, or -1 when a reload directory
    // cannot be scanned or there is no state (the request is answered either way), -2 when a changed file
    // failed (is missing, does not compile or raised while it ran; it and the files after it wait for the
    // next reload), -3 when the entry points are incomplete afterwards, -4 when a required configuration
    // value an earlier load had is missing (Config keeps its last value from there on and c_after_load is
    // not run). Nothing and 0 when no reload was requested. Without a state the entry calls below do nothing
    // (call_init_world answers -1).
    int reload_scripts();
    // What the last reload_scripts failed on, as its log line says it; empty after a good one.
    const std::string& reloadFailure() const { return m_reloadFailure; }
    // Opens bit and registers the classes (regClasses), under a protected call: 0, or -1 when an opener failed.
    int reg_cppInteface();

    int call_shutdown_world();
    // Per tick: memory line every 60 s, random reseed every 120 s, then c_update(now). Answers 0.
    int call_update();
    // c_timerIndex(packet) with the packet lent for the call (LentPacket); the caller keeps its reference.
    // Answers 0.
    int call_timer_callback(Packet* pkg);

    // The call of every entry point: runs the function of `handle` (a handle reg_luaInteface looked up;
    // `name` names it in reports) with the `nargs` arguments the caller pushed on getLuaState(), under the
    // engine's error handler: a script error is reported with its call stack and ends only this call. The
    // arguments are replaced by `nresults` results (nils when the call failed), which the caller pops.
    // Packets go in as LentPacket objects that live across this call:
    //     LentPacket lent(getLuaState(), pkg);
    //     lent.push();
    //     callEntry(call_clientIndex_handle, "c_clientIndex", 1, 0);
    // Their buffer failures, and those of every native a coroutine of the script calls, raise in the script
    // state that runs. Answers 0, or -1 when the call failed or there is no state (nothing pushed then).
    int callEntry(int handle, const char* name, int nargs, int nresults);

    void forceGC();
    int getLuaMemorySizeKB() const;
    int64_t getLuaMemorySizeBytes() const;

    void regJson();
    void regStdString();
    void regPacketClass();

    const std::string& getScriptsParentDir() const { return scripts_parent_dir; }
    const std::string& getBaseScript() const { return m_base_script; }
    const FileTimes& getLoadLuaFileTimes() const { return loadLuaFileTimes; }

protected:
    int before_load_scripts();
    // 0, -1 when the entry points are incomplete or -2 when a required configuration value that an earlier
    // fill had is missing (its message in *missingSetting when given). Config is filled up to a missing
    // required value and c_after_load is skipped then, also for one never configured (answered 0).
    int after_load_scripts(std::string* missingSetting = nullptr);
    // <ScriptDir><scriptDir>/ and the file prefix of the loader and interface files.
    std::string engineDir() const;
    std::string filePrefix() const;
    // Looks up the global function `name` into `handle`, releasing the reference it held; false when missing.
    bool lookupHandle(int& handle, const char* name);
    bool isGlobalFunction(const char* name) const;
    struct EntryPoint {
        int* handle;
        const char* name;
        bool required = true;
    };
    // The six common entry points, all required.
    std::vector<EntryPoint> commonEntryPoints();
    // Looks every entry point up when each required one is a global function (and rules.ready agrees);
    // else only those with no handle yet, unless rules.allOrNothing, so a reload of a broken tree leaves the
    // last good ones in force (printed, and logged at ERRO). Answers what the tree lacks first, or null.
    const char* lookupEntryPoints(const std::vector<EntryPoint>& entries, const EntryPointRules& rules = {});
    void releaseHandle(int& handle);
    void writeMemoryLine();
    // Sets the global `name` to a number or a text.
    void setGlobalNumber(const char* name, double v);
    void setGlobalString(const char* name, const std::string& v);

    lua_State* L;
    CrossData* m_pCrossData;
    int call_init_world_handle;
    int call_shutdown_world_handle;
    int call_internalIndex_handle;
    int call_clientIndex_handle;
    int call_update_handle;
    int call_timer_callback_handle;
    std::string scripts_parent_dir;
    bool need_do_reload;
    FileTimes loadLuaFileTimes;
    std::string m_reloadFailure;
    uint32_t m_uTid;
    uint32_t m_uPid;
    uint64_t m_tNextRandomize;
    uint64_t m_tNextDumpLuaMem;
    // How many of Config's required values, in fill order, the fullest fill so far found.
    int m_requiredSettingsSeen = 0;
    std::string m_base_script;
};
