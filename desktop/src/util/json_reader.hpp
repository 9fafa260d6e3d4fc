#pragma once
// Reading JSON texts from outside with the keys they repeat noted, since
// nlohmann::json keeps only the last value of a repeated key.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor {

// A key that a JSON text gives twice in one object. nlohmann::json keeps only
// the last value, so the parser of the text notes these for the readers.
struct DuplicateKey {
  std::string object;  // the JSON pointer of the object, "" for the whole value
  std::string key;
  bool operator==(const DuplicateKey&) const = default;
};

struct ParsedJson {
  nlohmann::json value;
  std::vector<DuplicateKey> duplicates;
};

// One key as a JSON pointer token ("~" and "/" escaped), as in DuplicateKey.
std::string pointer_token(std::string_view token);

// Parses a JSON text, noting the keys it repeats. The failure names only the
// byte where parsing stopped, never the text around it: the text may hold a key.
std::expected<ParsedJson, std::string> parse_json_noting_duplicates(std::string_view text);

}  // namespace shotharbor
