// The recording commands: start and stop fail with the JSON text
// {"message","stage"}; pause, resume and cancel with the plain text. Pause
// and resume answer from the recording's published state; start, stop and
// cancel hand their request to its owner and answer once it is done, so none
// waits on the main thread or holds a thread while a recorder ends; the microphone list and the readiness check run tools
// (pactl) and so run on the task runtime.

#include "commands/registry.hpp"
#include "recording/recording_devices.hpp"
#include "recording/recording_recovery.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_controls.hpp"
#include "recording/recording_stop.hpp"

namespace shotharbor::commands {

namespace {

using recording::RecordingError;
template <class R>
using Answer = std::function<void(std::expected<R, std::string>)>;

void start_recording(AppHandle& app, Answer<void> answer, std::string type, bool include_audio,
                     std::optional<std::string> audio_input_id) {
  recording::start_recording(app, std::move(type), include_audio, std::move(audio_input_id),
                             [answer = std::move(answer)](std::expected<void, RecordingError> started) {
                               if (!started) {
                                 answer(std::unexpected(recording::to_command_error(started.error())));
                               } else {
                                 answer({});
                               }
                             });
}

void stop_recording(AppHandle& app, Answer<std::string> answer) {
  recording::stop_recording(app, {}, [answer = std::move(answer)](std::expected<std::string, RecordingError> stopped) {
    if (!stopped) {
      answer(std::unexpected(recording::to_command_error(stopped.error())));
    } else {
      answer(std::move(*stopped));
    }
  });
}

std::expected<void, std::string> plain(std::expected<void, RecordingError> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return {};
}

std::expected<void, std::string> pause_recording(AppHandle& app) { return plain(recording::pause_recording(app)); }
std::expected<void, std::string> resume_recording(AppHandle& app) { return plain(recording::resume_recording(app)); }
void cancel_recording(AppHandle& app, Answer<void> answer) {
  recording::cancel_recording(app, [answer = std::move(answer)](std::expected<void, RecordingError> cancelled) {
    answer(plain(cancelled));
  });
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

std::expected<Json, std::string> recover_recording_orphan(AppHandle& app, std::string path) {
  auto recovered = recording::recover_recording_orphan(app, path);
  if (!recovered) return std::unexpected(recovered.error());
  return recording::to_json(*recovered);
}

std::expected<void, std::string> discard_recording_orphan(AppHandle& app, std::string path) {
  return recording::discard_recording_orphan(app, path);
}

}  // namespace

void register_recording_commands(Dispatcher& dispatcher) {
  dispatcher.add(async_command("start_recording", start_recording, {"recordingType", "includeAudio", "audioInputId"}));
  dispatcher.add(async_command("stop_recording", stop_recording));
  dispatcher.add(command("pause_recording", Runs::Main, pause_recording));
  dispatcher.add(command("resume_recording", Runs::Main, resume_recording));
  dispatcher.add(async_command("cancel_recording", cancel_recording));
  dispatcher.add(command("list_audio_devices", Runs::Task, list_audio_devices));
  dispatcher.add(command("check_recording_ready", Runs::Task, check_recording_ready, {"recordingType", "includeAudio"}));
  // On the runtime: it lists and looks at every file of the temporary folder.
  dispatcher.add(command("list_recording_orphans", Runs::Task, list_recording_orphans));
  dispatcher.add(command("recover_recording_orphan", Runs::Task, recover_recording_orphan, {"path"}));
  dispatcher.add(command("discard_recording_orphan", Runs::Main, discard_recording_orphan, {"path"}));
}

}  // namespace shotharbor::commands
