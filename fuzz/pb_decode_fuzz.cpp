// Decoder on arbitrary bytes over a schema set with every value type, lists, inthashes, paths and a
// self-referencing message. The first input byte picks the message; the rest is decoded through a heap copy
// of exactly its size. Oracle: no crash or sanitizer report; the stack grows by one on success and not at all
// on failure; a decoded table that encodes again decodes again, re-encodes and decodes to an equal table (the
// first encode may change values: unknown ids and repeated keys drop, 64-bit integers and scaled floats lose
// precision; after that the values hold, scaled floats beyond 2^24 units to one unit).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Base.h"
#include "PB_Lua/pb_enc_dec.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "util/BinBufAlloc.h"
#include "util/BinBufFixed.h"
#include "util/LogService.h"
#include "fuzz_check.h"

namespace {

const char* kSchema = R"(package fz
message All {
    optional sbyte i8 = 1
    optional byte u8 = 2
    optional short i16 [sign_bit_sole] = 3
    optional ushort u16 = 4
    optional int32 i32 = 5
    optional uint32 u32 = 6
    optional int64 i64 = 7
    optional uint64 u64 = 8
    optional string str = 9
    optional blob bin = 10
    optional bool flag = 11
    optional float f = 12
    optional float1000 f1000 = 13
    optional float100 f100 = 14
    optional float10 f10 = 15
    optional coord c = 16
    optional int32 s32 [sign_bit_sole] = 17
    optional int64 s64 [sign_bit_sole] = 18
}
message Node {
    optional int32 v = 1
    optional Node next = 2
    repeated Node kids = 3
    inthash Node map = 4
    optional string name = 5
}
message Lists {
    repeated path p = 1
    inthash path hp = 2
    repeated int64 l [sign_bit_sole] = 3
    inthash blob hb = 4
    repeated All all = 5
    inthash_required uint32 req = 6
    repeated_required bool bits = 7
}
)";

const char* kMessages[] = {"fz.All", "fz.Node", "fz.Lists"};

struct World {
    lua_State* L = nullptr;
    CBinBufAlloc enc;
    PBEncode::CPBEncode encoder{nullptr};
    PBDecode::CPBDecode decoder{nullptr, nullptr};
    PBBase::CPBMessageInfo* msgs[3] = {};

    World() {
        log_service::instance()->set_level(NONE);
        char dir[] = "/tmp/pb_decode_fuzz_XXXXXX";
        CHECK(mkdtemp(dir));
        std::string path = std::string(dir) + "/fz.proto";
        std::ofstream(path) << kSchema;
        std::string err;
        CHECK(LoadAllPBFiles(&g_PBMetaData, dir, &err) == 0);
        unlink(path.c_str());
        rmdir(dir);
        for (int i = 0; i < 3; ++i) {
            msgs[i] = pbc_GetMsg(&g_PBMetaData, kMessages[i], &err);
            CHECK(msgs[i]);
        }
        enc.InitAlloc(PB_MAX_MESSAGE_SIZE);
        enc.SetWritable(true);
        L = luaL_newstate();
        luaL_openlibs(L);
        // The field-name cache of the state, as the module keeps one (stack index 1 for good): decoded
        // tables then start from their message's key layout.
        lua_newtable(L);
        // Deep equality in which NaN equals NaN and numbers may differ in the 7th significant digit: a scaled
        // float beyond 2^24 units has no exact single-precision form and may move one unit per round trip.
        CHECK(luaL_dostring(L, R"(
            local function neq(a, b)
                if a == b or (a ~= a and b ~= b) then return true end
                return math.abs(a - b) <= 1e-6 * math.max(math.abs(a), math.abs(b))
            end
            function deq(a, b)
                if type(a) ~= type(b) then return false end
                if type(a) == 'number' then return neq(a, b) end
                if type(a) ~= 'table' then return a == b end
                for k, v in pairs(a) do if not deq(v, b[k]) then return false end end
                for k in pairs(b) do if a[k] == nil then return false end end
                return true
            end)") == 0);
    }

    // Decodes bytes; true with the table on top, false with the stack unchanged.
    bool decode(PBBase::CPBMessageInfo& msg, const std::vector<unsigned char>& bytes) {
        std::vector<unsigned char> copy(bytes);
        CBinBufFixed view;
        view.InitFixBuf(copy.data(), static_cast<int>(copy.size()), false);
        int top = lua_gettop(L);
        int pos = 0;
        std::string err, text;
        bool ok = decoder.Decode(L, pos, err, &text, msg, view) != nullptr;
        CHECK(lua_gettop(L) == top + (ok ? 1 : 0));
        CHECK(ok || !err.empty());
        return ok;
    }

    // Encodes the table on top (left there); true with its bytes in out.
    bool encode(PBBase::CPBMessageInfo& msg, std::vector<unsigned char>& out) {
        int top = lua_gettop(L);
        int len = 0;
        std::string err;
        bool ok = encoder.Encode(L, top, len, err, nullptr, msg, enc);
        CHECK(lua_gettop(L) == top);
        if (ok) out.assign(enc.GetBinBuffer(), enc.GetBinBuffer() + len);
        return ok;
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > static_cast<size_t>(PB_MAX_MESSAGE_SIZE)) return 0;
    World& w = world();
    lua_State* L = w.L;
    const int top = lua_gettop(L);
    PBBase::CPBMessageInfo& msg = *w.msgs[data[0] % 3];
    // Half the inputs go through the name cache, half without one.
    const int cache = (data[0] / 3) % 2 ? 1 : 0;
    w.decoder.SetNameCache(cache);
    w.encoder.SetNameCache(cache);
    std::vector<unsigned char> input(data + 1, data + size);
    if (w.decode(msg, input)) {
        std::vector<unsigned char> e1, e2;
        if (w.encode(msg, e1)) {
            CHECK(w.decode(msg, e1));
            CHECK(w.encode(msg, e2));
            CHECK(w.decode(msg, e2));
            lua_getglobal(L, "deq");
            lua_pushvalue(L, -3);
            lua_pushvalue(L, -3);
            lua_call(L, 2, 1);
            CHECK(lua_toboolean(L, -1));
        }
    }
    lua_settop(L, top);
    lua_gc(L, LUA_GCSTEP, 64);
    return 0;
}
