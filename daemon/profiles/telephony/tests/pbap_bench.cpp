// Phone-book download rate through the whole stack in one process (driven
// clock standing still, no pacing): a book of 5,000 contacts with photos
// pulled from the scripted phone-book server in packets of 16 KiB and then
// decoded by the phone-book task's vCard decoder; the share of that time
// spent in OBEX (reassembly of the same packets from frames of the same size
// and the header and parameter reads the client makes of each, timed alone)
// and in the vCard decoding.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hfp_api.h"
#include "hu_events.h"
#include "obex_conn.h"
#include "obex_packet.h"
#include "pbap_phone.h"
#include "phone_steps.h"
#include "vcard_decoder.h"

// What the decoder asks of the daemon around it: the phone's quirk number,
// the photo switch and the head unit's entry events (counted).
uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};
long g_bench_entries = 0;
void send_phone_book_entry(const char *, int, const char *) { ++g_bench_entries; }
void send_calllog_entry(int, char *, const char *, const char *) { ++g_bench_entries; }

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kContacts = 5000;
constexpr size_t kPart = 16000;      // body bytes per OBEX packet
constexpr uint32_t kFrame = 1000;    // RFCOMM frame size the phone agrees
constexpr int kRuns = 3;

std::string book() {
    std::string photo;
    for (int i = 0; i < 20; i++) photo += " /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsK\r\n";
    std::string out;
    char line[256];
    for (unsigned i = 0; i < kContacts; i++) {
        snprintf(line, sizeof line,
                 "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Contact%04u;Given;;;\r\nFN:Given Contact%04u\r\n"
                 "TEL;CELL:+4917%08u\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n",
                 i, i, i);
        out += line;
        out += photo;
        out += "\r\nEND:VCARD\r\n";
    }
    return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The whole download; 0 when it failed.
double download_seconds(const std::vector<uint8_t> &object, std::string *body) {
    PbapPhone rig;
    if (!rig.up()) {
        fprintf(stderr, "the stack did not come up\n");
        return 0;
    }
    book_user.max_packet = 0x4000;
    book_user.disconnect_after = false;
    sim::Script s = sim::pbap_server_open(19, kFrame);
    s.push_back({sim::Step::expect, "obex_connect", {}, {}});
    s.push_back({sim::Step::send, "obex_connect_rsp", {}, {}});
    sim::Script pull = sim::pbap_server_pull("telecom/pb.vcf", object, (object.size() + kPart - 1) / kPart, kContacts);
    s.insert(s.end(), pull.begin(), pull.end());
    rig.play(s);
    rig.start();
    const auto t0 = Clock::now();
    for (long i = 0; i < 50000000 && book_user.walk.size() < 2; i++) {
        rig.h->run();
        rig.wire->pump();  // false only means it had more than one turn's worth to deliver
    }
    double t = seconds_since(t0);
    if (book_user.body.size() != object.size()) {
        for (const std::string &w : book_user.walk) fprintf(stderr, "walk: %s\n", w.c_str());
        fprintf(stderr, "%zu of %zu bytes; %s\n", book_user.body.size(), object.size(), rig.wire->phone->summary().c_str());
        return 0;
    }
    *body = book_user.body;
    return t;
}

// The downloaded book through the decoder in the phone-book task's parts.
double vcard_seconds(const std::string &body) {
    constexpr size_t kTaskPart = 7936;
    std::vector<char> part(kTaskPart);
    g_EpbDownType = DOWN_PHONE_CONTACTS;
    g_photo_flag = 1;
    const auto t0 = Clock::now();
    for (size_t at = 0; at < body.size(); at += kTaskPart) {
        size_t n = std::min(kTaskPart, body.size() - at);
        memcpy(part.data(), body.data() + at, n);
        handle_data(part.data(), static_cast<uint32_t>(n));
    }
    vcard_decoder_end_object();
    return seconds_since(t0);
}

// The same packets through reassembly and the client's reads, alone.
double obex_seconds(const std::vector<uint8_t> &object) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at < object.size(); at += kPart) {
        size_t n = std::min(kPart, object.size() - at);
        std::vector<uint8_t> p = {0x90, 0, 0, 0x48, static_cast<uint8_t>((n + 3) >> 8), static_cast<uint8_t>(n + 3)};
        p.insert(p.end(), object.begin() + at, object.begin() + at + n);
        p[1] = static_cast<uint8_t>(p.size() >> 8);
        p[2] = static_cast<uint8_t>(p.size());
        packets.push_back(p);
    }
    ObexConn conn;
    memset(&conn, 0, sizeof conn);
    ObexConnReset(&conn);
    conn.receive_limit = 0x4000;
    volatile uint32_t sink = 0;
    const auto t0 = Clock::now();
    for (const auto &p : packets) {
        for (size_t at = 0; at < p.size(); at += kFrame) {
            size_t n = std::min<size_t>(kFrame, p.size() - at);
            auto *data = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(n)));
            memcpy(data, p.data() + at, n);
            uint8_t *packet = nullptr;
            uint16_t length = 0;
            if (ObexReceive(&conn, &packet, &length, static_cast<uint16_t>(n), data) != OBEX_RX_PACKET) continue;
            uint16_t size = 0, body_length = 0;
            uint8_t missed = 0;
            ObexGetPhonebookSize(packet, &size);
            ObexGetNewMissedCalls(packet, &missed);
            sink = sink + ObexFindBody(OBEX_KIND_RESPONSE, packet, &body_length) + body_length + size + missed;
            pfree(packet);
        }
    }
    double t = seconds_since(t0);
    ObexConnFree(&conn);
    return t;
}

}  // namespace

int main() {
    // Photo files go to a memory file system, removed at the end.
    namespace fs = std::filesystem;
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path root = base / ("trelk_pbap_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "data/kvt");
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    setenv("HEADUNIT_LOG", "/dev/null", 1);
    const std::string text = book();
    const std::vector<uint8_t> object(text.begin(), text.end());
    double best = 0, obex = 0, vcard = 0;
    for (int r = 0; r < kRuns; r++) {
        std::string body;
        double t = download_seconds(object, &body);
        if (t <= 0) {
            printf("phone-book download: failed\n");
            return 1;
        }
        double v = vcard_seconds(body);
        if (best == 0 || t + v < best + vcard) best = t, vcard = v;
        double o = obex_seconds(object);
        if (obex == 0 || o < obex) obex = o;
    }
    fs::remove_all(root);
    const double total = best + vcard;
    printf("phone-book download: %.0f contacts/s (%u contacts with photos, %.1f MB, %.3f s) through the whole stack and "
           "the vCard decoder\n",
           kContacts / total, kContacts, object.size() / 1e6, total);
    printf("phone-book download: share in OBEX %.1f%%, in vCard decoding %.1f%% (%ld entries decoded)\n",
           100.0 * obex / total, 100.0 * vcard / total, g_bench_entries / kRuns);
    return 0;
}
