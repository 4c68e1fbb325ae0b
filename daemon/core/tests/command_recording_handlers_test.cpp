// Handlers that only record what reached them, for the tests of the channel.
#include "command_fixture_test.h"
#include "command_table.h"

static void record_handler(const char *name, const char *arg)
{
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.handlers.emplace_back(name, arg ? arg : "<null>");
}

#define RECORDING_HANDLER(name) \
    void name(const char *arg) { record_handler(#name, arg); }
TRELK_COMMAND_HANDLERS(RECORDING_HANDLER)
#undef RECORDING_HANDLER
