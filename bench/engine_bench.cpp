// Cost of one entry-point call with a packet argument (LuaEngine::call_timer_callback: the packet lent as
// a script object (LentPacket) and bound to the state, the call protected with the shared error handler),
// against a bare lua_pcall of the same script function with the packet as a light userdata, measured in the
// same run.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "lauxlib.h"
#include "lua/LuaEngine.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"

namespace {

const char* const kEntryPoints =
    "function c_initWorld() return 12345 end\n"
    "function c_shutdownWorld() end\n"
    "function c_clientIndex(pkt) return 0 end\n"
    "function c_internalIndex(pkt) return 0 end\n"
    "function c_update(now) end\n"
    "function c_timerIndex(pkt) return 0 end\n";

struct BenchEngine {
    BenchEngine() : engine("benchserver") {
        engine.init_lua();
        engine.reg_cppInteface();
        luaL_dostring(engine.getLuaState(), kEntryPoints);
        engine.reg_luaInteface();
    }
    LuaEngine engine;
};

void BM_BarePcall(benchmark::State& state) {
    BenchEngine b;
    lua_State* L = b.engine.getLuaState();
    const int handle = lua_bind::make_function_hanlde(L, "c_timerIndex");
    Packet* pkt = new Packet(1, 0, 5001, 0);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, handle);
        lua_pushlightuserdata(L, pkt);
        if (lua_pcall(L, 1, 1, 0) != 0) state.SkipWithError("pcall failed");
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    pkt->decRef();
}
BENCHMARK(BM_BarePcall);

void BM_EntryPointCallWithPacket(benchmark::State& state) {
    BenchEngine b;
    Packet* pkt = new Packet(1, 0, 5001, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.engine.call_timer_callback(pkt));
    }
    pkt->decRef();
}
BENCHMARK(BM_EntryPointCallWithPacket);

}  // namespace

CLUSTER_BENCH_MAIN()
