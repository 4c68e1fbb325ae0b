#pragma once
// Head-unit application stand-in: opens the command pty like the application
// does, writes "AT#" command lines and reads the daemon's CR LF framed lines.

#include <string>
#include <vector>

namespace hu_sim {

class HeadUnit {
public:
    HeadUnit() = default;
    ~HeadUnit();
    HeadUnit(const HeadUnit &) = delete;
    HeadUnit &operator=(const HeadUnit &) = delete;

    // "/dev/kvt" under HEADUNIT_ROOT.
    static std::string default_path();
    // Opens the pty slave (or any tty path) in raw mode.
    bool open(const std::string &path);
    void close();
    int fd() const { return fd_; }

    // "AT#" + command + ending (CR by default).
    bool send_command(const std::string &command, const std::string &ending = "\r");
    bool send_raw(const std::string &bytes);

    // Next non-empty line, without its framing; false on time-out.
    bool next_line(std::string *line, int timeout_ms);
    // The next line must be exactly expected.
    bool expect(const std::string &expected, int timeout_ms, std::string *got = nullptr);
    // Skips other lines until expected arrives.
    bool wait_for(const std::string &expected, int timeout_ms);
    // True when no byte arrives within quiet_ms.
    bool expect_silence(int quiet_ms);
    // Raw bytes up to and including the first occurrence of marker; false on
    // time-out (what arrived stays pending).
    bool raw_until(const std::string &marker, std::string *raw, int timeout_ms);
    // Every byte received so far and not yet taken as a line.
    std::string drain_raw(int quiet_ms);

    // Lines seen, in order (expect and wait_for keep skipped ones here too).
    const std::vector<std::string> &seen() const { return seen_; }

private:
    bool fill(int timeout_ms);
    bool take_line(std::string *line);

    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> seen_;
};

// Runs a script of steps, one a line:
//   send TEXT            "AT#TEXT\r"
//   sendraw TEXT         TEXT with \r \n \xHH escapes, no prefix
//   expect TEXT [MS]     next line is TEXT (escapes allowed)
//   wait TEXT [MS]       skip lines until TEXT
//   silence MS           nothing arrives for MS
//   sleep MS
//   await FILE TEXT [MS] FILE (relative to the working folder) comes to hold
//                        TEXT: what the daemon or the phone did, where the
//                        head unit sees no line of it
// Lines starting with '#' and empty lines are skipped. Returns the number of
// failed steps; each step is reported on out.
int run_script(HeadUnit &unit, const std::vector<std::string> &steps, std::string *out);

std::string unescape(const std::string &text);
std::string escape(const std::string &bytes);

}  // namespace hu_sim
