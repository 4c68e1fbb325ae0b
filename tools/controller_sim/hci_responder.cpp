/*
 * Plays the controller's end of HCI. Host packets enter through on_host_packet, which records
 * commands and offers every packet long enough to parse to the attached phone first; a command or
 * ACL packet the phone leaves alone is answered with an event through out_. Download fragments
 * also gather in download_, and the one marked last has the whole compared with the patch image
 * read at construction. Wrong lengths, indexes or contents go into problems_ as text and do not
 * change the answer. The getters and summary read that record under one recursive lock, since some
 * of them call each other.
 */
#include "hci_responder.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

namespace {

constexpr uint8_t EVT_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_NUM_COMPLETED_PACKETS = 0x13;
constexpr uint8_t STATUS_UNKNOWN_COMMAND = 0x01;
constexpr uint8_t STATUS_REFUSED = 0x12;  // invalid parameters

constexpr uint16_t VS_READ_ROM_VERSION = 0xFC6D;
constexpr uint16_t VS_SET_UART_SPEED = 0xFC17;
constexpr uint16_t VS_DOWNLOAD = 0xFC20;
constexpr uint16_t WRITE_LOCAL_NAME = 0x0C13;
// Every fragment but the last must carry exactly this much after its index byte, which makes 253
// parameter bytes.
constexpr uint32_t FRAGMENT_DATA = 252;

// Commands the controller answers with Command Status (the result follows
// in its own event).
constexpr uint16_t status_commands[] = {
    0x0401, 0x0405, 0x0406, 0x040F, 0x0411, 0x0413, 0x0415, 0x0417, 0x0419, 0x041B, 0x041C,
    0x041D, 0x041F, 0x0428, 0x0429, 0x042A, 0x0801, 0x0803, 0x0804, 0x0805, 0x0806, 0x0807,
    0x080B, 0x0810,
};

// Return parameter bytes of Command Complete (status included); commands not
// listed return the status alone. handle: the first two return bytes after
// the status echo the command's connection handle.
struct ReturnShape {
    uint16_t opcode;
    uint8_t bytes;
    bool handle;
};
// The first byte counted is the status: {0x0809, 4, true} gives the status, two handle bytes and
// one zero byte.
constexpr ReturnShape return_shapes[] = {
    {0x0408, 7, false}, {0x040B, 7, false}, {0x040C, 7, false}, {0x040D, 7, false},
    {0x040E, 7, false}, {0x041A, 7, false}, {0x0420, 8, true},  {0x042B, 7, false},
    {0x042C, 7, false}, {0x042D, 7, false}, {0x042E, 7, false}, {0x042F, 7, false},
    {0x0430, 7, false}, {0x0433, 7, false}, {0x0434, 7, false}, {0x0809, 4, true},
    {0x080C, 5, true},  {0x080D, 3, true},  {0x080E, 3, false}, {0x0811, 3, true},
    {0x0C08, 3, true},  {0x0C09, 2, false}, {0x0C0D, 5, false}, {0x0C11, 2, false},
    {0x0C12, 3, false}, {0x0C14, 249, false}, {0x0C15, 3, false}, {0x0C17, 3, false},
    {0x0C19, 2, false}, {0x0C1B, 5, false}, {0x0C1D, 5, false}, {0x0C1F, 2, false},
    {0x0C21, 2, false}, {0x0C23, 4, false}, {0x0C25, 3, false}, {0x0C27, 5, true},
    {0x0C28, 3, true},  {0x0C29, 3, false}, {0x0C2B, 2, false}, {0x0C2D, 4, true},
    {0x0C2E, 2, false}, {0x0C36, 5, true},  {0x0C37, 3, true},  {0x0C38, 2, false},
    {0x0C39, 5, false}, {0x0C3B, 2, false}, {0x0C3D, 2, false}, {0x0C42, 2, false},
    {0x0C44, 2, false}, {0x0C46, 2, false}, {0x0C48, 2, false}, {0x0C51, 242, false},
    {0x0C55, 2, false}, {0x0C57, 33, false}, {0x0C58, 2, false}, {0x0C5F, 3, true},
    {0x0C60, 7, false}, {0x1001, 9, false}, {0x1002, 65, false}, {0x1003, 9, false},
    {0x1004, 11, false}, {0x1005, 8, false}, {0x1007, 2, false}, {0x1009, 7, false},
    {0x1401, 5, true},  {0x1402, 3, true},  {0x1403, 4, true},  {0x1405, 4, true},
    {0x1406, 14, true}, {0x1407, 9, true},
};

struct SpeedWordRow {
    uint32_t word;
    uint32_t baud;
};
// A new operating speed needs its row here, because check_download accepts a blob only if its
// speed word maps to exactly that baud, as 0x5008 does to 500000.
constexpr SpeedWordRow speed_words[] = {
    {0x701D, 115200}, {0x6008, 460800}, {0x5008, 500000},
    {0x6004, 921600}, {0x8002, 1500000}, {0x8001, 3000000},
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

std::string hex4(uint16_t v)
{
    char b[8];
    snprintf(b, sizeof b, "%04X", v);
    return b;
}

}  // namespace

// Leaves *out untouched when the name is unknown.
bool hci_profile(const std::string &name, HciProfile *out)
{
    // The values fill HciProfile by position, so a field moved or added there shifts them here.
    // The address data end at 16 + 6 = 22, the blob's size, and the speed word ends at 9 + 4 = 13,
    // so the reads in check_download stay inside the blob.
    if (name == "a") {
        *out = {"a", 6, 0x000B, 6, 0x005D, 0x8761, 2, "patch_8761a.bin", 22, 16, 9,
                {0xFF, 0xFF, 0xFF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87}, 1021, 255, 8, 16, 48};
        return true;
    }
    // The same bounds hold here: 39 + 6 = 45 for the address, 20 + 4 = 24 for the speed word. The
    // ROM version 0 selects the patch with chip id 1 in the image.
    if (name == "b") {
        *out = {"b", 10, 0x000B, 10, 0x005D, 0x8761, 0, "patch_8761b.bin", 45, 39, 20,
                {0xFF, 0xFF, 0xFF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87}, 1021, 255, 8, 16, 120};
        return true;
    }
    return false;
}

// expected_addr must be 12 hex digits in capitals, highest byte first: check_download compares it
// as text, and the answer to 0x1009 parses it pair by pair.
HciResponder::HciResponder(const HciProfile &profile, const std::string &patch_dir, uint32_t operating_baud,
                           const std::string &expected_addr)
    : profile_(profile), operating_baud_(operating_baud), expected_addr_(expected_addr), start_s_(sim_now_s())
{
    // A file that cannot be opened leaves image_ empty. That shows only when a download ends, as a
    // problem noted by check_download.
    std::ifstream f(patch_dir + "/" + profile.image_file, std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The lambdas keep a reference to sim and the handler keeps this, so both objects must live for as
// long as packets can pass between them.
void HciResponder::attach(ControllerSim &sim)
{
    // SCO data go unreliably, as the three-wire link carries them.
    out_ = [&sim](uint8_t type, std::vector<uint8_t> bytes) {
        if (type == TYPE_SCO)
            sim.send_unreliable(type, std::move(bytes));
        else
            sim.send_reliable(type, std::move(bytes));
    };
    // Called anew for each command, so the record holds the port speed at the time the command was
    // handled, not at attach.
    speed_ = [&sim] { return sim.port_speed(); };
    sim.set_handler([this](ControllerSim &, const Packet &p) { on_host_packet(p.type, p.payload); });
}

void HciResponder::attach_output(std::function<void(uint8_t, std::vector<uint8_t>)> out)
{
    out_ = std::move(out);
    // There is no port to ask, so commands are recorded with speed 0 and speed_after_change()
    // reports 0.
    speed_ = [] { return 0u; };
}

// The phone is given out_ as it stands now, so attach or attach_output has to come first. The
// pointer is kept but not owned; nullptr takes the phone away.
void HciResponder::set_peer(ScriptedPhone *phone)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    peer_ = phone;
    if (peer_ != nullptr)
        peer_->set_output(out_);
}

void HciResponder::set_faults(const HciFaultPlan &plan)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_ = plan;
}

// With both index bytes back at -1 the next fragment counts as number 0 and cannot pass for a
// repeat. The verdicts, fragments_total_ and downloads_ still describe the last finished download.
void HciResponder::reset_download()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    download_.clear();
    fragments_ = 0;
    last_index_ = -1;
    prev_index_ = -1;
}

void HciResponder::play_peer(const Script &script)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (peer_ != nullptr)
        peer_->play(script);
}

void HciResponder::poll_peer()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (peer_ != nullptr)
        peer_->poll();
}

bool HciResponder::peer_finished() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return peer_ != nullptr && peer_->finished();
}

std::string HciResponder::peer_summary() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return peer_ != nullptr ? peer_->summary() : std::string();
}

// A packet shorter than its header (3 bytes for commands and SCO, 4 for ACL) is ignored without a
// record, as is any other type. The lock stays held while the answer goes out.
void HciResponder::on_host_packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (type == TYPE_HCI_COMMAND && payload.size() >= 3) {
        uint16_t opcode = le16(payload.data());
        // Takes the smaller of the announced and the present length, so a short packet is not read
        // past its end and surplus bytes are cut off. A length byte of 4 with 2 bytes behind it
        // gives n = 2 and a problem.
        size_t n = std::min<size_t>(payload[2], payload.size() - 3);
        if (n != payload[2])
            problems_.push_back("command " + hex4(opcode) + " shorter than its length byte");
        std::vector<uint8_t> params(payload.begin() + 3, payload.begin() + 3 + n);
        // Has to come before any answer: on_command takes the port speed from seen_.back(), and
        // the record must also hold the commands that the phone answers.
        seen_.push_back({sim_now_s() - start_s_, opcode, params, speed_ ? speed_() : 0});
        std::vector<uint8_t> whole(payload.begin(), payload.begin() + 3 + n);
        // A command the phone takes does not reach on_command, so the fault plan does not apply to
        // it.
        if (peer_ != nullptr && peer_->on_host_packet(type, whole))
            return;
        on_command(opcode, params);
    } else if (type == TYPE_ACL && payload.size() >= 4) {
        if (peer_ != nullptr && peer_->on_host_packet(type, payload))
            return;
        // ACL packets for no phone are reported done at once.
        uint16_t handle = le16(payload.data()) & 0x0FFF;
        // The mask keeps the 12 handle bits and drops the flags above them. The event names one
        // handle with one finished packet: a first word of 0x2001 gives 13 05 01 01 00 01 00.
        out_(TYPE_HCI_EVENT, {EVT_NUM_COMPLETED_PACKETS, 5, 1, (uint8_t)handle, (uint8_t)(handle >> 8), 1, 0});
    } else if (type == TYPE_SCO && payload.size() >= 3) {
        // Without synchronous flow control SCO data are never reported done.
        if (peer_ != nullptr)
            peer_->on_host_packet(type, payload);
    }
}

// The length byte covers the 1 that lets the host send another command, the two opcode bytes and
// ret, so ret can hold at most 252 bytes. complete(0xFC17, {0}) sends 0E 04 01 17 FC 00.
void HciResponder::complete(uint16_t opcode, std::vector<uint8_t> ret)
{
    std::vector<uint8_t> ev = {EVT_COMMAND_COMPLETE, (uint8_t)(3 + ret.size()), 1, (uint8_t)opcode,
                               (uint8_t)(opcode >> 8)};
    ev.insert(ev.end(), ret.begin(), ret.end());
    out_(TYPE_HCI_EVENT, ev);
}

// Here the status stands before the command allowance and the opcode, unlike in Command Complete:
// status(0x0405, 0) sends 0F 04 00 01 05 04.
void HciResponder::status(uint16_t opcode, uint8_t st)
{
    out_(TYPE_HCI_EVENT, {EVT_COMMAND_STATUS, 4, st, 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)});
}

// Gives 0 for a word without a row.
uint32_t HciResponder::speed_word_baud(uint32_t word)
{
    for (const auto &r : speed_words)
        if (r.word == word)
            return r.baud;
    return 0;
}

// Runs before on_command looks at the fault plan, so the data are stored even when the answer is
// then dropped or refused. The host's repeat must therefore replace them and not add to them.
void HciResponder::on_fragment(const std::vector<uint8_t> &params, uint32_t speed)
{
    if (params.empty()) {
        problems_.push_back("empty download fragment");
        return;
    }
    uint8_t index = params[0];
    // A fragment whose answer was lost or refused comes again with the same
    // index byte; consecutive fragments never share one.
    if (fragments_ > 0 && index == prev_index_) {
        // Takes back the earlier copy and its count, so the checks below see the same fragment
        // number as the first time.
        download_.resize(download_.size() - prev_bytes_);
        fragments_--;
    } else if (fragments_ == 0 && (index & 0x80) && index == last_index_) {
        return;  // the last one again: the download is already checked
    }
    // Also true when fragment 0 is repeated, since its count was just taken back; the speed is
    // then noted again.
    if (fragments_ == 0)
        speed_after_change_ = speed;
    unsigned n = fragments_;
    // The index has seven bits and skips 0 when it wraps: fragment 127 carries 127, fragment 128
    // carries (0 % 127) + 1 = 1, fragment 254 carries 127 and fragment 255 carries 1 again. Only
    // the first fragment has index 0.
    uint8_t want = n <= 127 ? (uint8_t)n : (uint8_t)((n - 128) % 127 + 1);
    if ((index & 0x7F) != want)
        problems_.push_back("fragment " + std::to_string(n) + " carries index " + std::to_string(index & 0x7F) +
                            ", expected " + std::to_string(want));
    // The top bit marks the last fragment, the only one that may have another length.
    bool last = (index & 0x80) != 0;
    if (!last && params.size() != 1 + FRAGMENT_DATA)
        problems_.push_back("fragment " + std::to_string(n) + " carries " + std::to_string(params.size() - 1) +
                            " bytes");
    download_.insert(download_.end(), params.begin() + 1, params.end());
    // The whole byte is kept, top bit included, and compared whole with the next one; prev_bytes_
    // is the amount a repeat takes off the end.
    prev_index_ = index;
    prev_bytes_ = params.size() - 1;
    fragments_++;
    // The check needs download_ complete, so it runs before the clearing. last_index_ is kept
    // beyond it to recognise a repeat of the last fragment, which would otherwise start a new
    // download.
    if (last) {
        last_index_ = index;
        fragments_total_ = fragments_;
        check_download();
        // Counts every download that reached its last fragment, whatever the check found.
        downloads_++;
        download_.clear();
        fragments_ = 0;
        prev_index_ = -1;
    }
}

// Finds the patch for this ROM version in the image, then compares the first part of the download
// with it and reads the configuration blob that follows. The patch, the address and the speed are
// judged separately, so one mismatch does not hide another.
void HciResponder::check_download()
{
    checked_ = true;
    // Cleared first, so an early return leaves all three false and not with the results of an
    // earlier download.
    download_ok_ = addr_ok_ = speed_ok_ = false;
    if (image_.size() < 14 || memcmp(image_.data(), "Realtech", 8) != 0) {
        problems_.push_back("patch image " + profile_.image_file + " missing or without its signature");
        return;
    }
    uint16_t count = le16(&image_[12]);
    // Three arrays follow the 14-byte header: chip ids and lengths of 2 bytes each, then offsets
    // of 4 bytes, which makes 8 bytes per patch. With count 2 the ids start at 14, the lengths at
    // 18 and the offsets at 22, and the table ends at 30.
    size_t table_end = 14 + 8 * (size_t)count;
    if (image_.size() < table_end) {
        problems_.push_back("patch image table cut short");
        return;
    }
    for (uint16_t i = 0; i < count; i++) {
        // The first entry with the right chip id decides; with ROM version 2 that is id 3.
        if (le16(&image_[14 + 2 * i]) != profile_.rom_version + 1)
            continue;
        uint32_t length = le16(&image_[14 + 2 * count + 2 * i]);
        uint32_t offset = le32(&image_[14 + 4 * count + 4 * i]);
        // The first test keeps the comparison inside image_. The second makes sure that the patch
        // and a whole blob arrived, which the pointer reads below rely on.
        if ((size_t)offset + length > image_.size() || download_.size() != length + profile_.blob_bytes) {
            problems_.push_back("download of " + std::to_string(download_.size()) + " bytes, expected " +
                                std::to_string(length + profile_.blob_bytes));
            return;
        }
        download_ok_ = std::equal(download_.begin(), download_.begin() + length, image_.begin() + offset);
        if (!download_ok_)
            problems_.push_back("patch bytes differ from the image");
        const uint8_t *blob = download_.data() + length;
        if (le32(blob) != 0x8723AB55)
            problems_.push_back("configuration blob without its magic");
        const uint8_t *a = blob + profile_.blob_addr_at;
        char text[16];
        // The blob holds the address lowest byte first, so 66 55 44 33 22 11 prints as
        // 112233445566, the order of expected_addr_.
        snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
        addr_ok_ = expected_addr_ == text;
        if (!addr_ok_)
            problems_.push_back(std::string("blob address ") + text + ", expected " + expected_addr_);
        // Kept in a member so that summary() can show the word as received, even when it matches
        // no row.
        speed_word_ = le32(blob + profile_.blob_speed_at);
        speed_ok_ = speed_word_baud(speed_word_) == operating_baud_;
        if (!speed_ok_)
            problems_.push_back("blob speed word " + hex4((uint16_t)speed_word_) + " is not " +
                                std::to_string(operating_baud_));
        return;
    }
    problems_.push_back("no patch for ROM version " + std::to_string(profile_.rom_version));
}

// The order of the steps decides the answer: fragment data are stored first, then come dropped
// answers, forced errors, the commands with their own case, the Command Status list, the unknown
// groups and last the table of return lengths.
void HciResponder::on_command(uint16_t opcode, const std::vector<uint8_t> &params)
{
    uint32_t speed = seen_.back().port_speed;
    if (opcode == VS_DOWNLOAD)
        on_fragment(params, speed);
    // Tested before the error fault: if both name the same opcode, the errors begin only when
    // drop_count has run out.
    if (opcode == faults_.drop_opcode && faults_.drop_count > 0) {
        faults_.drop_count--;
        return;
    }
    if (opcode == faults_.error_opcode && faults_.error_count > 0) {
        // ~0u means for ever, so it is not counted down.
        if (faults_.error_count != ~0u)
            faults_.error_count--;
        complete(opcode, {STATUS_REFUSED});
        return;
    }
    const HciProfile &pr = profile_;
    switch (opcode) {
    // Values of two bytes go out low byte first: the subversion 0x8761 is sent as 61 87.
    case 0x1001:
        complete(opcode, {0, pr.hci_version, (uint8_t)pr.hci_revision, (uint8_t)(pr.hci_revision >> 8),
                               pr.lmp_version, (uint8_t)pr.manufacturer, (uint8_t)(pr.manufacturer >> 8),
                               (uint8_t)pr.lmp_subversion, (uint8_t)(pr.lmp_subversion >> 8)});
        return;
    case VS_READ_ROM_VERSION:
        complete(opcode, {0, pr.rom_version});
        return;
    case VS_SET_UART_SPEED:
        // The size is only noted and the answer is still success. The speed itself is judged
        // later, from the word in the blob.
        if (params.size() != 4)
            problems_.push_back("speed change with " + std::to_string(params.size()) + " parameter bytes");
        complete(opcode, {0});
        return;
    case VS_DOWNLOAD:
        // Echoes the index without its top bit, so a last fragment marked 0x85 is answered with
        // 05.
        complete(opcode, {0, params.empty() ? (uint8_t)0 : (uint8_t)(params[0] & 0x7F)});
        return;
    case WRITE_LOCAL_NAME:
        if (params.size() != 248)
            problems_.push_back("local name of " + std::to_string(params.size()) + " bytes");
        complete(opcode, {0});
        return;
    case 0x0C14: {
        // the name the host wrote last, NUL-padded to 248 bytes
        std::vector<uint8_t> r(249, 0);
        // The limit of 248 keeps an overlong name inside the reply; if no name was written, the
        // reply holds only zeros.
        if (const HciSeen *w = last_seen(WRITE_LOCAL_NAME))
            std::copy(w->params.begin(), w->params.begin() + std::min<size_t>(w->params.size(), 248), r.begin() + 1);
        complete(opcode, r);
        return;
    }
    case 0x1003: {
        std::vector<uint8_t> r = {0};
        r.insert(r.end(), pr.features, pr.features + 8);
        complete(opcode, r);
        return;
    }
    case 0x1005:
        complete(opcode, {0, (uint8_t)pr.acl_length, (uint8_t)(pr.acl_length >> 8), pr.sco_length,
                               (uint8_t)pr.acl_packets, (uint8_t)(pr.acl_packets >> 8), (uint8_t)pr.sco_packets,
                               (uint8_t)(pr.sco_packets >> 8)});
        return;
    case 0x1009: {
        std::vector<uint8_t> r = {0};
        // Goes through the text from its last pair to its first, because the address is sent
        // lowest byte first: 112233445566 goes out as 66 55 44 33 22 11.
        for (int i = 5; i >= 0; i--)
            r.push_back((uint8_t)std::stoul(expected_addr_.substr(2 * i, 2), nullptr, 16));
        complete(opcode, r);
        return;
    }
    default:
        break;
    }
    if (std::find(std::begin(status_commands), std::end(status_commands), opcode) != std::end(status_commands)) {
        status(opcode, 0);
        return;
    }
    // The upper six bits of an opcode are its group. Group 0x3F is vendor-specific, and the vendor
    // commands known here have already returned: an unlisted 0xFC01 ends here, while 0x0C18 has
    // group 3 and goes on.
    if ((opcode >> 10) == 0x3F || (opcode >> 10) == 0 || (opcode >> 10) > 8) {
        complete(opcode, {STATUS_UNKNOWN_COMMAND});
        return;
    }
    // A command without a row in the table still succeeds, with this status byte alone.
    std::vector<uint8_t> r = {0};
    for (const auto &s : return_shapes) {
        if (s.opcode != opcode)
            continue;
        r.resize(s.bytes, 0);
        // If the command brought no two handle bytes, the handle in the answer stays zero.
        if (s.handle && params.size() >= 2 && r.size() >= 3) {
            r[1] = params[0];
            r[2] = params[1];
        }
        break;
    }
    complete(opcode, r);
}

std::vector<HciSeen> HciResponder::commands() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return seen_;
}

// Each name write empties the list, so only what followed the last one remains. Before the first
// name write it holds all commands so far except fragments.
std::vector<uint16_t> HciResponder::host_setup() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<uint16_t> out;
    for (const auto &c : seen_) {
        if (c.opcode == WRITE_LOCAL_NAME)
            out.clear();
        else if (c.opcode != VS_DOWNLOAD)
            out.push_back(c.opcode);
    }
    return out;
}

unsigned HciResponder::fragments() const { std::lock_guard<std::recursive_mutex> l(mutex_); return fragments_total_; }
// Is -1 until a download has finished, and again after reset_download().
int HciResponder::last_index_byte() const { std::lock_guard<std::recursive_mutex> l(mutex_); return last_index_; }
bool HciResponder::download_checked() const { std::lock_guard<std::recursive_mutex> l(mutex_); return checked_; }
bool HciResponder::download_ok() const { std::lock_guard<std::recursive_mutex> l(mutex_); return download_ok_; }
bool HciResponder::blob_addr_ok() const { std::lock_guard<std::recursive_mutex> l(mutex_); return addr_ok_; }
bool HciResponder::blob_speed_ok() const { std::lock_guard<std::recursive_mutex> l(mutex_); return speed_ok_; }
uint32_t HciResponder::speed_after_change() const { std::lock_guard<std::recursive_mutex> l(mutex_); return speed_after_change_; }
unsigned HciResponder::downloads_completed() const { std::lock_guard<std::recursive_mutex> l(mutex_); return downloads_; }
std::vector<std::string> HciResponder::problems() const { std::lock_guard<std::recursive_mutex> l(mutex_); return problems_; }

// Takes no lock itself, so callers must hold mutex_. The pointer leads into seen_ and is good only
// until the next command is added.
const HciSeen *HciResponder::last_seen(uint16_t opcode) const
{
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->opcode == opcode)
            return &*it;
    return nullptr;
}

namespace {

// Stops at a NUL, after n bytes or at the end of b, whichever comes first, so padded and cut-off
// names both come out right.
std::string text_of(const std::vector<uint8_t> &b, size_t from, size_t n)
{
    std::string t;
    for (size_t i = from; i < from + n && i < b.size() && b[i] != 0; i++)
        t += (char)b[i];
    return t;
}

// Extended inquiry response: {length, type, data} structures until a zero
// length; names, 16-bit and 128-bit service lists and the rest by type.
std::string eir_text(const std::vector<uint8_t> &p)
{
    std::ostringstream s;
    size_t at = 1;  // after the FEC byte
    while (at < p.size() && p[at] != 0) {
        size_t len = p[at];
        // The length counts the type byte and the data but not itself; a structure that runs past
        // the end stops the walk.
        if (at + 1 + len > p.size())
            break;
        uint8_t type = p[at + 1];
        if (type == 0x08 || type == 0x09) {
            s << (type == 0x09 ? " name \"" : " short name \"") << text_of(p, at + 2, len - 1) << "\"";
        } else if (type == 0x02 || type == 0x03) {
            s << " 16-bit services";
            // The data end at at + 1 + len, and an odd last byte is left out. The bytes 03 03 0A
            // 11 print as service 110A.
            for (size_t i = at + 2; i + 1 < at + 1 + len; i += 2)
                s << " " << hex4((uint16_t)(p[i] | p[i + 1] << 8));
        } else if (type == 0x06 || type == 0x07) {
            s << " 128-bit services " << (len - 1) / 16;
        } else {
            // hex stays set on a stream until it is changed, so dec has to come back before the
            // byte count.
            s << " type 0x" << std::hex << (int)type << std::dec << " (" << len - 1 << " bytes)";
        }
        at += 1 + len;
    }
    return s.str();
}

}  // namespace

// Each value comes from the latest write of its command; a setting that was not written, or came
// with too few bytes, is left out of the line.
std::string HciResponder::settings() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::ostringstream s;
    s << "settings:";
    if (const HciSeen *c = last_seen(0x0C18); c && c->params.size() >= 2)
        s << " page timeout " << (c->params[0] | c->params[1] << 8) << ",";
    if (const HciSeen *c = last_seen(0x0C45); c && !c->params.empty())
        s << " inquiry mode " << (int)c->params[0] << ",";
    if (const HciSeen *c = last_seen(0x0C24); c && c->params.size() >= 3) {
        char cod[16];
        // The three bytes come lowest first: 0C 02 5A prints as 0x5A020C.
        snprintf(cod, sizeof cod, "0x%06X", c->params[0] | c->params[1] << 8 | c->params[2] << 16);
        s << " class of device " << cod << ",";
    }
    if (const HciSeen *c = last_seen(0x0C1A); c && !c->params.empty())
        s << " scan enable " << (int)c->params[0] << ",";
    if (const HciSeen *c = last_seen(WRITE_LOCAL_NAME))
        s << " local name \"" << text_of(c->params, 0, c->params.size()) << "\"";
    s << "\n";
    if (const HciSeen *c = last_seen(0x0C52))
        s << "extended inquiry response:" << eir_text(c->params) << "\n";
    return s.str();
}

// Calls host_setup() and settings() with the lock already held, which works only because the mutex
// is recursive. The text holds no times, so it changes only when the recorded state does.
std::string HciResponder::summary() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::ostringstream s;
    s << "profile " << profile_.name << ": " << seen_.size() << " HCI commands, " << downloads_
      << " download(s)\n";
    // These lines appear once a download has reached its last fragment, even if the check then
    // failed early.
    if (checked_) {
        s << "download: " << fragments_total_ << " fragments, last index byte 0x" << std::hex << last_index_
          << std::dec << ", patch " << (download_ok_ ? "matches" : "DIFFERS") << " the image, blob address "
          << (addr_ok_ ? "ok" : "WRONG") << ", speed word 0x" << std::hex << speed_word_ << std::dec << " "
          << (speed_ok_ ? "ok" : "WRONG") << "\n";
        s << "pty speed after the speed change: " << speed_after_change_ << "\n";
    }
    s << "host set-up:";
    for (uint16_t op : host_setup())
        s << " " << hex4(op);
    s << "\n";
    s << settings();
    for (const auto &p : problems_)
        s << "problem: " << p << "\n";
    return s.str();
}

}  // namespace sim
