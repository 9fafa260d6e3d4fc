// The log commands: errors the page reports, the recent lines the user copies,
// and the log folder opened in the file manager.

#include "commands/registry.hpp"
#include "core/logging.hpp"
#include "platform/opener.hpp"

namespace shotharbor::commands {

namespace {

// Lines handed to the page for "Copy Recent Logs".
constexpr std::size_t RECENT_LOG_LINES = 200;

std::expected<void, std::string> log_js_error(AppHandle&, std::string message, std::optional<std::string> stack) {
  logging::log_js_error(message, stack ? std::optional<std::string_view>(*stack) : std::nullopt);
  return {};
}

std::expected<std::string, std::string> copy_recent_logs(AppHandle&) {
  return logging::recent_log_lines(RECENT_LOG_LINES);
}

std::expected<void, std::string> reveal_log_folder(AppHandle&) {
  const std::filesystem::path& folder = logging::LOG_DIR;
  return platform::open_uri(platform::file_uri(folder.string()));
}

}  // namespace

void register_logging_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("log_js_error", Runs::Main, log_js_error, {"message", "stack"}));
  dispatcher.add(command("copy_recent_logs", Runs::Main, copy_recent_logs));
  dispatcher.add(command("reveal_log_folder", Runs::Task, reveal_log_folder));
}

}  // namespace shotharbor::commands
