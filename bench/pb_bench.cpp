// Message codec (module pb, driven from Lua) against the project's cjson on the same Lua tables and against
// libprotobuf's generated C++ code on equivalent messages, for four shapes: small (8 scalars), medium (~1 KB,
// nested, a 50-element list), path-heavy (2000 points and a 1000-entry inthash), blob (~60 KB). Each
// benchmark reports messages/s and MB/s of its own bytes; the summary prints pb's speed against both partners
// and its size against cjson's (goals: >= 3x cjson's speed at <= half its bytes; >= 0.5x libprotobuf).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Lua.h"
#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_cjson.h"
#include "lualib.h"
#include "pb_bench.pb.h"
#include "util/LogService.h"

namespace {

const char* kSchema = R"(package bench
message Small {
    required uint32 id = 1
    required int32 hp [sign_bit_sole] = 2
    required int32 mp = 3
    required float x = 4
    required float y = 5
    required bool alive = 6
    required string name = 7
    required uint64 guid = 8
}
message Item {
    required uint32 id = 1
    required uint32 count = 2
    required int32 slot [sign_bit_sole] = 3
    required string tag = 4
}
message Medium {
    required uint32 id = 1
    required string name = 2
    required Small owner = 3
    repeated Item items = 4
    optional string motto = 5
}
message PathHeavy {
    required uint32 id = 1
    repeated path path = 2
    inthash uint32 seen = 3
}
message Blob {
    required uint32 id = 1
    required blob data = 2
    required string name = 3
}
)";

// The same values for the Lua tables and the C++ messages.
const char* kTables = R"(
    function make_small(i)
        return {id = 100000 + i, hp = -1234, mp = 560, x = 123.25, y = 456.5, alive = true,
                name = 'player_' .. i, guid = 2^40 + i}
    end
    shape1 = make_small(1)
    shape2 = {id = 7, name = 'guild of the long name', owner = make_small(2), items = {},
              motto = string.rep('m', 200)}
    for i = 1, 50 do shape2.items[i] = {id = 2000 + i, count = i * 3, slot = -i, tag = 'tag_' .. i} end
    shape3 = {id = 9, path = {}, seen = {}}
    for i = 1, 2000 do
        shape3.path[2 * i - 1] = 100 + i * 0.5
        shape3.path[2 * i] = 200 + (i % 37) * 0.5
    end
    for i = 1, 1000 do shape3.seen[i] = i * 7 end
    local bytes, seed = {}, 12345
    for i = 1, 60000 do
        seed = (seed * 1103515245 + 12345) % 2147483648
        bytes[i] = string.char(seed % 256)
    end
    shape4 = {id = 11, data = table.concat(bytes), name = 'snapshot'}

    local enc, clear, dec = pb.pb_encode, pb.pb_clear_buf, pb.pb_decode
    function pb_enc(h, t)
        local ok, b = enc(env, h, false, t)
        clear(env)
        return b
    end
    function pb_dec(h, b) return (dec(env, h, false, b)) end
    local je, jd = cjson.encode, cjson.decode
    function cj_enc(_, t) return je(t) end
    function cj_dec(_, s) return jd(s) end
)";

const char* kShapes[] = {"small", "medium", "path", "blob"};
const char* kMessages[] = {"bench.Small", "bench.Medium", "bench.PathHeavy", "bench.Blob"};

void fillSmall(pbbench::Small* s, int i) {
    s->set_id(100000 + i);
    s->set_hp(-1234);
    s->set_mp(560);
    s->set_x(123.25f);
    s->set_y(456.5f);
    s->set_alive(true);
    s->set_name("player_" + std::to_string(i));
    s->set_guid((uint64_t(1) << 40) + i);
}

class Fixture {
public:
    Fixture() : L(luaL_newstate()) {
        log_service::instance()->set_level(ERRO);
        char dir[] = "/tmp/pb_bench_XXXXXX";
        if (!mkdtemp(dir)) abort();
        std::string path = std::string(dir) + "/bench.proto";
        std::ofstream(path) << kSchema;
        std::string err;
        if (LoadAllPBFiles(&g_PBMetaData, dir, &err) != 0) {
            fprintf(stderr, "schema: %s\n", err.c_str());
            abort();
        }
        unlink(path.c_str());
        rmdir(dir);
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_pb, "luaopen_pb");
        lua_call(L, 0, 0);
        lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
        lua_call(L, 0, 0);
        if (luaL_dostring(L, "env = pb.pb_env_new()") || luaL_dostring(L, kTables)) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            abort();
        }
        for (int i = 0; i < 4; ++i) {
            std::string n = std::to_string(i + 1);
            run("handle" + n + " = pb.pb_getmsg(env, '" + kMessages[i] + "')");
            run("local ok, b = pb.pb_encode(env, handle" + n + ", false, shape" + n +
                ") assert(ok, b) pbbytes" + n + " = b pb.pb_clear_buf(env)");
            run("jsbytes" + n + " = cjson.encode(shape" + n + ")");
            pbSize[i] = global("pbbytes" + n).size();
            jsonSize[i] = global("jsbytes" + n).size();
        }
        fillSmall(&small, 1);
        medium.set_id(7);
        medium.set_name("guild of the long name");
        fillSmall(medium.mutable_owner(), 2);
        for (int i = 1; i <= 50; ++i) {
            pbbench::Item* it = medium.add_items();
            it->set_id(2000 + i);
            it->set_count(i * 3);
            it->set_slot(-i);
            it->set_tag("tag_" + std::to_string(i));
        }
        medium.set_motto(std::string(200, 'm'));
        heavy.set_id(9);
        for (int i = 1; i <= 2000; ++i) {
            heavy.add_path(100 + i * 0.5f);
            heavy.add_path(200 + (i % 37) * 0.5f);
        }
        for (int i = 1; i <= 1000; ++i) (*heavy.mutable_seen())[i] = i * 7;
        blob.set_id(11);
        blob.set_data(global("shape4.data"));
        blob.set_name("snapshot");
        protos[0] = &small;
        protos[1] = &medium;
        protos[2] = &heavy;
        protos[3] = &blob;
        for (int i = 0; i < 4; ++i) protoSize[i] = protos[i]->ByteSizeLong();
    }
    ~Fixture() { lua_close(L); }

    void run(const std::string& code) {
        if (luaL_dostring(L, code.c_str())) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            abort();
        }
    }
    std::string global(const std::string& expr) {
        run("__tmp = " + expr);
        lua_getglobal(L, "__tmp");
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        std::string out(s, n);
        lua_pop(L, 1);
        return out;
    }

    lua_State* L;
    size_t pbSize[4] = {}, jsonSize[4] = {}, protoSize[4] = {};
    pbbench::Small small;
    pbbench::Medium medium;
    pbbench::PathHeavy heavy;
    pbbench::Blob blob;
    google::protobuf::Message* protos[4] = {};
};

Fixture& fx() {
    static Fixture f;
    return f;
}

// Messages per second by "<codec> <op> <shape>".
std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

template <typename Fn>
void timed(benchmark::State& state, const std::string& key, size_t bytes, Fn&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The best of the repetitions: the summary compares codecs, not the machine's load.
    if (secs > 0) {
        double rate = static_cast<double>(state.iterations()) / secs;
        if (rate > rates()[key]) rates()[key] = rate;
    }
}

// Calls the Lua function fn(handle<n>, <arg><n>) once per iteration.
void runLua(benchmark::State& state, const char* codec, const char* op, const char* fn, const char* arg) {
    Fixture& f = fx();
    int i = static_cast<int>(state.range(0));
    std::string n = std::to_string(i + 1);
    lua_State* L = f.L;
    lua_getglobal(L, fn);
    lua_getglobal(L, ("handle" + n).c_str());
    lua_getglobal(L, (arg + n).c_str());
    size_t bytes = std::string(codec) == "pb" ? f.pbSize[i] : f.jsonSize[i];
    timed(state, std::string(codec) + " " + op + " " + kShapes[i], bytes, [&] {
        lua_pushvalue(L, -3);
        lua_pushvalue(L, -3);
        lua_pushvalue(L, -3);
        lua_call(L, 2, 1);
        lua_pop(L, 1);
    });
    lua_pop(L, 3);
}

void BM_PbEncode(benchmark::State& state) {
    runLua(state, "pb", "encode", "pb_enc", "shape");
}
void BM_PbDecode(benchmark::State& state) {
    runLua(state, "pb", "decode", "pb_dec", "pbbytes");
}
void BM_CjsonEncode(benchmark::State& state) {
    runLua(state, "cjson", "encode", "cj_enc", "shape");
}
void BM_CjsonDecode(benchmark::State& state) {
    runLua(state, "cjson", "decode", "cj_dec", "jsbytes");
}

void BM_ProtobufEncode(benchmark::State& state) {
    Fixture& f = fx();
    int i = static_cast<int>(state.range(0));
    std::string out;
    timed(state, std::string("protobuf encode ") + kShapes[i], f.protoSize[i], [&] {
        out.clear();
        f.protos[i]->SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_ProtobufDecode(benchmark::State& state) {
    Fixture& f = fx();
    int i = static_cast<int>(state.range(0));
    std::string bytes = f.protos[i]->SerializeAsString();
    std::unique_ptr<google::protobuf::Message> msg(f.protos[i]->New());
    timed(state, std::string("protobuf decode ") + kShapes[i], bytes.size(), [&] {
        msg->ParseFromString(bytes);
        benchmark::DoNotOptimize(msg.get());
    });
}

BENCHMARK(BM_PbEncode)->DenseRange(0, 3);
BENCHMARK(BM_CjsonEncode)->DenseRange(0, 3);
BENCHMARK(BM_ProtobufEncode)->DenseRange(0, 3);
BENCHMARK(BM_PbDecode)->DenseRange(0, 3);
BENCHMARK(BM_CjsonDecode)->DenseRange(0, 3);
BENCHMARK(BM_ProtobufDecode)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Fixture& f = fx();
    printf("\npb against cjson (goal: speed >= 3, size <= 0.5) and libprotobuf (goal: speed >= 0.5):\n");
    printf("  %-14s %9s %9s %9s %10s %10s %10s\n", "", "pb B", "cjson B", "proto B", "size/cj", "speed/cj",
           "speed/pbuf");
    for (const char* op : {"encode", "decode"}) {
        for (int i = 0; i < 4; ++i) {
            std::string tail = std::string(" ") + op + " " + kShapes[i];
            double pb = rates()["pb" + tail], cj = rates()["cjson" + tail], pr = rates()["protobuf" + tail];
            if (pb <= 0 || cj <= 0 || pr <= 0) continue;
            printf("  %-14s %9zu %9zu %9zu %10.2f %10.2f %10.2f\n",
                   (std::string(op) + " " + kShapes[i]).c_str(), f.pbSize[i], f.jsonSize[i], f.protoSize[i],
                   static_cast<double>(f.pbSize[i]) / static_cast<double>(f.jsonSize[i]), pb / cj, pb / pr);
        }
    }
    return 0;
}
