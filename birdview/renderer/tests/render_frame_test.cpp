// The Lua host: module calls in every call format, the viewport rule read
// back from GL, script keys, re-initialisation, and scripts that fail.
#include <gtest/gtest.h>

#include <functional>

#include "GlContext.h"
#include "LensTable.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// A work module as the renderer's modules join the host.
int ProbePing(lua_State* state)
{
    // Arguments are read from stack index 1 upwards. The returned 1 tells Lua how many of the
    // pushed values are results.
    LuaContext lua(state);
    lua.AddStackInt(lua.GetStackInt(1) + 1);
    return 1;
}
void RegisterProbe(LuaContext* context) { context->RegisterFunction("Probe_Ping", ProbePing); }
// Runs during static initialisation, ahead of the first SetUp. The test for registered modules
// checks that the returned index is not negative.
const int kProbeModule = RenderFrame::RegistModule(RegisterProbe);

// SceneLoads counts on across loads, while the other counters and lists start afresh with each
// load, so a test can tell a reload from a re-initialisation. Each hook only records its call. A
// missing InitResult counts as success, since only an explicit false makes SystemInitialize return
// false.
const char kScene[] = R"(
SceneLoads = (SceneLoads or 0) + 1
Inits, Before, After, Resizes, Keys = 0, 0, 0, {}, {}
function SystemInitialize() Inits = Inits + 1; return InitResult ~= false end
RenderFrame.OnBeforeReinit = function() Before = Before + 1 end
RenderFrame.OnAfterReinit = function() After = After + 1 end
RenderFrame.OnScreenResize = function(w, h) Resizes[#Resizes + 1] = w .. "x" .. h end
RenderFrame.OnScriptKey = function(key) Keys[#Keys + 1] = key end
Probe = {}
function Probe.Twice(n) return n * 2 end
function Probe.Half(x) return x / 2 end
function Probe.Greet(s) return "hello " .. s end
function Probe.Same(p) return p end
function Probe.Not(b) return not b end
function Probe.Many() return 7, 0.5, "seven" end
function Probe.Store(n, s) Stored = s .. n end
function Probe.Fails() local broken = nil; return broken.part end
)";

// The host and its Lua state are shared by all tests in the process. SetUp loads the scene again
// to reset the recorded values, but a global the scene does not assign survives into the next
// test.
class ScriptHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureGlContext());
        m_frame = RenderFrame::GetInstance();
        m_lua = RenderFrame::GetLuaContext();
        WriteText(m_dir.File("scene.lua"), kScene);
        // Without this the count would carry over from earlier tests, and the check for exactly
        // one load would depend on test order.
        m_lua->SetNil("SceneLoads", 0);
        ASSERT_TRUE(m_frame->Initialize(m_dir.File("scene.lua").c_str()));
        m_frame->SetScreenSize(1920, 720);
    }
    // Fails a test that leaves a GL error behind, even if all its own checks passed.
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
    // A missing global reads as -1, a value no test here expects, so it cannot pass for a real
    // count.
    int64_t Global(const char* name) { return m_lua->GetInt(name, 0, -1); }
    // Reads one list entry, counted from 1, and gives an empty string if the table or the entry is
    // missing. The text is copied before EndTable because Lua may free a string once it is off the
    // stack. EndTable is called only after a successful BeginTable.
    std::string Element(const char* table, int index)
    {
        std::string value;
        if (m_lua->BeginTable(table, 0)) {
            const char* text = m_lua->GetString(nullptr, index, "");
            value = text;
            m_lua->EndTable();
        }
        return value;
    }
    TempDir m_dir;
    RenderFrame* m_frame = nullptr;
    LuaContext* m_lua = nullptr;
};

}  // namespace

// Formats left of the equals sign take addresses that receive results; those on the right take
// arguments. The integer format works with int64_t both ways, hence the explicit int64_t literals.
TEST_F(ScriptHost, module_functions_answer_in_every_call_format)
{
    int64_t twice = 0;
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%d = Twice(%d)", &twice, int64_t{21}));
    EXPECT_EQ(twice, 42);
    double half = 0;
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%f = Half(%f)", &half, 2.5));
    EXPECT_DOUBLE_EQ(half, 1.25);
    const char* greeting = nullptr;
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%s = Greet(%s)", &greeting, "bird"));
    EXPECT_STREQ(greeting, "hello bird");
    int marker = 0;
    void* same = nullptr;
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%p = Same(%p)", &same, static_cast<void*>(&marker)));
    EXPECT_EQ(same, &marker);
    bool negated = true;
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%b = Not(%b)", &negated, 1));
    EXPECT_FALSE(negated);
    int64_t n = 0;
    double x = 0;
    const char* s = nullptr;
    // Several results fill the addresses in the order in which the function returns them.
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "%d, %f, %s = Many()", &n, &x, &s));
    EXPECT_EQ(n, 7);
    EXPECT_DOUBLE_EQ(x, 0.5);
    EXPECT_STREQ(s, "seven");
    // No equals sign means no results are fetched, so the call is checked through the global it
    // sets. "five5" also shows that 5 arrived without a decimal part.
    EXPECT_TRUE(m_frame->CallModuleFunction("Probe", "Store(%d, %s)", int64_t{5}, "five"));
    EXPECT_STREQ(m_lua->GetString("Stored", 0, ""), "five5");

    // A missing table, a missing function and an error raised inside the function all come back as
    // false, without leaving the call by a Lua error.
    EXPECT_FALSE(m_frame->CallModuleFunction("NoSuchTable", "Twice(%d)", int64_t{1}));
    EXPECT_FALSE(m_frame->CallModuleFunction("Probe", "Missing()"));
    EXPECT_FALSE(m_frame->CallModuleFunction("Probe", "Fails()"));
}

TEST_F(ScriptHost, registered_modules_reach_the_script)
{
    EXPECT_GE(kProbeModule, 0);
    ASSERT_TRUE(m_frame->LoadScriptString("Pinged = Probe_Ping(41)"));
    EXPECT_EQ(Global("Pinged"), 42);
}

// The arguments are x, y, width and height as fractions of the 1920x720 screen, then an optional
// rotation. At 90 degrees the axes swap: width 0.5 becomes a height of 360, and y is (1 - 0 - 0.5)
// * 720 = 360. At 270 degrees x is (1 - 0 - 0.5) * 1920 = 960. -90 equals 270, and 45 is treated
// as no rotation.
TEST_F(ScriptHost, viewport_and_scissor_follow_the_rotation_rule_in_gl)
{
    struct Case {
        const char* args;
        GLint box[4];
    } const cases[] = {
        {"0, 0, 0.5, 1, 90", {0, 360, 1920, 360}},
        {"0, 0, 0.5, 1", {0, 0, 960, 720}},
        {"0.25, 0, 0.5, 1, 180", {480, 0, 960, 720}},
        {"0, 0, 0.25, 0.5, 270", {960, 0, 960, 180}},
        {"0, 0, 0.25, 0.5, -90", {960, 0, 960, 180}},
        {"0.1, 0.2, 0.3, 0.4, 45", {192, 144, 576, 288}},
    };
    for (const Case& c : cases) {
        for (const char* function : {"SetViewport", "SetScissor"}) {
            std::string command = std::string("RenderFrame.") + function + "(" + c.args + ")";
            ASSERT_TRUE(m_frame->LoadScriptString(command.c_str())) << command;
            GLint box[4] = {};
            // The fourth letter tells the two names apart, V for SetViewport and S for SetScissor,
            // and so picks the GL state to read back.
            glGetIntegerv(function[3] == 'V' ? GL_VIEWPORT : GL_SCISSOR_BOX, box);
            EXPECT_EQ(std::vector<GLint>(box, box + 4), std::vector<GLint>(c.box, c.box + 4)) << command;
        }
    }
    ASSERT_TRUE(m_frame->LoadScriptString("W, H = RenderFrame.GetScreenSize()"));
    EXPECT_EQ(Global("W"), 1920);
    EXPECT_EQ(Global("H"), 720);
}

TEST_F(ScriptHost, text_before_the_first_equals_sign_is_the_script_key)
{
    WriteText(m_dir.File("calib.lua"), "CalibFile = 'front.lua'\nOther = 1\n");
    ASSERT_TRUE(m_frame->LoadScriptFile(m_dir.File("calib.lua").c_str()));
    ASSERT_TRUE(m_frame->LoadScriptString("SceneStudio = SceneStudio or {} ; Drag = (1 < 2)"));
    ASSERT_TRUE(m_frame->LoadScriptString("Probe.Half(1.0)"));
    // The key keeps the space before the equals sign. Only the first equals sign of a whole file
    // or command counts, so Other and Drag add no keys and the third entry stays empty.
    EXPECT_EQ(Element("Keys", 1), "CalibFile ");
    EXPECT_EQ(Element("Keys", 2), "SceneStudio ");
    EXPECT_EQ(Element("Keys", 3), "") << "no key for a command without an equals sign";
}

TEST_F(ScriptHost, requested_reinit_runs_without_reloading_the_scene)
{
    // Setting the flag from a command triggers the work before LoadScriptString returns. Inits
    // goes from 1, left by SetUp, to 2, while SceneLoads stays at 1.
    ASSERT_TRUE(m_frame->LoadScriptString("SystemFlag.SystemReinit = true"));
    EXPECT_EQ(Global("SceneLoads"), 1);
    EXPECT_EQ(Global("Inits"), 2);
    EXPECT_EQ(Global("Before"), 1);
    EXPECT_EQ(Global("After"), 1);
    EXPECT_EQ(Element("Resizes", 2), "1920x720");
    ASSERT_TRUE(m_lua->BeginTable("SystemFlag", 0));
    // The fallback is true, so the check passes only if the flag is present and has been set back
    // to false.
    EXPECT_FALSE(m_lua->GetBoolean("SystemReinit", 0, true));
    m_lua->EndTable();
    EXPECT_EQ(Element("Keys", 1), "") << "a re-initialisation is no script key";
}

TEST_F(ScriptHost, failing_scripts_are_logged_with_luas_message)
{
    WriteText(m_dir.File("broken.lua"), "function Broken( return end\n");
    // Each script is wrapped in a function so that it runs inside the loop, after capturing has
    // begun, and not while the table is built.
    struct Case {
        const char* what;
        std::function<bool()> run;
        const char* message;
    } const cases[] = {
        {"chunk that does not load", [&] { return m_frame->LoadScriptString("x = = 1"); }, "unexpected symbol near '='"},
        {"chunk that fails running", [&] { return m_frame->LoadScriptString("local scene = nil; scene.broke = 1"); },
         "attempt to index a nil value"},
        {"script file that does not load", [&] { return m_frame->LoadScriptFile(m_dir.File("broken.lua").c_str()); },
         "near 'return'"},
        {"scene that does not load", [&] { return m_frame->Initialize(m_dir.File("broken.lua").c_str()); },
         "near 'return'"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.run()) << c.what;
        // Both captures are ended before the checks, so a failure message is printed normally and
        // the next case can start its own capture.
        std::string out = testing::internal::GetCapturedStdout();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
    EXPECT_FALSE(m_frame->LoadScriptFile(m_dir.File("missing.lua").c_str()));
}

TEST_F(ScriptHost, scene_commands_run_no_file_by_name_and_no_precompiled_chunk)
{
    WriteText(m_dir.File("other.lua"), "Ran = true\n");
    const std::string other = m_dir.File("other.lua");
    // pcall absorbs an error in the first two chunks, and the third calls f only if load returned
    // something. All three commands therefore succeed, and Ran alone shows whether the inner code
    // was executed.
    const std::string chunks[] = {
        "pcall(dofile, '" + other + "')",
        "pcall(function() loadfile('" + other + "')() end)",
        "local f = load(string.dump(function() Ran = true end), 'x', 'bt'); if f then f() end",
    };
    for (const std::string& chunk : chunks) {
        // Cleared each time so that one chunk's result cannot be taken for the next one's.
        m_lua->SetNil("Ran", 0);
        EXPECT_TRUE(m_frame->LoadScriptString(chunk.c_str())) << chunk;
        EXPECT_FALSE(m_lua->GetBoolean("Ran", 0, false)) << chunk;
    }
    // the renderer's own loader still runs script files
    EXPECT_TRUE(m_frame->LoadScriptFile(other.c_str()));
    EXPECT_TRUE(m_lua->GetBoolean("Ran", 0, false));
}

TEST_F(ScriptHost, a_false_system_initialize_fails_initialisation)
{
    // The scene never assigns InitResult, so the value is still there when SystemInitialize runs
    // again. It is put back to true at the end because the Lua state outlives this test.
    ASSERT_TRUE(m_frame->LoadScriptString("InitResult = false"));
    EXPECT_FALSE(m_frame->Initialize(nullptr));
    ASSERT_TRUE(m_frame->LoadScriptString("InitResult = true"));
    EXPECT_TRUE(m_frame->Initialize(nullptr));
}

TEST_F(ScriptHost, startup_chunk_and_camera_tables_join_every_initialisation)
{
    RenderFrame::SetStartupScript("StartupRuns = (StartupRuns or 0) + 1");
    // The path goes in as a global and is joined in Lua, so it needs no quoting inside the chunk.
    m_lua->SetString("Fixtures", 0, CALIBRATION_FIXTURES);
    ASSERT_TRUE(m_frame->LoadScriptString(
        "CameraDistoration = { LensSpec = Fixtures .. '/lenses.lua', SensorSpec = Fixtures .. '/sensors.lua' }"));
    EXPECT_TRUE(m_frame->Initialize(nullptr));
    EXPECT_TRUE(m_frame->Initialize(nullptr));
    // The startup script belongs to the class, not to this fixture, so leaving it set would run it
    // in later tests too. Two initialisations with it set give a count of 2.
    RenderFrame::SetStartupScript(nullptr);
    EXPECT_EQ(Global("StartupRuns"), 2);
    // The focal length is found by lens name, which shows that the table named by LensSpec was
    // read during initialisation.
    EXPECT_FLOAT_EQ(CameraLens::GetLensFocal("WideLens"), 1000.0f);
}
