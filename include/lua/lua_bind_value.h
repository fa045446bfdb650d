// Value conversions between native types and Lua values (read / push / pop), table handles that
// live on the script stack, and the object records behind script objects of native classes.
// A lua_State and everything read from it belong to the one thread that runs that state.
// Texts and LuaString views read from the stack point into Lua strings: valid while the value stays
// reachable. Integer reads never invoke undefined conversions: NaN, +-inf and out-of-range numbers
// give the integer's most negative value. Reading a native object raises a script error unless the
// userdata carries the class metatable registered for exactly that type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <atomic>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "lauxlib.h"
#include "lua.h"

struct JsonString;
class ByteBuffer;

namespace lua_bind {

// A view of bytes: of a Lua string (read), or of native bytes to push as a Lua string. May hold zeros.
struct LuaString {
    const char* str;
    size_t len;
};

// ---- number conversions (defined for every input, including NaN and infinities) ----------------
namespace detail {

inline int32_t to_int32(lua_Number d) {
    // Truncation toward zero stays in range for (-2^31 - 1, 2^31); NaN fails both tests.
    if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
    return INT32_MIN;
}

inline int64_t to_int64(lua_Number d) {
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return INT64_MIN;
}

inline uint64_t to_uint64(lua_Number d) {
    if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    return static_cast<uint64_t>(to_int64(d));  // negative values wrap; out of range gives 2^63
}

float to_float(lua_Number d);

}  // namespace detail

class table;

// One conversion per native type; the primary template is left undefined so that an unsupported
// type fails to compile instead of being read as something else.
template <typename T, typename Enable = void>
struct value;

template <typename T>
inline T read(lua_State* L, int index) {
    return value<T>::read(L, index);
}

// Requires: one free stack slot, else a script error ("stack overflow") is raised.
template <typename T>
inline void push(lua_State* L, T v) {
    luaL_checkstack(L, 1, "lua_bind::push");
    value<T>::push(L, v);
}

// read<T> of index -1, then pops it. A text popped this way lives only while Lua still references the
// string elsewhere (a number converted to text does not): copy it before the next call into Lua.
template <typename T>
inline T pop(lua_State* L);

// ---- table handles --------------------------------------------------------------------------------
// The shared part of table handles. The wrapped value stays on the stack while a handle lives; every
// operation re-finds it by identity (validate) because values below it may have been removed.
class table_obj {
public:
    table_obj(lua_State* L, int index);
    ~table_obj();  // removes the slot when the value is still found there
    table_obj(const table_obj&) = delete;
    table_obj& operator=(const table_obj&) = delete;

    // True when the value is still on the stack (m_index updated); false for ever once it is gone.
    bool validate();
    void inc_ref() { ++m_ref; }
    void dec_ref();  // the last release deletes the object

    // Keeps the text of the number at `index` in the handle, so the text outlives the stack slot
    // (a number converted in place would break lua_next or vanish with a popped copy).
    const char* keep_key_text(int index, size_t* len) { return keep_text(index, m_keyText, len); }
    const char* keep_value_text(int index, size_t* len) { return keep_text(index, m_valueText, len); }

    lua_State* m_L;
    int m_index;            // absolute slot last known to hold the value
    const void* m_pointer;  // identity (lua_topointer); null = invalid
    int m_type;             // Lua type of the value, part of its identity
    int m_ref;

private:
    const char* keep_text(int index, std::string& out, size_t* len);
    std::string m_keyText;    // last number key read as text during iteration
    std::string m_valueText;  // last number field read as text
};

// Requires: the state outlives every handle on it (the last release touches the stack).
class table {
public:
    table() : m_obj(nullptr) {}
    // A new empty table on top of the stack. Requires: a live state with a free slot.
    explicit table(lua_State* L);
    // Wraps the value at `index` (made absolute). A value without identity gives an invalid handle.
    table(lua_State* L, int index);
    table(const table& other);
    table& operator=(const table& other);
    ~table();

    bool empty() const { return m_obj == nullptr; }
    // Re-finds the value; false for an empty or invalid handle.
    bool valid() const { return m_obj != nullptr && m_obj->validate(); }
    lua_State* state() const { return m_obj ? m_obj->m_L : nullptr; }
    table_obj* obj() const { return m_obj; }

    // Pushes a copy of the value, or nil when the handle is empty or its value has left the stack.
    void push_value(lua_State* L) const;

    // Field `key` (text or integer). A pointer result of nil is null; T = table wraps the field. An
    // empty or invalid handle reads nil conversions. A number read as text stays valid until the next
    // such read of this handle.
    template <typename T, typename K>
    T get(K key);
    // Stores `v` under `key`; nothing when the handle is empty or invalid.
    template <typename T, typename K>
    void set(K key, T v);

    // One iteration step: set `first` to true before the first step. After a true answer read the
    // key (optional) and then always take the value, so that the key is on top for the next step.
    bool can_get_next(bool& first);
    template <typename T>
    T get_next_value();
    template <typename T>
    T get_next_key_for_table_value();

private:
    // Pops the number on top and answers its text, kept in the handle until the next such read.
    template <typename T>
    T pop_kept_text();

    table_obj* m_obj;
};

// ---- native objects -------------------------------------------------------------------------------
// The record inside every object userdata: its dynamic type tells owning from borrowed.
struct user {
    explicit user(void* p) : m_p(p) {}
    virtual ~user() {}
    void* m_p;
};

// Borrowed: the native object is never touched by the script side.
template <typename T>
struct ptr2user : user {
    explicit ptr2user(T* p) : user(const_cast<std::remove_const_t<T>*>(p)) {}
};

namespace detail {
void log_val2user_delete(const char* type_name, const char* class_name, const void* addr);
}

template <typename T>
struct class_name;
template <typename T>
struct type_name;

// Owning: made by a script constructor or as a method's result holder; deletes its object.
template <typename T>
struct val2user : user {
    template <typename... A>
    explicit val2user(A... args) : user(new T(args...)) {}
    ~val2user() override {
        detail::log_val2user_delete(type_name<T>::get(), class_name<T>::name(), m_p);
        delete static_cast<T*>(m_p);
        m_p = nullptr;
    }
};

// Native type names used in script errors and log lines, fixed so that they do not depend on the
// compiler's ABI ("Ss" is the old ABI's std::string). The common classes are pinned here or next to
// their bindings (StdString, Packet, FastPacket); other types use the platform's run-time spelling,
// and a program may pin its own with LUA_BIND_TYPE_NAME.
template <typename T>
struct type_name {
    static const char* get() { return typeid(T).name(); }
};
template <>
struct type_name<std::string> {
    static const char* get() { return "Ss"; }
};
template <>
struct type_name<::JsonString> {
    static const char* get() { return "10JsonString"; }
};
template <>
struct type_name<::ByteBuffer> {
    static const char* get() { return "10ByteBuffer"; }
};
#define LUA_BIND_TYPE_NAME(T, spelled)               \
    template <>                                      \
    struct lua_bind::type_name<T> {                  \
        static const char* get() { return spelled; } \
    }

// "P" + the type name, built once per type.
template <typename T>
const char* pointer_type_name() {
    static const std::string s = std::string("P") + type_name<T>::get();
    return s.c_str();
}

// The script name of a native class, one per type and process. It is written once, by the first
// registration, and only read afterwards, so states on other threads may read it without a lock.
template <typename T>
struct class_name {
    static const char* name() { return s_set.load(std::memory_order_acquire) ? szTxt : ""; }
    // Sets the name unless it is already set (or n is null or empty); answers the name in force.
    static const char* name(const char* n) {
        if (n != nullptr && n[0] != '\0' && !s_set.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (!s_set.load(std::memory_order_relaxed)) {
                size_t i = 0;
                for (; i < sizeof(szTxt) - 2 && n[i] != '\0'; ++i) szTxt[i] = n[i];
                szTxt[i] = '\0';
                s_set.store(true, std::memory_order_release);
            }
        }
        return name();
    }
    // Registry key of the class metatable in every state (the address is unique per type).
    static void* registry_key() { return &s_key; }

private:
    static inline char szTxt[1024] = {};
    static inline std::atomic<bool> s_set{false};
    static inline std::mutex s_mutex;
    static inline char s_key = 0;
};

namespace detail {
// True when the value at `index` is a full userdata whose metatable is the one registered under key.
bool is_class_object(lua_State* L, int index, void* key);
// Answers the m_p of the userdata at `index` when its metatable is the one registered under `key`
// and the object is still present; otherwise raises "no class(%s) at index=%d".
void* check_object(lua_State* L, int index, void* key, const char* type_name);
// Pushes a new userdata holding a borrowed record for p with the metatable registered under key.
void push_borrowed(lua_State* L, void* p, void* key, size_t size, void (*construct)(void*, void*));

template <typename T>
inline constexpr bool is_text_v =
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> || std::is_same_v<T, LuaString>;

// Classes that travel as script objects (not the value types of this header).
template <typename T>
inline constexpr bool is_object_class_v =
    std::is_class_v<T> && !std::is_same_v<std::remove_cv_t<T>, LuaString> &&
    !std::is_same_v<std::remove_cv_t<T>, table>;
}  // namespace detail

template <typename T>
T* lua2object(lua_State* L, int index) {
    using U = std::remove_cv_t<T>;
    return static_cast<U*>(
        detail::check_object(L, index, class_name<U>::registry_key(), pointer_type_name<U>()));
}

// The record of the userdata at `index` when it is an object of class T (owning or borrowed, its
// object possibly handed over already); null for anything else. Never raises.
template <typename T>
user* object_record(lua_State* L, int index) {
    if (!detail::is_class_object(L, index, class_name<std::remove_cv_t<T>>::registry_key())) return nullptr;
    return static_cast<user*>(lua_touserdata(L, index));
}

template <typename T>
void object2lua(lua_State* L, T* p) {
    using U = std::remove_cv_t<T>;
    if (p == nullptr) {
        lua_pushnil(L);
        return;
    }
    detail::push_borrowed(L, const_cast<U*>(p), class_name<U>::registry_key(), sizeof(ptr2user<U>),
                          [](void* block, void* obj) { new (block) ptr2user<U>(static_cast<U*>(obj)); });
}

// ---- conversions ----------------------------------------------------------------------------------
template <typename T>
struct value<T, std::enable_if_t<std::is_same_v<T, unsigned char> || std::is_same_v<T, short> ||
                                 std::is_same_v<T, unsigned short> || std::is_same_v<T, int>>> {
    // Through a signed 32-bit integer, then cut to the width of T.
    static T read(lua_State* L, int index) {
        using UT = std::make_unsigned_t<T>;
        return static_cast<T>(
            static_cast<UT>(static_cast<uint32_t>(detail::to_int32(lua_tonumber(L, index)))));
    }
    static void push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

template <>
struct value<unsigned int> {
    static unsigned int read(lua_State* L, int index) {
        return static_cast<unsigned int>(static_cast<uint64_t>(detail::to_int64(lua_tonumber(L, index))));
    }
    static void push(lua_State* L, unsigned int v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

template <>
struct value<long> {
    static long read(lua_State* L, int index) { return detail::to_int64(lua_tonumber(L, index)); }
    static void push(lua_State* L, long v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

template <>
struct value<unsigned long> {
    static unsigned long read(lua_State* L, int index) { return detail::to_uint64(lua_tonumber(L, index)); }
    static void push(lua_State* L, unsigned long v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

template <>
struct value<double> {
    static double read(lua_State* L, int index) { return lua_tonumber(L, index); }
    static void push(lua_State* L, double v) { lua_pushnumber(L, v); }
};

template <>
struct value<float> {
    static float read(lua_State* L, int index) { return detail::to_float(lua_tonumber(L, index)); }
    static void push(lua_State* L, float v) { lua_pushnumber(L, v); }
};

template <>
struct value<bool> {
    static bool read(lua_State* L, int index) {
        if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) != 0;
        return lua_tonumber(L, index) != 0;
    }
    static void push(lua_State* L, bool v) { lua_pushboolean(L, v ? 1 : 0); }
};

template <>
struct value<const char*> {
    static const char* read(lua_State* L, int index) { return lua_tostring(L, index); }
    static void push(lua_State* L, const char* v) {
        if (v == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushstring(L, v);
        }
    }
};

template <>
struct value<char*> {
    static char* read(lua_State* L, int index) { return const_cast<char*>(lua_tostring(L, index)); }
    static void push(lua_State* L, char* v) { value<const char*>::push(L, v); }
};

template <>
struct value<LuaString> {
    static LuaString read(lua_State* L, int index) {
        LuaString s{nullptr, 0};
        if (lua_isstring(L, index)) s.str = lua_tolstring(L, index, &s.len);
        return s;
    }
    static void push(lua_State* L, LuaString v) {
        if (v.str == nullptr) {
            lua_pushlstring(L, "", 0);
        } else {
            lua_pushlstring(L, v.str, v.len);
        }
    }
};

template <>
struct value<table> {
    static table read(lua_State* L, int index) { return table(L, index); }
    static void push(lua_State* L, table v) { v.push_value(L); }
};

// Enumerations travel as their numeric value.
template <typename T>
struct value<T, std::enable_if_t<std::is_enum_v<T>>> {
    static void push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
};

// Pointers to native classes: borrowed script objects.
template <typename T>
struct value<T*, std::enable_if_t<detail::is_object_class_v<T>>> {
    static T* read(lua_State* L, int index) { return lua2object<T>(L, index); }
    static void push(lua_State* L, T* v) { object2lua<T>(L, v); }
};

// References to native classes (method arguments).
template <typename T>
struct value<T&, std::enable_if_t<detail::is_object_class_v<T>>> {
    static T& read(lua_State* L, int index) {
        using U = std::remove_cv_t<T>;
        return *static_cast<U*>(
            detail::check_object(L, index, class_name<U>::registry_key(), type_name<U>::get()));
    }
};

template <typename T>
inline T pop(lua_State* L) {
    T v = read<T>(L, -1);
    lua_pop(L, 1);
    return v;
}

template <>
inline void pop<void>(lua_State* L) {
    lua_pop(L, 1);
}

// Wraps the top slot without popping it; a value without identity is popped and gives an invalid
// handle, so that a missing table does not leave a slot behind on every read.
template <>
table pop<table>(lua_State* L);

// ---- table handle templates ------------------------------------------------------------------------
template <typename T, typename K>
T table::get(K key) {
    if (m_obj == nullptr) return T{};  // an empty handle reads as nil
    lua_State* L = m_obj->m_L;
    if (!lua_checkstack(L, 2)) return T{};
    if (m_obj->validate()) {
        push<K>(L, key);
        lua_gettable(L, m_obj->m_index);
    } else {
        lua_pushnil(L);
    }
    if constexpr (std::is_pointer_v<T>) {
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return nullptr;
        }
    }
    if constexpr (detail::is_text_v<T>) {
        if (lua_type(L, -1) == LUA_TNUMBER) return pop_kept_text<T>();
    }
    return pop<T>(L);
}

template <typename T>
T table::pop_kept_text() {
    size_t len = 0;
    const char* s = m_obj->keep_value_text(-1, &len);
    lua_pop(m_obj->m_L, 1);
    if constexpr (std::is_same_v<T, LuaString>) {
        return LuaString{s, len};
    } else {
        return const_cast<T>(s);
    }
}

template <typename T, typename K>
void table::set(K key, T v) {
    if (m_obj == nullptr || !m_obj->validate()) return;
    lua_State* L = m_obj->m_L;
    if (!lua_checkstack(L, 2)) return;
    push<K>(L, key);
    push<T>(L, v);
    lua_settable(L, m_obj->m_index);
}

template <typename T>
T table::get_next_value() {
    lua_State* L = m_obj->m_L;
    if constexpr (detail::is_text_v<T>) {
        // The text of a number value would live only in the popped slot: keep it in the handle.
        if (lua_type(L, -1) == LUA_TNUMBER) return pop_kept_text<T>();
    }
    return pop<T>(L);
}

template <typename T>
T table::get_next_key_for_table_value() {
    lua_State* L = m_obj->m_L;
    if constexpr (detail::is_text_v<T>) {
        // lua_next needs the key unchanged: convert a number key on a copy.
        if (lua_type(L, -2) == LUA_TNUMBER) {
            size_t len = 0;
            const char* s = m_obj->keep_key_text(-2, &len);
            if constexpr (std::is_same_v<T, LuaString>) {
                return LuaString{s, len};
            } else {
                return const_cast<T>(s);
            }
        }
    }
    return read<T>(L, -2);
}

}  // namespace lua_bind

using lua_bind::LuaString;
