#include "library/drag_drop.hpp"

#include "core/file_dialog.hpp"
#include "core/logging.hpp"
#include "library/file_ingest.hpp"
#include "library/file_types.hpp"

namespace shotharbor::drag_drop {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::drag_drop";

std::expected<void, std::string> ingest(AppHandle& app, const std::vector<std::string>& paths) {
  auto counts = file_ingest::ingest_paths(app, paths, file_ingest::IngestSource::WindowDrop);
  if (!counts) return std::unexpected(counts.error());
  // Nothing else tells the caller a file is lost rather than waiting.
  if (counts->disk_full > 0) return std::unexpected(std::string(file_ingest::DISK_FULL));
  return {};
}

}  // namespace

std::expected<void, std::string> handle_dropped_files(AppHandle& app, const std::vector<std::string>& paths) {
  return ingest(app, paths);
}

std::expected<void, std::string> pick_and_upload_file(AppHandle& app) {
  platform::OpenFileRequest request{.filters = {{"All Supported", file_types::picker_extensions()}}};
  auto picked = platform::pick_file(app, std::move(request));
  if (!picked) {
    // Only a build without a window gets here; the user just sees nothing happen.
    logging::error(MODULE, "file dialog unavailable", {{"error", picked.error()}});
    return {};
  }
  if (!*picked) return {};
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["message"] = "Uploading file...";
  app.emit("capture-status", status);
  return ingest(app, {**picked});
}

}  // namespace shotharbor::drag_drop
