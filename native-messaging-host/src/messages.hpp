#pragma once
// The JSON the browser extension and the host exchange: one request object
// per frame in, one reply object per frame out.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::native_host {

// Browsers drop a frame larger than this and close the port, in both
// directions.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

// What the extension reports as the host's version in its PING reply.
inline constexpr std::string_view HOST_VERSION = "0.1.0";

struct IncomingMessage {
  std::string type;
  // A JSON null counts as absent for these.
  std::optional<std::string> capture_type;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> web_base;
};

// Reads one request object. Keys we do not know are ignored; a known key
// twice, a missing `type`, a value of the wrong type, invalid JSON or
// anything but white space after the object is an error, described as
// "<fault> at line <n> column <n>".
std::expected<IncomingMessage, std::string> parse_incoming(std::string_view json_text);

struct OutgoingMessage {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<nlohmann::json> data;

  static OutgoingMessage success(std::optional<nlohmann::json> data = std::nullopt) {
    return {true, {}, std::move(data)};
  }
  static OutgoingMessage failure(std::string error) { return {false, std::move(error), {}}; }
};

// Compact JSON with the keys `ok`, `error`, `data` in that order, each of the
// last two only when set; object keys inside `data` in ascending byte order.
// Invalid UTF-8 in a text comes out as U+FFFD.
std::string serialize(const OutgoingMessage& message);

// A JSON reader's fault in the form the replies use:
// "<what> at line <n> column <n>", the place counted in bytes of `text`.
std::string describe_json_fault(std::string_view what, std::string_view text, std::size_t position);

// The description nlohmann/json gives a parse error, without its own
// "[json.exception...] parse error at line 1, column 2: " preamble.
std::string_view parse_error_description(std::string_view what);

}  // namespace shotharbor::native_host
