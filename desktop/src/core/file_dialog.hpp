#pragma once
// The open-file dialog. The window system lives in the shell, which installs
// the dialog at start-up; the core asks for a file from a task and waits for
// the user while the dialog runs on the main thread.
//
//   auto picked = platform::pick_file(app, {.filters = {{"All Supported", {"png", "pdf"}}}});
//   if (picked && *picked) ingest(**picked);

#include "core/app_handle.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shotharbor::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched in any case
};

// One file, no title, folder or file name of our own.
struct OpenFileRequest {
  std::vector<FileFilter> filters;
};

// The picked path, or nothing when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::string> path)>;
// Shows the dialog on the main thread without waiting for it; calls `done`
// once the user closes it.
using FileDialogShow = std::function<void(const OpenFileRequest& request, FileDialogDone done)>;

// Installed by the shell (and by tests); an empty function removes it.
void set_file_dialog(FileDialogShow show);

// Shows the dialog and blocks until it is closed: call from a task, never the
// main thread. Fails when no dialog was installed. A quit while the dialog is
// open counts as a cancel, so no task is left waiting.
std::expected<std::optional<std::string>, std::string> pick_file(AppHandle& app, OpenFileRequest request);

}  // namespace shotharbor::platform
