#pragma once
// What a capture tells the user: `capture-status` messages, notifications
// (when the setting `notifications` is on) and the capture sound (when
// `captureSound` is on). None of them can fail a capture.

#include "core/app_handle.hpp"
#include "core/state.hpp"

#include <string_view>

namespace shotharbor::capture {

inline constexpr std::string_view STATUS_EVENT = "capture-status";

// Emits `capture-status` {"message": message}.
void emit_status(AppHandle& app, std::string_view message);

void maybe_notify(const Settings& settings, std::string_view title, std::string_view body);

// Starts the sound and returns at once; the player is reaped by the system,
// and a session without a sound server simply plays nothing.
void play_capture_sound_if_enabled(const Settings& settings);

}  // namespace shotharbor::capture
