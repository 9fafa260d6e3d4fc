#pragma once
// "Ask": a question over the user's library, answered by the service with
// the items it cites, and the transcription of a spoken question.

#include "cloud/api.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace shotharbor {

namespace ask {

struct AskCitedItem {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> type;
  bool operator==(const AskCitedItem&) const = default;
};

struct AskApiResponse {
  std::string answer;
  std::vector<AskCitedItem> cited_items;
  bool operator==(const AskApiResponse&) const = default;
};

struct TranscribeResponse {
  std::string text;
};

// What the page gets.
struct SourceItem {
  std::string id;
  std::string title;
  std::string type;
  std::string capturedAt;
  bool operator==(const SourceItem&) const = default;
};

struct AskResponse {
  std::string answer;
  std::vector<SourceItem> sources;
};

// Strict readers: a repeated key or a value of the wrong kind is an error.
std::expected<AskApiResponse, std::string> decode_ask_response(std::string_view text);
std::expected<TranscribeResponse, std::string> decode_transcribe_response(std::string_view text);

SourceItem to_source_item(const AskCitedItem& item);
nlohmann::ordered_json to_ipc_json(const AskResponse& response);

// The MIME type sent with a recording: the page's, trimmed, else audio/webm.
std::string transcription_mime_type(const std::optional<std::string>& given);

}  // namespace ask

namespace api {

// POST {base}/api/v1/ask {question}.
std::expected<ask::AskApiResponse, ApiError> ask_library(const std::string& api_base, const std::string& api_key,
                                                         const std::string& question, const Timeouts& timeouts = {});

// POST {base}/api/v1/transcribe {audio_base64, mime_type}.
std::expected<ask::TranscribeResponse, ApiError> transcribe_audio(const std::string& api_base,
                                                                  const std::string& api_key,
                                                                  const std::string& audio_base64,
                                                                  const std::string& mime_type,
                                                                  const Timeouts& timeouts = {});

}  // namespace api

}  // namespace shotharbor
