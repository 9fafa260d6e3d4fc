#pragma once
// The browser extension's requests, forwarded by the native host through
// `shotharbor-desktop --message`: the account's status, a key handed over by
// the extension, and a screenshot.

#include "core/app_handle.hpp"
#include "integration/native_message_payload.hpp"

#include <nlohmann/json.hpp>

namespace shotharbor::native_messages {

// {ok, error, data}, in this order. Blocks for the whole request (a region
// capture waits for the user): run it as a task.
nlohmann::ordered_json handle_native_message(AppHandle& app, const Payload& payload);

// The same answers for every type but the screenshot (refused as an unknown
// type): what `--message` answers by itself when no instance runs. Kept apart
// from the capture so that answer needs none of the capture's libraries.
nlohmann::ordered_json answer_without_window(AppHandle& app, const Payload& payload);

}  // namespace shotharbor::native_messages
