/*
 * Writes one global of a Lua state as Lua source text and tracks which settings objects are alive.
 * Serialize fetches the global, then WriteValue and WriteTable call each other down the tree,
 * appending to one string. Keys are sorted, so the text does not depend on Lua's traversal order.
 * SaveFile completes that text before it opens a file. Constructor and destructor add and remove
 * each object in a set under a mutex, and FromHandle accepts only addresses in that set.
 */
#include "LuaSettingInterface.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <android/log.h>

namespace {

// The outermost table has depth 0, so depth 200 is still written and 201 fails; this also bounds
// the C++ recursion.
constexpr int kMaxDepth = 200;

bool IsReserved(const std::string& s)
{
    static const char* const kWords[] = {"and", "break", "do", "else", "elseif", "end", "false",
                                         "for", "function", "goto", "if", "in", "local", "nil",
                                         "not", "or", "repeat", "return", "then", "true", "until",
                                         "while"};
    for (const char* w : kWords) {
        if (s == w) return true;
    }
    return false;
}

bool IsIdentifier(const char* s, size_t len)
{
    if (len == 0) return false;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return !IsReserved(std::string(s, len));
}

void WriteString(std::string& out, const char* s, size_t len)
{
    out += '"';
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                // Lua reads up to three decimal digits after the backslash, so the padding
                // matters: byte 1 followed by the character 2 gives \0012, while an unpadded \12
                // would read back as a newline.
                std::snprintf(esc, sizeof(esc), "\\%03u", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void WriteNumber(std::string& out, lua_State* L, int idx)
{
    char buf[64];
    if (lua_isinteger(L, idx)) {
        lua_Integer v = lua_tointeger(L, idx);
        // Lua reads -9223372036854775808 as a minus sign on a number too big for an integer, which
        // makes it a float; the library constant keeps the integer subtype.
        if (v == INT64_MIN) out += "math.mininteger";
        else {
            std::snprintf(buf, sizeof(buf), "%" PRId64, static_cast<int64_t>(v));
            out += buf;
        }
        return;
    }
    double d = lua_tonumber(L, idx);
    // printf would give nan or inf, which Lua takes for variable names, so divisions that yield
    // these values are written instead.
    if (std::isnan(d)) { out += "(0/0)"; return; }
    if (std::isinf(d)) { out += d > 0 ? "(1/0)" : "(-1/0)"; return; }
    // shortest text that reads back to the same double
    for (int precision = 15; precision <= 17; ++precision) {
        // 0.1 reads back at 15 digits, 1/3 needs 16, and 17 is enough for any double.
        std::snprintf(buf, sizeof(buf), "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    out += buf;
    // keep the float subtype when the text looks like an integer
    if (!std::strpbrk(buf, ".eEn")) out += ".0";
}

bool Writable(int type)
{
    return type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TTABLE;
}

struct KeyOrder {
    lua_State* L;
    // integers, then other numbers, then booleans, then strings
    static int Rank(lua_State* L, int idx)
    {
        int type = lua_type(L, idx);
        if (type == LUA_TNUMBER) return lua_isinteger(L, idx) ? 0 : 1;
        return type == LUA_TBOOLEAN ? 2 : 3;
    }
};

// Declared ahead because the two functions call each other. idx must be an absolute stack
// position, since WriteTable pushes values while it still uses it.
bool WriteValue(std::string& out, lua_State* L, int idx, int depth, std::unordered_set<const void*>& open);

bool WriteTable(std::string& out, lua_State* L, int idx, int depth, std::unordered_set<const void*>& open)
{
    const void* identity = lua_topointer(L, idx);
    // open holds the tables on the path from the root, not all tables seen: a table containing
    // itself fails, while one reached by two separate paths is written twice.
    if (depth > kMaxDepth || open.count(identity)) return false;
    if (!lua_checkstack(L, 6)) return false;
    open.insert(identity);

    // keys copied into a sequence so they can be sorted
    lua_newtable(L);
    int keys = lua_gettop(L);
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        int valueType = lua_type(L, -1);
        lua_pop(L, 1);
        int keyType = lua_type(L, -1);
        if (Writable(valueType) && keyType != LUA_TTABLE && Writable(keyType)) {
            // lua_rawseti pops what it stores, so it gets a copy and the original key stays on top
            // for lua_next.
            lua_pushvalue(L, -1);
            lua_rawseti(L, keys, ++count);
        }
    }
    std::vector<lua_Integer> order(static_cast<size_t>(count));
    for (lua_Integer i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i + 1;
    // Sorts positions rather than keys, so the strings stay anchored in the Lua table. Keys 2, 10,
    // 1.5, true and "a" come out in this order; rank comes first because values of different types
    // have no common order in Lua.
    std::sort(order.begin(), order.end(), [L, keys](lua_Integer a, lua_Integer b) {
        lua_rawgeti(L, keys, a);
        lua_rawgeti(L, keys, b);
        int ra = KeyOrder::Rank(L, -2), rb = KeyOrder::Rank(L, -1);
        bool less;
        if (ra != rb) less = ra < rb;
        else if (ra == 0) less = lua_tointeger(L, -2) < lua_tointeger(L, -1);
        else if (ra == 1) less = lua_tonumber(L, -2) < lua_tonumber(L, -1);
        else if (ra == 2) less = !lua_toboolean(L, -2) && lua_toboolean(L, -1);
        else {
            size_t la, lb;
            const char* sa = lua_tolstring(L, -2, &la);
            const char* sb = lua_tolstring(L, -1, &lb);
            int c = std::memcmp(sa, sb, std::min(la, lb));
            less = c < 0 || (c == 0 && la < lb);
        }
        lua_pop(L, 2);
        return less;
    });

    std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
    out += "{\n";
    bool ok = true;
    for (lua_Integer k : order) {
        lua_rawgeti(L, keys, k);
        int key = lua_gettop(L);
        out += indent;
        // The type is tested first because lua_tolstring turns a number into a string in place,
        // and the lookup below would then miss the entry.
        if (lua_type(L, key) == LUA_TSTRING) {
            size_t len;
            const char* s = lua_tolstring(L, key, &len);
            if (IsIdentifier(s, len)) out.append(s, len);
            else {
                out += '[';
                WriteString(out, s, len);
                out += ']';
            }
        } else {
            out += '[';
            if (lua_type(L, key) == LUA_TNUMBER) WriteNumber(out, L, key);
            else out += lua_toboolean(L, key) ? "true" : "false";
            out += ']';
        }
        out += " = ";
        lua_pushvalue(L, key);
        lua_rawget(L, idx);
        ok = WriteValue(out, L, lua_gettop(L), depth + 1, open);
        lua_pop(L, 2);
        // Leaves the loop instead of returning, so the keys table is still popped and the identity
        // removed.
        if (!ok) break;
        out += ",\n";
    }
    lua_pop(L, 1);
    open.erase(identity);
    if (!ok) return false;
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += '}';
    return true;
}

bool WriteValue(std::string& out, lua_State* L, int idx, int depth, std::unordered_set<const void*>& open)
{
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: out += lua_toboolean(L, idx) ? "true" : "false"; return true;
    case LUA_TNUMBER: WriteNumber(out, L, idx); return true;
    case LUA_TSTRING: {
        size_t len;
        const char* s = lua_tolstring(L, idx, &len);
        WriteString(out, s, len);
        return true;
    }
    case LUA_TTABLE: return WriteTable(out, L, idx, depth, open);
    default: return false;
    }
}

}  // namespace

// Settings scripts are data with the odd computed value: the base, table,
// string and math libraries, nothing that reaches files or the system.
namespace {
std::mutex gLiveLock;
std::unordered_set<const LuaSettingInterface*>& Live()
{
    static std::unordered_set<const LuaSettingInterface*> live;
    return live;
}
}  // namespace

LuaSettingInterface* LuaSettingInterface::FromHandle(int64_t handle)
{
    // The pointer is only compared here, not dereferenced. The lock covers the lookup alone, so
    // the caller must keep the object from being deleted while using the result.
    auto* candidate = reinterpret_cast<LuaSettingInterface*>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(gLiveLock);
    return Live().count(candidate) ? candidate : nullptr;
}

LuaSettingInterface::LuaSettingInterface()
{
    {
        std::lock_guard<std::mutex> lock(gLiveLock);
        Live().insert(this);
    }
    m_context.OpenLibraries(LuaContext::LIB_BASE | LuaContext::LIB_TABLE | LuaContext::LIB_STRING |
                            LuaContext::LIB_MATH);
}

LuaSettingInterface::~LuaSettingInterface()
{
    // The body runs before m_context is destroyed, so FromHandle stops returning this object
    // before its Lua state closes.
    std::lock_guard<std::mutex> lock(gLiveLock);
    Live().erase(this);
}

bool LuaSettingInterface::LoadFile(const char* path)
{
    return m_context.DoFile(path);
}

bool LuaSettingInterface::LoadString(const char* text)
{
    return m_context.DoString(text);
}

bool LuaSettingInterface::Serialize(LuaContext& ctx, const char* name, std::string& out)
{
    lua_State* L = ctx.GetState();
    if (!L || !name || !lua_checkstack(L, 4)) return false;
    int base = lua_gettop(L);
    // Raw access from the registry ignores both the context's cursor and metamethods on the
    // globals.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    std::string text;
    size_t len = std::strlen(name);
    if (IsIdentifier(name, len)) text.append(name, len);
    else {
        // A statement cannot start with a bracket, so a name like odd keys becomes _ENV["odd
        // keys"], with _ENV as the chunk's global table.
        text += "_ENV[";
        WriteString(text, name, len);
        text += ']';
    }
    text += " = ";
    std::unordered_set<const void*> open;
    bool ok = !lua_isnil(L, -1) && WriteValue(text, L, lua_gettop(L), 0, open);
    lua_settop(L, base);
    if (!ok) return false;
    text += '\n';
    out.swap(text);
    return true;
}

bool LuaSettingInterface::SaveFile(const char* path, const char* name)
{
    std::string text;
    if (!path || !Serialize(m_context, name, text)) return false;
    // written beside the target and renamed, so a failed write keeps the old file
    std::string temp = std::string(path) + ".tmp";
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) {
        __android_log_print(ANDROID_LOG_ERROR, "LuaSettingInterface", "cannot write %s", temp.c_str());
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // ok stands last so that flush and close run even after a short write.
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system and replaces the old file in one step.
    if (ok) ok = std::rename(temp.c_str(), path) == 0;
    if (!ok) {
        std::remove(temp.c_str());
        __android_log_print(ANDROID_LOG_ERROR, "LuaSettingInterface", "cannot write %s", path);
    }
    return ok;
}
