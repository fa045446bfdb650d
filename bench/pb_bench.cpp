// Message codec (module pb, driven from Lua) against the project's cjson on the same Lua tables and against
// libprotobuf's generated C++ code on equivalent messages, for four shapes: small (8 scalars), medium (~1 KB,
// nested, a 50-element list), path-heavy (2000 points and a 1000-entry inthash), blob (~60 KB). Each
// benchmark reports messages/s and MB/s of its own bytes. Every result is checked: before any timing each
// codec's decoded value must equal the source and its re-encoding the same bytes, and after each timed loop
// the last result it produced is checked the same way (a failed check marks the benchmark as failed and
// leaves it out of the summary). Both sides of every ratio use the same statistic: the rate of the last,
// longest run, as in the cjson benchmark.
// The summary puts pb against libprotobuf (goal >= 0.3 on small and medium, decode against a fresh message
// per call, as the script side builds new tables every call) and against cjson (goal >= 3x its speed at <=
// half its bytes), and beside them the call floor of encode on the small and medium shapes: the same calls
// with no codec work, which bounds every encode ratio a codec behind these calls can reach. The path shape is not comparable
// with libprotobuf (pb scales and delta-codes the points and walks an integer-keyed table, libprotobuf copies
// packed floats and fills a map) and the blob shape not with cjson (JSON escapes every byte of the blob): both
// are reported apart.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Lua.h"
#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_cjson.h"
#include "lualib.h"
#include "pb_bench.pb.h"
#include "bench_rates.h"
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

    -- Same keys and values at every level (numbers compared exactly).
    function deep_eq(a, b)
        if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end
        for k, v in pairs(a) do
            if not deep_eq(v, b[k]) then return false end
        end
        for k in pairs(b) do
            if a[k] == nil then return false end
        end
        return true
    end
    -- The result of one call of <codec>_<op> on shape n; nil when right, else what is wrong.
    function check_result(codec, op, n, r)
        local shape, h = _G['shape' .. n], _G['handle' .. n]
        if codec == 'floor' then return r ~= _G['pbbytes' .. n] and 'floor bytes differ' or nil end
        if codec == 'pb' then
            if op == 'encode' then
                if r ~= _G['pbbytes' .. n] then return 'pb encoding differs' end
            else
                if not deep_eq(r, shape) then return 'pb decoded table differs' end
                if pb_enc(h, r) ~= _G['pbbytes' .. n] then return 'pb re-encoding differs' end
            end
        else
            if op == 'encode' then
                -- Key order follows each table's layout: the text is checked by what it decodes to.
                if type(r) ~= 'string' or not deep_eq(cj_dec(nil, r), shape) then return 'cjson encoding differs' end
            else
                if not deep_eq(r, shape) then return 'cjson decoded table differs' end
                if not deep_eq(cj_dec(nil, cj_enc(nil, r)), shape) then return 'cjson re-encoding differs' end
            end
        end
        return nil
    end
)";

// The call floor: pb_encode called the same way but with no codec work, answering the message's ready bytes
// (interned as a result string, as the encoder's are) and the empty table text. Every rate a codec behind
// this call can reach is below the floor's.
int floorEncode(lua_State* L) {
    size_t n = 0;
    const char* bytes = lua_tolstring(L, lua_upvalueindex(1), &n);
    lua_pushboolean(L, 1);
    lua_pushlstring(L, bytes, n);
    lua_pushvalue(L, lua_upvalueindex(2));
    return 3;
}

int floorClear(lua_State*) {
    return 0;
}

const char* kShapes[] = {"small", "medium", "path", "blob"};
const char* kMessages[] = {"bench.Small", "bench.Medium", "bench.PathHeavy", "bench.Blob"};
enum Shape { SMALL, MEDIUM, PATH, BLOB };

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

bool sameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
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
        lua_pushcfunction(L, floorClear, "floor_clear");
        lua_setglobal(L, "floor_clear");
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
            lua_getglobal(L, ("pbbytes" + n).c_str());
            lua_pushliteral(L, "");
            lua_pushcclosure(L, floorEncode, 2, "floor_enc");
            lua_setglobal(L, ("floor_enc" + n).c_str());
            run("local fe, fc = floor_enc" + n + ", floor_clear function floor_enc_call" + n +
                "(h, t) local ok, b = fe(env, h, false, t) fc(env) return b end");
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
        for (int i = 0; i < 4; ++i) {
            protoBytes[i] = protos[i]->SerializeAsString();
            protoSize[i] = protoBytes[i].size();
        }
        checkAll();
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

    // Null when the value at the top of the stack is a right result of codec/op on shape i (left in
    // place), else what is wrong.
    std::string checkLua(const char* codec, const char* op, int i) {
        lua_getglobal(L, "check_result");
        lua_pushstring(L, codec);
        lua_pushstring(L, op);
        lua_pushinteger(L, i + 1);
        lua_pushvalue(L, -5);
        if (lua_pcall(L, 4, 1, 0) != 0) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return e;
        }
        std::string e = lua_isnil(L, -1) ? "" : lua_tostring(L, -1);
        lua_pop(L, 1);
        return e;
    }

    // Decoding the protobuf bytes of shape i into msg must give the source message.
    std::string checkProtoDecoded(int i, const google::protobuf::Message& msg) const {
        return sameMessage(msg, *protos[i]) ? "" : "protobuf decoded message differs";
    }

    // One round through every codec on every shape, checked, before anything is timed.
    void checkAll() {
        for (int i = 0; i < 4; ++i) {
            std::string n = std::to_string(i + 1);
            struct {
                const char *codec, *op, *fn, *arg;
            } calls[] = {{"pb", "encode", "pb_enc", "shape"},
                         {"pb", "decode", "pb_dec", "pbbytes"},
                         {"cjson", "encode", "cj_enc", "shape"},
                         {"cjson", "decode", "cj_dec", "jsbytes"}};
            for (const auto& c : calls) {
                lua_getglobal(L, c.fn);
                lua_getglobal(L, ("handle" + n).c_str());
                lua_getglobal(L, (c.arg + n).c_str());
                lua_call(L, 2, 1);
                std::string e = checkLua(c.codec, c.op, i);
                lua_pop(L, 1);
                if (!e.empty()) fail(i, e);
            }
            std::unique_ptr<google::protobuf::Message> fresh(protos[i]->New());
            if (!fresh->ParseFromString(protoBytes[i])) fail(i, "protobuf parse failed");
            std::string e = checkProtoDecoded(i, *fresh);
            if (!e.empty()) fail(i, e);
            // Maps have no fixed order on the wire: both sides are written deterministically here.
            if (deterministic(*fresh) != deterministic(*protos[i])) fail(i, "protobuf re-encoding differs");
        }
    }
    static std::string deterministic(const google::protobuf::Message& m) {
        std::string out;
        google::protobuf::io::StringOutputStream s(&out);
        google::protobuf::io::CodedOutputStream c(&s);
        c.SetSerializationDeterministic(true);
        m.SerializeToCodedStream(&c);
        c.Trim();
        return out;
    }
    [[noreturn]] static void fail(int i, const std::string& what) {
        fprintf(stderr, "shape %s: %s\n", kShapes[i], what.c_str());
        abort();
    }

    lua_State* L;
    size_t pbSize[4] = {}, jsonSize[4] = {}, protoSize[4] = {};
    std::string protoBytes[4];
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

// The timed loop of bench_rates.h (rate of the last run, under "<codec> <op> <shape>"), with the bytes
// counted; a failed check of the last result drops the rate and fails the benchmark.
template <typename Fn, typename Check>
void timed(benchmark::State& state, const std::string& key, size_t bytes, Fn&& fn, Check&& check) {
    bench_timed(state, key, fn);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    std::string e = check();
    if (!e.empty()) {
        bench_rates().erase(key);
        state.SkipWithError(e.c_str());
    }
}

// Calls the Lua function fn(handle<n>, <arg><n>) once per iteration; the last result is checked.
void runLua(benchmark::State& state, const char* codec, const char* op, const char* fn, const char* arg) {
    Fixture& f = fx();
    int i = static_cast<int>(state.range(0));
    std::string n = std::to_string(i + 1);
    lua_State* L = f.L;
    const std::string codecName = codec;
    lua_getglobal(L, (codecName == "floor" ? fn + n : std::string(fn)).c_str());
    lua_getglobal(L, ("handle" + n).c_str());
    lua_getglobal(L, (arg + n).c_str());
    lua_pushnil(L);  // the last result
    size_t bytes = codecName == "cjson" ? f.jsonSize[i] : f.pbSize[i];
    timed(
        state, std::string(codec) + " " + op + " " + kShapes[i], bytes,
        [&] {
            lua_pop(L, 1);
            lua_pushvalue(L, -3);
            lua_pushvalue(L, -3);
            lua_pushvalue(L, -3);
            lua_call(L, 2, 1);
        },
        [&] { return f.checkLua(codec, op, i); });
    lua_pop(L, 4);
}

void BM_PbEncode(benchmark::State& state) {
    runLua(state, "pb", "encode", "pb_enc", "shape");
}
void BM_PbDecode(benchmark::State& state) {
    runLua(state, "pb", "decode", "pb_dec", "pbbytes");
}
void BM_FloorEncode(benchmark::State& state) {
    runLua(state, "floor", "encode", "floor_enc_call", "shape");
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
    timed(
        state, std::string("protobuf encode ") + kShapes[i], f.protoSize[i],
        [&] {
            out.clear();
            f.protos[i]->SerializeToString(&out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { return out == f.protoBytes[i] ? std::string() : std::string("protobuf encoding differs"); });
}

// A message kept across decodes: its sub-messages and strings are reused.
void BM_ProtobufDecodeReused(benchmark::State& state) {
    Fixture& f = fx();
    int i = static_cast<int>(state.range(0));
    const std::string& bytes = f.protoBytes[i];
    std::unique_ptr<google::protobuf::Message> msg(f.protos[i]->New());
    timed(
        state, std::string("protobuf decode-reused ") + kShapes[i], bytes.size(),
        [&] {
            msg->ParseFromString(bytes);
            benchmark::DoNotOptimize(msg.get());
        },
        [&] { return f.checkProtoDecoded(i, *msg); });
}

// A new message for every decode, as the script side makes new tables for every call. The message is a
// local of its generated type (no heap block for the top level); the last one is kept for the check.
template <class M>
void protobufDecodeFresh(benchmark::State& state, int i) {
    Fixture& f = fx();
    const std::string& bytes = f.protoBytes[i];
    M last;
    benchmark::IterationCount left = state.max_iterations;
    timed(
        state, std::string("protobuf decode ") + kShapes[i], bytes.size(),
        [&] {
            M msg;
            msg.ParseFromString(bytes);
            benchmark::DoNotOptimize(&msg);
            if (--left == 0) last.Swap(&msg);
        },
        [&] { return f.checkProtoDecoded(i, last); });
}

void BM_ProtobufDecode(benchmark::State& state) {
    switch (static_cast<int>(state.range(0))) {
        case SMALL:
            return protobufDecodeFresh<pbbench::Small>(state, SMALL);
        case MEDIUM:
            return protobufDecodeFresh<pbbench::Medium>(state, MEDIUM);
        case PATH:
            return protobufDecodeFresh<pbbench::PathHeavy>(state, PATH);
        default:
            return protobufDecodeFresh<pbbench::Blob>(state, BLOB);
    }
}

BENCHMARK(BM_PbEncode)->DenseRange(0, 3);
BENCHMARK(BM_CjsonEncode)->DenseRange(0, 3);
BENCHMARK(BM_ProtobufEncode)->DenseRange(0, 3);
BENCHMARK(BM_FloorEncode)->DenseRange(0, 1);
BENCHMARK(BM_PbDecode)->DenseRange(0, 3);
BENCHMARK(BM_CjsonDecode)->DenseRange(0, 3);
BENCHMARK(BM_ProtobufDecode)->DenseRange(0, 3);
BENCHMARK(BM_ProtobufDecodeReused)->DenseRange(0, 3);

double rate(const std::string& key) {
    auto it = bench_rates().find(key);
    return it == bench_rates().end() ? 0 : it->second;
}

// One summary line for "<op> <shape>": pb's rate, then its ratio to libprotobuf (fresh message), to
// libprotobuf with a reused message (decode only) and to cjson; "-" where a figure is missing or the
// comparison is not made.
void printRow(const char* op, const char* shape, bool withCjson, bool withProtobuf) {
    const std::string tail = std::string(" ") + op + " " + shape;
    const double pb = rate("pb" + tail);
    auto ratio = [&](bool wanted, const std::string& key) {
        const double r = wanted ? rate(key) : 0;
        char buf[32];
        if (pb <= 0 || r <= 0)
            snprintf(buf, sizeof(buf), "%10s", "-");
        else
            snprintf(buf, sizeof(buf), "%10.2f", pb / r);
        return std::string(buf);
    };
    const bool decode = std::string(op) == "decode";
    printf("  %-14s %12.0f %s %s %s\n", (std::string(op) + " " + shape).c_str(), pb,
           ratio(withProtobuf, "protobuf" + tail).c_str(),
           ratio(withProtobuf && decode, std::string("protobuf decode-reused ") + shape).c_str(),
           ratio(withCjson, "cjson" + tail).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench_run(argc, argv, [] { fx(); })) return 1;
    Fixture& f = fx();
    printf("\nSizes in bytes (goal: pb <= 0.5 of cjson):\n");
    printf("  %-8s %9s %9s %9s %10s\n", "shape", "pb", "cjson", "protobuf", "pb/cjson");
    for (int i = 0; i < 4; ++i)
        printf("  %-8s %9zu %9zu %9zu %10.2f\n", kShapes[i], f.pbSize[i], f.jsonSize[i], f.protoSize[i],
               static_cast<double>(f.pbSize[i]) / static_cast<double>(f.jsonSize[i]));
    printf(
        "\npb speed as a ratio of each partner's, messages/s in the same run\n"
        "(goals: >= 0.3 of libprotobuf with a fresh message per decode, on small and medium; >= 3 of "
        "cjson):\n");
    printf("  %-14s %12s %10s %10s %10s\n", "", "pb msg/s", "/protobuf", "/reused", "/cjson");
    for (const char* op : {"encode", "decode"}) {
        for (int i : {SMALL, MEDIUM}) printRow(op, kShapes[i], true, true);
    }
    printf(
        "\nThe call floor of encode (the same calls answering ready bytes, no codec work): the highest ratio a\n"
        "codec behind them could reach, and pb's share of the floor's rate:\n");
    printf("  %-14s %12s %10s %10s %10s\n", "", "floor msg/s", "/protobuf", "/cjson", "pb/floor");
    for (int i : {SMALL, MEDIUM}) {
        const std::string tail = std::string(" encode ") + kShapes[i];
        const double fl = rate("floor" + tail);
        auto of = [&](const std::string& key) { return fl > 0 && rate(key) > 0 ? fl / rate(key) : 0.0; };
        printf("  %-14s %12.0f %10.2f %10.2f %10.2f\n", tail.c_str() + 1, fl, of("protobuf" + tail),
               of("cjson" + tail), fl > 0 ? rate("pb" + tail) / fl : 0.0);
    }
    printf(
        "\nNot comparable with libprotobuf (pb scales and delta-codes each point and walks an integer-keyed\n"
        "table; libprotobuf copies packed floats and fills a map):\n");
    for (const char* op : {"encode", "decode"}) printRow(op, "path", true, false);
    printf("\nNot comparable with cjson (JSON escapes every byte of a blob):\n");
    for (const char* op : {"encode", "decode"}) printRow(op, "blob", false, true);
    return 0;
}
