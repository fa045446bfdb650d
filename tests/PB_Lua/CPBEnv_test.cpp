/*
 * Tests the Lua-facing `pb` module. This covers the shared environment object, message handles
 * from `pb_getmsg`, the return order of `pb_encode` and `pb_decode`, and the rule that
 * `pb_clear_buf` must follow an encode before the next one. It checks that the name cache held in
 * the environment's fenv keeps decoding correct however a script tampers with it, and that it
 * keeps a fixed size over schema reloads. It also covers argument checks, stack balance,
 * coroutines, one state per thread, environment release by the guard and by `removepb`, folder
 * loading and the byte-level reset of the encode buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PB_Lua/PBSwitches.h"
#include "PB_Lua/PB_Lua.h"
#include "lua/JsonStringClass.h"
#include "pb_test_util.h"

using namespace pbtest;

namespace {

// Schemas are ensured before each test; the helper state already holds the global `env` and the
// Lua helpers `deq` and `dump`.
class PBModule : public ::testing::Test {
protected:
    void SetUp() override { EnsureCodecSchemas(); }
    LuaState lua;
};

TEST_F(PBModule, EnvironmentAndHandles) {
    // `pb_env_new` returns the existing `env` rather than a new one, and the metatable is hidden
    // behind the string 'pb'. An unqualified or unknown name gives zero results, not nil. A handle
    // can stand in for the message name in encode and decode.
    lua.Run(R"(
        assert(pb.pb_env_new() == env)
        assert(getmetatable(env) == 'pb')
        assert(select('#', pb.pb_getmsg(env, 'M')) == 0)
        assert(select('#', pb.pb_getmsg(env, 't.Nope')) == 0)
        h = pb.pb_getmsg(env, 't.M')
        assert(type(h) == 'userdata')
        local ok, bytes = pb.pb_encode(env, h, false, {a=300})
        assert(ok and bytes == '\3\2\2\0\172\2', bytes)
        pb.pb_clear_buf(env)
        local t, ok2 = pb.pb_decode(env, h, false, bytes)
        assert(ok2 and t.a == 300)
    )");
}

TEST_F(PBModule, ResultsInOrder) {
    // Encode returns ok, then bytes or error, then text; decode returns table or error, then ok,
    // then text. Text is empty unless asked for. An empty string and nil both fail at the first
    // read. Data over 1048576 bytes is refused outright.
    lua.Run(R"(
        local ok, bytes, text = pb.pb_encode(env, 't.M', true, {a=1, s='hi'})
        assert(ok == true and text == "{a=1,s='hi'}", text)
        pb.pb_clear_buf(env)
        local t, ok2, text2 = pb.pb_decode(env, 't.M', true, bytes)
        assert(ok2 == true and deq(t, {a=1, s='hi'}) and text2 == text, text2)
        local t3, ok3, text3 = pb.pb_decode(env, 't.M', false, bytes)
        assert(ok3 and text3 == '')
        local ok4, err4, text4 = pb.pb_encode(env, 't.Nope', true, {a=1})
        assert(ok4 == false and err4 == 'error on pb_encode.invalid message name:t.Nope.' and text4 == '', err4)
        local ok5, err5 = pb.pb_encode(env, 't.M', false, {})
        assert(ok5 == false and err5 == 'PBEncode_Table field M.a required!', err5)
        local err6, ok6 = pb.pb_decode(env, 't.Nope', false, bytes)
        assert(ok6 == false and err6 == 'error on pb_decode.invalid message name:t.Nope.', err6)
        local err7, ok7 = pb.pb_decode(env, 't.M', false, '')
        assert(ok7 == false and err7 == 'decoding table error.failed to get fieldIdMax.msg:M.', err7)
        local err8, ok8 = pb.pb_decode(env, 't.M', false, nil)
        assert(ok8 == false and err8 == 'decoding table error.failed to get fieldIdMax.msg:M.', err8)
        local err9, ok9 = pb.pb_decode(env, 't.M', false, string.rep('x', 1024 * 1024 + 1))
        assert(ok9 == false and err9:find('greater than 1048576'), err9)
    )");
}

TEST_F(PBModule, RoundTripOfEveryType) {
    // One table sets every field kind of `t.All`, including nested messages, an int hash with a
    // negative value and a list of messages. Decoding must give back an equal table.
    lua.Run(R"(
        full = {i8=-5, u8=200, i16=-300, u16=60000, i32=-70000, u32=4000000000, i64=-2^40, u64=2^50,
                str='text', bin='\0\1\2', flag=false, f=1.5, f1000=2.125, f100=3.25, f10=4.5, c=100.5,
                p={10, 20, 10.5, 19.5}, node={v=1, kids={{v=2}, {v=3, next={v=4}}}}, ih={[1]=-1, [99]=2},
                ms={{a=1}, {a=2, s='x'}}}
        local ok, bytes = pb.pb_encode(env, 't.All', false, full)
        assert(ok, bytes)
        pb.pb_clear_buf(env)
        local t, ok2 = pb.pb_decode(env, 't.All', false, bytes)
        assert(ok2, t)
        assert(deq(t, full), dump(t))
    )");
}

// Decoded lists grow with the elements read: every length around the growth steps gives a proper sequence
// that encodes back to the same bytes.
TEST_F(PBModule, ListsOfEveryLengthRoundTrip) {
    // Each length also carries the largest hash key, 4294967295. Re-encoding the decoded table
    // must reproduce the same bytes. Appending at n + 1 must give length n + 1, which holds only
    // if the decoded list is a proper sequence.
    lua.Run(R"(
        for _, n in ipairs({0, 1, 3, 4, 5, 8, 9, 100, 1000, 4095, 4096, 4097, 9000}) do
            local src = {list = {}, names = {}, hash = {[4294967295] = 7}, path = {}}
            for i = 1, n do
                src.list[i] = i * 3
                src.names[i] = 'n' .. i
                src.hash[i] = i
                src.path[i] = i * 0.5
            end
            local ok, bytes = pb.pb_encode(env, 't.Lists', false, src)
            assert(ok, bytes)
            pb.pb_clear_buf(env)
            local t, ok2 = pb.pb_decode(env, 't.Lists', false, bytes)
            assert(ok2, t)
            assert(#t.list == n and #t.names == n and #t.path == n, n)
            assert(deq(t, src), n)
            local ok3, again = pb.pb_encode(env, 't.Lists', false, t)
            pb.pb_clear_buf(env)
            assert(ok3 and again == bytes, n)
            t.list[n + 1] = 1
            assert(#t.list == n + 1, n)
        end
    )");
}

// A decoded table holds exactly the fields that came, whichever were left out, and behaves as any table
// afterwards (left-out names and new keys take values, removed ones go), also with the collector stepping
// at every allocation while nested messages and lists are decoded.
TEST_F(PBModule, DecodedTablesHoldWhatCameUnderCollectorSteps) {
    // A pause of 0 and a huge step multiplier make the collector step at each allocation; the last
    // two calls restore Lua 5.1's defaults of 200. The `seen` count rises per decoded key and
    // falls per source key, so it is zero only when the key sets match. Every source key is then
    // cleared and three new keys set, to show the decoded table has no fixed layout left behind.
    lua.Run(R"(
        local cases = {
            {'t.Opt', {}},
            {'t.Opt', {i32=1}},
            {'t.Opt', {str='s', flag=true}},
            {'t.Opt', {i8=-1, u8=2, i16=-3, u16=4, i32=-5, u32=6, i64=-7, u64=8, str='x', bin='y', flag=false,
                       f=1.5, f1000=2.5, f100=3.5, f10=4.5, c=5.5}},
            {'t.OptM', {s='only'}},
            {'t.Meta', {}},
            {'t.Node', {v=1, kids={{v=2, next={v=3}}, {}, {kids={{v=4}}}}}},
            {'t.Lists', {list={1, 2, 3}, names={'a', 'b'}, nodes={[5]={v=1}, [6]={}}}},
        }
        collectgarbage('setpause', 0)
        collectgarbage('setstepmul', 1000000)
        for round = 1, 3 do
            for _, c in ipairs(cases) do
                local name, src = c[1], c[2]
                local ok, bytes = pb.pb_encode(env, name, false, src)
                assert(ok, bytes)
                pb.pb_clear_buf(env)
                local t, ok2 = pb.pb_decode(env, name, false, bytes)
                assert(ok2, t)
                collectgarbage()
                assert(deq(t, src), name .. ' ' .. dump(t))
                local seen = 0
                for k, v in pairs(t) do
                    seen = seen + 1
                    assert(src[k] ~= nil, k)
                end
                for k in pairs(src) do seen = seen - 1 end
                assert(seen == 0, name)
                for k in pairs(src) do t[k] = nil end
                collectgarbage()
                t.i32, t.extra, t.more = 9, 'e', true
                assert(deq(t, {i32=9, extra='e', more=true}), name .. ' ' .. dump(t))
            end
        end
        collectgarbage('setpause', 200)
        collectgarbage('setstepmul', 200)
    )");
}

// The name cache is a table a script can reach (debug.getfenv of the environment). Whatever a script leaves in
// it, or however it makes it weak, decoding answers the same tables, with the collector at full speed.
TEST_F(PBModule, DecodingSurvivesAScriptTamperingWithTheNameCache) {
    // Entries with negative number keys and userdata values are the ones the decoder keeps beside
    // the names; each tamper receives only those keys. Tampers replace an entry, empty or rename
    // its fenv table, or swap fenv tables of equal size. After each tamper the cache is replaced
    // by a fresh table, so the next one starts from the decoder's own entries. The last round
    // makes the cache weak in keys and values.
    lua.Run(R"(
        local cases = {
            {'t.Opt', {i32=1, str='s'}},
            {'t.OptM', {a=1, s='x'}},
            {'t.Wide', {a=2, b=3}},
            {'t.Node', {v=1, kids={{v=2, next={v=3}}, {}, {kids={{v=4}}}}}},
            {'t.Lists', {list={1, 2, 3}, names={'a', 'b'}, nodes={[5]={v=1}, [6]={}}}},
        }
        local encoded = {}
        for i, c in ipairs(cases) do
            local ok, bytes = pb.pb_encode(env, c[1], false, c[2])
            assert(ok, bytes)
            pb.pb_clear_buf(env)
            encoded[i] = bytes
        end
        local function decodeAll(what)
            collectgarbage('setpause', 0)
            collectgarbage('setstepmul', 1000000)
            for round = 1, 2 do
                for i, c in ipairs(cases) do
                    local t, ok = pb.pb_decode(env, c[1], false, encoded[i])
                    assert(ok, what .. ': ' .. tostring(t))
                    assert(deq(t, c[2]), what .. ' ' .. c[1] .. ' ' .. dump(t))
                end
            end
            collectgarbage('setpause', 200)
            collectgarbage('setstepmul', 200)
        end
        local cache = debug.getfenv(env)
        decodeAll('first')
        -- Each tamper is given the keys of the entries the decoder keeps there beside the names.
        local function lenient(f) return function(ks) for _, k in ipairs(ks) do f(k) end end end
        local tampers = {
            {'an empty userdata', lenient(function(k) cache[k] = newproxy() end)},
            {'a file handle', lenient(function(k) cache[k] = io.stdout end)},
            {'a table', lenient(function(k) cache[k] = {} end)},
            {'an empty userdata beside the same table', lenient(function(k)
                local u = newproxy()
                debug.setfenv(u, debug.getfenv(cache[k]))
                cache[k] = u
            end)},
            {'its table emptied', lenient(function(k)
                local proto = debug.getfenv(cache[k])
                for name in pairs(proto) do proto[name] = nil end
                collectgarbage()
            end)},
            {'its table given another name', lenient(function(k)
                local proto = debug.getfenv(cache[k])
                local name = next(proto)
                proto[name] = nil
                proto.stranger = true
            end)},
            {'tables of equal size swapped', function(ks)
                local bySize = {}
                for _, k in ipairs(ks) do
                    local proto = debug.getfenv(cache[k])
                    local n = 0
                    for _ in pairs(proto) do n = n + 1 end
                    local other = bySize[n]
                    if other then
                        local mine = debug.getfenv(cache[k])
                        debug.setfenv(cache[k], debug.getfenv(cache[other]))
                        debug.setfenv(cache[other], mine)
                    else
                        bySize[n] = k
                    end
                end
            end},
        }
        for _, tamper in ipairs(tampers) do
            decodeAll('before ' .. tamper[1])
            local keys = {}
            for k, v in pairs(cache) do
                if type(k) == 'number' and k < 0 and type(v) == 'userdata' then keys[#keys + 1] = k end
            end
            assert(#keys > 0, tamper[1])
            tamper[2](keys)
            decodeAll(tamper[1])
            -- A fresh cache: the next tamper starts from the decoder's own entries.
            debug.setfenv(env, {})
            cache = debug.getfenv(env)
        end
        setmetatable(cache, {__mode = 'kv'})
        decodeAll('a weak cache')
        setmetatable(cache, nil)
    )");
}

// A schema reload gives every message and field a new serial. The name cache (debug.getfenv of the
// environment) holds the names and table shapes of the loaded schemas only, however often they are reloaded,
// and codes with them as before.
TEST_F(PBModule, NameCacheHoldsOnlyTheLoadedSchemasOverReloads) {
    // `useAll` encodes and decodes three schemas, filling the cache; `cacheEntries` counts every
    // key in the environment's fenv. `loaded` records the count after the first use, for
    // comparison after each reload.
    lua.Run(R"(
        function useAll()
            for _, c in ipairs({
                {'t.Opt', {i32=1, str='s', c=2.5}},
                {'t.Node', {v=1, kids={{v=2, next={v=3}}}}},
                {'t.Lists', {list={1, 2}, names={'a'}, nodes={[5]={v=1}}, path={1.5, 2}}},
            }) do
                local ok, bytes = pb.pb_encode(env, c[1], false, c[2])
                assert(ok, bytes)
                pb.pb_clear_buf(env)
                local t, ok2 = pb.pb_decode(env, c[1], false, bytes)
                assert(ok2 and deq(t, c[2]), c[1] .. ' ' .. tostring(t))
            end
        end
        function cacheEntries()
            local n = 0
            for _ in pairs(debug.getfenv(env)) do n = n + 1 end
            return n
        end
        useAll()
        loaded = cacheEntries()
        assert(loaded > 0)
    )");
    // Twenty clear-and-reload cycles; after each one the cache must hold exactly the first count,
    // so entries tied to old serials must not pile up.
    for (int reload = 1; reload <= 20; ++reload) {
        g_PBMetaData.Clear();
        EnsureCodecSchemas();
        lua.Run("useAll() assert(cacheEntries() == loaded, cacheEntries() .. ' entries, " +
                std::to_string(reload) + " reloads; ' .. loaded .. ' after the first load')");
    }
}

TEST_F(PBModule, UnclearedBufferWarnsOnce) {
    // The second encode runs without a clear in between and must warn. The third follows
    // `pb_clear_buf` and must not. Searching for "Warning" past the first match proves the warning
    // appears once.
    testing::internal::CaptureStdout();
    lua.Run(R"(
        assert(pb.pb_encode(env, 't.M', false, {a=1}))
        assert(pb.pb_encode(env, 't.M', false, {a=2}))
        pb.pb_clear_buf(env)
        assert(pb.pb_encode(env, 't.M', false, {a=3}))
    )");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string warning = "pb_encode Warning!!!!!type_name:t.M.buffer not clear yet,reuse unsafely!!!";
    size_t at = out.find(warning);
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_EQ(std::string::npos, out.find("Warning", at + warning.size())) << out;
}

TEST_F(PBModule, ForeignValuesAreScriptErrors) {
    // Wrong argument kinds raise Lua errors caught by `RunErr`, rather than returning false. A
    // message handle or a file handle in the environment slot is refused as not a pb environment.
    struct Case {
        const char* code;
        const char* err;
    } cases[] = {
        {"pb.pb_encode(nil, 't.M', false, {a=1})", "checkuserdata error.idx 1 is nil"},
        {"pb.pb_encode(io.stdout, 't.M', false, {a=1})", "checkuserdata error.idx 1 is not a pb environment"},
        {"pb.pb_encode(pb.pb_getmsg(env, 't.M'), 't.M', false, {a=1})",
         "checkuserdata error.idx 1 is not a pb environment"},
        {"pb.pb_encode(env, io.stdout, false, {a=1})", "checkuserdata error.idx 2 is nil"},
        {"pb.pb_decode(env, env, false, 'x')", "checkuserdata error.idx 2 is nil"},
        {"pb.pb_getmsg(env, {})", "string expected"},
        {"pb.bin2txt('x', 'abc')", "number expected"},
        {"pb.pb_clear_buf(1)", "checkuserdata error.idx 1 is nil"},
    };
    for (const Case& c : cases) {
        std::string err = lua.RunErr(c.code);
        EXPECT_NE(std::string::npos, err.find(c.err)) << c.code << ": " << err;
    }
}

// Data arguments are strings or real JsonString views; an address (with or without a count) or any other
// object is refused before a byte is read.
TEST_F(PBModule, DataIsAStringOrAJsonString) {
    // `JsonString` is registered first, and `ptr` is a light userdata holding the address of a
    // local byte array. Every refused call must fail on type before that address is read.
    regJson(lua.L);
    lua_settop(lua.L, 0);
    unsigned char bytes[] = {0x03, 0x02, 0x02, 0x00, 0xAC, 0x02};
    lua_pushlightuserdata(lua.L, bytes);
    lua_setglobal(lua.L, "ptr");
    const char* refused[] = {
        "pb.pb_decode(env, 't.M', false, ptr, 6)",
        "pb.pb_decode(env, 't.M', false, ptr)",
        "pb.pb_decode(env, 't.M', false, io.stdout)",
        "pb.pb_decode(env, 't.M', false, {})",
        "pb.bin2txt(2, ptr, 2)",
        "pb.bin2txt(0, env, 2)",
    };
    // Each refused call must fail with the same type message, whether the data is an address, a
    // file handle, a table or the environment.
    for (const char* code : refused) {
        std::string err = lua.RunErr(code);
        EXPECT_NE(std::string::npos, err.find("string or JsonString expected")) << code << ": " << err;
    }
    EXPECT_NE(std::string::npos,
              lua.RunErr("pb.bin2txt(0, JsonString('abc', 3), -1)").find("negative length"));
    // A `JsonString` of 10 bytes with an explicit count of 6 decodes only the message and ignores
    // the trailing bytes. A count of 99 on `bin2txt` stops at the 2 bytes that exist.
    lua.Run(R"(
        local wire = '\3\2\2\0\172\2'
        local t, ok = pb.pb_decode(env, 't.M', false, JsonString(wire .. 'tail', 10), 6)
        assert(ok and t.a == 300, tostring(t))
        local t2, ok2 = pb.pb_decode(env, 't.M', false, JsonString(wire, 6))
        assert(ok2 and t2.a == 300)
        assert(pb.bin2txt(0, '\1\2\3') == '1  ,2  ,3  ')
        assert(pb.bin2txt(2, JsonString('\3\2\1', 3), 2) == '3  ,2  ')
        assert(pb.bin2txt(2, JsonString('\3\2', 2), 99) == '3  ,2  ')
    )");
}

TEST_F(PBModule, StackIsBalancedAfterFailures) {
    // The call is built by hand so the stack can be counted exactly. The string is no table for
    // encode, and decode asked for text gets it where data is wanted in the same four-argument
    // call.
    lua_State* L = lua.L;
    const char* calls[] = {"pb_encode", "pb_decode"};
    for (const char* fn : calls) {
        int top = lua_gettop(L);
        lua_getglobal(L, "pb");
        lua_getfield(L, -1, fn);
        lua_getglobal(L, "env");
        lua_pushstring(L, "t.M");
        lua_pushboolean(L, 1);
        lua_pushstring(L,
                       "\x03\x02\x05\x00");  // a table for decode is no data; a string for encode is no table
        // The failure must come back as values, not a raised error, so the pcall itself must
        // return 0.
        ASSERT_EQ(0, lua_pcall(L, 4, LUA_MULTRET, 0)) << lua_tostring(L, -1);
        // One slot for the `pb` table pushed by `lua_getglobal`, plus three results. A failed call
        // must still return all three.
        EXPECT_EQ(top + 1 + 3, lua_gettop(L)) << fn;
        lua_settop(L, top);
    }
}

TEST_F(PBModule, DecodeInsideCoroutineLandsOnItsStack) {
    // The decoded table must land on the coroutine's own stack and stay valid across a yield,
    // after which the coroutine still returns decode's ok flag.
    lua.Run(R"(
        local ok, bytes = pb.pb_encode(env, 't.M', false, {a=7})
        pb.pb_clear_buf(env)
        local co = coroutine.create(function()
            local t, ok2 = pb.pb_decode(pb.pb_env_new(), 't.M', false, bytes)
            coroutine.yield(t.a)
            return ok2
        end)
        local r1, a = coroutine.resume(co)
        assert(r1 and a == 7)
        assert(select(2, coroutine.resume(co)) == true)
    )");
}

TEST_F(PBModule, GuardDetachesEnvironmentWithoutDoubleFree) {
    // Dropping the guard returned by `pb._gc` and collecting detaches `env`, so `pb_env_new` then
    // builds a different environment. The old one still encodes while a reference to it remains.
    // `guard2` is a global, so it survives to `lua_close`.
    lua.Run(R"(
        local g = pb._gc(env)
        g = nil
        collectgarbage()
        local fresh = pb.pb_env_new()
        assert(fresh ~= env)
        -- the old environment stays usable while referred to
        assert(pb.pb_encode(env, 't.M', false, {a=1}))
        guard2 = pb._gc(fresh)
    )");
    // lua_close collects the guard, both environments and the handles, in whatever order.
}

TEST_F(PBModule, EachStateHasItsOwnEnvironmentAcrossThreads) {
    // Each thread owns its own `LuaState` and writes only its own slot of `failures`. -1 marks a
    // script error; otherwise the slot holds the number of rounds that failed to round-trip.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &failures] {
            LuaState state;
            state.Push(R"((function(seed)
                local bad = 0
                for n = 1, 300 do
                    local src = {a = seed * 1000 + n, s = string.rep('x', n % 17)}
                    local ok, bytes = pb.pb_encode(env, 't.M', false, src)
                    pb.pb_clear_buf(env)
                    local t, ok2 = pb.pb_decode(env, 't.M', false, bytes)
                    if not (ok and ok2 and deq(t, src)) then bad = bad + 1 end
                end
                return bad
            end))");
            lua_pushinteger(state.L, i);
            if (lua_pcall(state.L, 1, 1, 0) != 0) {
                failures[i] = -1;
                return;
            }
            failures[i] = static_cast<int>(lua_tointeger(state.L, -1));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}

// One handle per message: look-ups of one name are equal (usable as table keys), also after a collection.
TEST_F(PBModule, HandlesOfOneNameAreEqual) {
    // The same name must give the same userdata even after a full collection, so a handle works as
    // a table key. A different message gives a different handle.
    lua.Run(R"(
        local h1 = pb.pb_getmsg(env, 't.M')
        local keyed = {[h1] = 'M'}
        collectgarbage()
        local h2 = pb.pb_getmsg(env, 't.M')
        assert(rawequal(h1, h2) and h1 == h2)
        assert(keyed[pb.pb_getmsg(env, 't.M')] == 'M')
        assert(pb.pb_getmsg(env, 't.OptM') ~= h1)
    )");
}

// removepb clears the schemas and releases the environment: the old one refuses use, handles are stale, and
// pb_env_new makes a fresh environment that works once schemas are loaded again.
TEST_F(PBModule, RemovepbReleasesEnvironmentsAndHandles) {
    // After `removepb` the old environment raises an error on use. `pb_env_new` makes one fresh
    // environment and returns it on later calls. The handle from before the removal fails against
    // the cleared schemas, and lookups find nothing until the schemas are loaded again, which
    // yields a new, different handle.
    lua.Run("h = pb.pb_getmsg(env, 't.M')");
    removepb();
    EXPECT_NE(std::string::npos,
              lua.RunErr("pb.pb_encode(env, 't.M', false, {a=1})").find("released pb environment"));
    lua.Run("fresh = pb.pb_env_new() assert(fresh ~= env and pb.pb_env_new() == fresh)");
    EXPECT_NE(std::string::npos, lua.RunErr("pb.pb_encode(fresh, h, false, {a=1})").find("cleared schemas"));
    lua.Run("assert(select('#', pb.pb_getmsg(fresh, 't.M')) == 0)");
    EnsureCodecSchemas();
    lua.Run(R"(
        local h2 = pb.pb_getmsg(fresh, 't.M')
        assert(h2 ~= h)
        local ok, bytes = pb.pb_encode(fresh, h2, false, {a=300})
        assert(ok and bytes == '\3\2\2\0\172\2', bytes)
    )");
}

TEST(PBFolder, UpdateProtoOnlineSkipsLoading) {
    // With online update enabled, `SetPBFolder` returns 1, records the folder and loads no
    // packages, so the package count stays the same. With it disabled, the same folder returns 0
    // and its messages become findable.
    g_bEnableUpdateProtoOnline = 1;
    CPBMetaData& meta = g_PBMetaData;
    size_t before = meta.vecPkg.size();
    EXPECT_EQ(1, SetPBFolder(FixturePath("refs").c_str(), 0));
    EXPECT_EQ(before, meta.vecPkg.size());
    EXPECT_EQ(FixturePath("refs"), g_strPBFolder);
    g_bEnableUpdateProtoOnline = 0;
    EXPECT_EQ(0, SetPBFolder(FixturePath("refs").c_str(), 0));
    EXPECT_NE(nullptr, pbc_GetMsg(&g_PBMetaData, "two.Target", nullptr));
}

TEST(CPBEnv, ResetEncodeZeroesOnlyWhatWasWritten) {
    // `m_iDirtyLen` of 10 marks bytes 0 to 9 as written, so `ResetEncode` zeroes those, leaves
    // byte 10 and marks the buffer ready for the next encode. `ResetDecode` then leaves the buffer
    // read-only, so `SetByte` fails.
    CPBEnv env;
    env.Init(nullptr);
    ASSERT_EQ(PB_ENCODE_BUF_SIZE, env.m_bufEncode.GetBufSize());
    unsigned char* mem = env.m_bufEncode.GetBinBuffer();
    mem[0] = mem[9] = 0xAA;
    mem[10] = 0xBB;  // beyond the last encode: left alone
    env.m_iDirtyLen = 10;
    env.m_bBufReadyForEncode = false;
    env.ResetEncode();
    EXPECT_EQ(0, mem[0]);
    EXPECT_EQ(0, mem[9]);
    EXPECT_EQ(0xBB, mem[10]);
    EXPECT_TRUE(env.m_bBufReadyForEncode);
    env.ResetDecode();
    EXPECT_FALSE(env.m_bufEncode.SetByte(0, 1));  // read-only while decoding
}

}  // namespace
