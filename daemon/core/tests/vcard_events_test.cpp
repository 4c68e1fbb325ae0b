/*
 * Receives the decoder's outgoing events in place of real senders and turns each into one text
 * line, such as PBname|P|number. Lines are appended under a lock to g_vcard_events, which the
 * tests compare with their expected lists. The fixture helpers load whole files as unchanged
 * bytes.
 */
#include "vcard_events_test.h"

#include <fstream>
#include <sstream>

#include "hu_events.h"

VcardEvents g_vcard_events;

namespace {
void record(const std::string &line) {
    std::lock_guard<std::mutex> g(g_vcard_events.lock);
    g_vcard_events.lines.push_back(line);
}
}  // namespace

void send_phone_book_entry(const char *name, int type, const char *number) {
    // The type is a character code, so 80 appears as P, while the call log type below is written
    // in decimal.
    record(std::string("PB") + name + "|" + static_cast<char>(type) + "|" + number);
}
void send_calllog_entry(int type, char *name, const char *number, const char *date) {
    record("PG" + std::to_string(type) + "|" + name + "|" + number + "|" + date);
}
void send_phone_book_done(void) { record("PC"); }
void send_calllog_done(void) { record("PE"); }

std::filesystem::path vcard_fixture_path(const std::string &name) {
    return std::filesystem::path(VCARD_FIXTURE_DIR) / name;
}

std::string vcard_fixture(const std::string &name) {
    std::ifstream in(vcard_fixture_path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
