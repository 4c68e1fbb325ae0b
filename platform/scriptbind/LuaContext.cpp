/*
 * Wraps a Lua state so that C++ can read and write values, run text chunks and call script
 * functions. Resolve turns a key or index into an address, which PushValue reads and StoreTop
 * writes. Keys refer to the table last opened by BeginTable, or to the globals when none is open.
 * Open tables, compiled calls and the strings returned by the last call are held in the Lua
 * registry. A context that created its state closes it; one laid over an existing state releases
 * only its own references.
 */
#include "LuaContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <android/log.h>

namespace {

const char kTag[] = "LuaContext";
// Registry key under which the creating context keeps its own address, for GetContext to find from
// a bare lua_State.
const char kOwnerKey[] = "scriptbind.owner";
// Registry key of the table that maps chunk text to its compiled function; contexts over the same
// state share it.
const char kCallCacheKey[] = "scriptbind.calls";
// Number of compiled chunks at which ExecFunction starts again with an empty cache.
constexpr int kCallCacheLimit = 256;
// room every operation may need on top of what the caller pushed
constexpr int kStackRoom = 8;

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. NaN, infinities and values out of range return
// false and leave out untouched.
bool RawInt64(double d, int64_t& out)
{
    // doubles in [-2^63, 2^63) convert without overflow
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    out = static_cast<int64_t>(std::trunc(d));
    return true;
}

bool IsIdentStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsIdentChar(char c)
{
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}

void SkipSpace(const char*& s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
}

// Each letter fixes a C type in the variable arguments: d is int64_t, f double, s const char*, p
// void* and b bool. A result placeholder takes a pointer to that type.
bool IsPlaceholder(char c)
{
    return c == 'd' || c == 'f' || c == 's' || c == 'p' || c == 'b';
}

// A parsed call format: result placeholders, argument placeholders and the
// Lua chunk that performs the call.
struct CallPlan {
    // One letter per result, in order, such as "ds" for "%d, %s = ".
    std::string results;
    // One letter per argument; the n-th is named __an in the chunk, counting from 1.
    std::string arguments;
    std::string chunk;
};

// "r1, r2 = "; false when the text before '=' is not a placeholder list
bool ParseResults(const char* begin, const char* end, std::string& out)
{
    const char* s = begin;
    bool expectPlaceholder = true;
    while (s < end) {
        char c = *s;
        if (c == ' ' || c == '\t') { ++s; continue; }
        if (expectPlaceholder) {
            // The second character is read only when it lies before end, so a lone '%' at the end
            // is refused.
            if (c != '%' || s + 1 >= end || !IsPlaceholder(s[1])) return false;
            out += s[1];
            s += 2;
            expectPlaceholder = false;
        } else {
            if (c != ',') return false;
            ++s;
            expectPlaceholder = true;
        }
    }
    // Refuses an empty list and a trailing comma: "%d," ends with a placeholder still expected.
    return !out.empty() && !expectPlaceholder;
}

// Turns a format into a Lua chunk. "%d = a.b:c(%s, 1)" gives results "d", the path a, b, c,
// arguments "s" and a chunk that ends in "return true, __f(__v, __a1, 1)", where __v is a.b and
// __f is its field c.
bool ParseCall(const char* format, CallPlan& plan)
{
    const char* call = format;
    const char* eq = std::strchr(format, '=');
    // An '=' may also belong to the arguments, as in "f({x=1})". The text before it is then no
    // placeholder list, so the whole format is the call, and letters gathered before the refusal
    // are dropped.
    if (eq && ParseResults(format, eq, plan.results)) call = eq + 1;
    else plan.results.clear();

    SkipSpace(call);
    std::vector<std::string> path;
    bool method = false;
    const char* s = call;
    for (;;) {
        if (!IsIdentStart(*s)) return false;
        const char* start = s;
        while (IsIdentChar(*s)) ++s;
        path.emplace_back(start, s);
        SkipSpace(s);
        // Once a ':' has been seen, neither separator is accepted again, so the method name ends
        // the path.
        if (*s == '.' && !method) { ++s; SkipSpace(s); continue; }
        if (*s == ':' && !method) { ++s; SkipSpace(s); method = true; continue; }
        break;
    }
    if (method && path.size() < 2) return false;
    if (*s != '(') return false;
    const char* argsBegin = s + 1;
    // The arguments run to the last ')' of the text, so nested calls stay whole: "f(g(1))" gives
    // "g(1)".
    const char* argsEnd = s + std::strlen(s);
    while (argsEnd > argsBegin && (argsEnd[-1] == ' ' || argsEnd[-1] == '\t' || argsEnd[-1] == '\n'))
        --argsEnd;
    if (argsEnd <= argsBegin - 1 || argsEnd[-1] != ')') return false;
    --argsEnd;

    std::string args;
    for (const char* a = argsBegin; a < argsEnd; ++a) {
        if (*a == '%' && a + 1 < argsEnd && IsPlaceholder(a[1])) {
            plan.arguments += a[1];
            args += "__a" + std::to_string(plan.arguments.size());
            ++a;
        } else if (*a == '%' && a + 1 < argsEnd && a[1] == '%') {
            args += '%';
            ++a;
        } else {
            args += *a;
        }
    }

    // The chunk takes the starting table and the arguments as "...". It returns false alone when a
    // name on the path is nil, and otherwise true followed by the function's results, so a missing
    // function can be told from one that returns nothing.
    std::string& c = plan.chunk;
    c = "local __t";
    for (size_t i = 1; i <= plan.arguments.size(); ++i) c += ", __a" + std::to_string(i);
    c += " = ...\nlocal __v = __t\n";
    for (size_t i = 0; i + 1 < path.size(); ++i)
        c += "__v = __v." + path[i] + "\nif __v == nil then return false end\n";
    c += "local __f = __v." + path.back() + "\nif __f == nil then return false end\n";
    c += "return true, __f(";
    // The object goes first, as Lua's own ':' would pass it; the comma is added only when other
    // arguments follow, since "__f(__v, )" would not compile.
    if (method) c += std::string("__v") + (args.find_first_not_of(" \t") != std::string::npos ? ", " : "");
    c += args + ")\n";
    return true;
}

// load() of the base library with its mode forced to text: Lua does not
// verify precompiled chunks, and a hostile one corrupts memory. The
// original load is the closure's upvalue.
int TextOnlyLoad(lua_State* L)
{
    // The arguments of load are chunk, name, mode and env, so the mode is the third; padding to
    // three gives lua_replace a slot to fill.
    if (lua_gettop(L) < 3) lua_settop(L, 3);  // an absent env stays absent
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // With three arguments the stack holds four values, load at the bottom, so the count passed is
    // 3. Afterwards only the results remain and the top is their number.
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// The base library without the loaders that take a file by name, and with
// load for text only.
int OpenSafeBase(lua_State* L)
{
    luaopen_base(L);
    // luaopen_base leaves the globals table on the stack, and that table is -2 once a value is
    // pushed over it.
    lua_pushnil(L);
    lua_setfield(L, -2, "dofile");
    lua_pushnil(L);
    lua_setfield(L, -2, "loadfile");
    lua_getfield(L, -1, "load");
    lua_pushcclosure(L, TextOnlyLoad, 1);
    lua_setfield(L, -2, "load");
    return 1;
}

}  // namespace

// Creates a state with no libraries opened; OpenLibraries adds them. If that fails m_state stays
// null, which the other methods test before they touch Lua.
LuaContext::LuaContext() : m_resultRef(LUA_NOREF)
{
    m_state = luaL_newstate();
    if (!m_state) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot create a Lua state");
        return;
    }
    // Tells the destructor to close the state rather than just release references.
    m_owner = true;
    lua_pushstring(m_state, kOwnerKey);
    // The raw address is stored, so it is valid only while this object lives.
    lua_pushlightuserdata(m_state, this);
    lua_rawset(m_state, LUA_REGISTRYINDEX);
}

void LuaContext::OpenLibraries(unsigned libraries)
{
    static const struct {
        unsigned bit;
        const char* name;
        lua_CFunction open;
    } kLibraries[] = {
        {LIB_BASE, LUA_GNAME, OpenSafeBase},          {LIB_TABLE, LUA_TABLIBNAME, luaopen_table},
        {LIB_STRING, LUA_STRLIBNAME, luaopen_string}, {LIB_MATH, LUA_MATHLIBNAME, luaopen_math},
        {LIB_UTF8, LUA_UTF8LIBNAME, luaopen_utf8},    {LIB_COROUTINE, LUA_COLIBNAME, luaopen_coroutine},
        {LIB_OS, LUA_OSLIBNAME, luaopen_os},          {LIB_IO, LUA_IOLIBNAME, luaopen_io},
        {LIB_PACKAGE, LUA_LOADLIBNAME, luaopen_package}, {LIB_DEBUG, LUA_DBLIBNAME, luaopen_debug},
    };
    if (!m_state || !lua_checkstack(m_state, kStackRoom)) return;
    for (const auto& lib : kLibraries) {
        if (libraries & lib.bit) {
            // The final 1 also sets the library as a global. The call leaves the module on the
            // stack, hence the pop.
            luaL_requiref(m_state, lib.name, lib.open, 1);
            lua_pop(m_state, 1);
        }
    }
}

// Lays a context over a state owned elsewhere. It does not enter itself under kOwnerKey, so
// GetContext still returns the creator, and the state has to outlive it.
LuaContext::LuaContext(lua_State* state) : m_state(state), m_resultRef(LUA_NOREF) {}

// Shares the state but takes new registry references to the same open tables, so that the copy and
// the original can each end their tables without disturbing the other. The strings held for the
// last call stay with the original.
LuaContext::LuaContext(const LuaContext& other) : m_state(other.m_state), m_resultRef(LUA_NOREF)
{
    if (!m_state) return;
    for (int ref : other.m_cursor) {
        if (!lua_checkstack(m_state, 1)) break;
        lua_rawgeti(m_state, LUA_REGISTRYINDEX, ref);
        m_cursor.push_back(luaL_ref(m_state, LUA_REGISTRYINDEX));
    }
}

LuaContext::~LuaContext()
{
    if (!m_state) return;
    // Closing the state frees the registry with everything in it. On a borrowed state the
    // references have to be given back one by one, or their tables would stay alive as long as the
    // state does.
    if (m_owner) {
        lua_close(m_state);
        return;
    }
    EndAllTable();
    luaL_unref(m_state, LUA_REGISTRYINDEX, m_resultRef);
}

// Finds the context that created a state, as a C function called from Lua needs. Coroutines share
// the registry, so their lua_State leads to the same context. Null when no owner was stored.
LuaContext* LuaContext::GetContext(lua_State* state)
{
    if (!state) return nullptr;
    lua_pushstring(state, kOwnerKey);
    lua_rawget(state, LUA_REGISTRYINDEX);
    void* owner = lua_islightuserdata(state, -1) ? lua_touserdata(state, -1) : nullptr;
    lua_pop(state, 1);
    return static_cast<LuaContext*>(owner);
}

// ---- addressing ----

LuaContext::Address LuaContext::Resolve(const char* key, int index) const
{
    Address at;
    // Reserves kStackRoom slots here, which is why the getters and setters push without checking
    // again.
    if (!m_state || !lua_checkstack(m_state, kStackRoom)) return at;
    // A key wins over an index. Without one, a positive index is an element of the open table, or
    // a stack slot when no table is open; a negative index means the stack in both cases, and 0
    // addresses nothing.
    if (key) {
        at.slot = Slot::Field;
        at.key = key;
    } else if (index >= 1 && !m_cursor.empty()) {
        at.slot = Slot::Element;
        at.index = index;
    } else if (index != 0) {
        int top = lua_gettop(m_state);
        // Made absolute so that later pushes do not shift it. With three values on the stack, -1
        // becomes 3 and -3 becomes 1, while -4 becomes 0 and is out of range.
        int abs = index > 0 ? index : top + 1 + index;
        if (abs >= 1 && abs <= top) {
            at.slot = Slot::Stack;
            at.index = abs;
        }
    }
    return at;
}

// Pushes exactly one value. The caller has to have checked the state and the stack room.
void LuaContext::PushCurrentTable()
{
    if (m_cursor.empty()) lua_rawgeti(m_state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    else lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_cursor.back());
}

// Leaves one value on the stack, the table it came from being removed again. Table reads are raw,
// so no __index metamethod runs.
void LuaContext::PushValue(const Address& at)
{
    switch (at.slot) {
    case Slot::Field:
        PushCurrentTable();
        lua_pushstring(m_state, at.key);
        lua_rawget(m_state, -2);
        lua_remove(m_state, -2);
        break;
    case Slot::Element:
        PushCurrentTable();
        lua_rawgeti(m_state, -1, at.index);
        lua_remove(m_state, -2);
        break;
    case Slot::Stack:
        lua_pushvalue(m_state, at.index);
        break;
    case Slot::Missing:
        if (m_state) lua_pushnil(m_state);
        break;
    }
}

// Takes the value on top of the stack and removes it on every path, stored or not, so callers have
// nothing to clean up.
bool LuaContext::StoreTop(const Address& at)
{
    switch (at.slot) {
    case Slot::Field:
        PushCurrentTable();
        // Lua wants table, key, value in that order: the value is lifted over the table here and
        // over the key below.
        lua_insert(m_state, -2);
        lua_pushstring(m_state, at.key);
        lua_insert(m_state, -2);
        lua_rawset(m_state, -3);
        lua_pop(m_state, 1);
        return true;
    case Slot::Element:
        PushCurrentTable();
        lua_insert(m_state, -2);
        lua_rawseti(m_state, -2, at.index);
        lua_pop(m_state, 1);
        return true;
    case Slot::Stack:
        lua_replace(m_state, at.index);
        return true;
    case Slot::Missing:
        break;
    }
    if (m_state) lua_pop(m_state, 1);
    return false;
}

// ---- scripts ----

bool LuaContext::Run(int loadStatus, const char* what)
{
    // Loading and running both leave a single error value on top when they fail, so one path logs
    // and pops it. Results of the chunk are discarded.
    if (loadStatus == LUA_OK) loadStatus = lua_pcall(m_state, 0, 0, 0);
    if (loadStatus == LUA_OK) return true;
    // A script may raise any value, such as a table, so only a real string is used as the message.
    const char* message = lua_type(m_state, -1) == LUA_TSTRING ? lua_tostring(m_state, -1) : "(no message)";
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %s", what, message);
    lua_pop(m_state, 1);
    return false;
}

bool LuaContext::DoFile(const char* path)
{
    if (!m_state || !path || !lua_checkstack(m_state, kStackRoom)) return false;
    // text only: precompiled chunks are not checked by the loader
    return Run(luaL_loadfilex(m_state, path, "t"), path);
}

bool LuaContext::DoString(const char* text)
{
    if (!m_state || !text || !lua_checkstack(m_state, kStackRoom)) return false;
    // The '=' makes Lua show the rest of the name as it stands in error messages.
    return Run(luaL_loadbufferx(m_state, text, std::strlen(text), "=DoString", "t"), "DoString");
}

// Result pointers come first, then the arguments: "%d = add(%d, %d)" takes an int64_t* and two
// int64_t values. A plain int has to be cast, because the callee reads a full int64_t.
bool LuaContext::CallFunction(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = ExecFunction(format, args);
    va_end(args);
    return ok;
}

// Runs the call against the open table and copies the results out. False means a bad format, a
// missing function, a script error or no stack room, and then no target has been written. The Lua
// stack ends at the height it had at the start.
bool LuaContext::ExecFunction(const char* format, va_list args)
{
    if (!m_state || !format) return false;
    CallPlan plan;
    if (!ParseCall(format, plan)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "bad call format \"%s\"", format);
        return false;
    }
    int argc = static_cast<int>(plan.arguments.size());
    if (!lua_checkstack(m_state, argc + kStackRoom + 2)) return false;
    // The later exits cut the stack back to this height, whatever has been pushed by then.
    int base = lua_gettop(m_state);

    // compiled calls are kept per chunk text
    lua_pushstring(m_state, kCallCacheKey);
    lua_rawget(m_state, LUA_REGISTRYINDEX);
    if (!lua_istable(m_state, -1)) {
        lua_pop(m_state, 1);
        lua_newtable(m_state);
        lua_pushstring(m_state, kCallCacheKey);
        lua_pushvalue(m_state, -2);
        lua_rawset(m_state, LUA_REGISTRYINDEX);
    }
    // The text holds no placeholder letters, so "f(%d)" and "%s = f(%s)" share one compiled
    // function.
    lua_pushlstring(m_state, plan.chunk.data(), plan.chunk.size());
    lua_rawget(m_state, -2);
    if (!lua_isfunction(m_state, -1)) {
        lua_pop(m_state, 1);
        if (luaL_loadbufferx(m_state, plan.chunk.data(), plan.chunk.size(), "=CallFunction", "t") != LUA_OK) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "bad call format \"%s\": %s", format,
                                lua_tostring(m_state, -1));
            lua_settop(m_state, base);
            return false;
        }
        // Lua keeps no entry count for a table, so the cache is walked; this happens only when a
        // new chunk has been compiled.
        int cached = 0;
        lua_pushnil(m_state);
        while (lua_next(m_state, -3)) {
            lua_pop(m_state, 1);
            ++cached;
        }
        // The full cache is replaced as a whole. The function just compiled is on the stack, so it
        // survives and becomes the first entry of the new table.
        if (cached >= kCallCacheLimit) {
            lua_newtable(m_state);
            lua_replace(m_state, -3);
            lua_pushstring(m_state, kCallCacheKey);
            lua_pushvalue(m_state, -3);
            lua_rawset(m_state, LUA_REGISTRYINDEX);
        }
        lua_pushlstring(m_state, plan.chunk.data(), plan.chunk.size());
        lua_pushvalue(m_state, -2);
        lua_rawset(m_state, -4);
    }
    // Drops the cache table and leaves the function at base + 1, where its first result will land.
    lua_remove(m_state, -2);

    std::vector<void*> targets;
    // All result pointers have to be read before the arguments, since a va_list can only be read
    // in the order it was passed.
    for (size_t i = 0; i < plan.results.size(); ++i) targets.push_back(va_arg(args, void*));
    // Becomes __t in the chunk, so the path starts at the open table, or at the globals when none
    // is open.
    PushCurrentTable();
    for (char type : plan.arguments) {
        switch (type) {
        case 'd': lua_pushinteger(m_state, static_cast<lua_Integer>(va_arg(args, int64_t))); break;
        case 'f': lua_pushnumber(m_state, va_arg(args, double)); break;
        case 's': {
            const char* s = va_arg(args, const char*);
            if (s) lua_pushstring(m_state, s);
            else lua_pushnil(m_state);
            break;
        }
        case 'p': lua_pushlightuserdata(m_state, va_arg(args, void*)); break;
        // A bool is promoted to int when passed through "...", so it has to be read as int.
        case 'b': lua_pushboolean(m_state, va_arg(args, int)); break;
        }
    }
    // One more than argc for the starting table.
    if (lua_pcall(m_state, argc + 1, LUA_MULTRET, 0) != LUA_OK) {
        const char* message = lua_type(m_state, -1) == LUA_TSTRING ? lua_tostring(m_state, -1) : "(no message)";
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %s", format, message);
        lua_settop(m_state, base);
        return false;
    }
    // The chunk's leading flag: false when a name on the path was nil. This case is not logged.
    if (!lua_toboolean(m_state, base + 1)) {
        lua_settop(m_state, base);
        return false;
    }
    // many results leave no guaranteed room for the anchor table
    if (!lua_checkstack(m_state, 2)) {
        lua_settop(m_state, base);
        return false;
    }

    // Leaves out the flag. With base 2 and the values true, 7, "x" in slots 3 to 5, returned is 2
    // and the results start at slot 4, which is base + 2.
    int returned = lua_gettop(m_state) - base - 1;
    lua_newtable(m_state);  // anchors string results until the next call
    int anchor = lua_gettop(m_state);
    for (size_t i = 0; i < targets.size(); ++i) {
        int slot = base + 2 + static_cast<int>(i);
        // A null pointer skips a result, and a missing or nil result leaves the caller's variable
        // as it was, so it can be preset with a default.
        if (!targets[i] || static_cast<int>(i) >= returned || lua_isnil(m_state, slot)) continue;
        int type = lua_type(m_state, slot);
        switch (plan.results[i]) {
        case 'd': {
            int64_t v;
            // Floats are cut to whole numbers; strings are not converted, even when they look like
            // numbers.
            if (lua_isinteger(m_state, slot)) *static_cast<int64_t*>(targets[i]) = lua_tointeger(m_state, slot);
            else if (type == LUA_TNUMBER && RawInt64(lua_tonumber(m_state, slot), v))
                *static_cast<int64_t*>(targets[i]) = v;
            break;
        }
        case 'f':
            if (type == LUA_TNUMBER) *static_cast<double*>(targets[i]) = lua_tonumber(m_state, slot);
            break;
        case 's':
            if (type == LUA_TSTRING) {
                // A copy goes into the anchor table, because the slot itself is cleared before the
                // caller reads the pointer.
                lua_pushvalue(m_state, slot);
                lua_rawseti(m_state, anchor, static_cast<lua_Integer>(i) + 1);
                *static_cast<const char**>(targets[i]) = lua_tostring(m_state, slot);
            }
            break;
        case 'p':
            if (type == LUA_TLIGHTUSERDATA || type == LUA_TUSERDATA)
                *static_cast<void**>(targets[i]) = lua_touserdata(m_state, slot);
            break;
        // Goes by Lua truth, not type: 0 and the empty string count as true.
        case 'b':
            *static_cast<bool*>(targets[i]) = lua_toboolean(m_state, slot);
            break;
        }
    }
    // Releases the strings of the previous successful call. This comes after the arguments were
    // pushed, so a string from that call may be passed to this one.
    luaL_unref(m_state, LUA_REGISTRYINDEX, m_resultRef);
    m_resultRef = luaL_ref(m_state, LUA_REGISTRYINDEX);
    lua_settop(m_state, base);
    return true;
}

// ---- cursor ----

bool LuaContext::BeginTable(const char* key, int index, bool create)
{
    // On success the table joins the cursor as a registry reference, to be matched by one
    // EndTable. On failure the cursor is unchanged, so EndTable must not be called.
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return false;
    PushValue(at);
    if (lua_istable(m_state, -1)) {
        m_cursor.push_back(luaL_ref(m_state, LUA_REGISTRYINDEX));
        return true;
    }
    bool missing = lua_isnil(m_state, -1);
    lua_pop(m_state, 1);
    // Only an absent value is replaced by a new table; a value of another type is left alone even
    // when create is set.
    if (!missing || !create) return false;
    lua_newtable(m_state);
    // Two copies are needed: StoreTop uses up one and luaL_ref the other.
    lua_pushvalue(m_state, -1);
    if (!StoreTop(at)) {
        lua_pop(m_state, 1);
        return false;
    }
    m_cursor.push_back(luaL_ref(m_state, LUA_REGISTRYINDEX));
    return true;
}

// Goes back to the enclosing table, or to the globals after the outermost one. With no table open
// it does nothing.
void LuaContext::EndTable()
{
    if (!m_state || m_cursor.empty()) return;
    luaL_unref(m_state, LUA_REGISTRYINDEX, m_cursor.back());
    m_cursor.pop_back();
}

void LuaContext::EndAllTable()
{
    while (!m_cursor.empty()) EndTable();
}

// ---- values ----

int LuaContext::GetType(const char* key, int index)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return LUA_TNIL;
    PushValue(at);
    int type = lua_type(m_state, -1);
    lua_pop(m_state, 1);
    return type < 0 ? LUA_TNIL : type;
}

// Goes by value, not by Lua's subtype: 3 and 3.0 pass, while 3.5 and the string "3" do not.
bool LuaContext::IsInt(const char* key, int index)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return false;
    PushValue(at);
    bool integral = false;
    if (lua_isinteger(m_state, -1)) {
        integral = true;
    } else if (lua_type(m_state, -1) == LUA_TNUMBER) {
        double d = lua_tonumber(m_state, -1);
        integral = std::isfinite(d) && d == std::floor(d);
    }
    lua_pop(m_state, 1);
    return integral;
}

// A float is cut toward zero, so 2.9 reads as 2. Anything that is not a number, or does not fit in
// int64_t, gives def.
int64_t LuaContext::GetInt(const char* key, int index, int64_t def)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return def;
    PushValue(at);
    int64_t value = def;
    if (lua_isinteger(m_state, -1)) value = lua_tointeger(m_state, -1);
    else if (lua_type(m_state, -1) == LUA_TNUMBER && !RawInt64(lua_tonumber(m_state, -1), value)) value = def;
    lua_pop(m_state, 1);
    return value;
}

// Integers are converted to double; a string such as "1.5" is not parsed and gives def.
double LuaContext::GetNumber(const char* key, int index, double def)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return def;
    PushValue(at);
    double value = lua_type(m_state, -1) == LUA_TNUMBER ? lua_tonumber(m_state, -1) : def;
    lua_pop(m_state, 1);
    return value;
}

// Only a real boolean counts; a stored 0 or 1 gives def.
bool LuaContext::GetBoolean(const char* key, int index, bool def)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return def;
    PushValue(at);
    bool value = lua_isboolean(m_state, -1) ? lua_toboolean(m_state, -1) : def;
    lua_pop(m_state, 1);
    return value;
}

// The pointer is to Lua's own string, so it holds only while the value stays reachable in the
// state. Copy it before the field is changed or the slot is popped.
const char* LuaContext::GetString(const char* key, int index, const char* def)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return def;
    PushValue(at);
    // only real strings: converting a number would make an unanchored copy
    const char* value = lua_type(m_state, -1) == LUA_TSTRING ? lua_tostring(m_state, -1) : def;
    lua_pop(m_state, 1);
    return value;
}

// For a light userdata this is the stored pointer, for a full one the address of its memory block.
void* LuaContext::GetUserData(const char* key, int index)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return nullptr;
    PushValue(at);
    int type = lua_type(m_state, -1);
    void* value = (type == LUA_TLIGHTUSERDATA || type == LUA_TUSERDATA) ? lua_touserdata(m_state, -1) : nullptr;
    lua_pop(m_state, 1);
    return value;
}

// The address is resolved before the value is pushed, so index -1 means the caller's top slot and
// not the new value. The other setters keep the same order.
void LuaContext::SetInt(const char* key, int index, int64_t value)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    lua_pushinteger(m_state, static_cast<lua_Integer>(value));
    StoreTop(at);
}

void LuaContext::SetNumber(const char* key, int index, double value)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    lua_pushnumber(m_state, value);
    StoreTop(at);
}

void LuaContext::SetBoolean(const char* key, int index, bool value)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    lua_pushboolean(m_state, value);
    StoreTop(at);
}

// A null value stores nil, which removes a table entry.
void LuaContext::SetString(const char* key, int index, const char* value)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    if (value) lua_pushstring(m_state, value);
    else lua_pushnil(m_state);
    StoreTop(at);
}

// A null pointer is stored as a light userdata, not as nil, so the entry still exists; SetNil
// removes it.
void LuaContext::SetUserData(const char* key, int index, void* value)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    lua_pushlightuserdata(m_state, value);
    StoreTop(at);
}

void LuaContext::SetNil(const char* key, int index)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    lua_pushnil(m_state);
    StoreTop(at);
}

void LuaContext::SetFunction(const char* key, int index, lua_CFunction function)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return;
    if (function) lua_pushcfunction(m_state, function);
    else lua_pushnil(m_state);
    StoreTop(at);
}

// The zeroed block belongs to Lua and may be collected once nothing in the state refers to it, so
// the pointer is good only while the value stays stored.
void* LuaContext::NewUserData(const char* key, int index, size_t size)
{
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return nullptr;
    void* memory = lua_newuserdatauv(m_state, size, 0);
    std::memset(memory, 0, size);
    return StoreTop(at) ? memory : nullptr;
}

int LuaContext::GetTableArraySize()
{
    if (!m_state || !lua_checkstack(m_state, kStackRoom)) return 0;
    PushCurrentTable();
    // The raw length ignores __len. For a table with holes it is one of the possible borders, not
    // the number of entries.
    lua_Unsigned len = lua_rawlen(m_state, -1);
    lua_pop(m_state, 1);
    return len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
}

// The counts carry the room of each array in and the number of entries out. With a null array the
// full number is returned, so a caller can ask for sizes first. With room for 2 and three string
// keys, the first two in byte order are written and nameCount is 2.
void LuaContext::GetTableKeys(const char** names, int* indexes, int& nameCount, int& indexCount)
{
    int nameRoom = nameCount, indexRoom = indexCount;
    nameCount = 0;
    indexCount = 0;
    if (!m_state || !lua_checkstack(m_state, kStackRoom)) return;
    std::vector<const char*> foundNames;
    std::vector<int> foundIndexes;
    PushCurrentTable();
    lua_pushnil(m_state);
    while (lua_next(m_state, -2)) {
        // Drops the value and keeps the key, which lua_next needs to continue.
        lua_pop(m_state, 1);
        // The type is checked before lua_tostring, which would turn a number key into a string in
        // place and upset lua_next.
        if (lua_type(m_state, -1) == LUA_TSTRING) {
            // the key stays anchored in the table
            foundNames.push_back(lua_tostring(m_state, -1));
        } else if (lua_isinteger(m_state, -1)) {
            lua_Integer k = lua_tointeger(m_state, -1);
            // Integer keys that do not fit in an int are left out, as are keys of other types.
            if (k >= INT32_MIN && k <= INT32_MAX) foundIndexes.push_back(static_cast<int>(k));
        }
    }
    lua_pop(m_state, 1);
    std::sort(foundNames.begin(), foundNames.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    std::sort(foundIndexes.begin(), foundIndexes.end());
    if (names) {
        nameCount = std::min(std::max(nameRoom, 0), static_cast<int>(foundNames.size()));
        std::copy_n(foundNames.begin(), nameCount, names);
    } else {
        nameCount = static_cast<int>(foundNames.size());
    }
    if (indexes) {
        indexCount = std::min(std::max(indexRoom, 0), static_cast<int>(foundIndexes.size()));
        std::copy_n(foundIndexes.begin(), indexCount, indexes);
    } else {
        indexCount = static_cast<int>(foundIndexes.size());
    }
}

// ---- handler stack ----

namespace {

// Turns a position into an absolute slot, with 0 for none. Unlike Resolve it ignores open tables,
// so a handler reads its arguments the same way while a table is open.
int StackSlot(lua_State* L, int position)
{
    if (!L || position == 0) return 0;
    int top = lua_gettop(L);
    int abs = position > 0 ? position : top + 1 + position;
    return (abs >= 1 && abs <= top) ? abs : 0;
}

}  // namespace

// Converts like GetInt: floats are cut toward zero, and an empty position or unfit value gives
// def.
int64_t LuaContext::GetStackInt(int position, int64_t def)
{
    int slot = StackSlot(m_state, position);
    if (!slot) return def;
    if (lua_isinteger(m_state, slot)) return lua_tointeger(m_state, slot);
    int64_t value;
    if (lua_type(m_state, slot) == LUA_TNUMBER && RawInt64(lua_tonumber(m_state, slot), value)) return value;
    return def;
}

double LuaContext::GetStackNumber(int position, double def)
{
    int slot = StackSlot(m_state, position);
    return slot && lua_type(m_state, slot) == LUA_TNUMBER ? lua_tonumber(m_state, slot) : def;
}

bool LuaContext::GetStackBoolean(int position, bool def)
{
    int slot = StackSlot(m_state, position);
    return slot && lua_isboolean(m_state, slot) ? lua_toboolean(m_state, slot) : def;
}

// The pointer holds only while Lua keeps the string alive, for instance by its place on the stack.
const char* LuaContext::GetStackString(int position, const char* def)
{
    int slot = StackSlot(m_state, position);
    return slot && lua_type(m_state, slot) == LUA_TSTRING ? lua_tostring(m_state, slot) : def;
}

void* LuaContext::GetStackUserData(int position, void* def)
{
    int slot = StackSlot(m_state, position);
    if (!slot) return def;
    int type = lua_type(m_state, slot);
    return (type == LUA_TLIGHTUSERDATA || type == LUA_TUSERDATA) ? lua_touserdata(m_state, slot) : def;
}

// A position outside the stack reads as nil, so it cannot be told from a nil argument.
int LuaContext::GetStackType(int position)
{
    int slot = StackSlot(m_state, position);
    return slot ? lua_type(m_state, slot) : LUA_TNIL;
}

// Pushes a value, for instance as a handler's result. When the stack cannot grow nothing is
// pushed; the other AddStack methods do the same.
void LuaContext::AddStackInt(int64_t value)
{
    if (m_state && lua_checkstack(m_state, 1)) lua_pushinteger(m_state, static_cast<lua_Integer>(value));
}

void LuaContext::AddStackNumber(double value)
{
    if (m_state && lua_checkstack(m_state, 1)) lua_pushnumber(m_state, value);
}

void LuaContext::AddStackBoolean(bool value)
{
    if (m_state && lua_checkstack(m_state, 1)) lua_pushboolean(m_state, value);
}

void LuaContext::AddStackTable()
{
    if (m_state && lua_checkstack(m_state, 1)) lua_newtable(m_state);
}

// Memory owned by Lua and zeroed, or null when the stack cannot grow.
void* LuaContext::AddStackUserData(size_t size)
{
    if (!m_state || !lua_checkstack(m_state, 1)) return nullptr;
    void* memory = lua_newuserdatauv(m_state, size, 0);
    std::memset(memory, 0, size);
    return memory;
}

void LuaContext::PopStack(int count)
{
    if (!m_state || count <= 0) return;
    // Asking for more than the stack holds just empties it.
    lua_pop(m_state, std::min(count, lua_gettop(m_state)));
}

// Gives the value on top of the stack the table at key or index as its metatable. The value stays
// where it is.
bool LuaContext::SetTableMeta(const char* key, int index)
{
    if (!m_state) return false;
    // Noted before PushValue puts the metatable above it, because the target has to be addressed
    // by its old position.
    int top = lua_gettop(m_state);
    if (top == 0) return false;
    Address at = Resolve(key, index);
    if (at.slot == Slot::Missing) return false;
    PushValue(at);
    if (!lua_istable(m_state, -1)) {
        lua_pop(m_state, 1);
        return false;
    }
    lua_setmetatable(m_state, top);
    return true;
}

// ---- registry and functions ----

void LuaContext::SetRegistyUserData(const char* key, void* value)
{
    // These keys live in the same registry as kOwnerKey and kCallCacheKey, so those two names must
    // not be used here.
    if (!m_state || !key || !lua_checkstack(m_state, kStackRoom)) return;
    lua_pushstring(m_state, key);
    // A null value removes the entry.
    if (value) lua_pushlightuserdata(m_state, value);
    else lua_pushnil(m_state);
    lua_rawset(m_state, LUA_REGISTRYINDEX);
}

// Null both for an absent key and for an entry that is not a userdata.
void* LuaContext::GetRegistryUserData(const char* key)
{
    if (!m_state || !key || !lua_checkstack(m_state, kStackRoom)) return nullptr;
    lua_pushstring(m_state, key);
    lua_rawget(m_state, LUA_REGISTRYINDEX);
    int type = lua_type(m_state, -1);
    void* value = (type == LUA_TLIGHTUSERDATA || type == LUA_TUSERDATA) ? lua_touserdata(m_state, -1) : nullptr;
    lua_pop(m_state, 1);
    return value;
}

void LuaContext::RegisterFunction(const char* name, lua_CFunction function)
{
    if (!m_state || !name || !function || !lua_checkstack(m_state, kStackRoom)) return;
    // Writes to the globals even while a table is open; SetFunction is the one that follows the
    // cursor.
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(m_state, name);
    lua_pushcfunction(m_state, function);
    lua_rawset(m_state, -3);
    lua_pop(m_state, 1);
}
