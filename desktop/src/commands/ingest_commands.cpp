// The window's file commands: dropped files and the open-file dialog.

#include "commands/registry.hpp"
#include "library/drag_drop.hpp"

namespace shotharbor::commands {

namespace {

// The vector is this wrapper's own copy, decoded from the page's arguments.
std::expected<void, std::string> handle_dropped_files(AppHandle& app, std::vector<std::string> paths) {
  return drag_drop::handle_dropped_files(app, paths);
}

std::expected<void, std::string> pick_and_upload_file(AppHandle& app) { return drag_drop::pick_and_upload_file(app); }

}  // namespace

void register_ingest_commands(Dispatcher& dispatcher) {
  // The name list supplies the argument keys for the parameters after the app handle, so `paths`
  // fills the vector; the file picker takes nothing from the page.
  dispatcher.add(command("handle_dropped_files", Runs::Task, handle_dropped_files, {"paths"}));
  dispatcher.add(command("pick_and_upload_file", Runs::Task, pick_and_upload_file));
}

}  // namespace shotharbor::commands
