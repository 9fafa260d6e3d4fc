// Linux form: the program runs from the folder it was built in, with a menu
// entry of the user's own (written by scripts/install-desktop-entry), and its
// window is reached through the tray icon's menu.

#include "platform/installation.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

namespace shotharbor::platform {

namespace {

constexpr std::string_view DELETED_SUFFIX = " (deleted)";

}  // namespace

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Could not find the running program: {}", ec.message()));
  // A rebuild while we run replaces the file; the new one is the program now.
  const std::string& text = exe.native();
  if (text.ends_with(DELETED_SUFFIX)) {
    std::filesystem::path replaced = text.substr(0, text.size() - DELETED_SUFFIX.size());
    if (std::filesystem::exists(replaced, ec)) exe = std::move(replaced);
  }
  return exe;
}

std::string already_running_line() {
  return "[ShotHarbor] Already running. Open it from the tray icon's menu (Show/Hide ShotHarbor) or run with "
         "--quit.\n";
}

std::string uninstall_finish_line() {
  auto program = running_executable();
  std::optional<std::filesystem::path> entry = xdg::desktop_entry_path(paths::Env::process());
  std::error_code ec;
  if (entry && !std::filesystem::exists(*entry, ec)) entry.reset();
  return xdg::uninstall_finish_line(program ? *program : std::filesystem::path("shotharbor-desktop"), entry);
}

namespace xdg {

std::optional<std::filesystem::path> desktop_entry_path(const paths::Env& env) {
  if (auto base = paths::absolute_var(env, "XDG_DATA_HOME")) return *base / "applications" / "shotharbor.desktop";
  if (auto home = paths::home_dir(env)) return *home / ".local" / "share" / "applications" / "shotharbor.desktop";
  return std::nullopt;
}

std::string uninstall_finish_line(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& desktop_entry) {
  if (!desktop_entry) {
    return fmt::format("[ShotHarbor] Delete the folder ShotHarbor was built in (this program is {}) to finish uninstall.\n",
                       program.string());
  }
  return fmt::format(
      "[ShotHarbor] Delete the folder ShotHarbor was built in (this program is {}) and its menu entry {} to finish "
      "uninstall.\n",
      program.string(), desktop_entry->string());
}

}  // namespace xdg

}  // namespace shotharbor::platform
