#pragma once
// The account part of AppState kept in step with the service: a new key is
// validated and stored, the plan tier and capture flags and the library
// snapshot are refreshed, and a rejected key marks the account for
// reconnection. Each change ends with the event `refresh-state`.
//
// The service requests block: call these from a task, never the main thread.

#include "core/app_handle.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace shotharbor::auth_store {

// Validates the key with the service, then stores it (key store, config.json,
// AppState) and refreshes the account. One at a time: two completions can
// never leave the key store and AppState holding different keys. Fails with a
// text for the user; on failure nothing is stored.
std::expected<void, std::string> persist_api_key(AppHandle& app, const std::string& api_key,
                                                 const std::string& api_base, const std::string& web_base);

void refresh_capabilities(AppHandle& app);
// Only when no answer has counted yet or the last one is 900 s old or more.
void refresh_capabilities_if_stale(AppHandle& app);
void refresh_library_snapshot(AppHandle& app);

// After an unauthorized answer: sets needs_reconnect and emits refresh-state.
// Any thread.
void mark_needs_reconnect(AppHandle& app);

// Tests only: sets the stamp of the last capabilities answer that counted to
// `age` ago, or removes it, so the staleness check can be driven without
// waiting 15 minutes.
void set_capabilities_fetch_age_for_tests(std::optional<std::chrono::seconds> age);

}  // namespace shotharbor::auth_store
