#include "commands/settings_args.hpp"

#include <fmt/format.h>

namespace shotharbor::commands {

// The page builds its arguments with JSON.stringify, which cannot repeat a
// key, so there are no duplicates to pass here.
std::expected<Settings, std::string> ArgDecoder<Settings>::decode(const ArgReader& reader, std::string_view key) {
  const auto* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  auto settings = read_settings(nlohmann::json(*value));
  if (!settings) {
    return std::unexpected(
        fmt::format("Command {} got an invalid argument '{}': {}", reader.command(), key, settings.error()));
  }
  return settings;
}

}  // namespace shotharbor::commands
