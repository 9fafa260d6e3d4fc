// macOS form of the login item: the launch agent that launchd loads at login.

#include "platform/login_item.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace shotharbor::platform::macos {

std::optional<std::filesystem::path> login_item_path(const paths::Env& env) {
  auto home = paths::home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / fmt::format("{}.plist", LOGIN_ITEM_NAME);
}

ToolCall bootout_call(unsigned uid) {
  return ToolCall{"launchctl", {"bootout", fmt::format("gui/{}/{}", uid, LOGIN_ITEM_NAME)}};
}

ToolCall unload_call(const std::filesystem::path& plist) {
  // launchctl gets the path as text; bytes that are not UTF-8 become U+FFFD.
  const std::string& raw = plist.native();
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  ToolCall call{"launchctl", {"unload", valid}};
  g_free(valid);
  return call;
}

}  // namespace shotharbor::platform::macos
