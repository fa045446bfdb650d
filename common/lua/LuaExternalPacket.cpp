// The script library external: packet routing prefixes and message bytes, UDP datagrams, dates, ids and bit
// masks, and whole-file reads and writes. See lua/LuaExternal.h.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "analyst/TickAnalyst.h"
#include "lua/LuaExternal.h"
#include "lua/lua_cjson.h"
#include "util/GlobalVars.h"
#include "util/JsonString.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/Util.h"

namespace {

// Most player keys one routing prefix may carry from a script.
const size_t MAX_SCRIPT_ROUTING_KEYS = 32768;
// Largest file readBlobFromFile reads.
const size_t BLOB_READ_MAX = 0xffc00;

// Deleter for FilePtr: closes the file when the pointer leaves scope, and ignores null.
struct FileCloser {
    void operator()(FILE* fp) const {
        if (fp != nullptr) fclose(fp);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

uint64_t readU64(lua_State* L, int idx) {
    return lua_bind::read<unsigned long>(L, idx);
}

// Keys of the routing prefix; per thread, since states on several threads build prefixes at once.
std::vector<uint64_t>& routingKeys() {
    // Cleared at the start of each call rather than rebuilt, so its capacity carries over between
    // calls on one thread.
    thread_local std::vector<uint64_t> keys;
    return keys;
}

void traceSetPkg(Packet* pkt) {
    // Tracing needs both the global flag and ShouldTracePkg's approval; the three outputs below
    // are then switched on independently.
    if (!g_GlobalVars.bDumpLuaSndPkg || !ShouldTracePkg(pkt)) return;
    char line[1024];
    snprintf(line, sizeof(line),
             "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s] [%s] [LUA_SND_PKG].",
             pkt->getAid(), pkt->getCid(), pkt->getLuaOpCode(), getPkgName(pkt->getLuaOpCode()),
             pkt->getOpCode(), GetOpCodeName(pkt->getOpCode()), pkt->getEncodeType(),
             static_cast<unsigned>(pkt->size()), pkt->getPacketId(), "common", "pb_setPkg");
    if (g_GlobalVars.bEnableLogNet) SL_NET(line);
    if (g_GlobalVars.bPrintPkgInfo) PrintAndLogApp("%s", line);
    if (g_GlobalVars.bDumpPkgBinIfNeeded) pkt->dumpPkgAsString(2, 16, true, "");
}

// os.date's table form.
void setField(lua_State* L, const char* key, int value) {
    // Expects the table on top of the stack; the value is pushed above it, and lua_setfield pops
    // it.
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void setBoolField(lua_State* L, const char* key, int value) {
    // A negative tm_isdst means unknown, so the field is left out, as os.date does.
    if (value < 0) return;  // unknown
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

// A script number as a time; false for NaN, infinities and values a time_t cannot hold.
bool toTime(lua_Number n, time_t* out) {
    // The bounds sit just inside the int64 range (about ±9.22e18), so the cast below is defined.
    // For example, 1e19 fails here, and os_date returns nil.
    if (!std::isfinite(n) || n < -9.2e18 || n > 9.2e18) return false;
    *out = static_cast<time_t>(n);
    return true;
}

}  // namespace

namespace lua_external {

int makeToClientPackageHead(lua_State* L) {
    externalNeedArgs(L, 4);
    Packet* pkt = lua_bind::lua2object<Packet>(L, 1);
    const bool toAll = lua_bind::read<bool>(L, 3);
    std::vector<uint64_t>& keys = routingKeys();
    keys.clear();
    // Sending to all is written as a single key 0.
    if (toAll) {
        keys.push_back(0);
    } else if (lua_istable(L, 2)) {
        luaL_checkstack(L, 2, "makeToClientPackageHead");
        lua_pushnil(L);
        // Keys are taken from the table's values in lua_next order. Zero values are skipped, and
        // more than MAX_SCRIPT_ROUTING_KEYS non-zero keys raises an error.
        while (lua_next(L, 2) != 0) {
            const uint64_t key = readU64(L, -1);
            lua_pop(L, 1);
            if (key == 0) continue;
            if (keys.size() >= MAX_SCRIPT_ROUTING_KEYS) {
                return luaL_error(L, "makeToClientPackageHead: more than %d player keys",
                                  static_cast<int>(MAX_SCRIPT_ROUTING_KEYS));
            }
            keys.push_back(key);
        }
    } else {
        // Otherwise argument 2 is read as one player key.
        keys.push_back(readU64(L, 2));
    }
    // As the packet's own writers: false when the body's size cap refuses the prefix (nothing is written).
    lua_pushboolean(L, pkt->makeToClientPackageHead(toAll ? 1 : 0, keys.data(), keys.size()) >= 0);
    return 1;
}

int makeNoGcPacket(lua_State* L) {
    // The packet itself is made and pushed by pushNoGcPacket; this only returns it.
    pushNoGcPacket(L);
    return 1;
}

int pb_setPkg(lua_State* L) {
    externalNeedArgs(L, 2);
    Packet* pkt = lua_bind::lua2object<Packet>(L, 1);
    const char* bytes = nullptr;
    size_t len = 0;
    // Accepts either a Lua string or a JsonString; anything else raises an argument error.
    if (!lua_tojsonbytes(L, 2, bytes, len)) return luaL_argerror(L, 2, "string or JsonString expected");
    const int wpos = pkt->getWpos();
    // wpos is taken before the append, so the script learns where its bytes begin. The encode type
    // is set and tracing runs even when the append fails.
    const bool ok = bytes != nullptr && pkt->AppendBuf(bytes, len);
    pkt->setEncodeType(ENCODE_TYPE_PB);
    traceSetPkg(pkt);
    // Returns the appended length, or 0 on failure, followed by the starting write position.
    lua_pushnumber(L, ok ? static_cast<lua_Number>(len) : 0);
    lua_pushnumber(L, wpos);
    return 2;
}

int pb_getPkg(lua_State* L) {
    externalNeedArgs(L, 1);
    Packet* pkt = lua_bind::lua2object<Packet>(L, 1);
    // Copies the packet's payload bytes into a new Lua string.
    lua_pushlstring(L, reinterpret_cast<const char*>(pkt->datas()), pkt->dataSize());
    return 1;
}

int sendUDP(lua_State* L) {
    externalNeedArgs(L, 3);
    const char* host = lua_tostring(L, 1);
    const int port = lua_bind::read<int>(L, 2);
    const char* text = lua_tostring(L, 3);
    if (host == nullptr) host = "";
    if (text == nullptr) text = "";
    hostent entry{};
    hostent* result = nullptr;
    char work[8192];
    int herr = 0;
    // Only IPv4 results are used. herr carries the resolver's error and is preferred to errno when
    // logging; the call returns -1 on any resolve failure.
    if (gethostbyname_r(host, &entry, work, sizeof(work), &result, &herr) != 0 || result == nullptr ||
        result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
        SL_ERRO("gethostbyname error,errno=" << (herr != 0 ? herr : errno) << ", ip=" << host);
        lua_pushnumber(L, -1);
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&addr.sin_addr, result->h_addr_list[0], sizeof(addr.sin_addr));
    ssize_t sent = -1;
    int err = 0;
    // One socket per call, closed right after the send; the result is 0 on success and -1 on
    // failure.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // strlen stops the datagram at the first zero byte in the text.
        sent = sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // errno is saved before close, which could overwrite it.
        err = errno;
        close(fd);
    } else {
        err = errno;
    }
    if (sent < 0) {
        SL_ERRO("sendto return error:" << err << ", ip=" << host << ", port=" << port << ", data=" << text);
        lua_pushnumber(L, -1);
        return 1;
    }
    lua_pushnumber(L, 0);
    return 1;
}

int os_date(lua_State* L) {
    CTickAnalyst tick(ANALYST_OS_DATE);
    externalNeedArgs(L, 1);
    // A nil or absent format means "%c", as in os.date.
    const char* given = luaL_optstring(L, 1, "%c");
    const char* s = given;
    time_t t = time(nullptr);
    if (!lua_isnoneornil(L, 2) && !toTime(luaL_checknumber(L, 2), &t)) {
        lua_pushnil(L);
        return 1;
    }
    // A third argument equal to 1 appends a trace of this call to osdate.txt in the current
    // directory.
    const bool trace = lua_tonumber(L, 3) == 1;
    FilePtr traceFile;
    if (trace) {
        traceFile.reset(fopen("osdate.txt", "a"));
        if (!traceFile) {
            printf("open file osdate.txt error");
        } else {
            fprintf(traceFile.get(), "now:%ld, s=%s, t=%ld, result=", static_cast<long>(time(nullptr)), given,
                    static_cast<long>(t));
        }
    }
    tm stm{};
    tm* stmp;
    // A leading '!' selects UTC and is skipped before the format is read.
    if (*s == '!') {
        stmp = gmtime_r(&t, &stm);
        s++;
    } else {
        stmp = localtime_r(&t, &stm);
    }
    if (stmp == nullptr) {
        lua_pushnil(L);
    } else if (strcmp(s, "*t") == 0) {
        // "*t" returns a table like os.date's, with month, wday and yday counted from 1 and year
        // in full.
        lua_createtable(L, 0, 9);
        setField(L, "sec", stmp->tm_sec);
        setField(L, "min", stmp->tm_min);
        setField(L, "hour", stmp->tm_hour);
        setField(L, "day", stmp->tm_mday);
        setField(L, "month", stmp->tm_mon + 1);
        setField(L, "year", stmp->tm_year + 1900);
        setField(L, "wday", stmp->tm_wday + 1);
        setField(L, "yday", stmp->tm_yday + 1);
        setBoolField(L, "isdst", stmp->tm_isdst);
    } else {
        std::string out;
        char cc[3] = {'%', 0, 0};
        for (; *s; s++) {
            // Plain characters and a lone '%' at the very end are copied as they are. Each "%x"
            // pair is passed to strftime on its own, so "%H:%M" gives "14:07".
            if (*s != '%' || *(s + 1) == '\0') {
                out += *s;
            } else {
                char buff[256];
                cc[1] = *(++s);
                const size_t reslen = strftime(buff, sizeof(buff), cc, stmp);
                out.append(buff, reslen);
            }
        }
        if (traceFile) fprintf(traceFile.get(), "%s\n", out.c_str());
        lua_pushlstring(L, out.data(), out.size());
    }
    return 1;
}

int mergeUInt(lua_State* L) {
    externalNeedArgs(L, 2);
    const uint32_t aid = lua_bind::read<unsigned int>(L, 1);
    const uint32_t cid = lua_bind::read<unsigned int>(L, 2);
    lua_pushnumber(L, static_cast<lua_Number>(mergeUint(aid, cid)));
    return 1;
}

int splitUInt(lua_State* L) {
    externalNeedArgs(L, 1);
    uint32_t aid = 0, cid = 0;
    // Reads one 64-bit value and returns its two halves as aid, then cid.
    splitUint64(readU64(L, 1), aid, cid);
    lua_pushnumber(L, aid);
    lua_pushnumber(L, cid);
    return 2;
}

int set_bit(lua_State* L) {
    externalNeedArgs(L, 3);
    const uint16_t value = lua_bind::read<unsigned short>(L, 1);
    const uint8_t pos = lua_bind::read<unsigned char>(L, 2);
    const bool on = lua_bind::read<bool>(L, 3);
    // pos must be 0 to 15 for a 16-bit value. For example, value 5, pos 1, on gives 7; value 5,
    // pos 0, off gives 4.
    if (pos >= 16) return luaL_error(L, "pos too large %d", static_cast<int>(pos));
    const uint16_t bit = static_cast<uint16_t>(1u << pos);
    lua_pushnumber(L, static_cast<uint16_t>(on ? (value | bit) : (value & ~bit)));
    return 1;
}

int combine_bit(lua_State* L) {
    externalNeedArgs(L, 1);
    uint32_t mask = 0;
    const int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        const int iBit = lua_bind::read<unsigned char>(L, i);
        // Each argument is a bit number; (0, 3) gives 9. A number outside 0..31 makes the call
        // return no value at all.
        IF_NOT((iBit >= 0) && (iBit < 32)) {
            return 0;
        }
        mask |= 1u << iBit;
    }
    lua_pushnumber(L, mask);
    return 1;
}

int writeBlobToFile(lua_State* L) {
    externalNeedArgs(L, 2);
    const char* path = lua_tostring(L, 1);
    size_t len = 0;
    const char* data = lua_tolstring(L, 2, &len);
    if (path == nullptr) path = "";
    size_t written = 0;
    {
        // "wb" truncates any existing file. Because written stays 0 for an empty string, empty
        // data leaves an empty file and still raises the write error.
        FilePtr fp(fopen(path, "wb"));
        if (!fp) {
            SL_ERRO("writeBlobToFile error.failed to open file." << path);
            return luaL_error(L, "writeBlobToFile error.failed to open file.");
        }
        if (data != nullptr && len > 0) written = fwrite(data, len, 1, fp.get());
        // A failed flush at close is an incomplete write too.
        if (fclose(fp.release()) != 0) written = 0;
    }
    if (written != 1) {
        SL_ERRO("writeBlobToFile error.failed to write file." << path);
        return luaL_error(L, "writeBlobToFile error.failed to write file.szWritten:%d,sz:%d.", 0,
                          static_cast<int>(len));
    }
    lua_pushboolean(L, 1);
    return 1;
}

int readBlobFromFile(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* path = lua_tostring(L, 1);
    if (path == nullptr) path = "";
    struct stat st {};
    // A missing file or one larger than BLOB_READ_MAX returns false plus a message; failures to
    // open or read raise Lua errors instead.
    if (stat(path, &st) != 0) {
        lua_pushboolean(L, 0);
        lua_pushstring(L, "file not found.");
        return 2;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > BLOB_READ_MAX) {
        lua_pushboolean(L, 0);
        lua_pushstring(L, "readBlobFromFile error.buf too small.");
        return 2;
    }
    std::string data(size, '\0');
    size_t got = 0;
    {
        FilePtr fp(fopen(path, "rb"));
        if (!fp) {
            SL_ERRO("readBlobFromFile error.failed to open file." << path);
            return luaL_error(L, "readBlobFromFile error.failed to open file.");
        }
        // Reading one item of the full size is all or nothing: a short read leaves got at 0, and
        // so does an empty file.
        if (size > 0) got = fread(&data[0], size, 1, fp.get());
    }
    if (got != 1) {
        SL_ERRO("readBlobFromFile error.failed to read file." << path);
        return luaL_error(L, "readBlobFromFile error.failed to read file.");
    }
    lua_pushboolean(L, 1);
    lua_pushlstring(L, data.data(), data.size());
    return 2;
}

}  // namespace lua_external
