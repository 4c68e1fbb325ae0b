/*
 * Plays the controller end of a three-wire UART link over a pty. poll_once() reads host bytes,
 * unwraps them into frames and hands each to handle_frame(), which applies the acknowledgement,
 * checks the sequence number and calls the handler. Reliable packets go out through backlog_ and
 * window_, and every outgoing packet ends in send_packet(), which injects the faults, records and
 * writes. Resending happens only inside poll_once(), so the caller has to keep calling it. The
 * private helpers take no lock and rely on their caller holding mutex_; it is recursive so that a
 * handler, called with it held, can send answers.
 */
#include "sim_controller.h"

#include <chrono>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim {

namespace {

// Must stay below 8: sequence numbers wrap at 8, and a full window of 8 would make "nothing
// acknowledged" and "all acknowledged" the same number. The low three bits of config_field tell
// the host the same size.
constexpr unsigned window_size = 4;
constexpr double retransmit_s = 0.25;

// Compared as prefixes, so a CONFIG that carries a configuration field after its two bytes still
// matches.
const std::vector<uint8_t> msg_sync = {0x01, 0x7E};
const std::vector<uint8_t> msg_sync_resp = {0x02, 0x7D};
const std::vector<uint8_t> msg_config = {0x03, 0xFC};
const std::vector<uint8_t> msg_config_resp = {0x04, 0x7B};
// Configuration field: window 4, no out-of-frame flow control, check on.
constexpr uint8_t config_field = 0x14;

bool starts_with(const std::vector<uint8_t> &p, const std::vector<uint8_t> &prefix)
{
    return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// Integers in a btsnoop file are big-endian, so the bytes are split out by hand rather than
// written in the machine's own order.
void put32(FILE *f, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    fwrite(b, 1, 4, f);
}

struct SpeedName {
    speed_t constant;
    uint32_t baud;
};

// termios gives a speed as a B constant, which need not equal the baud rate, hence the lookup. A
// speed missing here reads as 0, and pace() then adds no delay.
constexpr SpeedName speeds[] = {
    {B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
    {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600},
    {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
    {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

double sim_now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

ControllerSim::ControllerSim() : start_s_(sim_now_s()) {}

ControllerSim::~ControllerSim()
{
    if (snoop_)
        fclose(snoop_);
    if (text_log_)
        fclose(text_log_);
    if (slave_fd_ >= 0)
        close(slave_fd_);
    if (master_fd_ >= 0)
        close(master_fd_);
    if (!link_path_.empty())
        unlink(link_path_.c_str());
}

// On failure the descriptors opened so far stay in their members and the destructor closes them.
bool ControllerSim::open(const std::string &link_path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0)
        return false;
    const char *slave = ptsname(master_fd_);
    if (slave == nullptr)
        return false;
    slave_fd_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0)
        return false;
    // No echo or line editing before the host sets the port up.
    struct termios tio;
    tcgetattr(slave_fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_fd_, TCSANOW, &tio);
    // With a non-blocking master, a host that stops reading shows up as EAGAIN in send_packet(),
    // which can then give the frame up instead of hanging with the lock held.
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
    // A link left behind by an earlier run would make symlink() fail.
    unlink(link_path.c_str());
    if (symlink(slave, link_path.c_str()) != 0)
        return false;
    // Set only once the link exists, because the destructor unlinks whatever path is stored here.
    link_path_ = link_path;
    return true;
}

bool ControllerSim::open_btsnoop(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    snoop_ = fopen(path.c_str(), "wb");
    if (snoop_ == nullptr)
        return false;
    fwrite("btsnoop", 1, 8, snoop_);  // with its terminating zero
    put32(snoop_, 1);
    // Datalink type 1002 is HCI UART (H4): each record starts with the packet type byte, which
    // record() writes ahead of the payload.
    put32(snoop_, 1002);
    fflush(snoop_);
    return true;
}

bool ControllerSim::open_log(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    text_log_ = fopen(path.c_str(), "w");
    return text_log_ != nullptr;
}

void ControllerSim::set_faults(const Faults &f)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_ = f;
}

void ControllerSim::set_handler(PacketHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler_ = std::move(handler);
}

bool ControllerSim::active() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return state_ == State::active;
}

std::vector<LogEntry> ControllerSim::log() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return log_;
}

unsigned ControllerSim::snoop_records() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return snoop_records_;
}

// Counts sent packets only; those still waiting in backlog_ are not included.
unsigned ControllerSim::unacked() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return (unsigned)window_.size();
}

uint32_t ControllerSim::read_speed() const
{
    // The master reports the settings the host made on the slave.
    struct termios tio;
    if (master_fd_ < 0 || tcgetattr(master_fd_, &tio) != 0)
        return 0;
    speed_t s = cfgetospeed(&tio);
    for (const SpeedName &n : speeds)
        if (n.constant == s)
            return n.baud;
    return 0;
}

void ControllerSim::set_line_pacing(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    line_pacing_ = on;
}

void ControllerSim::pace(size_t bytes) const
{
    uint32_t speed = read_speed();
    if (!line_pacing_ || speed == 0)
        return;
    // Example: 100 bytes at 115200 baud take 100 * 11 * 1000000 / 115200 = 9548 microseconds. The
    // 64-bit product matters, as a full 4096-byte read would overflow 32 bits.
    std::this_thread::sleep_for(std::chrono::microseconds((uint64_t)bytes * 11u * 1000000u / speed));
}

uint32_t ControllerSim::port_speed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return read_speed();
}

// Drops the backlog too, unlike a restart by the host, which keeps it. Reliable packets queued
// from here on wait until the host's CONFIG makes the link active again.
void ControllerSim::restart()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    state_ = State::uninitialised;
    rx_expected_ = 0;
    tx_next_seq_ = 0;
    window_.clear();
    backlog_.clear();
    Packet p;
    p.type = TYPE_LINK_CONTROL;
    p.payload = msg_sync;
    send_packet(p);
}

// The log and the text file take every packet with its verdict; the capture takes only HCI packets
// whose verdict is "ok", so damaged, lost and resent ones stay out of it.
void ControllerSim::record(bool from_host, const Packet &p, const std::string &verdict)
{
    LogEntry e{sim_now_s() - start_s_, from_host, p, read_speed(), verdict};
    log_.push_back(e);
    if (text_log_) {
        fprintf(text_log_, "%10.6f %s rel=%d seq=%u ack=%u type=%u len=%zu speed=%u %s\n", e.time_s,
                from_host ? "host->ctrl" : "ctrl->host", p.reliable ? 1 : 0, p.seq, p.ack, p.type,
                p.payload.size(), e.speed, verdict.c_str());
        fflush(text_log_);
    }
    bool hci = p.type >= TYPE_HCI_COMMAND && p.type <= TYPE_HCI_EVENT;
    if (snoop_ && hci && verdict == "ok") {
        uint32_t len = (uint32_t)p.payload.size() + 1;
        // Bit 0 is set for controller to host, bit 1 for commands and events: a host command gives
        // 2, an event 3, ACL data 0 from the host and 1 from the controller.
        uint32_t flags = (from_host ? 0u : 1u) | ((p.type == TYPE_HCI_COMMAND || p.type == TYPE_HCI_EVENT) ? 2u : 0u);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Capture stamps are wall-clock microseconds moved from the Unix epoch to the btsnoop one,
        // while the log uses monotonic seconds since the start.
        uint64_t stamp = (uint64_t)tv.tv_sec * 1000000ull + (uint64_t)tv.tv_usec + 0x00DCDDB30F2F8000ull;
        // Original and captured length are equal because packets are stored whole; both count the
        // type byte, so a 3-byte payload gives 4.
        put32(snoop_, len);
        put32(snoop_, len);
        put32(snoop_, flags);
        put32(snoop_, 0);
        put32(snoop_, (uint32_t)(stamp >> 32));
        put32(snoop_, (uint32_t)stamp);
        fputc(p.type, snoop_);
        fwrite(p.payload.data(), 1, p.payload.size(), snoop_);
        fflush(snoop_);
        snoop_records_++;
    }
}

// Takes the packet by value and fills in the acknowledgement number at the moment of sending, so a
// resend carries the current one. With withhold_acks the number stays as the caller left it.
std::string ControllerSim::send_packet(Packet p, bool count_for_faults, bool captured_before)
{
    if (!faults_.withhold_acks)
        p.ack = rx_expected_;
    std::string verdict = "ok";
    std::vector<uint8_t> raw = build_packet(p);
    // 0 marks a frame that is not counted, which keeps pure acks from shifting the fault rhythm.
    // With corrupt_crc_every at 3, counted frames 3, 6 and 9 are hit.
    unsigned n = count_for_faults ? ++frames_sent_ : 0;
    bool bad_crc = n && faults_.corrupt_crc_every && n % faults_.corrupt_crc_every == 0;
    bool bad_escape = n && faults_.corrupt_escape_every && n % faults_.corrupt_escape_every == 0;
    if (bad_crc && p.has_crc) {
        // Changed before SLIP coding, so the frame still unwraps properly and only its check
        // fails.
        raw.back() ^= 0x5A;
        verdict = "corrupt-crc";
    }
    std::vector<uint8_t> wire = slip_wrap(raw);
    if (bad_escape) {
        // Normally lands after the opening C0 and the first header byte. If that byte is itself
        // C0, coded DB DC, the insertion splits the pair into DB DB 01 DC, which is still an
        // invalid escape.
        wire.insert(wire.begin() + 2, {0xDB, 0x01});
        verdict = "corrupt-escape";
    }
    // What does not fit into the host's UART buffer is lost from the middle
    // of the frame on, as on a serial line.
    int unread = 0;
    if (faults_.host_buffer_bytes && slave_fd_ >= 0 && ioctl(slave_fd_, FIONREAD, &unread) == 0 &&
        (size_t)unread + wire.size() > faults_.host_buffer_bytes) {
        verdict = "overrun";
        // With a limit of 64 and 50 bytes unread, a 20-byte frame is cut to 14; with 64 or more
        // unread nothing of it is left.
        wire.resize(faults_.host_buffer_bytes > (unsigned)unread ? faults_.host_buffer_bytes - (unsigned)unread : 0);
    }
    if (faults_.silent)
        verdict = "withheld";
    else if (captured_before && verdict == "ok")
        verdict = "resent";
    record(false, p, verdict);
    if (faults_.silent || master_fd_ < 0)
        return verdict;
    pace(wire.size());
    size_t done = 0;
    while (done < wire.size()) {
        ssize_t w = write(master_fd_, wire.data() + done, wire.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                struct pollfd pfd = {master_fd_, POLLOUT, 0};
                if (poll(&pfd, 1, 100) <= 0)
                    return verdict;  // host is not reading; the frame is lost like on a wire
                continue;
            }
            return verdict;
        }
        done += (size_t)w;
    }
    return verdict;
}

void ControllerSim::send_pure_ack()
{
    if (faults_.withhold_acks)
        return;
    Packet p;
    p.type = TYPE_ACK;
    send_packet(p, false);
}

void ControllerSim::send_reliable(uint8_t type, std::vector<uint8_t> payload)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    backlog_.push_back({0, type, std::move(payload)});
    flush_backlog();
}

// Numbers are given here and not when a packet is queued, so a backlog kept across a host restart
// goes out with the new numbering.
void ControllerSim::flush_backlog()
{
    while (!backlog_.empty() && window_.size() < window_size && state_ == State::active) {
        Outstanding o = std::move(backlog_.front());
        backlog_.erase(backlog_.begin());
        o.seq = tx_next_seq_;
        tx_next_seq_ = (uint8_t)((tx_next_seq_ + 1) & 7);
        Packet p;
        p.reliable = true;
        p.seq = o.seq;
        p.type = o.type;
        p.payload = o.payload;
        reliable_sent_++;
        if (faults_.out_of_sequence_every && reliable_sent_ % faults_.out_of_sequence_every == 0)
            p.seq = (uint8_t)((p.seq + 1) & 7);  // the copy kept for resending is right
        window_.push_back(std::move(o));
        // Stays false when the first copy was damaged or withheld; the first good resend then
        // enters the capture instead.
        window_.back().captured = send_packet(p) == "ok";
        last_reliable_send_s_ = sim_now_s();
    }
}

void ControllerSim::send_unreliable(uint8_t type, std::vector<uint8_t> payload)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Packet p;
    p.type = type;
    p.payload = std::move(payload);
    send_packet(p);
}

// Resends the whole window in order with the original sequence numbers. One timer, restarted by
// each new reliable packet and by each round of resends, covers all of them.
void ControllerSim::check_retransmit()
{
    if (window_.empty() || sim_now_s() - last_reliable_send_s_ < retransmit_s)
        return;
    for (Outstanding &o : window_) {
        Packet p;
        p.reliable = true;
        p.seq = o.seq;
        p.type = o.type;
        p.payload = o.payload;
        if (send_packet(p, true, o.captured) == "ok")
            o.captured = true;
    }
    last_reliable_send_s_ = sim_now_s();
}

void ControllerSim::handle_link_control(const Packet &p)
{
    Packet answer;
    answer.type = TYPE_LINK_CONTROL;
    if (starts_with(p.payload, msg_sync)) {
        // backlog_ is kept here and goes out after the next CONFIG.
        if (state_ == State::active) {
            // Host restarted its side: start over.
            state_ = State::uninitialised;
            rx_expected_ = 0;
            tx_next_seq_ = 0;
            window_.clear();
        }
        answer.payload = msg_sync_resp;
        send_packet(answer);
    } else if (starts_with(p.payload, msg_config)) {
        answer.payload = msg_config_resp;
        answer.payload.push_back(config_field);
        // The response leaves before flush_backlog(), so the host sees the link configured ahead
        // of the first queued packet. A repeated CONFIG on an active link is answered without
        // touching the numbering.
        send_packet(answer);
        if (state_ != State::active) {
            state_ = State::active;
            rx_expected_ = 0;
            flush_backlog();
        }
    } else if (starts_with(p.payload, msg_sync_resp)) {
        if (state_ == State::uninitialised)
            state_ = State::initialised;
    }
}

void ControllerSim::handle_frame(const std::vector<uint8_t> &frame)
{
    Packet p;
    ParseResult r = parse_packet(frame, &p);
    if (r != ParseResult::ok) {
        // parse_packet() fills p only on success, so a rejected frame is logged with default
        // fields.
        record(true, p, parse_result_name(r));
        return;
    }
    ++frames_received_;
    // Tested before the acknowledgement is used, so a lost frame's ack number is lost with it.
    if (faults_.lose_host_frame_every && frames_received_ % faults_.lose_host_frame_every == 0) {
        record(true, p, "lost");
        return;
    }
    // Acknowledgement number: everything before it has arrived.
    auto acked_up_to = std::find_if(window_.begin(), window_.end(),
                                    [&](const Outstanding &o) { return o.seq == p.ack; });
    // Example: with 6, 7 and 0 outstanding, ack 0 removes 6 and 7, and ack 1, the next new number,
    // empties the window. Any other number changes nothing.
    if (acked_up_to != window_.end())
        window_.erase(window_.begin(), acked_up_to);
    else if (p.ack == tx_next_seq_)
        window_.clear();
    flush_backlog();
    if (p.reliable) {
        if (p.seq != rx_expected_) {
            record(true, p, "out-of-sequence");
            // Repeats the expected number, so a host that missed an earlier ack can move on while
            // the repeated packet never reaches the handler twice.
            send_pure_ack();
            return;
        }
        // Advanced before the handler runs, so answers sent from it already acknowledge this
        // packet.
        rx_expected_ = (uint8_t)((rx_expected_ + 1) & 7);
    }
    record(true, p, "ok");
    if (p.type == TYPE_LINK_CONTROL && !p.reliable) {
        handle_link_control(p);
        return;
    }
    if (p.type != TYPE_ACK && handler_)
        handler_(*this, p);
    if (p.reliable)
        send_pure_ack();
}

void ControllerSim::wait_input(int timeout_ms) const
{
    struct pollfd pfd = {master_fd_, POLLIN, 0};
    poll(&pfd, 1, timeout_ms);
}

void ControllerSim::poll_once(int timeout_ms)
{
    struct pollfd pfd = {master_fd_, POLLIN, 0};
    // Waits without the lock, so other threads can send or query meanwhile.
    int ready = poll(&pfd, 1, timeout_ms);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ready > 0 && (pfd.revents & POLLIN)) {
        uint8_t buf[4096];
        ssize_t got = read(master_fd_, buf, sizeof(buf));
        if (got > 0) {
            pace((size_t)got);
            std::vector<std::vector<uint8_t>> frames;
            reader_.feed(buf, (size_t)got, &frames);
            for (const auto &f : frames)
                handle_frame(f);
        }
    }
    // Runs after a timeout too, since resends are due precisely when the host is quiet.
    check_retransmit();
}

}  // namespace sim
