/*
 * Looks for the native host program among the platform's candidate places for the running
 * executable's folder, and turns a path into manifest text. Both lookups give nothing when the
 * executable is unknown or has no parent folder.
 */
#include "integration/native_host_path.hpp"

#include "util/utf8.hpp"

namespace shotharbor::native_host_path {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    // An error while looking counts as not there, so one unreadable place does not end the search.
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> for_setup(const browsers::Machine& machine) {
  if (!machine.executable || !machine.executable->has_parent_path()) return std::nullopt;
  auto found = first_existing(platform::browsers::setup_host_candidates(machine.executable->parent_path()));
  if (!found) return std::nullopt;
  std::error_code error;
  auto canonical = fs::canonical(*found, error);
  // A failed canonicalisation costs only the resolved form: the path as found is still answered.
  return error ? *found : canonical;
}

std::optional<fs::path> for_installer(const browsers::Machine& machine) {
  if (!machine.executable || !machine.executable->has_parent_path()) return std::nullopt;
  return first_existing(platform::browsers::installer_host_candidates(machine.executable->parent_path()));
}

std::expected<std::string, std::string> manifest_text(const fs::path& host) {
  const std::string& raw = host.native();
  if (utf8::is_valid(raw)) return raw;
  return std::unexpected("The path of shotharbor-native-host is not valid UTF-8: " + utf8::lossy(raw));
}

}  // namespace shotharbor::native_host_path
