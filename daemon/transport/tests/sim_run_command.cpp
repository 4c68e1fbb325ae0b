// Shell commands of the simulator runs and tshark's reading of their captures.
#include "sim_run_command.h"

#include <stdio.h>

// Runs shell command lines through popen and gathers their standard output into one string, which
// the tshark query builds on; a pipe that cannot be opened gives an empty string.
std::string sim_run_command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string tshark_matching(const std::string &capture, const std::string &filter) {
    return sim_run_command("tshark -r " + capture + " -Y '" + filter +
                           "' 2>&1 | sed 's/Running as user .* could be dangerous\\.//' | grep -v '^$'");
}

// Counts newline characters, so an unfinished last line is left out: "a\nb" gives 1.
size_t line_count(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}
