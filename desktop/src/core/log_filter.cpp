// The event filter: which module logs at which level.

#include "core/log_common.hpp"
#include "core/logging.hpp"

#include <cstdlib>
#include <string>

namespace shotharbor::logging {

using detail::iequals;
using detail::is_control;

namespace {

// Both overloads map onto one scale, so reordering either enum changes which records pass.
int rank(LevelFilter f) { return static_cast<int>(f); }
int rank(Level l) { return static_cast<int>(l) + 1; }  // Error=1 ... Debug=4, matching LevelFilter

// Case is ignored but blanks are not, so callers trim first. Unknown or empty text gives none.
std::optional<LevelFilter> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    LevelFilter level;
  };
  static constexpr Name NAMES[] = {
      {"off", LevelFilter::Off},        {"error", LevelFilter::Error}, {"err", LevelFilter::Error},
      {"critical", LevelFilter::Error}, {"warn", LevelFilter::Warn},   {"warning", LevelFilter::Warn},
      {"info", LevelFilter::Info},      {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& n : NAMES) {
    if (iequals(text, n.name)) return n.level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The match must end at a module boundary: "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view directive_module, std::string_view module) {
  if (!module.starts_with(directive_module)) return false;
  const std::string_view rest = module.substr(directive_module.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// One bad part rejects the whole text, while empty parts are skipped. "warn, a::b=debug," sets the
// default to Warn and adds one directive for "a::b".
std::optional<EnvFilter> EnvFilter::parse(std::string_view text) {
  EnvFilter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is read as a level, so a module name alone fails the parse. When several
        // bare levels are given, the last stays.
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        const std::string_view module = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (module.empty() || !level) return std::nullopt;
        for (char c : module) {
          if (c == ' ' || c == '\t' || is_control(c)) return std::nullopt;
        }
        filter.directives_.push_back({std::string(module), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with nothing but commas and blanks is no filter, so the caller can fall back.
  if (!any) return std::nullopt;
  return filter;
}

// The longest covering directive decides, whatever its position: with "a::b=debug,a=warn",
// "a::b::c" gets Debug and "a::x" gets Warn. A module that none covers gets the default level.
LevelFilter EnvFilter::level_for(std::string_view module) const {
  const FilterDirective* best = nullptr;
  for (const auto& d : directives_) {
    // On equal length the later directive wins.
    if (covers(d.module, module) && (best == nullptr || d.module.size() >= best->module.size())) best = &d;
  }
  return best != nullptr ? best->level : default_level_;
}

// A higher rank is more verbose: a filter of Error (1) drops Debug (4).
bool EnvFilter::enabled(std::string_view module, Level level) const { return rank(level) <= rank(level_for(module)); }

EnvFilter default_env_filter() {
  if (const char* value = std::getenv(std::string(FILTER_VARIABLE).c_str()); value != nullptr) {
    // A value that does not parse is passed over silently, just as if the variable were unset.
    if (auto filter = EnvFilter::parse(value)) return *filter;
  }
  // Dereferenced without a check, so DEFAULT_FILTER must remain text that parse accepts.
  return *EnvFilter::parse(DEFAULT_FILTER);
}

}  // namespace shotharbor::logging
