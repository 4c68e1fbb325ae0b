#pragma once
// Runs a shell command and returns what it printed (the simulator runs'
// set-up, clean-up and tshark checks).
#include <string>

std::string sim_run_command(const std::string &cmd);
