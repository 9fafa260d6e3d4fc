/*
 * Gathers what the recording view shows before a start: the microphones to choose from and the
 * first reason that blocks a recording. The functions that ask the system only collect facts;
 * turning them into a list or a reason is left to functions that depend on their arguments alone.
 * A failed microphone lookup is not reported as an error but shortens the list to its default
 * entry.
 */
#include "recording/recording_devices.hpp"

#include "core/permissions.hpp"
#include "core/state.hpp"
#include "platform/process.hpp"

namespace shotharbor::recording {

nlohmann::ordered_json to_json(const AudioDevice& device) { return {{"id", device.id}, {"name", device.name}}; }

std::vector<AudioDevice> audio_devices_from(const std::vector<platform::AudioSource>& sources) {
  std::vector<AudioDevice> devices{{"default", "Default Microphone"}};
  for (const auto& source : sources) devices.push_back({source.description, source.description});
  return devices;
}

std::vector<AudioDevice> list_audio_input_devices() {
  // The limit keeps a sound server that does not answer from holding the caller. A call that
  // cannot run and one that exits with an error both leave just the default entry.
  auto listed = platform::run_process(platform::linux_form::pactl_sources_call(), {.timeout = std::chrono::seconds(3)});
  if (!listed || !listed->success()) return audio_devices_from({});
  return audio_devices_from(platform::linux_form::parse_pactl_sources(listed->stdout_data));
}

nlohmann::ordered_json to_json(const RecordingReadiness& readiness) {
  nlohmann::ordered_json out{{"screenRecording", readiness.screenRecording},
                             {"microphone", readiness.microphone},
                             {"ffmpeg", readiness.ffmpeg},
                             {"connected", readiness.connected}};
  // The key is written even without a reason, as null, so readers can rely on its presence.
  out["blockedReason"] = readiness.blockedReason ? nlohmann::ordered_json(*readiness.blockedReason) : nullptr;
  return out;
}

// The order decides which reason is shown when several apply: a "region" with audio and no screen
// permission gives "region_no_audio", since granting the permission would not unblock it. An
// "audio" recording returns before the screen is looked at.
std::optional<std::string> blocked_reason(const std::string& type, bool include_audio, bool screen, bool microphone,
                                          bool ffmpeg, bool connected) {
  if (!connected) return "not_connected";
  if (type == "audio") {
    if (!microphone) return "microphone_permission";
    // The audio recorder records through ffmpeg too.
    return ffmpeg ? std::nullopt : std::optional<std::string>("ffmpeg_missing");
  }
  if ((type == "region" || type == "window") && include_audio) return "region_no_audio";
  if (!screen) return "screen_permission";
  if (!ffmpeg) return "ffmpeg_missing";
  return std::nullopt;
}

RecordingReadiness check_recording_ready(AppHandle& app, const std::string& type, bool include_audio) {
  const auto permissions = permissions::check_permissions();
  RecordingReadiness readiness;
  readiness.screenRecording = permissions.screenRecording;
  readiness.microphone = permissions.microphone;
  readiness.ffmpeg = platform::find_ffmpeg().has_value();
  {
    // One lock covers all three reads, so they describe the same moment, and it is released before
    // the reason is worked out. An account that needs reconnecting counts as not connected.
    auto account = app.shared().app.lock();
    readiness.connected = account->connected && account->api_key && !account->needs_reconnect;
  }
  readiness.blockedReason = blocked_reason(type, include_audio, readiness.screenRecording, readiness.microphone,
                                           readiness.ffmpeg, readiness.connected);
  return readiness;
}

}  // namespace shotharbor::recording
