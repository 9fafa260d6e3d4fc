#include "platform/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace shotharbor::platform {

std::expected<void, std::string> open_uri(std::string_view uri) {
  GError* error = nullptr;
  const std::string text(uri);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no application can open " + text;
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

std::string file_uri(std::string_view path) {
  const std::string text(path);
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(text.c_str(), nullptr, nullptr), &g_free);
  return uri ? std::string(uri.get()) : "file://" + text;
}

}  // namespace shotharbor::platform
