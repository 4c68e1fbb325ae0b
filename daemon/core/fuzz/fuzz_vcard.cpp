// libFuzzer target: the vCard decoder of the phone-book worker. The first
// byte picks the download type, the photo flag and where the data is split
// in two parts; the rest is pulled phone-book data as a phone sends it.
// Every name and number reported must fit an event line, and photo files
// stay inside the photo folder.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hfp_api.h"
#include "hu_events.h"
#include "vcard_decoder.h"

uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};

namespace {

namespace fs = std::filesystem;
fs::path g_root;

void check_field(const char *text) {
    size_t n = strnlen(text, PBAP_FIELD_MAX + 1);
    if (n > PBAP_FIELD_MAX) __builtin_trap();
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == 0xFF) __builtin_trap();
    }
}

// Photo files may only appear in data/kvt; each run starts without them.
void check_and_clear_files() {
    for (const auto &e : fs::recursive_directory_iterator(g_root)) {
        if (!e.is_regular_file()) continue;
        if (e.path().parent_path() != g_root / "data/kvt") __builtin_trap();
        fs::remove(e.path());
    }
}

}  // namespace

void send_phone_book_entry(const char *name, int, const char *number) {
    check_field(name);
    check_field(number);
}
void send_calllog_entry(int, char *name, const char *number, const char *date) {
    check_field(name);
    check_field(number);
    check_field(date);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string pattern = (fs::temp_directory_path() / "fuzz_vcard_XXXXXX").string();
    char *dir = pattern.data();
    if (mkdtemp(dir) == nullptr) abort();
    g_root = dir;
    fs::create_directories(g_root / "data/kvt");
    setenv("HEADUNIT_ROOT", dir, 1);
    atexit([] { fs::remove_all(g_root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const uint32_t kTypes[] = {2, 3, 4, 5, 6, 7, 2, 6};
    g_EpbDownType = kTypes[data[0] & 7];
    g_photo_flag = (data[0] & 8) ? 1 : 0;
    g_phonetype = (data[0] & 16) ? 16 : 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = text.empty() ? 0 : (static_cast<size_t>(data[0]) * 131) % text.size();
    std::string first = text.substr(0, cut), second = text.substr(cut);
    handle_data(first.data(), static_cast<uint32_t>(first.size()));
    handle_data(second.data(), static_cast<uint32_t>(second.size()));
    vcard_decoder_end_object();
    check_and_clear_files();
    return 0;
}
