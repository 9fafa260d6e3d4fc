#pragma once
// The service's JSON answers as the api module reads them, and the two views
// the program builds from them for itself and for the page: HistoryItem (one
// recent library item) and LibraryStats.
//
// Answers are read strictly: one JSON object with nothing but white space
// after it; a listed key that is given twice or holds the wrong kind of value
// fails the whole answer, as does a count that is negative, fractional or out
// of range. Keys nobody lists are ignored, so a new field from the service
// changes nothing. The failure texts are for tests only: a failed success
// answer reaches the user as "error decoding response body".

#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::api {

// ---------------------------------------------------------------- strict reading

// One JSON object of an answer, read key by key. Copies share the parsed
// document, so an AnswerObject (or one nested in it) may outlive the text.
// Every reader fails when the key is given twice in this object; the
// optional ones answer nullopt for a missing key or a null.
class AnswerObject {
 public:
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  // Counts are unsigned 32-bit, sizes unsigned 64-bit.
  std::expected<std::uint32_t, std::string> count(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_count(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_size(std::string_view key) const;
  std::expected<std::optional<AnswerObject>, std::string> optional_object(std::string_view key) const;
  // A list of objects. nullopt for a missing key, and for null when
  // `null_is_absent`; otherwise null fails like any other non-list.
  std::expected<std::optional<std::vector<AnswerObject>>, std::string> optional_objects(std::string_view key,
                                                                                        bool null_is_absent) const;

  const nlohmann::json& value() const { return *value_; }

 private:
  friend std::expected<AnswerObject, std::string> parse_answer(std::string_view text);
  AnswerObject(std::shared_ptr<const ParsedJson> document, const nlohmann::json* value, std::string pointer)
      : document_(std::move(document)), value_(value), pointer_(std::move(pointer)) {}

  // The key's value, or nullptr when missing; fails when the key repeats.
  std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
  AnswerObject child(const nlohmann::json& value, std::string pointer) const;

  std::shared_ptr<const ParsedJson> document_;
  const nlohmann::json* value_;
  std::string pointer_;
};

// The whole text as one JSON object.
std::expected<AnswerObject, std::string> parse_answer(std::string_view text);

// ---------------------------------------------------------------- answers

// The body of a non-2xx answer.
struct ErrorResponse {
  std::optional<std::string> error;
};

// The answer to an upload or an item creation.
struct CaptureFileResponse {
  std::string id;
};

// Absent values are read by the account state (tier "none", flags on).
struct CaptureCapabilities {
  std::optional<bool> snap_page;
  std::optional<bool> save_link;
  std::optional<bool> add_file;
  std::optional<bool> drop_audio;
  bool operator==(const CaptureCapabilities&) const = default;
};

struct CapabilitiesResponse {
  std::optional<std::string> tier;
  std::optional<CaptureCapabilities> capture;
  bool operator==(const CapabilitiesResponse&) const = default;
};

struct ContextItem {
  std::string id;
  std::optional<std::string> title;
  // The item's kind as the service names it.
  std::optional<std::string> type;
  // Passed on as written, never parsed.
  std::optional<std::string> created_at;
  std::optional<std::string> content_text;
};

struct ContextResponse {
  std::vector<ContextItem> items;
};

// Read from the service and written to the page under the same keys.
struct CaptureTimeBucket {
  std::string period;
  std::uint32_t count = 0;
  bool operator==(const CaptureTimeBucket&) const = default;
};

struct StatsResponseByType {
  std::optional<std::uint32_t> screenshot;
  std::optional<std::uint32_t> link;
  std::optional<std::uint32_t> text;
  std::optional<std::uint32_t> audio;
  std::optional<std::uint32_t> file;
};

struct StatsResponse {
  std::optional<std::uint32_t> total_items;
  std::optional<std::uint32_t> items_this_week;
  std::optional<std::uint32_t> items_this_month;
  std::optional<StatsResponseByType> by_type;
  std::optional<std::uint64_t> storage_used;
  std::optional<std::uint64_t> storage_limit;
  std::optional<std::uint32_t> streak;
  std::optional<std::vector<CaptureTimeBucket>> captures_by_month;
  std::optional<std::vector<CaptureTimeBucket>> captures_by_year;
};

std::expected<ErrorResponse, std::string> decode_error_response(std::string_view text);
// A success answer without a text `id` fails.
std::expected<CaptureFileResponse, std::string> decode_capture_file_response(std::string_view text);
std::expected<CapabilitiesResponse, std::string> decode_capabilities_response(std::string_view text);
// One bad item fails the whole answer; `items` null fails.
std::expected<ContextResponse, std::string> decode_context_response(std::string_view text);
// One bad bucket fails the whole answer.
std::expected<StatsResponse, std::string> decode_stats_response(std::string_view text);

// ---------------------------------------------------------------- views

// One recent item as the program shows it.
struct HistoryItem {
  std::string id;
  std::string title;
  std::string type;
  std::string capturedAt;
  // The service sends no thumbnails yet: always null.
  std::optional<std::string> thumbnailUrl;
  std::optional<std::string> previewText;
  bool operator==(const HistoryItem&) const = default;
};

struct ItemsByType {
  std::uint32_t screenshots = 0;
  std::uint32_t links = 0;
  std::uint32_t text = 0;
  std::uint32_t audio = 0;
  std::uint32_t files = 0;
  bool operator==(const ItemsByType&) const = default;
};

struct LibraryStats {
  // Assumed when the service does not say: the free plan's storage.
  static constexpr std::uint64_t DEFAULT_STORAGE_LIMIT = 1073741824;  // 1 GiB

  std::uint32_t totalItems = 0;
  std::uint32_t itemsThisWeek = 0;
  std::uint32_t itemsThisMonth = 0;
  ItemsByType byType;
  std::uint64_t storageUsed = 0;
  std::uint64_t storageLimit = DEFAULT_STORAGE_LIMIT;
  std::uint32_t streak = 0;
  std::vector<CaptureTimeBucket> capturesByMonth;
  std::vector<CaptureTimeBucket> capturesByYear;
  bool operator==(const LibraryStats&) const = default;
};

// The preview is cut to this many characters (Unicode scalar values).
inline constexpr std::size_t PREVIEW_CHARS = 100;

// Title "Untitled" and type "file" when absent; the preview is the first 100
// characters of the text, null without one.
HistoryItem to_history_item(const ContextItem& item);
// 0 for every absent count, DEFAULT_STORAGE_LIMIT for an absent limit, empty
// lists; buckets unchanged and in the service's order.
LibraryStats to_library_stats(const StatsResponse& stats);

// The page's JSON, keys in the order the page expects, every key present.
nlohmann::ordered_json to_ipc_json(const HistoryItem& item);
nlohmann::ordered_json to_ipc_json(const ItemsByType& counts);
nlohmann::ordered_json to_ipc_json(const CaptureTimeBucket& bucket);
nlohmann::ordered_json to_ipc_json(const LibraryStats& stats);

}  // namespace shotharbor::api
