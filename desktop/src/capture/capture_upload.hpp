#pragma once
// One screenshot into the library: taken with the system's tool, then handed
// to the annotation editor, uploaded (with recognised text when asked), or
// kept in the offline queue when the service cannot be reached. Progress goes
// to the page on `capture-status`.
//
//   auto done = capture::capture_and_upload(app, "region");
//   if (!done) report(done.error().to_string());
//
// Blocks its thread for the whole capture, the user's selection included:
// run it as a task. Calls may overlap; they share nothing.

#include "capture/capture_error.hpp"
#include "capture/still_capture.hpp"
#include "cloud/api.hpp"
#include "core/app_handle.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::capture {

struct CaptureOptions {
  // Whether the service can be reached; by default the program's answer of
  // the last few seconds, or a probe when it has none.
  std::function<bool()> is_online;
  api::Timeouts timeouts;
  StillTool tool;
};

// What a service call needs, copied out of AppState so no lock is held
// across the call; nothing unless connected with a key.
struct Account {
  std::string api_base;
  std::string api_key;
};
std::optional<Account> connected_account(AppHandle& app);

// "desktop-capture-<ms since the epoch>.png" and the like.
std::string upload_name(std::string_view stem);

// `mode` is "screen", "window", or anything else for a region.
std::expected<void, CaptureError> capture_and_upload(AppHandle& app, std::string_view mode,
                                                     const CaptureOptions& options = {});

}  // namespace shotharbor::capture
