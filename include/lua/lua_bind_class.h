// Native classes for scripts: a class is a global metatable named after it (also kept in the
// registry under the type's key, which is what objects are checked against); scripts create owning
// objects by calling it and call methods with the colon syntax; native code pushes borrowed objects.
// Registration runs on the state's thread; states of one process register the same names and must
// not register at the same time. Method closures raise "no class(%s) at index=%d" for an object of
// another class, a light userdata, nil or an object whose native pointer was handed over.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lua/lua_aux.h"
#include "lua/lua_bind.h"

namespace lua_bind {

// __index of every class: a field of the metatable (or of its __parent chain), else a script error.
int meta_get(lua_State* L);
// __newindex of every class: a new key goes into the metatable itself; existing keys are kept.
int meta_set(lua_State* L);
// Pushes the global `name` (nil when no such class exists).
void push_meta(lua_State* L, const char* name);

namespace detail {

// Stack slots a registration step needs at most.
constexpr int kDefRoom = 6;

void detach_object(lua_State* L, int index);
void add_class(lua_State* L, const char* name, void* key, lua_CFunction gc);
bool has_class(lua_State* L, void* key);
void set_constructor(lua_State* L, void* key, lua_CFunction ctor);
void set_class_meta(lua_State* L, void* key);
// Pushes the class metatable registered under key and answers true; false (nothing pushed) when the
// class was not added in this state or the stack has no room.
bool begin_def(lua_State* L, void* key);

// How an argument of type A is read: references to native classes stay references, the rest by value.
template <typename A>
using arg_t =
    std::conditional_t<std::is_lvalue_reference_v<A> && is_object_class_v<std::remove_reference_t<A>>, A,
                       std::decay_t<A>>;

template <typename... A, size_t... I>
std::tuple<arg_t<A>...> read_args([[maybe_unused]] lua_State* L, int first, std::index_sequence<I...>) {
    // Braced initialisation reads the arguments left to right.
    return std::tuple<arg_t<A>...>{read<arg_t<A>>(L, first + static_cast<int>(I))...};
}

template <typename... A>
std::tuple<arg_t<A>...> read_args(lua_State* L, int first) {
    return read_args<A...>(L, first, std::index_sequence_for<A...>{});
}

template <typename M>
struct method_traits;
#define LUA_BIND_METHOD_TRAITS_(QUAL)                                                   \
    template <typename R, typename D, typename... A>                                    \
    struct method_traits<R (D::*)(A...) QUAL> {                                         \
        using result = R;                                                               \
        using owner = D;                                                                \
        using args = std::tuple<A...>;                                                  \
        static auto read(lua_State* L, int first) { return read_args<A...>(L, first); } \
    };
LUA_BIND_METHOD_TRAITS_()
LUA_BIND_METHOD_TRAITS_(const)
LUA_BIND_METHOD_TRAITS_(noexcept)
LUA_BIND_METHOD_TRAITS_(const noexcept)
#undef LUA_BIND_METHOD_TRAITS_

template <typename M>
M method_of(lua_State* L) {
    M m{};
    std::memcpy(&m, lua_touserdata(L, lua_upvalueindex(1)), sizeof(M));
    return m;
}

template <typename M>
void* push_method(lua_State* L, M method) {
    void* ud = lua_newuserdata(L, sizeof(M));
    std::memcpy(ud, &method, sizeof(M));
    return ud;
}

// The object a method runs on: an object of the bound class T, seen as the method's declaring class.
template <typename T, typename M>
auto* self_of(lua_State* L) {
    using D = typename method_traits<M>::owner;
    static_assert(std::is_base_of_v<D, T>, "the method must belong to the bound class or a base of it");
    return static_cast<D*>(lua2object<T>(L, 1));
}

// Runs f and pushes its result; answers the number of results.
template <typename F>
int push_result_of(lua_State* L, F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        f();
        return 0;
    } else {
        R r = f();
        push<std::decay_t<R>>(L, r);
        return 1;
    }
}

template <typename T, typename M>
int invoke_method(lua_State* L) {
    using R = typename method_traits<M>::result;
    auto* self = self_of<T, M>(L);
    const M m = method_of<M>(L);
    auto args = method_traits<M>::read(L, 2);
    auto run = [&](auto&&... a) -> R { return (self->*m)(std::forward<decltype(a)>(a)...); };
    return push_result_of(L, [&]() -> R { return std::apply(run, args); });
}

// Method R (H*) whose result goes through the holder object in upvalue 2.
template <typename T, typename M, typename H>
int invoke_with_holder(lua_State* L) {
    using R = typename method_traits<M>::result;
    auto* self = self_of<T, M>(L);
    const M m = method_of<M>(L);
    H* holder = lua2object<H>(L, lua_upvalueindex(2));
    if constexpr (std::is_same_v<std::decay_t<R>, H*>) {
        H* r = (self->*m)(holder);
        if (r == nullptr) return luaL_error(L, "lua_bind::push<%s*> => js is NULL", class_name<H>::name());
        if (r != holder) *holder = *r;
        luaL_checkstack(L, 1, "lua_bind::push");
        lua_pushvalue(L, lua_upvalueindex(2));
        return 1;
    } else {
        return push_result_of(L, [&]() -> R { return (self->*m)(holder); });
    }
}

// Method R (A1, int*) answering its result and whether it set the int.
template <typename T, typename M, typename A1>
int invoke_add_bool_ret(lua_State* L) {
    using R = typename method_traits<M>::result;
    auto* self = self_of<T, M>(L);
    const M m = method_of<M>(L);
    arg_t<A1> a1 = read<arg_t<A1>>(L, 2);
    int flag = 0;
    R r = (self->*m)(a1, &flag);
    luaL_checkstack(L, 2, "lua_bind::push");
    push<std::decay_t<R>>(L, r);
    lua_pushboolean(L, flag != 0);
    return 2;
}

template <typename M>
struct second_arg;
template <typename R, typename D, typename A1, typename A2>
struct second_arg<R (D::*)(A1, A2)> {
    using first = A1;
    using second = A2;
};
template <typename R, typename D, typename A1, typename A2>
struct second_arg<R (D::*)(A1, A2) const> : second_arg<R (D::*)(A1, A2)> {};

}  // namespace detail

// __gc of class T: destroys the record (deleting an owned object); ignores a userdata that is not
// a live object of T, so a direct call from a script cannot destroy an object twice.
template <typename T>
int destroyer(lua_State* L) {
    if (!detail::is_class_object(L, 1, class_name<T>::registry_key())) return 0;
    static_cast<user*>(lua_touserdata(L, 1))->~user();
    detail::detach_object(L, 1);
    return 0;
}

// Registers T under `name`: a new class metatable as the global `name` (replacing it).
template <typename T>
void class_add(lua_State* L, const char* name) {
    class_name<T>::name(name);
    detail::add_class(L, name, class_name<T>::registry_key(), &destroyer<T>);
}

// Constructor of T for class_con: script arguments 2 .. n+1 (1 is the class table).
template <typename T, typename... A>
int constructor(lua_State* L) {
    auto args = detail::read_args<A...>(L, 2);
    luaL_checkstack(L, 2, "lua_bind::constructor");
    void* block = lua_newuserdata(L, sizeof(val2user<T>));
    std::apply([block](auto&&... a) { new (block) val2user<T>(a...); }, args);
    detail::set_class_meta(L, class_name<T>::registry_key());
    return 1;
}

// Makes the class callable: T(...) runs ctor. Nothing when T was not added in this state.
template <typename T>
void class_con(lua_State* L, lua_CFunction ctor) {
    detail::set_constructor(L, class_name<T>::registry_key(), ctor);
}

// Binds `method` as the method `name` of class T, called through `invoke`: a function that looks at the
// arguments first and then answers detail::invoke_method<T, M>(L) (the method is its upvalue 1).
template <typename T, typename M>
void class_def_through(lua_State* L, const char* name, M method, lua_CFunction invoke) {
    static_assert(std::is_member_function_pointer_v<M>, "class_def binds member functions");
    if (!detail::begin_def(L, class_name<T>::registry_key())) return;
    lua_pushstring(L, name);
    void* ud = detail::push_method(L, method);
    on_lua_bind_class_def(L, ud, name, class_name<T>::name());
    lua_pushcclosure(L, invoke, 1, nullptr);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Binds `method` (of T or a base of T) as the method `name` of class T. Nothing when T was not added.
template <typename T, typename M>
void class_def(lua_State* L, const char* name, M method) {
    class_def_through<T>(L, name, method, &detail::invoke_method<T, M>);
}

// Binds a method whose only argument is a result holder H*: one holder object per bound method,
// registered as a class of its own (named "<declaring class>Upvalue_<n>" when H has no name yet).
// Requires: `name` lives as long as the state (a literal): the closure keeps the pointer.
template <typename T, typename M>
void class_def_with_upvalue(lua_State* L, const char* name, M method) {
    using tr = detail::method_traits<M>;
    static_assert(std::tuple_size_v<typename tr::args> == 1, "one holder argument");
    using H = std::remove_pointer_t<std::tuple_element_t<0, typename tr::args>>;
    static std::atomic<int> s_counter{1};  // per method result, declaring class and holder type
    if (!detail::begin_def(L, class_name<T>::registry_key())) return;
    if (!detail::has_class(L, class_name<H>::registry_key())) {
        std::string holderName = class_name<H>::name();
        if (holderName.empty()) {
            holderName = std::string(class_name<typename tr::owner>::name()) + "Upvalue_" +
                         std::to_string(s_counter++);
        }
        class_add<H>(L, holderName.c_str());
    }
    lua_pushstring(L, name);
    detail::push_method(L, method);
    constructor<H>(L);
    lua_pushcclosure(L, &detail::invoke_with_holder<T, M, H>, 2, name, class_name<H>::name());
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Binds a method R (A1, int*): the script gets the result and a boolean (the int set to non-zero).
// Requires: `name` lives as long as the state (a literal): the closure keeps the pointer.
template <typename T, typename M>
void class_def_add_bool_ret(lua_State* L, const char* name, M method) {
    using A = detail::second_arg<M>;
    static_assert(std::is_same_v<typename A::second, int*>, "second argument must be int*");
    if (!detail::begin_def(L, class_name<T>::registry_key())) return;
    lua_pushstring(L, name);
    detail::push_method(L, method);
    lua_pushcclosure(L, &detail::invoke_add_bool_ret<T, M, typename A::first>, 1, name,
                     class_name<T>::name());
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

}  // namespace lua_bind
