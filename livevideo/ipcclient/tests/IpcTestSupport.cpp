/*
 * Gives each client test a fresh start and collects what the client reports. A static object
 * builds a per-process root directory before main; SetUp then shortens the client's waits, starts
 * the Java VM, loads the library or restarts the client, and installs native callbacks, while
 * TearDown stops it. Reports arrive on two paths, one recorded by the Java class and one by the
 * callbacks here. Both are read as Call values with the kind of report in the first element.
 */
#include "IpcTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "TestJavaVm.h"

namespace ipc_test {

std::atomic<int64_t> DrivenClock::now{0};

namespace {

// The callbacks can run on a client thread while the test thread reads or clears g_native, so each
// access takes this lock.
std::mutex g_nativeLock;
std::vector<Call> g_native;

void OnNativeCmd(int cmd, int dataIndex, int64_t time) {
    std::lock_guard<std::mutex> guard(g_nativeLock);
    g_native.push_back({1, cmd, dataIndex, time});
}

void OnNativeConn(int connected) {
    std::lock_guard<std::mutex> guard(g_nativeLock);
    // Kind 0 marks a connection report and kind 1, above, a command; the last two places are
    // filler.
    g_native.push_back({0, connected, 0, 0});
}

// Before main, while the process has one thread.
struct RootSetup {
    std::string path;
    RootSetup() {
        box_sim::TakePrivateLoopback();
        const char* tmp = getenv("TMPDIR");
        // The process id keeps test programs running side by side apart. With TMPDIR unset or
        // empty and process 4321, the path is /tmp/ipc_client_test_4321.
        path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ipc_client_test_" + std::to_string(getpid());
        std::filesystem::create_directories(path + "/sdcard");
        std::filesystem::create_directories(path + "/data/property");
        // setenv may clash with getenv in another thread, which is why it has to happen this
        // early.
        setenv("HEADUNIT_ROOT", path.c_str(), 1);
    }
    ~RootSetup() {
        // The error_code overload does not throw on a filesystem error; an exception leaving a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
} g_root;

}  // namespace

const std::string& Root() { return g_root.path; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void Client::SetUp() {
    IpcTiming& t = ipc_timing();
    // Set before the client starts, on both paths below, so that it does not begin with other
    // waits.
    t.send_wait_ms = 100;
    t.receive_wait_ms = 20;
    t.handshake_pause_ms = 1;
    t.reconnect_pause_ms = 20;
    t.read_idle_ms = 2;
    t.queue_pause_ms = 1;
    t.index_poll_ms = 2;
    t.media_retry_ms = 10;
    t.media_idle_ms = 2;
    t.media_event_tick_ms = 2;
    env = test_jvm::Start(IPC_JAVA_CLASSES);
    test_jvm::SetStaticString(env, "android/os/Environment", "externalStorage", (Root() + "/sdcard").c_str());
    ipc = env->FindClass("com/tuvilo/tuviloipc/TuviloIPC");
    ASSERT_NE(nullptr, ipc);
    // Java's record is static and outlives a test. It is emptied before the client starts so that
    // early reports are kept.
    env->CallStaticVoidMethod(ipc, env->GetStaticMethodID(ipc, "clearCalls", "()V"));
    ASSERT_FALSE(env->ExceptionCheck());
    {
        std::lock_guard<std::mutex> guard(g_nativeLock);
        g_native.clear();
    }
    // JNI_OnLoad runs once per load, so only the first test gets the client started that way;
    // later ones must restart it after TearDown's uninit.
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        // JNI_OnLoad starts the client.
        jstring path = env->NewStringUTF(IPC_CLIENT_LIBRARY);
        env->CallStaticVoidMethod(ipc, env->GetStaticMethodID(ipc, "load", "(Ljava/lang/String;)V"), path);
        ASSERT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(path);
    } else {
        ASSERT_EQ(0, tuvilo_ipc_client_init());
    }
    tuvilo_ipc_set_cmd_callback(OnNativeCmd);
    tuvilo_ipc_set_conn_status_notif_callback(OnNativeConn);
}

void Client::TearDown() {
    // The client stops before the uid file goes, so it is not running while its files change, and
    // the next test begins without that file.
    tuvilo_ipc_client_uninit();
    std::error_code ec;
    std::filesystem::remove(Root() + "/data/property/persist.tuvilo.ipc.server_uid", ec);
    env->DeleteLocalRef(ipc);
    EXPECT_EQ(std::string::npos, test_jvm::Output().find("WARNING")) << test_jvm::Output();
}

std::vector<Call> Client::JavaCalls() {
    std::vector<Call> calls;
    jmethodID count = env->GetStaticMethodID(ipc, "callCount", "()I");
    jmethodID call = env->GetStaticMethodID(ipc, "call", "(I)[J");
    // The count is taken once, so calls recorded during the loop are left out.
    int n = env->CallStaticIntMethod(ipc, count);
    EXPECT_FALSE(env->ExceptionCheck());
    for (int i = 0; i < n; i++) {
        auto a = static_cast<jlongArray>(env->CallStaticObjectMethod(ipc, call, i));
        if (env->ExceptionCheck() || a == nullptr) break;
        Call c{};
        env->GetLongArrayRegion(a, 0, 4, reinterpret_cast<jlong*>(c.data()));
        EXPECT_FALSE(env->ExceptionCheck());
        // Freed on each round, as a long record would otherwise pile up local references.
        env->DeleteLocalRef(a);
        calls.push_back(c);
    }
    return calls;
}

std::vector<Call> Client::NativeCalls() {
    std::lock_guard<std::mutex> guard(g_nativeLock);
    // The copy is made while the lock is held, so the caller can walk it freely.
    return g_native;
}

std::vector<Call> Client::JavaCallsOf(int kind) {
    std::vector<Call> out;
    for (const Call& c : JavaCalls()) {
        if (c[0] == kind) out.push_back(c);
    }
    return out;
}

int Client::ConnReports(int connected) {
    int n = 0;
    // The comparison adds 1 or 0: for reports 1, 0, 1, asking for 1 gives 2.
    for (const Call& c : JavaCallsOf(0)) n += c[1] == connected;
    return n;
}

bool Client::WaitConnected() {
    // Looks at the record since SetUp, so it also holds if the link has dropped again.
    return Eventually([&] { return ConnReports(1) >= 1; });
}

}  // namespace ipc_test
