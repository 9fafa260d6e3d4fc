/*
 * Chooses the Chromium extension id from the environment and the build's values, and hands out the
 * Firefox id and store addresses fixed at build time. The overloads of `chrome_extension_id` all
 * end in the one taking both ids, which tries its candidates in order.
 */
#include "integration/extension_config.hpp"

#include "build_config.hpp"
#include "util/utf8.hpp"

#include <optional>

namespace shotharbor::extension_config {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  // A non-blank character was found above, so the backward search succeeds too: for " ab " it
  // finds 2, first is 1, and the length is 2.
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

bool is_configured(std::string_view id) {
  const auto trimmed = trim(id);
  return !trimmed.empty() && trimmed != PLACEHOLDER_ID;
}

std::string chrome_extension_id(const platform::paths::Env& env) {
  return chrome_extension_id(env, build::BUILD_CHROME_EXTENSION_ID, build::PUBLISHED_CHROME_EXTENSION_ID);
}

std::string chrome_extension_id(const platform::paths::Env& env, std::string_view build_id,
                                std::string_view published_id) {
  auto from_env = [&](std::string_view name) -> std::optional<std::string> {
    // An Env without a lookup function counts as having neither variable set.
    if (!env.var) return std::nullopt;
    auto value = env.var(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
  const std::optional<std::string> candidates[] = {
      from_env("SHOTHARBOR_CHROME_EXTENSION_ID"),
      from_env("SHOTHARBOR_CHROMIUM_EXTENSION_ID"),
      std::string(build_id),
  };
  for (const auto& candidate : candidates) {
    if (candidate && is_configured(*candidate)) return std::string(trim(*candidate));
  }
  // Not tested like the candidates, so callers that need a real id still ask `is_configured`.
  return std::string(published_id);
}

std::string chrome_extension_id() { return chrome_extension_id(platform::paths::Env::process()); }

std::string_view firefox_addon_id() { return build::FIREFOX_ADDON_ID; }

std::string chrome_store_url(std::string_view id) { return std::string(build::CHROME_STORE_PREFIX) + std::string(id); }

std::string_view firefox_store_url() { return build::FIREFOX_STORE_URL; }

}  // namespace shotharbor::extension_config
