#include "app_path.hpp"

#include "host_config.hpp"
#include "utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace shotharbor::native_host {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> own_folder() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path();
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  // A browser started without HOME still runs as a user with a home.
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> desktop_candidates(const CandidateInputs& inputs) {
  std::vector<fs::path> out;
  if (inputs.own_folder) out.push_back(*inputs.own_folder / DESKTOP_PROGRAM);
  out.push_back(inputs.install_bindir / DESKTOP_PROGRAM);
  auto under_home = [&](const fs::path& relative) {
    if (!inputs.home) return;
    fs::path joined = *inputs.home / relative / DESKTOP_PROGRAM;
    if (is_valid_utf8(joined.native())) out.push_back(std::move(joined));
  };
  under_home(".local/bin");
  if (inputs.dev_folder) under_home(fs::path("Documents") / *inputs.dev_folder);
  return out;
}

CandidateInputs this_host_inputs() {
  CandidateInputs inputs{own_folder(), home_folder(), fs::path(config::INSTALL_BINDIR), std::nullopt};
  if (config::DEV_BUILD) inputs.dev_folder = fs::path(config::DEV_DESKTOP_DIR);
  return inputs;
}

std::optional<fs::path> get_app_path(const CandidateInputs& inputs) {
  for (auto& candidate : desktop_candidates(inputs)) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) return candidate;
  }
  return std::nullopt;
}

bool is_runnable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace shotharbor::native_host
