#pragma once
// `settings` of update_settings, read by the rules of read_settings.

#include "core/dispatch/args.hpp"
#include "core/state.hpp"

namespace shotharbor::commands {

template <>
struct ArgDecoder<Settings> {
  static std::expected<Settings, std::string> decode(const ArgReader& reader, std::string_view key);
};

}  // namespace shotharbor::commands
