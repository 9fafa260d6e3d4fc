// The parts of the folder rules that every POSIX platform shares.

#include "platform/paths.hpp"

#include "util/os_error.hpp"

#include "platform/private_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shotharbor::platform::paths {

namespace {

using util::os_error_text;

std::optional<std::string> passwd_home_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Env Env::process() {
  Env env;
  env.var = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const uid_t uid = ::getuid();
  env.passwd_home = [uid] { return passwd_home_of(uid); };
  env.uid = static_cast<unsigned>(uid);
  return env;
}

std::optional<std::filesystem::path> absolute_var(const Env& env, std::string_view name) {
  if (!env.var) return std::nullopt;
  auto value = env.var(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir(const Env& env) {
  if (auto home = absolute_var(env, "HOME")) return home;
  if (!env.passwd_home) return std::nullopt;
  auto home = env.passwd_home();
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return std::filesystem::path(*home);
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir, unsigned uid) {
  const std::string shown = dir.string();
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected(fmt::format("Could not create {}: {}", shown, os_error_text(errno)));
  }
  auto fd = open_own_folder(dir, uid);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  int err = 0;
  // The umask may have taken bits we need from a folder that is fresh and ours.
  if (::fstat(*fd, &st) != 0 || (created && (st.st_mode & 07777) != 0700 && ::fchmod(*fd, 0700) != 0)) err = errno;
  if (err == 0 && created) st.st_mode = (st.st_mode & ~07777) | 0700;
  ::close(*fd);
  if (err != 0) return std::unexpected(fmt::format("Could not inspect {}: {}", shown, os_error_text(err)));
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format("Refusing to use {}: its mode is {:o}, not 700", shown, st.st_mode & 07777));
  }
  return {};
}

}  // namespace shotharbor::platform::paths
