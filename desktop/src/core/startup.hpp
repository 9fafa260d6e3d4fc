#pragma once
// Start-up: builds the application in the shell and runs its main loop.

#include <string>
#include <vector>

namespace shotharbor::startup {

// Runs the program with its command-line arguments (the program's path
// first); answers the process exit code.
int run(const std::vector<std::string>& args);

}  // namespace shotharbor::startup
