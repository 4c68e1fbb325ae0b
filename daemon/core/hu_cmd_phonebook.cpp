// Head-unit commands of phone-book and call-log downloads.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trelk_log.h"
#include <platform/root_path.h>

#include "command_table.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "service_api.h"

namespace {

// Starts phone-book and call-log downloads and tells the head unit when they begin. Each download
// command stores its place code in g_phonebook_flag and sets g_phonebookStatus to 1.
// ON_READ_ALL_PHONEBOOK later consumes both, starting the stored download or reporting it as done.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

constexpr uint16_t kCallLogDefault = 20;
// Also keeps the limit within uint16_t, so the cast in ON_SET_COMBINED_CALLLOG loses nothing.
constexpr long kCallLogLimitMax = 1000;

// The old contact photos ("*.JPEG" of the photo folder) go before a new
// contact download; removed one by one, no shell is involved.
void remove_contact_photos() {
    std::string folder = root_path("/data/kvt");
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        size_t len = strlen(entry->d_name);
        // The length test keeps the pointer inside the name and spares a file called just ".JPEG".
        // The comparison is case-sensitive.
        if (len > 5 && strcmp(entry->d_name + len - 5, ".JPEG") == 0) {
            unlink((folder + "/" + entry->d_name).c_str());
        }
    }
    closedir(dir);
}

void prepare(uint8_t place) {
    g_phonebook_flag = place;
    g_phonebookStatus = 1;
}

// The old photos must be gone before pbap_start, or the removal could hit photos of the new
// download.
void contacts_command(const char *function, uint8_t source_and_place) {
    g_phonebook_source = source_and_place;
    g_photo_flag = 1;
    prepare(source_and_place);
    remove_contact_photos();
    sync();
    hu_sleep(1);
    LOGI("%s  photo(%d)", function, static_cast<int>(g_photo_flag.load()));
    send_phone_book_start();
    pbap_start(source_and_place);
}

void calllog_command(uint8_t place, uint16_t max_entries) {
    prepare(place);
    // Set before pbap_start, so the limit is in place when the download begins.
    g_pbap_calllog_max = max_entries;
    send_phone_book_start();
    pbap_start(place);
}

}  // namespace

void ON_SET_SIM_PHONE_BOOK(const char *) { contacts_command("ON_SET_SIM_PHONE_BOOK", 2); }

void ON_SET_PHONE_PHONE_BOOK(const char *) { contacts_command("ON_SET_PHONE_PHONE_BOOK", 1); }

void ON_SET_OUT_GOING_CALLLOG(const char *) { calllog_command(3, kCallLogDefault); }

void ON_SET_INCOMING_CALLLOG(const char *) { calllog_command(5, kCallLogDefault); }

void ON_SET_MISSED_CALLLOG(const char *) { calllog_command(4, kCallLogDefault); }

void ON_SET_COMBINED_CALLLOG(const char *arg) {
    char *end = nullptr;
    long limit = strtol(arg, &end, 10);
    // "50" gives 50 entries; an empty text, "0", "50x" and "1001" fall back to 20.
    bool valid = end != arg && *end == '\0' && limit >= 1 && limit <= kCallLogLimitMax;
    calllog_command(6, valid ? static_cast<uint16_t>(limit) : kCallLogDefault);
}

void ON_READ_ALL_PHONEBOOK(const char *) {
    if (g_phonebookStatus != 1) {
        LOGE("%s error: g_phonebookStatus %d\n", "ON_READ_ALL_PHONEBOOK", static_cast<int>(g_phonebookStatus.load()));
        send_ind("OK");
        return;
    }
    // Used up at once: a second read command finds 0 and only gets OK, until another download
    // command sets it again.
    g_phonebookStatus = 0;
    uint8_t place = g_phonebook_flag;
    // This place is already being downloaded, so no second start is made.
    if (place == g_nDownloadPlace) {
        LOGE("%s error: g_phonebook_flag == g_nDownloadPlace (%d)!", "ON_READ_ALL_PHONEBOOK", static_cast<int>(place));
    } else if (HfState.load() >= 3 && place != 0) {
        pbap_start(place);
    } else if (place < 3) {
        // With no download possible, a done event ends the request: places below 3 are contacts,
        // the rest call logs.
        send_phone_book_done();
    } else {
        send_calllog_done();
    }
    g_phonebook_flag = 0;
    send_ind("OK");
}

void ON_STOP_PHONEBOOK_DOWN(const char *) {
    pbap_download_stop();
    send_ind("OK");
}
