/*
 * Answers the status request from the shared state and hands a new key to the key store, with no
 * capture involved; any other type, a screenshot included, ends in the unknown-type error.
 */
#include "integration/native_messages.hpp"

#include "cloud/auth_store.hpp"
#include "util/origins.hpp"
#include "core/state.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace shotharbor::native_messages {

namespace {

using Json = nlohmann::json;
using Answer = nlohmann::ordered_json;

// Nothing is stored until the key and both addresses have passed, so a refused address leaves the
// stored account as it was.
Answer set_auth(AppHandle& app, const Payload& payload) {
  if (!payload.apiKey || payload.apiKey->empty()) return error_answer("Missing api_key");
  // The key would be sent to these origins: only ones the program may trust.
  const AppState defaults = AppState::defaults();
  // The fallback handed over comes from a default state, not from the address now in use.
  auto api = origins::given_or(payload.apiBase, defaults.api_base, "The API address");
  if (!api) return error_answer(api.error());
  auto web = origins::given_or(payload.webBase, defaults.web_base, "The web address");
  if (!web) return error_answer(web.error());
  auto stored = auth_store::persist_api_key(app, *payload.apiKey, *api, *web);
  return stored ? ok_answer() : error_answer(stored.error());
}

}  // namespace

Answer answer_without_window(AppHandle& app, const Payload& payload) {
  if (payload.type == "GET_STATUS") {
    const bool connected = app.shared().app.lock()->connected;
    return ok_answer(Answer{{"connected", connected}, {"version", VERSION}});
  }
  if (payload.type == "SET_AUTH") return set_auth(app, payload);
  return error_answer(fmt::format("Unknown message type: {}", payload.type));
}

}  // namespace shotharbor::native_messages
