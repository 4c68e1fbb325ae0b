// hu_sim [--path PTY] [--script FILE] [STEP ...]
// Plays the head-unit application on the command pty: each STEP (or each line
// of FILE) is one script step, see hu_sim.h.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hu_sim.h"

// Gathers all steps before opening the terminal, so an unreadable script ends the run with nothing
// sent. Exits with 0 when each step passed, 1 when some failed and 2 when a script or the terminal
// could not be opened.
int main(int argc, char **argv)
{
    std::string path = hu_sim::HeadUnit::default_path();
    std::vector<std::string> steps;
    for (int i = 1; i < argc; i++) {
        // An option without its value is not recognised here and ends up as a step, which
        // run_script then reports as unknown.
        if (!strcmp(argv[i], "--path") && i + 1 < argc) {
            path = argv[++i];
        } else if (!strcmp(argv[i], "--script") && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) {
                fprintf(stderr, "hu_sim: cannot read %s\n", argv[i]);
                return 2;
            }
            // Script lines and single steps join one list in command-line order, so both kinds can
            // be mixed.
            for (std::string line; std::getline(in, line);) steps.push_back(line);
        } else if (!strcmp(argv[i], "--help")) {
            printf("usage: hu_sim [--path PTY] [--script FILE] [STEP ...]\n"
                   "steps: send TEXT | sendraw TEXT | expect TEXT [MS] | wait TEXT [MS] |"
                   " silence MS | sleep MS | await FILE TEXT [MS]\n");
            return 0;
        } else {
            steps.push_back(argv[i]);
        }
    }
    hu_sim::HeadUnit unit;
    if (!unit.open(path)) {
        fprintf(stderr, "hu_sim: cannot open %s\n", path.c_str());
        return 2;
    }
    std::string report;
    int failed = hu_sim::run_script(unit, steps, &report);
    fputs(report.c_str(), stdout);
    // Escaping keeps control bytes inside a received line from breaking the one-line-per-entry
    // output.
    for (const std::string &line : unit.seen()) printf("line %s\n", hu_sim::escape(line).c_str());
    printf("hu_sim: %d step(s) failed\n", failed);
    return failed ? 1 : 0;
}
