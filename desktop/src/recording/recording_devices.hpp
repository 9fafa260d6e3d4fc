#pragma once
// The microphone list and whether a recording can run, for the recording view.

#include "core/app_handle.hpp"
#include "platform/screen_recorder.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace shotharbor::recording {

struct AudioDevice {
  std::string id;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};
nlohmann::ordered_json to_json(const AudioDevice& device);

// The default entry first, then each capture source (id: its description,
// which start_recording matches against descriptions and names).
std::vector<AudioDevice> audio_devices_from(const std::vector<platform::AudioSource>& sources);
std::vector<AudioDevice> list_audio_input_devices();

struct RecordingReadiness {
  bool screenRecording = false;
  bool microphone = false;
  bool ffmpeg = false;
  bool connected = false;
  std::optional<std::string> blockedReason;
  bool operator==(const RecordingReadiness&) const = default;
};
nlohmann::ordered_json to_json(const RecordingReadiness& readiness);

// The first blocking reason over the facts found.
std::optional<std::string> blocked_reason(const std::string& recording_type, bool include_audio, bool screen,
                                          bool microphone, bool ffmpeg, bool connected);
RecordingReadiness check_recording_ready(AppHandle& app, const std::string& recording_type, bool include_audio);

}  // namespace shotharbor::recording
