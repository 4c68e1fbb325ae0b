/*
 * Checks the Lua context wrapper and the settings tree built on it against real Lua states. The
 * fixture tests load one settings script and walk, change and list its tables, comparing cursor
 * depth and Lua stack level afterwards. The plain tests build their own contexts for library
 * choice, chunk loading, formatted calls, native handlers and shared states. The last two save a
 * tree to disk: one has an external lua5.4 command read the file back, the other expects failures
 * that keep the old file.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "LuaContext.h"
#include "LuaSettingInterface.h"

namespace {

// Only forms the name. The process id keeps parallel runs apart, but the same name gives the same
// path within one process, so each test needs names of its own.
std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            (std::string("scriptbind_") + std::to_string(::getpid()) + "_" + name))
        .string();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary that closes at the end of the statement, so the file can be read
    // as soon as this returns. Binary mode keeps precompiled chunks byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

// The libraries the test scripts use (assert, string.dump, ...).
constexpr unsigned kScriptLibraries =
    LuaContext::LIB_BASE | LuaContext::LIB_TABLE | LuaContext::LIB_STRING | LuaContext::LIB_MATH;

// Loads the settings script into a fresh context for each test, so one test's writes cannot reach
// another. The expected values in these tests come from that script and must change along with it.
class SettingsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx.OpenLibraries(kScriptLibraries);
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on a
        // loaded tree.
        ASSERT_TRUE(ctx.DoFile(SCRIPTBIND_FIXTURE_DIR "/settings_tree.lua"));
        // Taken after the load, so later checks compare with this level rather than assume an
        // empty stack.
        top = lua_gettop(ctx.GetState());
    }

    // the cursor and the Lua stack are where the test left them
    void ExpectUnmoved(int depth)
    {
        EXPECT_EQ(ctx.GetTableDepth(), depth);
        EXPECT_EQ(lua_gettop(ctx.GetState()), top);
    }

    LuaContext ctx;
    int top = 0;
};

}  // namespace

// Goes down to CalibInfos, Cameras, 1, Internal, Center, which is depth 5, then back up three
// levels to Cameras and down again through element 3 to depth 4.
TEST_F(SettingsTree, nested_tables_by_key_and_one_based_index)
{
    ASSERT_TRUE(ctx.BeginTable("CalibInfos", 0));
    EXPECT_STREQ(ctx.GetString("PatternType", 0), "HexTurtle");
    ASSERT_TRUE(ctx.BeginTable("Cameras", 0));
    // Cameras has tables at 1 and 3, a string at 5 and nothing at 2, so the expected array length
    // of 1 stops at the gap.
    EXPECT_EQ(ctx.GetType(nullptr, 1), LUA_TTABLE);
    EXPECT_EQ(ctx.GetType(nullptr, 2), LUA_TNIL);
    EXPECT_EQ(ctx.GetType(nullptr, 5), LUA_TSTRING);
    EXPECT_EQ(ctx.GetTableArraySize(), 1);
    ASSERT_TRUE(ctx.BeginTable(nullptr, 1));
    ASSERT_TRUE(ctx.BeginTable("Internal", 0));
    EXPECT_STREQ(ctx.GetString("Sensor", 0), "Cam1080");
    // The default is the opposite of the expected value, so false can only come from the stored
    // field.
    EXPECT_FALSE(ctx.GetBoolean("Mirror", 0, true));
    ASSERT_TRUE(ctx.BeginTable("Center", 0));
    EXPECT_DOUBLE_EQ(ctx.GetNumber(nullptr, 1), 640.5);
    EXPECT_DOUBLE_EQ(ctx.GetNumber(nullptr, 2), 360.25);
    ctx.EndTable();
    ctx.EndTable();
    ctx.EndTable();
    // Both failures must leave the cursor in Cameras, or entering element 3 next would look in the
    // wrong table. Element 2 is missing and create is not set; element 5 is a string, which create
    // does not replace.
    EXPECT_FALSE(ctx.BeginTable(nullptr, 2));
    EXPECT_FALSE(ctx.BeginTable(nullptr, 5, true));
    ASSERT_TRUE(ctx.BeginTable(nullptr, 3));
    EXPECT_TRUE(ctx.BeginTable("Internal", 0));
    EXPECT_STREQ(ctx.GetString("Sensor", 0), "Cam720");
    ExpectUnmoved(4);
    ctx.EndAllTable();
    ExpectUnmoved(0);
    // at the root a key is a global again
    EXPECT_EQ(ctx.GetType("CalibInfos", 0), LUA_TTABLE);
}

// Asks for each kind of value through getters of other types, with defaults chosen to differ from
// what a conversion would give.
TEST_F(SettingsTree, typed_getters_fall_back_to_defaults_on_missing_keys_and_wrong_types)
{
    ASSERT_TRUE(ctx.BeginTable("CalibInfos", 0));
    struct IntCase {
        const char* key;
        int64_t def;
        int64_t expected;
        bool isInt;
    };
    // Ratio reading as 2 and Negative as -2 pin truncation toward zero, where rounding down would
    // turn Negative into -3. Whole counts as an integer although GetInt and GetNumber can both
    // read it. The text, boolean and table rows give the default 7.
    const IntCase ints[] = {
        {"Missing", 7, 7, false},   {"PatternType", 7, 7, false}, {"DetectFromPrevious", 7, 7, false},
        {"Ratio", 7, 2, false},     {"Negative", 7, -2, false},   {"Whole", 7, 3, true},
        {"Huge", 7, 7, true},       {"PatternParams", 7, 7, false},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ctx.GetInt(c.key, 0, c.def), c.expected);
        EXPECT_EQ(ctx.IsInt(c.key, 0), c.isInt);
    }
    EXPECT_EQ(ctx.GetNumber("PatternType", 0, -1.5), -1.5);
    EXPECT_EQ(ctx.GetNumber("Missing", 0, -1.5), -1.5);
    EXPECT_EQ(ctx.GetNumber("Whole", 0, -1.5), 3.0);
    EXPECT_STREQ(ctx.GetString("Ratio", 0, "dflt"), "dflt");
    EXPECT_STREQ(ctx.GetString("Missing", 0, "dflt"), "dflt");
    EXPECT_EQ(ctx.GetString("Missing", 0), nullptr);
    // Lua treats any number as true, so asking twice with opposite defaults shows that GetBoolean
    // does not convert: each call returns its own default.
    EXPECT_TRUE(ctx.GetBoolean("Ratio", 0, true));
    EXPECT_FALSE(ctx.GetBoolean("Ratio", 0, false));
    EXPECT_TRUE(ctx.GetBoolean("DetectFromPrevious", 0, false));
    EXPECT_EQ(ctx.GetUserData("PatternType", 0), nullptr);
    ASSERT_TRUE(ctx.BeginTable("ImageSize", 0));
    EXPECT_EQ(ctx.GetInt(nullptr, 1), 1280);
    EXPECT_EQ(ctx.GetInt(nullptr, 3, -1), -1);
    // index 0 and negative indexes inside a table are stack positions
    EXPECT_EQ(ctx.GetInt(nullptr, 0, -1), -1);
    EXPECT_EQ(ctx.GetInt(nullptr, -100, -1), -1);
    ExpectUnmoved(2);
}

TEST_F(SettingsTree, setters_write_the_current_table_or_globals_and_nil_removes)
{
    // 2 to the power of 40 does not fit in 32 bits, so a narrowing anywhere between setter and
    // getter would show.
    ctx.SetInt("Count", 0, 1LL << 40);
    ctx.SetString("Name", 0, "front");
    EXPECT_EQ(ctx.GetInt("Count", 0), 1LL << 40);
    EXPECT_STREQ(ctx.GetString("Name", 0), "front");
    ASSERT_TRUE(ctx.DoString("assert(Count == 1 << 40 and Name == 'front')"));

    ASSERT_TRUE(ctx.BeginTable("CalibInfos", 0));
    // With create set, the missing BlankArea is made as an empty table and entered, and the two
    // numbers below become its elements 1 and 2.
    ASSERT_TRUE(ctx.BeginTable("BlankArea", 0, true));
    ctx.SetNumber(nullptr, 1, 2.5);
    ctx.SetNumber(nullptr, 2, 4800);
    ctx.EndTable();
    ctx.SetBoolean("DetectFromPrevious", 0, false);
    int marker = 0;
    // The address of marker is only a distinct pointer to store and compare. It goes in as light
    // user data, so Lua does not manage what it points to.
    ctx.SetUserData("Host", 0, &marker);
    EXPECT_EQ(ctx.GetType("Host", 0), LUA_TLIGHTUSERDATA);
    EXPECT_EQ(ctx.GetUserData("Host", 0), &marker);
    // Unlike the pointer above, this block is memory owned by Lua. The field Block refers to it,
    // which keeps it from being collected while the test compares addresses.
    void* block = ctx.NewUserData("Block", 0, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ctx.GetUserData("Block", 0), block);
    EXPECT_EQ(ctx.GetType("Block", 0), LUA_TUSERDATA);
    ctx.SetNil("PatternType", 0);
    // A null string stores nil, and a field set to nil is gone, so ImageSize disappears although
    // it held a table.
    ctx.SetString("ImageSize", 0, nullptr);
    ExpectUnmoved(1);
    ctx.EndTable();
    // Checks from the script side, independent of the getters: a failed assert raises an error and
    // DoString returns false.
    ASSERT_TRUE(ctx.DoString("assert(CalibInfos.BlankArea[1] == 2.5 and CalibInfos.BlankArea[2] == 4800)\n"
                             "assert(CalibInfos.DetectFromPrevious == false)\n"
                             "assert(CalibInfos.PatternType == nil and CalibInfos.ImageSize == nil)"));
}

// Runs every failing call from inside Cameras at depth 2 and checks depth and stack level once at
// the end, so a leak in any of them shows up there.
TEST_F(SettingsTree, failing_operations_leave_cursor_and_stack_as_they_were)
{
    ASSERT_TRUE(ctx.BeginTable("CalibInfos", 0));
    ASSERT_TRUE(ctx.BeginTable("Cameras", 0));
    EXPECT_FALSE(ctx.BeginTable("Missing", 0));
    EXPECT_FALSE(ctx.BeginTable(nullptr, 4));
    // an existing value of another type is neither entered nor replaced
    EXPECT_FALSE(ctx.BeginTable(nullptr, 5, true));
    EXPECT_EQ(ctx.GetType(nullptr, 5), LUA_TSTRING);
    // Index 0 and negative indexes mean stack positions even inside a table, and create cannot
    // make a table at a position that does not exist.
    EXPECT_FALSE(ctx.BeginTable(nullptr, 0, true));
    EXPECT_FALSE(ctx.BeginTable(nullptr, -3, true));
    // %d takes an int64_t from the variable arguments, so the literal needs the cast; a plain int
    // would have the wrong size.
    EXPECT_FALSE(ctx.CallFunction("NoSuchFunction(%d)", int64_t(1)));
    // One chunk fails while being parsed, the next while running; both must take their error
    // message off the stack.
    EXPECT_FALSE(ctx.DoString("this is not lua"));
    EXPECT_FALSE(ctx.DoString("error('boom')"));
    // Element 1 of Cameras is a table and could serve as a metatable, so the failure comes from
    // having no value on the stack to attach it to.
    EXPECT_FALSE(ctx.SetTableMeta(nullptr, 1));
    ctx.SetInt(nullptr, 0, 1);
    ctx.SetInt(nullptr, -1, 1);
    EXPECT_EQ(ctx.NewUserData(nullptr, -1, 8), nullptr);
    // Asks to pop three values that were never pushed; the level must not sink below where it was.
    ctx.PopStack(3);
    ExpectUnmoved(2);
    // Leaving tables at the root does nothing: the depth stays 0 instead of going negative.
    ctx.EndAllTable();
    ctx.EndTable();
    ctx.EndAllTable();
    ExpectUnmoved(0);
    EXPECT_FALSE(ctx.BeginTable(nullptr, 1));
    EXPECT_TRUE(ctx.BeginTable("CalibInfos", 0));
}

// The counts are both input and output: they go in as the room in each array and come back as the
// number written.
TEST_F(SettingsTree, table_keys_are_listed_sorted_within_the_callers_room)
{
    ASSERT_TRUE(ctx.BeginTable("CalibInfos", 0));
    ASSERT_TRUE(ctx.BeginTable("Cameras", 0));
    int indexes[8];
    // There is room for eight indexes and three come back. No names are wanted, so that array is
    // null and its count 0.
    int nameCount = 0, indexCount = 8;
    ctx.GetTableKeys(nullptr, indexes, nameCount, indexCount);
    ASSERT_EQ(indexCount, 3);
    EXPECT_EQ(indexes[0], 1);
    EXPECT_EQ(indexes[1], 3);
    EXPECT_EQ(indexes[2], 5);
    EXPECT_EQ(nameCount, 0);
    ctx.EndTable();

    // Room for three of nine names: the first three in sorted order are written and the rest
    // dropped.
    const char* names[3];
    nameCount = 3;
    indexCount = 0;
    ctx.GetTableKeys(names, nullptr, nameCount, indexCount);
    ASSERT_EQ(nameCount, 3);
    EXPECT_STREQ(names[0], "Cameras");
    EXPECT_STREQ(names[1], "DetectFromPrevious");
    EXPECT_STREQ(names[2], "Huge");
    EXPECT_EQ(indexCount, 0);
    nameCount = 0;
    ctx.GetTableKeys(nullptr, nullptr, nameCount, indexCount);
    // With null arrays the call only counts. The nine are the string keys of CalibInfos in the
    // settings script, so a field added there changes this number.
    EXPECT_EQ(nameCount, 9);
    ExpectUnmoved(1);
}

TEST(LuaContext, new_contexts_have_an_empty_global_environment)
{
    LuaContext bare;
    const char* const names[] = {"_G", "print", "load", "dofile", "require", "os", "io", "string", "math"};
    for (const char* name : names) {
        EXPECT_EQ(bare.GetType(name, 0), LUA_TNIL) << name;
    }
    // a table file that tries to reach the system fails to run
    EXPECT_FALSE(bare.DoString("os.execute('touch /tmp/never') Lens = {}"));
    EXPECT_FALSE(bare.DoString("io.open('/etc/passwd')"));
    // Table constructors and arithmetic belong to the language itself and work without any
    // library.
    EXPECT_TRUE(bare.DoString("Lens = { A = { FocalLength = 2 * 500 } }"));

    LuaContext some;
    // Choosing one library must not bring in others: print belongs to the base library and stays
    // nil.
    some.OpenLibraries(LuaContext::LIB_MATH);
    EXPECT_EQ(some.GetType("math", 0), LUA_TTABLE);
    EXPECT_EQ(some.GetType("os", 0), LUA_TNIL);
    EXPECT_EQ(some.GetType("print", 0), LUA_TNIL);
}

TEST(LuaContext, faulty_script_files_and_chunks_return_errors)
{
    LuaContext ctx;
    ctx.OpenLibraries(kScriptLibraries);
    std::string broken = TempPath("broken.lua");
    // Two closing braces are missing, so parsing fails before any statement runs, and Lens is
    // still nil further down.
    WriteFile(broken, "Lens = { FocalLength = 1000,\n  DistortionTable = {{30, 0.5}\n");
    EXPECT_FALSE(ctx.DoFile(broken.c_str()));
    EXPECT_FALSE(ctx.DoFile(TempPath("missing.lua").c_str()));
    EXPECT_FALSE(ctx.DoFile(nullptr));
    EXPECT_FALSE(ctx.DoString(nullptr));
    EXPECT_EQ(ctx.GetType("Lens", 0), LUA_TNIL);

    // precompiled chunks are refused, from files and strings alike
    ASSERT_TRUE(ctx.DoString("Dumped = string.dump(function() return 1 end)"));
    const char* dumped = ctx.GetString("Dumped", 0);
    ASSERT_NE(dumped, nullptr);
    std::string binary = TempPath("binary.luac");
    {
        // Goes to the Lua API for the length, because a dumped function contains zero bytes and
        // GetString returns only a pointer.
        lua_State* L = ctx.GetState();
        lua_getglobal(L, "Dumped");
        size_t len;
        const char* bytes = lua_tolstring(L, -1, &len);
        WriteFile(binary, std::string(bytes, len));
        lua_pop(L, 1);
    }
    EXPECT_FALSE(ctx.DoFile(binary.c_str()));
    // As a C string the dump ends at its first zero byte, but the mark of a binary chunk is its
    // very first byte, so the refusal does not depend on the rest.
    EXPECT_FALSE(ctx.DoString(dumped));
    EXPECT_EQ(lua_gettop(ctx.GetState()), 0);
    EXPECT_TRUE(ctx.DoString("Fine = 1"));
    std::remove(broken.c_str());
    std::remove(binary.c_str());
}

TEST(LuaContext, scripts_load_text_only_and_never_a_file_by_name)
{
    // a file that would set Ran if a script could run it
    const std::string path = TempPath("ran.lua");
    WriteFile(path, "Ran = true\n");
    struct Case {
        const char* what;
        std::string chunk;
        bool runs;
    };
    // Each chunk ends without an error even when nothing is loaded, through pcall or the test of
    // f, so DoString succeeds in every row and Ran alone tells whether the inner code ran. The
    // reader row hands out the dump once and then nil, which ends the input.
    const Case cases[] = {
        {"dofile", "pcall(dofile, '" + path + "')", false},
        {"loadfile", "pcall(function() loadfile('" + path + "')() end)", false},
        {"load of a precompiled chunk", "local f = load(string.dump(function() Ran = true end)); if f then f() end",
         false},
        {"load asking for binary mode", "local f = load(string.dump(function() Ran = true end), 'x', 'b'); if f then f() end",
         false},
        {"load of a precompiled chunk from a reader",
         "local d = string.dump(function() Ran = true end)\n"
         "local f = load(function() local p = d; d = nil; return p end); if f then f() end",
         false},
        {"load of text", "load('Ran = true')()", true},
        {"load of text with an environment", "local e = {}; load('Ran = true', 'x', 't', e)(); Ran = e.Ran", true},
    };
    // Covers both ways to get libraries: opened by the test itself and opened by the constructor
    // of LuaSettingInterface.
    LuaSettingInterface settings;
    LuaContext plain;
    plain.OpenLibraries(kScriptLibraries);
    for (LuaContext* ctx : {&plain, settings.GetImplement()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Cleared before each row, or a row that sets Ran would make the next one appear to
            // run.
            ctx->SetNil("Ran", 0);
            EXPECT_TRUE(ctx->DoString(c.chunk.c_str()));
            EXPECT_EQ(ctx->GetBoolean("Ran", 0, false), c.runs);
        }
        EXPECT_EQ(ctx->GetType("dofile", 0), LUA_TNIL);
        EXPECT_EQ(ctx->GetType("loadfile", 0), LUA_TNIL);
        EXPECT_EQ(lua_gettop(ctx->GetState()), 0);
    }
    std::remove(path.c_str());
}

TEST(LuaContext, calls_by_format_with_results_and_arguments)
{
    LuaContext ctx;
    ctx.OpenLibraries(kScriptLibraries);
    // Echo records its arguments in the global Seen, so the script can check the types it
    // received. RenderPage likewise writes a global, Page.
    ASSERT_TRUE(ctx.DoString(
        "function GetScreenSize() return 1920, 720 end\n"
        "function Echo(s, b, p) Seen = {s, b, p} return s end\n"
        "function Fails() error('no') end\n"
        "function Layout(n) return n * 2 end\n"
        "OverlayStudio = { RenderPage = function(t) Page = t end }\n"
        "Obj = { k = 3, Scaled = function(self, v) return self.k * v[1] end }\n"));
    int top = lua_gettop(ctx.GetState());

    int64_t w = 0, h = 0;
    // Placeholders take their arguments from left to right, so the result pointers come before the
    // call arguments.
    EXPECT_TRUE(ctx.CallFunction("%d, %d = GetScreenSize()", &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 720);
    int64_t layout = -1;
    EXPECT_TRUE(ctx.CallFunction("%d = Layout(%d)", &layout, int64_t(21)));
    EXPECT_EQ(layout, 42);
    double scaled = 0;
    // The colon passes Obj as self and the braces build a table around the number: 3 * 1.5 gives
    // 4.5.
    EXPECT_TRUE(ctx.CallFunction("%f = Obj:Scaled({%f})", &scaled, 1.5));
    EXPECT_DOUBLE_EQ(scaled, 4.5);

    // a string argument is a value: quotes and code in it stay text
    const char* hostile = "x') os.exit(1) --";
    const char* echoed = nullptr;
    EXPECT_TRUE(ctx.CallFunction("%s = Echo(%s, %b, %p)", &echoed, hostile, 1, &w));
    EXPECT_STREQ(echoed, hostile);
    ASSERT_TRUE(ctx.DoString("assert(Seen[2] == true and type(Seen[3]) == 'userdata')"));

    // results that do not come back leave their targets alone
    int64_t untouched = 5;
    // The null string arrives as nil and Echo returns it, so there is no number to store, yet the
    // call itself succeeds.
    EXPECT_TRUE(ctx.CallFunction("%d = Echo(%s)", &untouched, nullptr));
    EXPECT_EQ(untouched, 5);

    // Functions are looked up in the entered table alone: RenderPage is found there, while the
    // global GetScreenSize is not.
    ASSERT_TRUE(ctx.BeginTable("OverlayStudio", 0));
    EXPECT_TRUE(ctx.CallFunction("RenderPage(%f)", 0.25));
    EXPECT_FALSE(ctx.CallFunction("GetScreenSize()"));
    ctx.EndTable();
    EXPECT_EQ(ctx.GetNumber("Page", 0), 0.25);

    // Mixes functions that raise an error, names that do not exist and formats that do not form a
    // call. The arguments in the loop suit the rows with placeholders: a result pointer first,
    // then an integer.
    const char* failing[] = {"Fails()", "Missing()", "Missing.Deeper()", "%d = ", "= Fails()", "Obj:()",
                             "GetScreenSize", "1 + 2", "%d, = Layout(%d)", ""};
    for (const char* format : failing) {
        SCOPED_TRACE(format);
        EXPECT_FALSE(ctx.CallFunction(format, &layout, int64_t(1)));
    }
    EXPECT_FALSE(ctx.CallFunction(nullptr));
    EXPECT_EQ(lua_gettop(ctx.GetState()), top);
}

TEST(LuaContext, arbitrary_call_formats_and_chunks_never_break_the_state)
{
    LuaContext ctx;
    ctx.OpenLibraries(kScriptLibraries);
    ASSERT_TRUE(ctx.DoString("a = { b = function() return 1 end }  function b() end"));
    // There is no percent sign here on purpose of the call below: CallFunction gets no further
    // arguments, and a placeholder would make it read some that were not passed.
    const char alphabet[] = "ab.:(){}[] ,=\"'-+1\n";
    uint32_t seed = 12345;
    // A fixed seed makes a failing input repeat on each run. The upper 16 bits are returned
    // because the low bits of such a generator repeat after short cycles.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        // Lengths run from 0 to 11, and the minus one leaves out the terminating zero of the
        // alphabet.
        for (uint32_t len = next() % 12; len > 0; --len) text += alphabet[next() % (sizeof(alphabet) - 1)];
        // Whether the call succeeds is ignored here; what counts is that the stack is level again
        // after both.
        ctx.CallFunction(text.c_str());
        ctx.DoString(text.c_str());
        ASSERT_EQ(lua_gettop(ctx.GetState()), 0) << text;
    }
    // the random chunks may have replaced a: the state itself still works
    ASSERT_TRUE(ctx.DoString("a = { b = function() return 1 end }"));
    int64_t one = 0;
    EXPECT_TRUE(ctx.CallFunction("%d = a.b()", &one));
    EXPECT_EQ(one, 1);
}

namespace {

// Counts finalizer runs. It is global because a plain lua_CFunction carries no state of its own.
int g_released = 0;

int ReleaseHandle(lua_State*)
{
    ++g_released;
    return 0;
}

// Mod_Create(name, scale, flag): a user data whose metatable releases it
int CreateHandle(lua_State* L)
{
    // Wraps the calling state without owning it, so the end of this handler does not close the
    // state.
    LuaContext ctx(L);
    auto* host = static_cast<int*>(ctx.GetRegistryUserData("ModWorkInst"));
    // With no host registered the handler pushes nothing and returns 0, so the script receives no
    // values.
    if (!host) return 0;
    ++*host;
    ctx.AddStackTable();
    // No table is entered yet, and -1 is the table just pushed; entering it lets SetFunction write
    // a field of a table that exists only on the stack.
    EXPECT_TRUE(ctx.BeginTable(nullptr, -1));
    ctx.SetFunction("__gc", 0, ReleaseHandle);
    ctx.EndTable();
    auto* record = static_cast<double*>(ctx.AddStackUserData(sizeof(double) * 2));
    record[0] = ctx.GetStackNumber(2, -1.0);
    record[1] = static_cast<double>(ctx.GetStackInt(3, 9));
    // The user data is on top and the metatable below it at -2. The __gc field has to be set
    // before this step, since Lua marks an object for finalization only if the field is there when
    // the metatable is attached.
    EXPECT_TRUE(ctx.SetTableMeta(nullptr, -2));
    ctx.AddStackBoolean(ctx.GetStackBoolean(4, false));
    ctx.AddStackNumber(ctx.GetStackType(1));
    ctx.AddStackInt(ctx.GetStackString(1, "") == std::string("front") ? 1 : 0);
    // Lua takes the top four values: user data, boolean, type code and integer. The metatable
    // below them is not returned.
    return 4;
}

}  // namespace

TEST(LuaContext, handlers_read_arguments_push_results_and_attach_metatables)
{
    // Reset so that repeated runs in one process start from zero.
    g_released = 0;
    int host = 0;
    {
        LuaContext ctx;
        ctx.OpenLibraries(kScriptLibraries);
        ctx.RegisterFunction("Mod_Create", CreateHandle);
        // No host is stored yet, so the call returns nothing and r is an empty table.
        EXPECT_TRUE(ctx.DoString("r = { Mod_Create('front', 2.5, 'x', true) }"));
        EXPECT_EQ(ctx.GetType("r", 0), LUA_TTABLE);
        EXPECT_EQ(host, 0) << "no instance registered yet";

        ctx.SetRegistyUserData("ModWorkInst", &host);
        EXPECT_EQ(ctx.GetRegistryUserData("ModWorkInst"), &host);
        // kind is 4, the type code of the string 'front', and named is 1 because that argument
        // matched.
        EXPECT_TRUE(ctx.DoString("h, flag, kind, named = Mod_Create('front', 2.5, 'x', true)\n"
                                 "assert(type(h) == 'userdata' and getmetatable(h).__gc)\n"
                                 "assert(flag == true and kind == 4 and named == 1)"));
        EXPECT_EQ(host, 1);
        auto* record = static_cast<double*>(ctx.GetUserData("h", 0));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record[0], 2.5);
        EXPECT_EQ(record[1], 9.0) << "a string argument reads as the default";
        EXPECT_TRUE(ctx.DoString("h2 = Mod_Create()"));
        EXPECT_EQ(static_cast<double*>(ctx.GetUserData("h2", 0))[0], -1.0);
        ctx.SetRegistyUserData("ModWorkInst", nullptr);
        EXPECT_EQ(ctx.GetRegistryUserData("ModWorkInst"), nullptr);
        EXPECT_EQ(ctx.GetRegistryUserData(nullptr), nullptr);
        EXPECT_EQ(ctx.GetStackInt(1, 11), 11);
        EXPECT_EQ(ctx.GetStackType(-1), LUA_TNIL);
    }
    // The inner block has closed the state, which runs the finalizers still due: one for h, one
    // for h2. The first call created no user data.
    EXPECT_EQ(g_released, 2);
}

TEST(LuaContext, wrapped_and_copied_contexts_share_the_state_with_own_cursors)
{
    LuaContext owner;
    owner.OpenLibraries(kScriptLibraries);
    // The lookup finds the owning context from the bare state, and further down it still finds it
    // when asked through a wrapper.
    EXPECT_EQ(LuaContext::GetContext(owner.GetState()), &owner);
    ASSERT_TRUE(owner.DoString("A = { B = { C = 1 } }"));
    ASSERT_TRUE(owner.BeginTable("A", 0));
    {
        // The copy starts inside A like its source. Entering B moves the copy alone, so C is
        // visible to it and still missing for the owner.
        LuaContext copy(owner);
        EXPECT_EQ(copy.GetTableDepth(), 1);
        ASSERT_TRUE(copy.BeginTable("B", 0));
        EXPECT_EQ(copy.GetInt("C", 0), 1);
        EXPECT_EQ(owner.GetTableDepth(), 1);
        EXPECT_EQ(owner.GetType("C", 0), LUA_TNIL);

        // Built from the state rather than from a context, this one starts at the globals and sees
        // A directly.
        LuaContext wrapped(owner.GetState());
        EXPECT_EQ(wrapped.GetTableDepth(), 0);
        EXPECT_EQ(wrapped.GetType("A", 0), LUA_TTABLE);
        EXPECT_EQ(LuaContext::GetContext(wrapped.GetState()), &owner);
    }
    // the state outlives the copies
    EXPECT_EQ(owner.GetType("B", 0), LUA_TTABLE);
    EXPECT_EQ(LuaContext::GetContext(nullptr), nullptr);
}

namespace {

std::string RunStockLua(const std::string& script)
{
    std::string path = TempPath("check.lua");
    WriteFile(path, script);
    // Error output is merged into the result, so a script that fails, or a missing interpreter,
    // shows up in the comparison as text.
    std::string command = "lua5.4 " + path + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
        ::pclose(pipe);
    }
    std::remove(path.c_str());
    return output;
}

}  // namespace

TEST(LuaSettingInterface, saved_tree_reads_back_in_a_stock_interpreter)
{
    LuaSettingInterface settings;
    ASSERT_TRUE(settings.LoadFile(SCRIPTBIND_FIXTURE_DIR "/settings_tree.lua"));
    LuaContext* ctx = settings.GetImplement();
    ASSERT_TRUE(ctx->BeginTable("CalibInfos", 0));
    // Covers each escape the writer has except the carriage return. The space after \x01 ends the
    // hex escape, which would otherwise take in the letter e.
    ctx->SetString("Note", 0, "quote \" backslash \\ newline \n tab \t nul-free \x01 end");
    ctx->SetNumber("Third", 0, 1.0 / 3.0);
    // A plain 2 would read back as an integer; the script checks math.type to see that the float
    // subtype survived.
    ctx->SetNumber("Float", 0, 2.0);
    ctx->SetInt("Big", 0, INT64_MIN);
    ctx->SetNumber("Infinite", 0, HUGE_VAL);
    // A lambda without captures converts to lua_CFunction. Functions are left out of the text, so
    // Callback is expected to be nil after reading back.
    ctx->SetFunction("Callback", 0, [](lua_State*) { return 0; });
    ASSERT_TRUE(ctx->BeginTable("odd keys", 0, true));
    // end is a keyword and the next key has a space, so both need the bracketed form, as does the
    // integer key 7.
    ctx->SetInt("end", 0, 1);
    ctx->SetInt("with space", 0, 2);
    ctx->SetInt(nullptr, 7, 3);
    ctx->EndTable();
    ctx->EndTable();
    // the save works on the globals whatever the cursor
    ASSERT_TRUE(ctx->BeginTable("CalibInfos", 0));

    std::string path = TempPath("saved.lua");
    ASSERT_TRUE(settings.SaveFile(path.c_str()));
    EXPECT_EQ(ctx->GetTableDepth(), 1);

    std::string out = RunStockLua(
        "dofile('" + path + "')\n"
        "local c = CalibInfos\n"
        "print(c.PatternType, c.DetectFromPrevious, c.ImageSize[1], math.type(c.ImageSize[1]))\n"
        "print(c.Cameras[1].Internal.Center[1], c.Cameras[3].Internal.Sensor, c.Cameras[5], c.Cameras[2])\n"
        "print(c.Third == 1/3, math.type(c.Float), c.Big == math.mininteger, c.Infinite == math.huge)\n"
        "print(c.Note == 'quote \" backslash \\\\ newline \\n tab \\t nul-free \\1 end', c.Callback)\n"
        "print(c['odd keys']['end'], c['odd keys']['with space'], c['odd keys'][7])\n");
    EXPECT_EQ(out,
              "HexTurtle\ttrue\t1280\tinteger\n"
              "640.5\tCam720\tnot a table\tnil\n"
              "true\tfloat\ttrue\ttrue\n"
              "true\tnil\n"
              "1\t2\t3\n");

    // loading the saved text gives the same text again
    LuaSettingInterface reloaded;
    ASSERT_TRUE(reloaded.LoadFile(path.c_str()));
    std::string first, second;
    ASSERT_TRUE(LuaSettingInterface::Serialize(*ctx, "CalibInfos", first));
    ASSERT_TRUE(LuaSettingInterface::Serialize(*reloaded.GetImplement(), "CalibInfos", second));
    // Equal text relies on the sorted keys: the two states may traverse their tables in different
    // orders.
    EXPECT_EQ(first, second);
    std::remove(path.c_str());
}

TEST(LuaSettingInterface, unwritable_trees_fail_and_keep_the_previous_file)
{
    LuaSettingInterface settings;
    std::string path = TempPath("kept.lua");
    WriteFile(path, "CalibInfos = {}\n");
    // Builds three values that cannot be written: a tree that contains itself through Loop.Back, a
    // chain of 300 nested tables that passes the depth limit, and a function as the global itself.
    ASSERT_TRUE(settings.LoadString("CalibInfos = { Loop = {} }\nCalibInfos.Loop.Back = CalibInfos\n"
                                    "Deep = {}\nlocal t = Deep\nfor i = 1, 300 do t[1] = {} t = t[1] end\n"
                                    "Fn = print"));
    std::string text;
    // CalibInfos is met again while it is still being written, so serialization fails before any
    // file is opened. The old content and the absence of a .tmp file, checked below, follow from
    // that order.
    EXPECT_FALSE(settings.SaveFile(path.c_str()));
    EXPECT_FALSE(LuaSettingInterface::Serialize(*settings.GetImplement(), "Deep", text));
    EXPECT_FALSE(LuaSettingInterface::Serialize(*settings.GetImplement(), "Missing", text));
    EXPECT_FALSE(LuaSettingInterface::Serialize(*settings.GetImplement(), "Fn", text));
    EXPECT_FALSE(settings.SaveFile((TempPath("no_such_dir") + "/x.lua").c_str()));
    std::ifstream in(path);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "CalibInfos = {}\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::remove(path.c_str());
}
