// vCard 2.1 and 3.0 lines to "PB" and "PG" events and photo files. Runs on
// the phone-book worker thread alone; its state is file-scope.
#include "vcard_decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trelk_log.h"

#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_events.h"
#include <platform/root_path.h>

std::atomic<uint32_t> g_EpbDownType{0};
std::atomic<uint32_t> g_pbap_vcard_count{0};

namespace {

constexpr const char *kPhotoDir = "/data/kvt";
constexpr uint32_t kProjectionPhone = 16;
constexpr const char *kPhotoPrefixes[] = {
    "PHOTO;ENCODING=BASE64;JPEG:",
    "PHOTO;CHARSET=UTF-8;ENCODING=BASE64;TYPE=JPEG:",
};

// The line being assembled.
char s_line[PBAP_MAX_LINE_LEN + 1];
uint16_t s_len = 0;
bool s_skip = false;        // the rest of an over-long line is dropped
bool s_eol_pending = false; // a line ended; its next byte tells whether it is folded
bool s_after_cr = false;
bool s_colon_seen = false;
bool s_qp_value = false;    // the line's parameters say QUOTED-PRINTABLE

// The card being decoded.
char s_name[PBAP_FIELD_MAX + 1];
char s_number[PBAP_FIELD_MAX + 1];
char s_date[PBAP_FIELD_MAX + 1];
bool s_fn_named = false;
bool s_dated = false;
bool s_reported = false;

// The photo of the current PHOTO property.
bool s_photo_mode = false;
int s_photo_fd = -1;
char *s_photo_buf = nullptr;
uint32_t s_photo_len = 0;
uint32_t s_photo_cap = 0;
bool s_photo_oversize = false;
char s_photo_file[PBAP_FIELD_MAX + 1];
// vCard 2.1 photos may go on in lines that are not indented, up to a blank
// line: such a line stays photo data while it holds only base64 text, and
// from its first other character on it is the next property's line.
bool s_photo_bare = false;
uint32_t s_photo_bare_from = 0;  // where the bare line began in the photo buffer

bool is_call_type(uint32_t type) { return type >= DOWN_DIALED && type <= DOWN_COMBINED; }

// Bytes that would end or split an event line never reach one.
bool event_safe(unsigned char c) { return c != '\r' && c != '\n' && c != 0xFF && c != '\0'; }

const char *value_of(const char *line) {
    const char *colon = strrchr(line + 1, ':');
    return colon != nullptr ? colon + 1 : line + strlen(line);
}

// Copies a value without the bytes drop_extra names, at most PBAP_FIELD_MAX.
void copy_field(char out[PBAP_FIELD_MAX + 1], const char *value, const char *drop_extra) {
    size_t n = 0;
    for (const char *p = value; *p != '\0' && n < PBAP_FIELD_MAX; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!event_safe(c) || strchr(drop_extra, c) != nullptr) continue;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// First byte of the value that is not a separator, with "=XX" pairs decoded.
unsigned char first_significant(const char *v) {
    for (const char *p = v; *p != '\0'; ++p) {
        if (*p == ';' || *p == ' ') continue;
        if (*p == '=' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            return static_cast<unsigned char>(hex_digit(p[1]) << 4 | hex_digit(p[2]));
        }
        return static_cast<unsigned char>(*p);
    }
    return 0;
}

struct Span {
    size_t begin;
    size_t end;
};

// Non-empty texts between ';', at most the first three.
int fields_of(const char *v, size_t len, Span spans[3]) {
    int count = 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && v[i] == ';') ++i;
        if (i >= len) break;
        size_t b = i;
        while (i < len && v[i] != ';') ++i;
        if (count < 3) spans[count] = {b, i};
        ++count;
    }
    return count;
}

void reorder(char *v, bool qp, bool wide) {
    size_t len = strlen(v);
    Span f[3];
    int count = fields_of(v, len, f);
    if (!qp && !wide && count >= 2) {
        // Family;Given;;; becomes Given;;;Family; and then Given ;;Family .
        const char *semi = strchr(v, ';');
        size_t head = static_cast<size_t>(semi - v) + 1;
        char *rotated = static_cast<char *>(malloc(len + 1));
        if (rotated == nullptr) return;
        memcpy(rotated, v + head, len - head);
        memcpy(rotated + (len - head), v, head);
        rotated[len] = '\0';
        for (size_t i = 0; i < len; ++i) {
            bool run_start = i == 0 || (rotated[i - 1] != ';' && rotated[i - 1] != '\\');
            v[i] = rotated[i] == ';' && run_start ? ' ' : rotated[i];
        }
        v[len] = '\0';
        free(rotated);
        return;
    }
    if ((qp || wide) && count >= 3) {
        char *swapped = static_cast<char *>(malloc(len + 1));
        if (swapped == nullptr) return;
        size_t n = 0;
        auto put = [&](size_t b, size_t e) {
            memcpy(swapped + n, v + b, e - b);
            n += e - b;
        };
        put(0, f[1].begin);
        put(f[2].begin, f[2].end);
        put(f[1].end, f[2].begin);
        put(f[1].begin, f[1].end);
        put(f[2].end, len);
        memcpy(v, swapped, len);
        free(swapped);
    }
}

void reset_card() {
    s_name[0] = s_number[0] = s_date[0] = '\0';
    s_fn_named = s_dated = s_reported = false;
}

bool is_base64_text(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

void photo_release() {
    s_photo_bare = false;
    free(s_photo_buf);
    s_photo_buf = nullptr;
    s_photo_len = s_photo_cap = 0;
    s_photo_oversize = false;
    if (s_photo_fd >= 0) close(s_photo_fd);
    s_photo_fd = -1;
    s_photo_mode = false;
}

void photo_start() {
    photo_release();
    vcard_photo_file_name(s_number, s_photo_file);
    if (s_photo_file[0] == '\0') {
        // A name from anything else of the number could reach outside the folder.
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: no number for the photo", "handle_pbap_line");
        return;
    }
    char relative[sizeof s_photo_file + 32];
    snprintf(relative, sizeof relative, "%s/%s.JPEG", kPhotoDir, s_photo_file);
    std::string path = root_path(relative);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0 || chmod(path.c_str(), 0666) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s open %s error %s", "handle_pbap_line", path.c_str(),
                            strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    s_photo_fd = fd;
    s_photo_mode = true;
}

void photo_append(char c) {
    if (c == ' ' || c == '\t') return;
    if (s_photo_len + 1 >= PBAP_PHOTO_MAX) {
        if (!s_photo_oversize) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: PHOTO OVERSIZE %d:%d", "handle_pbap_line",
                                static_cast<int>(s_photo_len), static_cast<int>(PBAP_PHOTO_MAX));
        }
        s_photo_oversize = true;
        return;
    }
    if (s_photo_len + 1 >= s_photo_cap) {
        uint32_t cap = s_photo_cap != 0 ? s_photo_cap * 2 : 8192;
        if (cap > PBAP_PHOTO_MAX) cap = PBAP_PHOTO_MAX;
        char *grown = static_cast<char *>(realloc(s_photo_buf, cap));
        if (grown == nullptr) {
            s_photo_oversize = true;
            return;
        }
        s_photo_buf = grown;
        s_photo_cap = cap;
    }
    s_photo_buf[s_photo_len++] = c;
}

// The photo's last folded line ended: decode it into its file.
void photo_finish() {
    if (s_photo_fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: 0 pbap_photo_fd == -1 DOWNLOAD PHOTO END",
                            "handle_pbap_line");
        photo_release();
        return;
    }
    uint32_t size = 0;
    if (s_photo_buf != nullptr) {
        s_photo_buf[s_photo_len] = '\0';
        // In place: every decoded byte lands behind the text still to be read.
        size = base64_decode(s_photo_buf, reinterpret_cast<uint8_t *>(s_photo_buf), s_photo_len);
    }
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = write(s_photo_fd, s_photo_buf + done, size - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: photo write %s", "handle_pbap_line",
                                strerror(errno));
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    fsync(s_photo_fd);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s 0 FINISH PHOTO(%s.JPEG) size(%d)", "handle_pbap_line",
                        s_photo_file, static_cast<int>(done));
    photo_release();
}

void report_call_record() {
    if (s_reported || s_number[0] == '\0') return;
    s_reported = true;
    pbap_send_entry(s_number);
}

void handle_name(const char *line) {
    bool fn_rule = g_phonetype == kProjectionPhone ||
                   (strstr(line, "QUOTED-PRINTABLE") != nullptr && strstr(line, "=D7=") != nullptr);
    if (fn_rule && strncmp(line, "FN", 2) == 0) {
        vcard_decode_name(line, strstr(line, "QUOTED") != nullptr, s_name);
        s_fn_named = true;
        return;
    }
    if (line[0] != 'N') return;
    if (line[1] != ':' && line[1] != ';') {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: name bad head\n", "handle_pbap_line");
        return;
    }
    if (s_fn_named && s_name[0] != '\0') return;
    vcard_decode_name(line, strstr(line, "QUOTED-PRINTABLE") != nullptr, s_name);
}

struct CallKind {
    const char *prefix;
    uint32_t type;
};
constexpr CallKind kCallKinds[] = {
    {"X-IRMC-CALL-DATETIME;MISSED", DOWN_MISSED},    {"X-IRMC-CALL-DATETIME;TYPE=MISSED", DOWN_MISSED},
    {"X-IRMC-CALL-DATETIME;RECEIVED", DOWN_RECEIVED}, {"X-IRMC-CALL-DATETIME;TYPE=RECEIVED", DOWN_RECEIVED},
    {"X-IRMC-CALL-DATETIME;DIALED", DOWN_DIALED},    {"X-IRMC-CALL-DATETIME;TYPE=DIALED", DOWN_DIALED},
};

void handle_pbap_line(const char *line) {
    if (line[0] == 'N' || line[0] == 'F') {
        if (strncmp(line, "FN", 2) == 0 || line[0] == 'N') {
            handle_name(line);
            return;
        }
    }
    if (strncmp(line, "TEL", 3) == 0) {
        copy_field(s_number, value_of(line), " -");
        uint32_t type = g_EpbDownType.load();
        if (!is_call_type(type)) {
            pbap_send_entry(s_number);
        } else if (s_dated) {
            // The date line came first: its record waited for the number.
            report_call_record();
        }
        return;
    }
    if (strncmp(line, "END:VCARD", 9) == 0) {
        // Records with a date were reported at their date or TEL line.
        if (is_call_type(g_EpbDownType.load()) && !s_dated) report_call_record();
        return;
    }
    if (strncmp(line, "BEGIN:VCARD", 11) == 0) {
        g_pbap_vcard_count.fetch_add(1);
        reset_card();
        return;
    }
    for (const CallKind &kind : kCallKinds) {
        if (strncmp(line, kind.prefix, strlen(kind.prefix)) != 0) continue;
        // A contact list keeps its type: only call histories take the record's.
        if (is_call_type(g_EpbDownType.load())) g_EpbDownType = kind.type;
        copy_field(s_date, value_of(line), "");
        s_dated = true;
        report_call_record();
        return;
    }
}

bool photo_prefix_complete() {
    if (g_photo_flag.load() == 0) return false;
    for (const char *prefix : kPhotoPrefixes) {
        size_t n = strlen(prefix);
        if (s_len == n && memcmp(s_line, prefix, n) == 0) return true;
    }
    return false;
}

void start_line() {
    s_len = 0;
    s_colon_seen = false;
    s_qp_value = false;
}

// A line and all its folded continuations are in.
void end_logical_line() {
    if (s_photo_mode) {
        photo_finish();
    } else if (!s_skip && s_len > 0) {
        s_line[s_len] = '\0';
        handle_pbap_line(s_line);
    }
    s_skip = false;
    start_line();
}

void append(char c);

// The bare line after a photo turned out to be a property: the photo ends
// before it, and the line is read as any other.
void photo_bare_line_is_property(char c) {
    std::string line;
    if (s_photo_len > s_photo_bare_from) {
        line.assign(s_photo_buf + s_photo_bare_from, s_photo_len - s_photo_bare_from);
        s_photo_len = s_photo_bare_from;
    }
    photo_finish();
    start_line();
    for (char kept : line) append(kept);
    append(c);
}

void append(char c) {
    if (s_skip) return;
    if (s_photo_mode) {
        if (s_photo_bare && !is_base64_text(c)) return photo_bare_line_is_property(c);
        photo_append(c);
        return;
    }
    if (s_len >= PBAP_MAX_LINE_LEN) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s pbap_len >= MAX_LINE_LEN", "handle_data");
        s_line[s_len] = '\0';
        handle_pbap_line(s_line);
        start_line();
        s_skip = true;
        return;
    }
    s_line[s_len++] = c;
    if (c == ':' && !s_colon_seen) {
        s_colon_seen = true;
        s_line[s_len] = '\0';
        char *params_end = s_line + s_len - 1;
        *params_end = '\0';
        s_qp_value = strcasestr(s_line, "QUOTED-PRINTABLE") != nullptr;
        *params_end = ':';
        if (photo_prefix_complete()) {
            photo_start();
            if (s_photo_mode) s_len = 0;
        }
    }
}

void feed(char c) {
    if (c == '\n' && s_after_cr) {
        s_after_cr = false;
        return;
    }
    s_after_cr = c == '\r';
    if (c == '\r') c = '\n';
    if (s_eol_pending) {
        s_eol_pending = false;
        if (c == ' ' || c == '\t') {  // a folded line goes on
            s_photo_bare = false;
            return;
        }
        if (s_photo_mode && c != '\n') {
            s_photo_bare = true;
            s_photo_bare_from = s_photo_len;
        } else {
            end_logical_line();
        }
    }
    if (c != '\n') {
        append(c);
        return;
    }
    // A soft line break joins the next line, but only inside a
    // quoted-printable value: a base64 or plain value ending in '=' is
    // complete as it is.
    if (!s_photo_mode && !s_skip && s_qp_value && s_len > 0 && s_line[s_len - 1] == '=') {
        --s_len;
        return;
    }
    s_eol_pending = true;
}

}  // namespace

void vcard_photo_file_name(const char *number, char out[PBAP_FIELD_MAX + 1]) {
    size_t n = 0;
    for (const char *p = number; p != nullptr && *p != '\0' && n < PBAP_FIELD_MAX; ++p) {
        char c = *p;
        if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#' || c == ',') out[n++] = c;
    }
    out[n] = '\0';
}

void vcard_decode_name(const char *line, bool qp, char out[PBAP_FIELD_MAX + 1]) {
    const char *value = value_of(line);
    size_t len = strlen(value);
    char *v = static_cast<char *>(malloc(len + 1));
    out[0] = '\0';
    if (v == nullptr) return;
    memcpy(v, value, len + 1);
    bool wide = first_significant(v) >= 0xE0 && first_significant(v) <= 0xEF;
    reorder(v, qp, wide);

    size_t n = 0;
    auto put = [&](unsigned char c) {
        if (event_safe(c) && n < PBAP_FIELD_MAX) out[n++] = static_cast<char>(c);
    };
    for (size_t i = 0; i < len; ++i) {
        char c = v[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '\\') {
            if (i + 1 < len) put(static_cast<unsigned char>(v[++i]));
            continue;
        }
        if (c == '=') {
            int digits = 0, byte = 0;
            while (digits < 2 && i + 1 < len) {
                int d = hex_digit(v[++i]);
                if (d < 0) continue;
                byte = byte << 4 | d;
                ++digits;
            }
            if (digits == 2) put(static_cast<unsigned char>(byte));
            continue;
        }
        if (c == ';') {
            if (n > 0 && !wide) put(' ');
            continue;
        }
        put(static_cast<unsigned char>(c));
    }
    free(v);
    if (n == PBAP_FIELD_MAX) {
        // Cut at a character boundary, not inside a multi-byte one.
        size_t end = n;
        while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) --end;
        if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
            unsigned char lead = static_cast<unsigned char>(out[end - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (n - (end - 1) < need) n = end - 1;
        }
    }
    if (!wide) {
        while (n > 0 && out[n - 1] == ' ') --n;
    }
    out[n] = '\0';
}

void pbap_send_entry(const char *number) {
    if (number == nullptr || number[0] == '\0') return;
    uint32_t type = g_EpbDownType.load();
    if (is_call_type(type)) {
        send_calllog_entry(static_cast<int>(type), s_name, number, s_date);
    } else if (type == DOWN_PHONE_CONTACTS) {
        send_phone_book_entry(s_name, 'P', number);
    } else if (type == DOWN_SIM_CONTACTS) {
        send_phone_book_entry(s_name, 'M', number);
    }
}

void handle_data(char *data, uint32_t len) {
    if (data == nullptr) return;
    for (uint32_t i = 0; i < len; ++i) feed(data[i]);
}

void vcard_decoder_reset(void) {
    photo_release();
    s_eol_pending = s_skip = s_after_cr = false;
    start_line();
    reset_card();
}

void vcard_decoder_end_object(void) {
    if (s_eol_pending) {
        s_eol_pending = false;
        end_logical_line();
    }
    if (s_photo_mode) photo_finish();
    photo_release();
    s_skip = false;
    s_after_cr = false;
    start_line();
    reset_card();
}
