// The recording commands: start and stop fail with the JSON text
// {"message","stage"}; pause, resume and cancel with the plain text.

#include "commands/registry.hpp"
#include "recording/recording_devices.hpp"
#include "recording/recording_recovery.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_state.hpp"
#include "recording/recording_stop.hpp"

namespace shotharbor::commands {

namespace {

using recording::RecordingError;

std::expected<void, std::string> plain(std::expected<void, RecordingError> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return {};
}

std::expected<void, std::string> start_recording(AppHandle& app, std::string type, bool include_audio,
                                                 std::optional<std::string> audio_input_id) {
  auto started = recording::start_recording(app, type, include_audio, audio_input_id);
  if (!started) return std::unexpected(recording::to_command_error(started.error()));
  return {};
}

std::expected<std::string, std::string> stop_recording(AppHandle& app) {
  auto stopped = recording::stop_recording(app);
  if (!stopped) return std::unexpected(recording::to_command_error(stopped.error()));
  return *stopped;
}

std::expected<void, std::string> pause_recording(AppHandle& app) { return plain(recording::pause_recording(app)); }
std::expected<void, std::string> resume_recording(AppHandle& app) { return plain(recording::resume_recording(app)); }
std::expected<void, std::string> cancel_recording(AppHandle& app) {
  recording::cancel_recording(app);
  return {};
}

std::expected<Json, std::string> list_audio_devices(AppHandle&) {
  Json out = Json::array();
  for (const auto& device : recording::list_audio_input_devices()) out.push_back(recording::to_json(device));
  return out;
}

std::expected<Json, std::string> check_recording_ready(AppHandle& app, std::string type, bool include_audio) {
  return recording::to_json(recording::check_recording_ready(app, type, include_audio));
}

std::expected<Json, std::string> list_recording_orphans(AppHandle& app) {
  Json out = Json::array();
  for (const auto& orphan : recording::list_recording_orphans(app)) out.push_back(recording::to_json(orphan));
  return out;
}

std::expected<std::string, std::string> recover_recording_orphan(AppHandle& app, std::string path) {
  return recording::recover_recording_orphan(app, path);
}

std::expected<void, std::string> discard_recording_orphan(AppHandle& app, std::string path) {
  return recording::discard_recording_orphan(app, path);
}

}  // namespace

void register_recording_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("start_recording", Runs::Task, start_recording, {"recordingType", "includeAudio", "audioInputId"}));
  dispatcher.add(command("stop_recording", Runs::Task, stop_recording));
  dispatcher.add(command("pause_recording", Runs::Main, pause_recording));
  dispatcher.add(command("resume_recording", Runs::Main, resume_recording));
  // On the runtime: ending the recorder may wait up to 2 s, which on the main
  // thread would freeze the window the user is leaving the recording for.
  dispatcher.add(command("cancel_recording", Runs::Task, cancel_recording));
  dispatcher.add(command("list_audio_devices", Runs::Main, list_audio_devices));
  dispatcher.add(command("check_recording_ready", Runs::Main, check_recording_ready, {"recordingType", "includeAudio"}));
  // On the runtime too: it waits for the recording state, which a cancel or a
  // stop holds while its recorder ends, and the panel asks for it on showing.
  dispatcher.add(command("list_recording_orphans", Runs::Task, list_recording_orphans));
  dispatcher.add(command("recover_recording_orphan", Runs::Task, recover_recording_orphan, {"path"}));
  dispatcher.add(command("discard_recording_orphan", Runs::Main, discard_recording_orphan, {"path"}));
}

}  // namespace shotharbor::commands
