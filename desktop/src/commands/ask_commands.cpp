// Ask: a typed question over the library, and the transcription of a spoken
// one. Failures carry the error's log rendering.

#include "cloud/ask.hpp"
#include "commands/registry.hpp"
#include "core/state.hpp"

namespace shotharbor::commands {

namespace {

// Both commands run as tasks. They first copy the account's address and key out of the shared
// state, then call the service with those copies, so the state's lock is not held while the
// network answers. Without a connection a command ends before anything is sent.
constexpr const char* NOT_CONNECTED = "Not connected to ShotHarbor";

struct Connection {
  std::string api_base;
  std::string api_key;
};

// Returns copies because the lock ends with this function. A connected flag without a key counts
// as not connected, so the optional is never read while empty.
std::expected<Connection, std::string> connection(AppHandle& app) {
  auto state = app.shared().app.lock();
  if (!state->connected || !state->api_key) return std::unexpected(std::string(NOT_CONNECTED));
  return Connection{state->api_base, *state->api_key};
}

std::expected<Json, std::string> ask_library(AppHandle& app, std::string question) {
  auto account = connection(app);
  if (!account) return std::unexpected(account.error());
  auto answer = api::ask_library(account->api_base, account->api_key, question);
  if (!answer) return std::unexpected(answer.error().to_string());
  // Only the answer's text is moved out; the cited items stay in place for the loop below, which
  // keeps their order.
  ask::AskResponse response{std::move(answer->answer), {}};
  for (const auto& item : answer->cited_items) response.sources.push_back(ask::to_source_item(item));
  return ask::to_ipc_json(response);
}

std::expected<std::string, std::string> transcribe_audio(AppHandle& app, std::string audio_base64,
                                                         std::optional<std::string> mime_type) {
  auto account = connection(app);
  if (!account) return std::unexpected(account.error());
  auto transcript =
      api::transcribe_audio(account->api_base, account->api_key, audio_base64, ask::transcription_mime_type(mime_type));
  if (!transcript) return std::unexpected(transcript.error().to_string());
  return std::move(transcript->text);
}

}  // namespace

void register_ask_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("ask_library", Runs::Task, ask_library, {"question"}));
  dispatcher.add(command("transcribe_audio", Runs::Task, transcribe_audio, {"audioBase64", "mimeType"}));
}

}  // namespace shotharbor::commands
