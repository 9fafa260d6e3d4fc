/*
 * Turns the page's JSON arguments into C++ values, or into an error text that can be returned as
 * it stands. Each decoder looks its key up through the reader, checks the JSON type strictly and
 * only then converts, so no value is coerced and the typed getters don't throw on a mismatch. The
 * reader words the errors, using the short description of the value that was found. Nothing here
 * keeps state, so keys can be decoded in any order.
 */
#include "core/dispatch/args.hpp"

#include <fmt/format.h>

namespace shotharbor::commands {

const Json* ArgReader::find(std::string_view key) const {
  // Arguments that are no object, such as null or an array, act like an empty object: required
  // keys are reported missing and optional ones decode as not given.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  // Points into the caller's JSON, so it is valid only while that object lives unchanged.
  return it == object_.end() ? nullptr : &*it;
}

std::string ArgReader::missing(std::string_view key) const {
  return fmt::format("Command {} is missing its argument '{}'", command_, key);
}

std::string ArgReader::invalid(std::string_view key, std::string_view expected, const Json& got) const {
  return fmt::format("Command {} got an invalid argument '{}': expected {}, got {}", command_, key, expected,
                     describe(got));
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      // Strings, arrays and objects are named by kind only, which keeps their contents out of the
      // error text.
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.dump();
    default:
      return "an unsupported value";
  }
}

std::expected<std::string, std::string> ArgDecoder<std::string>::decode(const ArgReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  // A null under the key counts as present, so it ends here with "got null", not as a missing
  // argument.
  if (!value->is_string()) return std::unexpected(reader.invalid(key, "a string", *value));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ArgDecoder<std::optional<std::string>>::decode(
    const ArgReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(reader.invalid(key, "a string or null", *value));
  return value->get<std::string>();
}

std::expected<bool, std::string> ArgDecoder<bool>::decode(const ArgReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  if (!value->is_boolean()) return std::unexpected(reader.invalid(key, "true or false", *value));
  return value->get<bool>();
}

std::expected<std::uint32_t, std::string> ArgDecoder<std::uint32_t>::decode(const ArgReader& reader,
                                                                            std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  // The JSON reader keeps integers and fractions apart: 1.5 and 50.0 are
  // floats, -1 is a signed integer.
  if (value->is_number_unsigned()) {
    // Read at 64 bits and compared before narrowing; a direct cast would turn 4294967296 into 0.
    auto number = value->get<std::uint64_t>();
    if (number <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(number);
  } else if (value->is_number_integer()) {
    // Unsigned values were taken above, so this sees signed ones: -1 fails the range check and
    // falls through to the error.
    auto number = value->get<std::int64_t>();
    if (number >= 0 && number <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(number);
  }
  return std::unexpected(reader.invalid(key, "an integer from 0 to 4294967295", *value));
}

std::expected<std::vector<std::string>, std::string> ArgDecoder<std::vector<std::string>>::decode(
    const ArgReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  if (!value->is_array()) return std::unexpected(reader.invalid(key, "a list of strings", *value));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    // One bad element refuses the whole list: ["a", 1] gives "got an array", without saying which
    // element. An empty array is accepted.
    if (!element.is_string()) return std::unexpected(reader.invalid(key, "a list of strings", *value));
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace shotharbor::commands
