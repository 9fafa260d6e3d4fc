#pragma once
// Decoding a command's arguments from the page's one JSON object, key by key.
// Every error names the command and the key, so the page's developer sees at
// once which call was wrong.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::commands {

using Json = nlohmann::ordered_json;

class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& object) : command_(command), object_(object) {}

  // The value under `key`, or nullptr when the key is absent.
  const Json* find(std::string_view key) const;

  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view expected, const Json& got) const;

  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const Json& object_;
};

// One decoder per argument type. A type the page sends as a whole object
// (settings, payload records) provides its own specialisation beside it.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const ArgReader& reader, std::string_view key);
};

// Absent and null both mean "not given".
template <>
struct ArgDecoder<std::optional<std::string>> {
  static std::expected<std::optional<std::string>, std::string> decode(const ArgReader& reader, std::string_view key);
};

template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const ArgReader& reader, std::string_view key);
};

// A JSON integer from 0 to 4294967295: no fraction, sign or string.
template <>
struct ArgDecoder<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> decode(const ArgReader& reader, std::string_view key);
};

template <>
struct ArgDecoder<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> decode(const ArgReader& reader, std::string_view key);
};

// A short description of a JSON value for error texts ("a string", "-1", ...).
std::string describe(const Json& value);

}  // namespace shotharbor::commands
