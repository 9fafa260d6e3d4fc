#pragma once
// Finding the desktop program the host forwards requests to.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shotharbor::native_host {

inline constexpr const char* DESKTOP_PROGRAM = "shotharbor-desktop";

// What the candidate list depends on, so it can be built for any machine.
struct CandidateInputs {
  // The folder holding the host's own executable, when known.
  std::optional<std::filesystem::path> own_folder;
  // The user's home folder, when known.
  std::optional<std::filesystem::path> home;
  // The install prefix's bin folder.
  std::filesystem::path install_bindir;
  // A development build's extra place inside ~/Documents, or nothing.
  std::optional<std::filesystem::path> dev_folder;
};

// The places the desktop executable may be, in the order they are tried:
// beside the host, in the install prefix, in ~/.local/bin, and (development
// builds only) the debug build inside ~/Documents. Places under the home
// folder are left out when their path is not valid UTF-8.
std::vector<std::filesystem::path> desktop_candidates(const CandidateInputs& inputs);

// The inputs of this running host: /proc/self/exe, $HOME (or the password
// database) and the build settings.
CandidateInputs this_host_inputs();

// The first candidate that exists (any kind of file, links followed), looked
// up afresh on every call.
std::optional<std::filesystem::path> get_app_path(const CandidateInputs& inputs = this_host_inputs());

// A regular file we may execute: what PING reports as an installed app.
bool is_runnable_file(const std::filesystem::path& path);

}  // namespace shotharbor::native_host
