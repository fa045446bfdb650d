// The script class StdString; see lua/StdString.h.
#include "lua/StdString.h"

#include <mysql/mysql.h>

#include <memory>
#include <mutex>
#include <new>

#include "lua/lua_bind_class.h"

namespace {
// Values up to this many bytes are escaped in a fixed area; longer ones in a heap block.
const size_t ESCAPE_FIXED_VALUE_LEN = 1536;

// The client library sets up its character sets once per process (not thread-safe on its own).
void initClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}
}  // namespace

void StdString::Assign(LuaString s) {
    if (s.str == nullptr) {
        _str.clear();
    } else {
        _str.assign(s.str, s.len);
    }
}

void StdString::Append(LuaString s) {
    if (s.str != nullptr) _str.append(s.str, s.len);
}

void StdString::AppendEscapeStr(LuaString prefix, LuaString value) {
    const char* from = value.str != nullptr ? value.str : "";
    const size_t n = value.str != nullptr ? value.len : 0;
    char fixed[ESCAPE_FIXED_VALUE_LEN * 2 + 1];
    std::unique_ptr<char[]> heap;
    char* to = fixed;
    if (n > ESCAPE_FIXED_VALUE_LEN) {
        heap.reset(new (std::nothrow) char[n * 2 + 2]);
        if (!heap) return;
        to = heap.get();
    }
    // The connection-less escape: backslash before NUL, \n, \r, \\, ', " and ^Z. Sound only while the
    // connection's character set is single-byte-safe or UTF-8 (multi-byte sets such as GBK are not).
    initClientLibrary();
    const unsigned long escaped = mysql_escape_string(to, from, static_cast<unsigned long>(n));
    if (prefix.str != nullptr) _str.append(prefix.str, prefix.len);
    _str.push_back('\'');
    _str.append(to, escaped);
    _str.push_back('\'');
}

void regStdStringClass(lua_State* L) {
    lua_bind::class_add<StdString>(L, "StdString");
    lua_bind::class_con<StdString>(L, lua_bind::constructor<StdString>);
    lua_bind::class_def<StdString>(L, "c_str", &StdString::C_str);
    lua_bind::class_def<StdString>(L, "assign", &StdString::Assign);
    lua_bind::class_def<StdString>(L, "append", &StdString::Append);
    lua_bind::class_def<StdString>(L, "appendEscapeStr", &StdString::AppendEscapeStr);
    lua_bind::class_def<StdString>(L, "size", &StdString::Size);
}
