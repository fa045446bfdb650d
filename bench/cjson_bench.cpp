// cjson encode (Lua table to JSON text) and decode (JSON text to Lua tables) in MB/s on documents of about
// 200 B, 4 KB and 256 KB, against RapidJSON's DOM parse and Writer on the same texts in the same run.
// After the runs the ratios cjson / RapidJSON are printed (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench_main.h"
#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_cjson.h"
#include "lualib.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

struct Doc {
    const char* label;
    int records;
};
// Records of about 100 bytes: 2, 40 and 2600 of them.
const Doc k_docs[] = {{"200B", 2}, {"4KB", 40}, {"256KB", 2600}};

// One state holding the module, the three tables and their texts (globals doc1..doc3, text1..text3).
class Fixture {
public:
    Fixture() : L(luaL_newstate()) {
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
        lua_call(L, 0, 0);
        luaL_dostring(L, R"(
            function make_doc(n)
                local t = {}
                for i = 1, n do
                    t[i] = {id = 100000 + i, name = 'player_' .. i, level = i % 90, online = (i % 3 == 0),
                            pos = {x = i * 1.25, y = 200.5 - i}, tags = {'warrior', 'guild\n' .. (i % 7)},
                            score = i * 3}
                end
                return {count = n, items = t}
            end
            -- What a decoded document must hold: the shape and the last record of make_doc(n).
            function check_doc(d, n)
                if type(d) ~= 'table' or d.count ~= n or type(d.items) ~= 'table' or #d.items ~= n then
                    return false
                end
                local r = d.items[n]
                return r.id == 100000 + n and r.name == 'player_' .. n and r.level == n % 90 and
                       r.online == (n % 3 == 0) and r.pos.x == n * 1.25 and r.pos.y == 200.5 - n and
                       r.tags[2] == 'guild\n' .. (n % 7) and r.score == n * 3
            end)");
        for (size_t i = 0; i < 3; ++i) {
            std::string s = std::to_string(i + 1);
            luaL_dostring(L, ("doc" + s + " = make_doc(" + std::to_string(k_docs[i].records) + ") text" + s +
                              " = cjson.encode(doc" + s + ")")
                                 .c_str());
            lua_getglobal(L, ("text" + s).c_str());
            texts[i] = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
    }
    ~Fixture() { lua_close(L); }

    lua_State* L;
    std::string texts[3];
};

Fixture& fx() {
    static Fixture f;
    return f;
}

// MB/s by (operation, document), for the ratio summary.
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
    if (secs > 0)
        rates()[key] = static_cast<double>(state.iterations()) * static_cast<double>(bytes) / secs / 1e6;
}

// Whether the value on top of the stack is what cjson.<fn> must give for document i: encode gives the text
// made at start-up (the same table walks in the same order), decode a table holding that document.
bool cjson_result_holds(lua_State* L, const char* fn, size_t i) {
    if (std::string(fn) == "encode") {
        size_t len = 0;
        const char* text = lua_tolstring(L, -1, &len);
        return text != nullptr && std::string(text, len) == fx().texts[i];
    }
    lua_getglobal(L, "check_doc");
    lua_pushvalue(L, -2);
    lua_pushinteger(L, k_docs[i].records);
    lua_call(L, 2, 1);
    const bool ok = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return ok;
}

// The texts must be what RapidJSON reads as the documents made: an object with count and as many items.
bool rapidjson_doc_holds(const rapidjson::Document& d, size_t i) {
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("count") || !d.HasMember("items")) return false;
    const rapidjson::Value& items = d["items"];
    return d["count"].IsInt() && d["count"].GetInt() == k_docs[i].records && items.IsArray() &&
           items.Size() == static_cast<rapidjson::SizeType>(k_docs[i].records);
}

// Calls cjson.<fn> on the global <arg><n> once per iteration; the first and the last result are checked.
void run_cjson(benchmark::State& state, const char* fn, const char* arg) {
    size_t i = static_cast<size_t>(state.range(0));
    lua_State* L = fx().L;
    lua_pushnil(L);  // the last result
    const int last = lua_gettop(L);
    lua_getglobal(L, "cjson");
    lua_getfield(L, -1, fn);
    lua_getglobal(L, (arg + std::to_string(i + 1)).c_str());
    auto call = [&] {
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_call(L, 1, 1);
        lua_replace(L, last);
    };
    call();
    lua_pushvalue(L, last);
    const bool firstHolds = cjson_result_holds(L, fn, i);
    lua_pop(L, 1);
    if (!firstHolds) {
        lua_settop(L, last - 1);
        return state.SkipWithError("cjson result differs from the document");
    }
    timed(state, std::string(fn) + " " + k_docs[i].label, fx().texts[i].size(), call);
    lua_pushvalue(L, last);
    if (!cjson_result_holds(L, fn, i)) state.SkipWithError("last cjson result differs from the document");
    lua_settop(L, last - 1);
}

void BM_CjsonEncode(benchmark::State& state) {
    run_cjson(state, "encode", "doc");
}
void BM_CjsonDecode(benchmark::State& state) {
    run_cjson(state, "decode", "text");
}

void BM_RapidJsonParse(benchmark::State& state) {
    size_t i = static_cast<size_t>(state.range(0));
    const std::string& text = fx().texts[i];
    bool lastHolds = false;
    auto parse = [&] {
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        lastHolds = rapidjson_doc_holds(d, i);
        benchmark::DoNotOptimize(lastHolds);
    };
    parse();
    if (!lastHolds) return state.SkipWithError("RapidJSON does not read the document");
    timed(state, std::string("decode ") + k_docs[i].label + " rapidjson", text.size(), parse);
    if (!lastHolds) state.SkipWithError("last RapidJSON parse does not hold the document");
}

void BM_RapidJsonWrite(benchmark::State& state) {
    size_t i = static_cast<size_t>(state.range(0));
    const std::string& text = fx().texts[i];
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    rapidjson::StringBuffer sb;
    auto write = [&] {
        sb.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        benchmark::DoNotOptimize(sb.GetSize());
    };
    // The written text must read back as the same document.
    auto written_holds = [&] {
        rapidjson::Document back;
        back.Parse(sb.GetString(), sb.GetSize());
        return !back.HasParseError() && back == d;
    };
    write();
    if (!rapidjson_doc_holds(d, i) || !written_holds())
        return state.SkipWithError("RapidJSON writes another document");
    timed(state, std::string("encode ") + k_docs[i].label + " rapidjson", text.size(), write);
    if (!written_holds()) state.SkipWithError("last RapidJSON text is another document");
}

BENCHMARK(BM_CjsonEncode)->DenseRange(0, 2);
BENCHMARK(BM_RapidJsonWrite)->DenseRange(0, 2);
BENCHMARK(BM_CjsonDecode)->DenseRange(0, 2);
BENCHMARK(BM_RapidJsonParse)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int failed = bench_run_specified();
    benchmark::Shutdown();
    if (failed != 0) return 1;
    printf("\ncjson / RapidJSON throughput (goal >= 0.5):\n");
    for (const char* op : {"encode", "decode"}) {
        for (const Doc& d : k_docs) {
            std::string key = std::string(op) + " " + d.label;
            auto a = rates().find(key);
            auto b = rates().find(key + " rapidjson");
            if (a == rates().end() || b == rates().end() || b->second <= 0) continue;
            printf("  %-14s cjson %8.1f MB/s  rapidjson %8.1f MB/s  ratio %.2f\n", key.c_str(), a->second,
                   b->second, a->second / b->second);
        }
    }
    return 0;
}
