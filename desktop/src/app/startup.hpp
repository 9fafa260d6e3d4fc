#pragma once
// Start-up: builds the application in the shell and runs its main loop.

#include <string>
#include <vector>

namespace shotharbor::startup {

// Runs the program with its command-line arguments (the program's path
// first); answers the process exit code.
int run(const std::vector<std::string>& args);

}  // namespace shotharbor::startup

// The window program's entry, looked up by name once its library is loaded:
// every invocation but `--message`, which the program answers itself.
extern "C" __attribute__((visibility("default"))) int shotharbor_run_window(int argc, char** argv);
