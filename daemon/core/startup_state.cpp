/*
 * Keeps a few bytes of state in an anonymous shared mapping, so that a value written in one
 * process can be read in others forked after the mapping was made. trelk_map_shared_state
 * therefore has to run before the fork; until it succeeds the getters of shared bytes answer 0 and
 * their setters only log. The device addresses are ordinary globals instead, so each process has
 * its own copy, and the current address is read and written under a mutex.
 */
#include "startup.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "trelk_log.h"

#include "cmn.h"

namespace {

SharedProcessState *g_shared_state = nullptr;

std::mutex g_current_addr_mutex;
BdAddr g_current_addr{};
BdAddr g_local_addr{};

}  // namespace

uint8_t a2dp_mute_state = 0;

extern "C" bool trelk_map_shared_state(void) {
    void *p = mmap(nullptr, sizeof(SharedProcessState), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: mmap error", "main");
        g_shared_state = nullptr;
        sched_set_restart_state_ptr(nullptr);
        return false;
    }
    g_shared_state = static_cast<SharedProcessState *>(p);
    std::memset(g_shared_state, 0, sizeof *g_shared_state);
    sched_set_restart_state_ptr(&g_shared_state->restart_state);
    return true;
}

// The bytes are shared with other processes; volatile keeps every access real.
#define SHARED_BYTE(field) (reinterpret_cast<volatile SharedProcessState *>(g_shared_state)->field)

extern "C" uint8_t get_reboot(void) {
    return g_shared_state != nullptr ? SHARED_BYTE(restart_state) : 0;
}

extern "C" void set_reboot(uint8_t value) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %d", "set_reboot", value);
    if (g_shared_state != nullptr) {
        SHARED_BYTE(restart_state) = value;
    }
}

extern "C" uint8_t get_a2dpmute(void) {
    uint8_t v = g_shared_state != nullptr ? SHARED_BYTE(a2dp_mute) : 0;
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %d", "get_a2dpmute", v);
    return v;
}

extern "C" void set_a2dpmute(uint8_t value) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %d", "set_a2dpmute", value);
    if (g_shared_state != nullptr) {
        SHARED_BYTE(a2dp_mute) = value;
    }
}

extern "C" uint8_t get_btdebug(void) {
    uint8_t v = g_shared_state != nullptr ? SHARED_BYTE(debug) : 0;
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %d", "get_btdebug", v);
    return v;
}

extern "C" void set_btdebug(uint8_t value) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %d", "set_btdebug", value);
    if (g_shared_state != nullptr) {
        SHARED_BYTE(debug) = value;
    }
}

extern "C" void a2dp_mute_on(void) {
    // The mute is recorded twice: the plain global serves this process alone, the shared byte is
    // what other processes of the mapping see.
    a2dp_mute_state = 1;
    set_a2dpmute(1);
}

extern "C" void a2dp_mute_off(void) {
    a2dp_mute_state = 0;
    set_a2dpmute(0);
}

extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    std::lock_guard<std::mutex> lock(g_current_addr_mutex);
    // The second word packs two fields and its bits 8 to 15 are ignored: uap_nap 0x9ABC0078 gives
    // uap 0x78 and nap 0x9ABC. The lap is cut to its 24 bits.
    g_current_addr.lap = lap & 0xFFFFFFu;
    g_current_addr.uap = static_cast<uint8_t>(uap_nap & 0xFFu);
    g_current_addr.nap = static_cast<uint16_t>(uap_nap >> 16);
}

extern "C" void get_current_addr(BdAddr *out) {
    if (out == nullptr) {
        return;
    }
    // Copying under the lock keeps the three fields from one set_current_addr call together.
    std::lock_guard<std::mutex> lock(g_current_addr_mutex);
    *out = g_current_addr;
}

extern "C" void clear_current_addr(void) {
    std::lock_guard<std::mutex> lock(g_current_addr_mutex);
    g_current_addr = BdAddr{};
}

// Returns the global itself, not a copy, so what a caller writes through the pointer is what later
// callers read.
extern "C" BdAddr *get_local_addr(void) { return &g_local_addr; }

extern "C" uint8_t get_default_security_mode(void) { return 4; }

extern "C" void trelk_exit_process(const char *function) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ExitProcess", function);
    // _exit: other threads are still running, and static destructors run by
    // exit() would pull their state away under them.
    _exit(0);
}
