#pragma once
// The browser extension's request and the answer's two forms: what the
// program answering `--message` needs before it knows who answers (the
// running instance, or the program itself).

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace shotharbor::native_messages {

// What the extension is told our version is (the host's own, not the app's).
inline constexpr const char* VERSION = "0.1.0";

struct Payload {
  std::string type;
  std::optional<std::string> apiKey;
  std::optional<std::string> apiBase;
  std::optional<std::string> webBase;
  std::optional<std::string> captureType;
  bool operator==(const Payload&) const = default;
};

// An object of the five camelCase members (absent or null: not given; others
// ignored), or an array of the five values in that order. A missing `type`
// or a member of another type fails with a text naming it.
std::expected<Payload, std::string> read_payload(const nlohmann::json& value);
nlohmann::json to_json(const Payload& payload);

// The answers' two forms: {ok: true, error: null, data} and {ok: false, error,
// data: null}.
nlohmann::ordered_json ok_answer(nlohmann::ordered_json data = nullptr);
nlohmann::ordered_json error_answer(std::string error);

}  // namespace shotharbor::native_messages
