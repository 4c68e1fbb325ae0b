/*
 * Drives a terminal device as the head unit would, and runs small test scripts against it.
 * Received bytes gather in pending_ through fill, the one place that reads the device; take_line
 * cuts framed lines from it and logs them in seen_, while raw_until and drain_raw remove bytes
 * without logging them. The waiting methods work against a deadline on the monotonic clock and
 * look at pending_ before they read more. run_script turns each text step into one of these calls
 * and counts the failures. A unit has to be opened before anything is sent or read.
 */
#include "hu_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <platform/root_path.h>

namespace hu_sim {

static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

HeadUnit::~HeadUnit() { close(); }

std::string HeadUnit::default_path() { return root_path("/dev/kvt"); }

bool HeadUnit::open(const std::string &path)
{
    close();
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK makes
    // a full output queue show up as EAGAIN, which send_raw relies on to keep its deadline.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    termios t;
    if (tcgetattr(fd_, &t) == 0) {
        // Raw mode switches off echo and the translation of CR and LF, without which the CR LF
        // framing would not arrive intact.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    // Bytes left from an earlier session must not be taken for new lines; seen_ is kept across
    // openings.
    pending_.clear();
    return true;
}

void HeadUnit::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HeadUnit::send_raw(const std::string &bytes)
{
    size_t done = 0;
    // The two seconds cover the whole text, but are checked only when a write makes no progress; a
    // partial write just continues from done.
    long long deadline = now_ms() + 2000;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (now_ms() > deadline) return false;
        usleep(1000);
    }
    return true;
}

bool HeadUnit::send_command(const std::string &command, const std::string &ending)
{
    return send_raw("AT#" + command + ending);
}

bool HeadUnit::fill(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    // Waits for one batch of input and appends at most 4096 bytes. False covers time-out, hang-up
    // without data and read errors alike.
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, (size_t)n);
    return true;
}

// Lines arrive as CR LF, text, CR LF; empty pieces between them are framing.
bool HeadUnit::take_line(std::string *line)
{
    for (;;) {
        size_t end = pending_.find("\r\n");
        // An incomplete line, even one lacking just its LF, stays in pending_ for the next fill.
        // From "\r\nOK\r\n" the first pass drops the empty piece and the second returns "OK".
        if (end == std::string::npos) return false;
        std::string piece = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        if (piece.empty()) continue;
        *line = piece;
        seen_.push_back(piece);
        return true;
    }
}

bool HeadUnit::next_line(std::string *line, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Buffered lines come first, so a time-out of 0 can still succeed.
        if (take_line(line)) return true;
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        fill((int)left);
    }
}

bool HeadUnit::expect(const std::string &expected, int timeout_ms, std::string *got)
{
    std::string line;
    // The line is consumed even when it differs from expected, so a following expect looks at the
    // line after it.
    if (!next_line(&line, timeout_ms)) {
        if (got) *got = "<time-out>";
        return false;
    }
    if (got) *got = line;
    return line == expected;
}

bool HeadUnit::wait_for(const std::string &expected, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    std::string line;
    for (;;) {
        // Skipped lines share one deadline, so steady unrelated traffic cannot prolong the wait.
        long long left = deadline - now_ms();
        if (left < 0) return false;
        if (!next_line(&line, (int)left)) return false;
        if (line == expected) return true;
    }
}

bool HeadUnit::expect_silence(int quiet_ms)
{
    // Bytes already buffered count as noise. Any that arrive during the wait stay in pending_ for
    // later calls.
    if (!pending_.empty()) return false;
    return !fill(quiet_ms);
}

bool HeadUnit::raw_until(const std::string &marker, std::string *raw, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Searching the whole buffer each time finds a marker split across two reads.
        size_t at = pending_.find(marker);
        if (at != std::string::npos) {
            *raw = pending_.substr(0, at + marker.size());
            pending_.erase(0, at + marker.size());
            return true;
        }
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        fill((int)left);
    }
}

std::string HeadUnit::drain_raw(int quiet_ms)
{
    // The quiet period starts anew after each batch, so the total time has no fixed bound while
    // data keeps coming.
    while (fill(quiet_ms)) {
    }
    std::string all;
    all.swap(pending_);
    return all;
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 's') out += ' ';
        else if (c == 'x' && i + 2 < text.size()) {
            // Needs two characters after the x: "\x41" gives "A", while a shorter tail falls
            // through to a plain "x".
            out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else out += c;
    }
    return out;
}

std::string escape(const std::string &bytes)
{
    std::string out;
    char hex[8];
    // Unsigned, so that byte 0xE9 prints as \xE9 and is not sign-extended where char is signed.
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) {
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += (char)c;
    }
    return out;
}

// Splits "TEXT [MS]": a trailing number is the time-out.
static void text_and_ms(const std::string &rest, std::string *text, int *ms, int fallback)
{
    *text = rest;
    *ms = fallback;
    // "OK 200" means text "OK" with 200 ms. To expect a text ending in a number, write "OK\s200":
    // it has no real space here, and unescape makes it "OK 200" afterwards.
    size_t sp = rest.rfind(' ');
    if (sp == std::string::npos) return;
    std::string tail = rest.substr(sp + 1);
    if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) return;
    *text = rest.substr(0, sp);
    *ms = atoi(tail.c_str());
}

namespace {

bool file_comes_to_hold(const std::string &path, const std::string &text, int timeout_ms)
{
    // Reopens the file on each try, so it may appear late or be replaced. The time counts sleeps
    // only: with 50 ms the tries come at 0, 20, 40 and 60.
    for (int waited = 0;; waited += 20) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find(text) != std::string::npos) return true;
        if (waited >= timeout_ms) return false;
        usleep(20000);
    }
}

}  // namespace

int run_script(HeadUnit &unit, const std::vector<std::string> &steps, std::string *out)
{
    int failed = 0;
    std::ostringstream report;
    // A failed step is counted and reported but does not stop the script, so later steps still
    // run.
    for (const std::string &raw : steps) {
        std::string step = raw;
        while (!step.empty() && (step.back() == '\r' || step.back() == '\n')) step.pop_back();
        if (step.empty() || step[0] == '#') continue;
        size_t sp = step.find(' ');
        std::string verb = step.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : step.substr(sp + 1);
        bool ok = true;
        std::string note;
        if (verb == "send") {
            ok = unit.send_command(unescape(rest));
        } else if (verb == "sendraw") {
            ok = unit.send_raw(unescape(rest));
        } else if (verb == "expect" || verb == "wait") {
            std::string text;
            int ms;
            text_and_ms(rest, &text, &ms, 2000);
            if (verb == "expect") {
                std::string got;
                ok = unit.expect(unescape(text), ms, &got);
                if (!ok) note = " (got " + escape(got) + ")";
            } else {
                ok = unit.wait_for(unescape(text), ms);
            }
        } else if (verb == "silence") {
            ok = unit.expect_silence(atoi(rest.c_str()));
        } else if (verb == "await") {
            // The file name ends at the first space and is not unescaped. "await log.txt ready
            // 500" looks in log.txt for "ready" for 500 ms; an empty text fails at once, as it
            // would match any file.
            size_t file_end = rest.find(' ');
            std::string text;
            int ms;
            text_and_ms(file_end == std::string::npos ? "" : rest.substr(file_end + 1), &text, &ms, 2000);
            ok = !text.empty() && file_comes_to_hold(rest.substr(0, file_end), unescape(text), ms);
        } else if (verb == "sleep") {
            usleep((useconds_t)atoi(rest.c_str()) * 1000);
        } else {
            ok = false;
            note = " (unknown step)";
        }
        if (!ok) failed++;
        report << (ok ? "ok   " : "FAIL ") << step << note << "\n";
    }
    if (out) *out = report.str();
    return failed;
}

}  // namespace hu_sim
