/*
 * Sends a question or a recording to the service and turns the answer into typed values.
 * `ask_library` and `transcribe_audio` build a JSON body and hand the outcome of `post_json` to
 * `decoded`, which runs the matching strict reader. The readers keep an absent title or type as
 * nullopt; `to_source_item` fills in the page's defaults, and `to_ipc_json` writes the result for
 * the page. Nothing here holds state between calls.
 */
#include "cloud/ask.hpp"

#include "cloud/api_types.hpp"

namespace shotharbor {

namespace ask {

std::expected<AskApiResponse, std::string> decode_ask_response(std::string_view text) {
  auto object = api::parse_answer(text);
  if (!object) return std::unexpected(object.error());
  auto answer = object->text("answer");
  if (!answer) return std::unexpected(answer.error());
  // An absent list is empty; null is not a list.
  auto cited = object->optional_objects("cited_items", /*null_is_absent=*/false);
  if (!cited) return std::unexpected(cited.error());
  AskApiResponse response{std::move(*answer), {}};
  // An item needs an `id`, while `title` and `type` may be missing or null. The first bad item
  // fails the whole answer, so a caller gets no partial list of sources.
  for (const auto& entry : cited->value_or(std::vector<api::AnswerObject>{})) {
    auto id = entry.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = entry.optional_text("title");
    if (!title) return std::unexpected(title.error());
    auto type = entry.optional_text("type");
    if (!type) return std::unexpected(type.error());
    response.cited_items.push_back({std::move(*id), std::move(*title), std::move(*type)});
  }
  return response;
}

std::expected<TranscribeResponse, std::string> decode_transcribe_response(std::string_view text) {
  auto object = api::parse_answer(text);
  if (!object) return std::unexpected(object.error());
  auto transcript = object->text("text");
  if (!transcript) return std::unexpected(transcript.error());
  return TranscribeResponse{std::move(*transcript)};
}

SourceItem to_source_item(const AskCitedItem& item) {
  // The service's cited items carry no date.
  return {item.id, item.title.value_or("Untitled"), item.type.value_or("unknown"), ""};
}

nlohmann::ordered_json to_ipc_json(const AskResponse& response) {
  // Starts as an explicit array, so an answer without sources is written as [] and not as null.
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const auto& source : response.sources) {
    nlohmann::ordered_json entry;
    entry["id"] = source.id;
    entry["title"] = source.title;
    entry["type"] = source.type;
    entry["capturedAt"] = source.capturedAt;
    sources.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["answer"] = response.answer;
  out["sources"] = std::move(sources);
  return out;
}

std::string transcription_mime_type(const std::optional<std::string>& given) {
  if (!given) return "audio/webm";
  const auto first = given->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "audio/webm";
  // Trims both ends: for " audio/ogg " `first` is 1 and `last` is 9, so 9 - 1 + 1 = 9 characters
  // are kept. A blank string has returned above, so `last` is a valid index here.
  const auto last = given->find_last_not_of(" \t\r\n\f\v");
  return given->substr(first, last - first + 1);
}

}  // namespace ask

namespace api {

namespace {

template <class T>
std::expected<T, ApiError> decoded(std::expected<std::string, ApiError> body,
                                   std::expected<T, std::string> (*decode)(std::string_view)) {
  // A failed request passes through with its own error and the reader is not run; only a body that
  // does not decode gets DECODE_ERROR, with the reader's text as the second argument.
  if (!body) return std::unexpected(body.error());
  auto value = decode(*body);
  if (!value) return std::unexpected(ApiError::request(std::string(DECODE_ERROR), value.error()));
  return std::move(*value);
}

}  // namespace

std::expected<ask::AskApiResponse, ApiError> ask_library(const std::string& api_base, const std::string& api_key,
                                                         const std::string& question, const Timeouts& timeouts) {
  nlohmann::ordered_json body;
  body["question"] = question;
  return decoded(post_json(api_base, api_key, "ask", body, timeouts), ask::decode_ask_response);
}

std::expected<ask::TranscribeResponse, ApiError> transcribe_audio(const std::string& api_base,
                                                                  const std::string& api_key,
                                                                  const std::string& audio_base64,
                                                                  const std::string& mime_type,
                                                                  const Timeouts& timeouts) {
  nlohmann::ordered_json body;
  body["audio_base64"] = audio_base64;
  body["mime_type"] = mime_type;
  return decoded(post_json(api_base, api_key, "transcribe", body, timeouts), ask::decode_transcribe_response);
}

}  // namespace api

}  // namespace shotharbor
