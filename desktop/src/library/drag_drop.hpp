#pragma once
// Files the user hands us from the window: dropped on it (the page forwards
// the shell's drop event's paths) or picked in the open-file dialog. Each
// becomes one ingest batch; the commands of the same names call these.

#include "core/app_handle.hpp"

#include <expected>
#include <string>
#include <vector>

namespace shotharbor::drag_drop {

// Ingests the paths; fails only with the ingest's "Not connected" text.
std::expected<void, std::string> handle_dropped_files(AppHandle& app, const std::vector<std::string>& paths);

// Shows the dialog (blocking this task until it closes) and ingests the
// picked file. A cancel succeeds without a trace.
std::expected<void, std::string> pick_and_upload_file(AppHandle& app);

}  // namespace shotharbor::drag_drop
