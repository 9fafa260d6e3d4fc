#pragma once
// Asking the main thread for an answer from another thread, bounded: work
// the main thread has not begun in time is called off, never run late, so
// "too late" always means "not done".
//
//   auto answer = main_thread_call::ask(app, [&] { return open(urls); }, 5s);
//   if (!answer) reply_busy();   // nothing was opened

#include "core/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace shotharbor::main_thread_call {

// Runs `work` on the main thread and answers what it answered. Nothing when
// the main thread did not begin it within `wait`: it is then never run. Once
// begun it is waited for to its end. Never call it on the main thread.
std::optional<nlohmann::json> ask(AppHandle& app, std::function<nlohmann::json()> work,
                                  std::chrono::milliseconds wait);

}  // namespace shotharbor::main_thread_call
