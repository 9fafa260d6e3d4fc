// Linux form of the login item: an XDG autostart entry, which the desktop
// session runs at login.

#include "platform/login_item.hpp"

#include "util/os_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/installation.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace shotharbor::platform {

namespace {

using util::os_error_text;

}  // namespace

namespace xdg {

std::optional<std::filesystem::path> autostart_entry_path(const paths::Env& env) {
  const std::string file = fmt::format("{}.desktop", LOGIN_ITEM_NAME);
  if (auto base = paths::absolute_var(env, "XDG_CONFIG_HOME")) return *base / "autostart" / file;
  if (auto home = paths::home_dir(env)) return *home / ".config" / "autostart" / file;
  return std::nullopt;
}

std::string quote_exec_argument(std::string_view argument) {
  // First the quoting rule of Exec, then the escapes of a string value, which
  // a reader undoes first: a literal backslash ends up as four.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';

  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> autostart_entry(std::string_view executable) {
  const bool has_control = std::ranges::any_of(executable, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (has_control || !g_utf8_validate_len(executable.data(), executable.size(), nullptr)) {
    return std::unexpected(std::string("The program's path cannot be written into a login item"));
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} {}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      LOGIN_ITEM_NAME, quote_exec_argument(executable), AUTOSTART_SWITCH);
}

bool autostart_entry_enabled(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  bool enabled = false;
  constexpr const char* GROUP = "Desktop Entry";
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, GROUP)) {
    GError* error = nullptr;
    const bool hidden = g_key_file_get_boolean(file, GROUP, "Hidden", &error);
    g_clear_error(&error);
    bool switched_on = true;
    if (g_key_file_has_key(file, GROUP, "X-GNOME-Autostart-enabled", nullptr)) {
      switched_on = g_key_file_get_boolean(file, GROUP, "X-GNOME-Autostart-enabled", &error);
      if (error != nullptr) switched_on = true;
      g_clear_error(&error);
    }
    enabled = !hidden && switched_on;
  }
  g_key_file_free(file);
  return enabled;
}

}  // namespace xdg

std::optional<std::filesystem::path> login_item_path() { return xdg::autostart_entry_path(paths::Env::process()); }

std::expected<void, std::string> enable_login_item() {
  auto path = login_item_path();
  if (!path) return std::unexpected(std::string("Could not determine the home folder"));
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  auto entry = xdg::autostart_entry(exe->native());
  if (!entry) return std::unexpected(entry.error());
  if (auto made = create_private_folders(path->parent_path()); !made) return made;
  return write_file_atomically(*path, *entry, 0600);
}

std::expected<void, std::string> disable_login_item() {
  auto path = login_item_path();
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Could not remove {}: {}", path->string(), os_error_text(errno)));
  }
  return {};
}

bool is_login_item_enabled() {
  auto path = login_item_path();
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return xdg::autostart_entry_enabled(text.str());
}

// Nothing keeps running on Linux because of the entry: the session only reads
// it at login.
void bootout_login_item() {}

}  // namespace shotharbor::platform
