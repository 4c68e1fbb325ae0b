// vCard decoding throughput over a generated 5,000-contact phone book with
// photos, fed in the worker's message sizes, next to copying the same bytes
// in the same parts; and the peak memory decoding adds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hfp_api.h"
#include "hu_events.h"
#include "vcard_decoder.h"

uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kContacts = 5000;
constexpr size_t kPart = 7936;  // the worker's largest message
// A multiple of 3, so each photo encodes to exactly 4000 base64 characters without padding.
constexpr size_t kPhotoBytes = 3000;
constexpr int kRounds = 3;

// Adds up over every decode in the run, which is why main copies it after the first one.
long g_entries = 0;

// Packs three bytes into 24 bits and emits four 6-bit indexes. Missing bytes count as zero and
// their characters become '=': a lone "A" is 0x410000, giving indexes 16 and 16, so "QQ==".
std::string base64(const std::string &bytes) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

// vCard 3.0 as phones send it: N, FN, two numbers and a folded photo.
std::string phone_book() {
    std::string book;
    // A fixed seed gives the same photo bytes on every run, so results stay comparable.
    uint32_t seed = 7;
    for (int i = 0; i < kContacts; ++i) {
        std::string photo(kPhotoBytes, '\0');
        for (char &c : photo) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
        std::string line = "PHOTO;CHARSET=UTF-8;ENCODING=BASE64;TYPE=JPEG:" + base64(photo);
        book += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family" + std::to_string(i) + ";Given;;;\r\nFN:Given Family" +
                std::to_string(i) + "\r\nTEL;TYPE=CELL:+49 170 " + std::to_string(1000000 + i) +
                "\r\nTEL;TYPE=HOME:030-" + std::to_string(500000 + i) + "\r\n";
        // Folds the photo into lines of 75 characters: 75 first, then a space plus 74. The
        // property is 46 + 4000 = 4046 characters, so 54 continuation lines follow, the last one
        // shorter.
        book += line.substr(0, 75) + "\r\n";
        for (size_t at = 75; at < line.size(); at += 74) book += " " + line.substr(at, 74) + "\r\n";
        book += "END:VCARD\r\n";
    }
    return book;
}

// Keeps the fastest of kRounds runs, since other load on the machine can only make a run slower.
template <typename F>
double best_seconds(F run) {
    double best = 1e9;
    for (int i = 0; i < kRounds; i++) {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The field must include its colon, as the number is read straight after the matched prefix. atol
// skips the blanks and stops before the unit; a field that is not found gives 0.
long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    }
    return 0;
}

}  // namespace

// Counting alone keeps the cost of delivering events out of the measurement.
void send_phone_book_entry(const char *, int, const char *) { ++g_entries; }
void send_calllog_entry(int, char *, const char *, const char *) { ++g_entries; }

int main() {
    // Photo files are synced: a memory file system keeps the disk out of it.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path root = base / ("trelk_vcard_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "data/kvt");
    // Sends the photo files to the scratch directory, so it must be set before the first decode.
    // The log setting below does not replace one already in the environment.
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    setenv("HEADUNIT_LOG", "/dev/null", 0);

    const std::string book = phone_book();
    std::vector<char> part(kPart);
    // Copies each part into one reused buffer, as handle_data takes a writable pointer. The last
    // part may be shorter, and ending the object closes the decode before the next round starts.
    auto decode = [&] {
        g_EpbDownType = DOWN_PHONE_CONTACTS;
        g_photo_flag = 1;
        for (size_t at = 0; at < book.size(); at += kPart) {
            size_t n = std::min(kPart, book.size() - at);
            memcpy(part.data(), book.data() + at, n);
            handle_data(part.data(), static_cast<uint32_t>(n));
        }
        vcard_decoder_end_object();
    };

    // Peak memory: the high-water mark is reset just before one decode.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The book and the part buffer are already resident here, so subtracting this value leaves
    // what decoding added.
    long before_kb = status_kb("VmRSS:");
    decode();
    long peak_kb = status_kb("VmHWM:") - before_kb;
    const long entries_once = g_entries;

    const double decode_s = best_seconds(decode);
    std::vector<char> copy(book.size());
    // The baseline makes the same copy into the part buffer and then one out of it, so the ratio
    // sets decoding against merely moving the bytes.
    const double copy_s = best_seconds([&] {
        for (size_t at = 0; at < book.size(); at += kPart) {
            size_t n = std::min(kPart, book.size() - at);
            memcpy(part.data(), book.data() + at, n);
            memcpy(copy.data() + at, part.data(), n);
        }
    });
    // Must be counted before the directory is removed. Later rounds write the same file names
    // again, so the total stays at one per contact.
    size_t photos = 0;
    for (const auto &e : fs::directory_iterator(root / "data/kvt")) photos += e.is_regular_file();
    fs::remove_all(root);

    const double mb = book.size() / 1e6;
    printf("vcard_decode_5000_contacts: %.1f MB, %ld entries, %zu photos\n", mb, entries_once, photos);
    printf("vcard_decode_5000_contacts: %.0f cards/s, %.1f MB/s; copy of the same bytes %.2f ms, decode %.1f ms, "
           "ratio %.0f\n",
           kContacts / decode_s, mb / decode_s, copy_s * 1e3, decode_s * 1e3, decode_s / copy_s);
    printf("vcard_decode_5000_contacts: peak memory added by decoding %ld kB (book %.0f kB)\n", peak_kb,
           book.size() / 1e3);
    // Fails the run unless each card gave two entries and one photo. Checking for the 'B' of BEGIN
    // also makes use of the copied bytes.
    return entries_once == 2 * kContacts && photos == kContacts && copy[0] == 'B' ? 0 : 1;
}
