#pragma once
// Saves a piece of the clipboard into the library, titled "Saved from
// clipboard": a link ("url"), the clipboard's image ("image", read here and
// sent as PNG) or a text (anything else). When the service cannot be reached
// it goes into the offline queue instead.
//
//   auto saved = clipboard_save::save_clipboard_content(app, content, "url");
//
// Blocks for the service call (and up to 2 s for the reachability probe):
// run it as a task.

#include "cloud/api.hpp"
#include "core/app_handle.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace shotharbor::clipboard_save {

inline constexpr const char* TITLE = "Saved from clipboard";

struct SaveOptions {
  // The reachability probe; the library's by default.
  std::function<bool()> is_online;
  // The clipboard's image as PNG; the system clipboard's by default.
  std::function<std::optional<std::string>()> read_image;
  api::Timeouts timeouts;
};

std::expected<void, std::string> save_clipboard_content(AppHandle& app, const std::string& content,
                                                        const std::string& content_type,
                                                        const SaveOptions& options = {});

}  // namespace shotharbor::clipboard_save
