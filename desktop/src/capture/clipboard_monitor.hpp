#pragma once
// The clipboard monitor: while the setting `clipboardMonitoring` is on, a
// plain thread watches the clipboard and, while an account is connected,
// announces each new text on `clipboard-detected` {content, type, fullLength}
// as a link, code, a path or plain text.
//
//   clipboard_monitor::restart(app);   // settings applied with monitoring on
//   clipboard_monitor::stop();         // switched off, or the program ends
//
// What the clipboard holds when a monitor starts is its silent baseline; a
// text is announced once, when it differs from the last one read. It reads
// the clipboard when its owner changes (retrying every interval until the
// baseline is read), or every interval where owner changes cannot be seen.
// Clipboard contents are never logged.

#include "core/app_handle.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shotharbor::clipboard_monitor {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{500};
inline constexpr std::string_view DETECTED_EVENT = "clipboard-detected";
// Characters of the text that go into `content`.
inline constexpr std::size_t CONTENT_CHARS = 500;

// "url", "code", "path" or "text" for a trimmed clipboard text.
std::string_view classify(std::string_view trimmed);

// The payload of `clipboard-detected` for a text as read.
nlohmann::ordered_json detected_payload(std::string_view text);

// Announces `text` when an account is connected; does nothing otherwise.
void handle_clipboard_change(AppHandle& app, std::string_view text);

struct MonitorOptions {
  // The clipboard reader; the system's by default.
  std::function<std::expected<std::string, std::string>()> read;
  // Reacts to the display's owner changes when it can; polls otherwise.
  bool watch_owner = true;
  std::chrono::milliseconds interval = POLL_INTERVAL;
};

// Ends the running monitor (it reads and announces nothing more), sets
// CLIPBOARD_MONITORING and starts a new one with a fresh baseline.
void restart(AppHandle& app, MonitorOptions options = {});

// Ends the running monitor and clears CLIPBOARD_MONITORING. With `wait`, also
// waits (bounded) until its thread is gone, as the program's end needs.
void stop(bool wait = false);

// How many monitor threads are running now (tests).
std::size_t running_count();

}  // namespace shotharbor::clipboard_monitor
