// Native classes seen from scripts: construction and ownership, method calls, the object check,
// class fields, result holders and the boolean-result methods.
#include <string>

#include "LuaBindFixture.h"
#include "lua/lua_bind_class.h"

using namespace lua_bind;

namespace {

// Counts live objects so that tests see which side deletes what.
struct Counted {
    static int alive;
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;

struct Pad {
    virtual ~Pad() {}
    long padValue() const { return pad; }
    long pad = 0;
};

// A (pointer, length) view, the shape of the holder class of JSON texts.
struct View {
    const char* str = nullptr;
    size_t len = 0;
};

View g_views[2] = {{"first", 5}, {"second", 6}};

struct Base {
    int base = 11;
    int baseValue() const { return base; }
    // Holder methods: the result goes through the caller's holder object.
    const char* readText(std::string* out) {
        *out = "text" + std::to_string(++reads);
        return out->c_str();
    }
    View* readView(View*) {
        if (reads < 0) return nullptr;
        return &g_views[reads++ % 2];
    }
    int reads = 0;
};

// Base is not first in the layout, so calling its methods needs a real pointer adjustment.
struct Probe : Pad, Base, Counted {
    Probe() = default;
    explicit Probe(int v) : value(v) {}
    int get() const { return value; }
    void set(int v) { value = v; }
    int add(const Probe& other) const { return value + other.value; }
    bool lookup(int key, int* found) {
        *found = key == value ? 1 : 0;
        return key > 0;
    }
    const char* name() const { return "probe"; }
    int value = 0;
};

struct Other {
    int x = 0;
};

int hand_over(lua_State* L) {
    // What a native function does when it takes an object away from a script: only an owning
    // object gives its native object up.
    user* u = object_record<Probe>(L, 1);
    if (u == nullptr) return luaL_error(L, "not a Probe");
    if (dynamic_cast<val2user<Probe>*>(u) != nullptr) {
        delete static_cast<Probe*>(u->m_p);
        u->m_p = nullptr;
        lua_pushnil(L);
        lua_setmetatable(L, 1);
    }
    return 0;
}

int take_pointer(lua_State* L) {
    // Takes the object but leaves the metatable: the collector then finds nothing to delete.
    auto* u = static_cast<user*>(lua_touserdata(L, 1));
    delete static_cast<Probe*>(u->m_p);
    u->m_p = nullptr;
    return 0;
}

int light_userdata(lua_State* L) {
    static int any = 0;
    lua_pushlightuserdata(L, &any);
    return 1;
}

}  // namespace

LUA_BIND_TYPE_NAME(Probe, "5Probe");
LUA_BIND_TYPE_NAME(View, "4View");

namespace {

class LuaBindClass : public LuaBindFixture {
protected:
    void SetUp() override {
        LuaBindFixture::SetUp();
        class_add<Probe>(L, "Probe");
        class_con<Probe>(L, constructor<Probe, int>);
        class_def<Probe>(L, "get", &Probe::get);
        class_def<Probe>(L, "set", &Probe::set);
        class_def<Probe>(L, "add", &Probe::add);
        class_def<Probe>(L, "name", &Probe::name);
        class_def<Probe>(L, "baseValue", &Probe::baseValue);
        class_def_add_bool_ret<Probe>(L, "lookup", &Probe::lookup);
        class_def_with_upvalue<Probe>(L, "readText", &Base::readText);
        class_add<View>(L, "View");
        class_def_with_upvalue<Probe>(L, "readView", &Base::readView);
        class_add<Other>(L, "Other");
        class_con<Other>(L, constructor<Other>);
        lua_register(L, hand_over, "hand_over");
        lua_register(L, take_pointer, "take_pointer");
        lua_register(L, light_userdata, "light_userdata");
        EXPECT_EQ(lua_gettop(L), 0);
    }
    void TearDown() override {
        LuaBindFixture::TearDown();
        L = nullptr;
        EXPECT_EQ(Counted::alive, 0);  // every object the state owned is gone with it
    }
};

}  // namespace

TEST_F(LuaBindClass, LuaBindClassScriptObjectsOwnBorrowedDoNot) {
    RoomyLogLimits roomy;
    EXPECT_EQ(run("local p = Probe(5)\n"
                  "p:set(p:get() + 2)\n"
                  "assert(p:get() == 7, 'get')\n"
                  "assert(p:add(Probe(3)) == 10, 'add')\n"
                  "assert(p:name() == 'probe', 'name')\n"
                  "assert(p:baseValue() == 11, 'base method through an adjusted pointer')\n"
                  "keep = Probe(1)"),
              "");
    EXPECT_EQ(run("collectgarbage('collect')"), "");
    EXPECT_EQ(Counted::alive, 1);  // only `keep` is still referenced
    EXPECT_EQ(run("keep = nil; collectgarbage('collect')"), "");
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_NE(main_log().find("~val2user gc delete class=5Probe, name=Probe, addr=0x"), std::string::npos);

    Probe native(40);
    push<Probe*>(L, &native);
    lua_setglobal(L, "borrowed");
    push<Probe*>(L, &native);
    lua_setglobal(L, "again");
    EXPECT_EQ(run("borrowed:set(41)\n"
                  "assert(borrowed ~= again and rawequal(borrowed, borrowed))\n"
                  "borrowed, again = nil, nil\n"
                  "collectgarbage('collect')"),
              "");
    EXPECT_EQ(native.value, 41);
    push<Probe*>(L, &native);
    lua_setglobal(L, "borrowed");
    EXPECT_EQ(run("hand_over(borrowed); assert(borrowed:get() == 41); borrowed = nil"), "");
    EXPECT_EQ(Counted::alive, 1);  // the pushed object survived its collected script objects
    push<Probe*>(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    // A direct __gc call from a script does not let the collector delete the object again.
    EXPECT_EQ(run("local p = Probe(1); Probe.__gc(p); Probe.__gc(p); collectgarbage('collect')"), "");
    EXPECT_EQ(Counted::alive, 1);
}

// Scripts make such objects for what clients and peers send: their collection lines are limited.
TEST_F(LuaBindClass, CollectedObjectsWriteTheirLineWithinTheLimit) {
    const uint32_t lines = LogLimiter::limitLines(), seconds = LogLimiter::limitSeconds();
    LogLimiter::setLimits(3, 3600);
    const int before = Counted::alive;
    EXPECT_EQ(run("for i = 1, 20 do local p = Probe(i) end collectgarbage('collect')"), "");
    LogLimiter::setLimits(lines, seconds);
    EXPECT_EQ(Counted::alive, before);  // all 20 were collected and deleted
    const std::string log = main_log();
    size_t written = 0;
    for (size_t at = log.find("~val2user gc delete"); at != std::string::npos;
         at = log.find("~val2user gc delete", at + 1))
        ++written;
    EXPECT_LE(written, 3u);
}

TEST_F(LuaBindClass, LuaBindClassWrongObjectsRaiseInsteadOfCrashing) {
    const struct {
        const char* code;
        const char* message;
    } cases[] = {
        {"local p = Probe(1); return p.get()", "no class(P5Probe) at index=1"},
        {"return Probe(1).get(5)", "no class(P5Probe) at index=1"},
        {"return Probe(1).get(Other())", "no class(P5Probe) at index=1"},
        {"return Probe(1).get(light_userdata())", "no class(P5Probe) at index=1"},
        {"return Probe(1).get(io.stdout)", "no class(P5Probe) at index=1"},
        {"local p = Probe(1); local get = p.get; hand_over(p); return get(p)",
         "no class(P5Probe) at index=1"},
        {"local p = Probe(1); local get = p.get; take_pointer(p); return get(p)",
         "no class(P5Probe) at index=1"},
        {"return Probe(1):add(Other())", "no class(5Probe) at index=2"},
        {"return Probe(1):add()", "no class(5Probe) at index=2"},
        {"return Probe(1).missing",
         "can't find variable 'missing' in class 'Probe'. (forgot registering class "
         "variable ?)"},
    };
    for (const auto& c : cases) {
        const std::string err = run(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " -> " << err;
    }
    // The objects emptied by hand_over and take_pointer are collected without a second delete.
    EXPECT_EQ(run("collectgarbage('collect')"), "");
}

TEST_F(LuaBindClass, LuaBindClassFieldsAreSharedByTheClass) {
    EXPECT_EQ(run("local a, b = Probe(1), Probe(2)\n"
                  "a.limit = 5\n"
                  "assert(b.limit == 5 and Probe.limit == 5, 'shared field')\n"
                  "local get = Probe.get\n"
                  "a.get = 'replaced'\n"
                  "assert(Probe.get == get and b:get() == 2, 'methods are kept')\n"
                  "assert(getmetatable(a).__name == 'Probe')"),
              "");
}

TEST_F(LuaBindClass, LuaBindClassHoldersAndBooleanResults) {
    EXPECT_STREQ(class_name<std::string>::name(), "Upvalue_1");
    EXPECT_EQ(run("local p = Probe(7)\n"
                  "assert(p:readText() == 'text1' and p:readText() == 'text2', 'text holder')\n"
                  "local v1 = p:readView()\n"
                  "local v2 = p:readView()\n"
                  "assert(rawequal(v1, v2), 'one holder object per method')\n"
                  "local r, found = p:lookup(7)\n"
                  "assert(r == true and found == true, 'found')\n"
                  "r, found = p:lookup(-3)\n"
                  "assert(r == false and found == false, 'not found')\n"
                  "holder_view = v1"),
              "");
    lua_getglobal(L, "holder_view");
    View* holder = read<View*>(L, -1);
    lua_pop(L, 1);
    EXPECT_EQ(std::string(holder->str, holder->len), "second");  // the first result shows the second call

    Probe native(1);
    native.reads = -1;
    push<Probe*>(L, &native);
    lua_setglobal(L, "failing");
    EXPECT_NE(run("return failing:readView()").find("lua_bind::push<View*> => js is NULL"),
              std::string::npos);
}

TEST_F(LuaBindClass, LuaBindClassUnknownClassesBindNothing) {
    class_def<Pad>(L, "padValue", &Pad::padValue);
    EXPECT_EQ(lua_gettop(L), 0);
    push<Pad*>(L, static_cast<Pad*>(nullptr));
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    static Pad pad;
    push<Pad*>(L, &pad);
    EXPECT_EQ(lua_getmetatable(L, -1), 0);
    lua_pop(L, 1);
    EXPECT_EQ(run("assert(Pad == nil)"), "");
}
