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
#include <string>
#include <string_view>

namespace shotharbor::capture {

struct CaptureOptions {
  // The reachability probe; the library's by default.
  std::function<bool()> is_online;
  api::Timeouts timeouts;
  StillTool tool;
};

// "desktop-capture-<ms since the epoch>.png" and the like.
std::string upload_name(std::string_view stem);

// `mode` is "screen", "window", or anything else for a region.
std::expected<void, CaptureError> capture_and_upload(AppHandle& app, std::string_view mode,
                                                     const CaptureOptions& options = {});

}  // namespace shotharbor::capture
