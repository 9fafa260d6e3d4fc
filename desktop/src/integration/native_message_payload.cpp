/*
 * Turns the extension's JSON request into a Payload and back, and builds both answer forms.
 * read_payload first brings an array or an object to one object keyed by member name, then checks
 * and copies the members in one loop, so both shapes obey the same rules.
 */
#include "integration/native_message_payload.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace shotharbor::native_messages {

namespace {

using Json = nlohmann::json;
using Answer = nlohmann::ordered_json;

// The order is the array form's and must match `fields` in read_payload; `type` has to stay first,
// as index 0 is the required one.
constexpr std::array<std::string_view, 5> MEMBERS{"type", "apiKey", "apiBase", "webBase", "captureType"};

}  // namespace

Answer ok_answer(Answer data) { return {{"ok", true}, {"error", nullptr}, {"data", std::move(data)}}; }
Answer error_answer(std::string error) { return {{"ok", false}, {"error", std::move(error)}, {"data", nullptr}}; }

std::expected<Payload, std::string> read_payload(const Json& value) {
  Json members = Json::object();
  if (value.is_array() && value.size() == MEMBERS.size()) {
    // ["CAPTURE", null, null, null, "window"] gives type CAPTURE and captureType window; the three
    // nulls count as not given.
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) members[std::string(MEMBERS[i])] = value[i];
  } else if (value.is_object()) {
    members = value;
  } else {
    return std::unexpected(std::string("payload must be an object or an array of five values"));
  }
  Payload payload;
  // Slot 0 is null because `type` is not optional; the loop handles index 0 itself and never
  // follows that pointer.
  std::array<std::optional<std::string>*, 5> fields{nullptr, &payload.apiKey, &payload.apiBase, &payload.webBase,
                                                    &payload.captureType};
  for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
    const std::string name(MEMBERS[i]);
    auto found = members.find(name);
    if (found == members.end() || found->is_null()) {
      if (i == 0) return std::unexpected(std::string("payload is missing `type`"));
      continue;
    }
    if (!found->is_string()) return std::unexpected(fmt::format("payload member `{}` must be a text", name));
    if (i == 0) {
      payload.type = found->get<std::string>();
    } else {
      *fields[i] = found->get<std::string>();
    }
  }
  return payload;
}

Json to_json(const Payload& payload) {
  Json out{{"type", payload.type}};
  auto put = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) out[std::string(name)] = *value;
  };
  put("apiKey", payload.apiKey);
  put("apiBase", payload.apiBase);
  put("webBase", payload.webBase);
  put("captureType", payload.captureType);
  return out;
}

}  // namespace shotharbor::native_messages
