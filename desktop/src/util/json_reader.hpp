#pragma once
// Reading JSON texts from outside with the keys they repeat noted, since
// nlohmann::json keeps only the last value of a repeated key.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <limits>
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

// Containers nested deeper than this are refused: nothing we read needs
// more, and each level costs the reader memory and time.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 128;
inline constexpr std::size_t NO_JSON_SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

// Parses a JSON text of at most `max_bytes` bytes, noting the keys it repeats.
// The failure names only the byte where parsing stopped (or the limit that was
// passed), never the text around it: the text may hold a key.
std::expected<ParsedJson, std::string> parse_json_noting_duplicates(std::string_view text,
                                                                    std::size_t max_bytes = NO_JSON_SIZE_LIMIT);

}  // namespace shotharbor
