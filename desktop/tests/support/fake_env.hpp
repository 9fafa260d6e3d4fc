#pragma once
// A made-up process environment for the folder rules: the variables given,
// a passwd home and a uid.

#include "platform/paths.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::test_support {

inline platform::paths::Env fake_env(std::map<std::string, std::string> vars,
                                     std::optional<std::string> passwd_home = std::nullopt, unsigned uid = 1000) {
  platform::paths::Env env;
  env.var = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
  env.passwd_home = [passwd_home] { return passwd_home; };
  env.uid = uid;
  return env;
}

}  // namespace shotharbor::test_support
