/*
 * Turns the service's JSON answers into response structs, those into view structs, and the views
 * into ordered JSON. A decoder hands the body to parse_answer, which parses it once and wraps the
 * root in an AnswerObject. The decoder then reads fields through its typed accessors, which share
 * the parsed document and go through find. The first field that is missing, repeated or of the
 * wrong kind ends the decode with a message naming it. Defaults are filled in only later, by
 * to_history_item and to_library_stats, so the response structs still tell an absent field from a
 * zero.
 */
#include "cloud/api_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace shotharbor::api {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Words a value for an error message. Numbers are printed with their value, which shows why a
// range or sign was refused ("integer -5", "number 1.5"). For text, lists and objects only the
// kind is given, so their contents never reach the message.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer {}", value.dump());
    case Json::value_t::number_float:
      return fmt::format("number {}", value.dump());
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "binary data";
  }
}

std::string wrong_kind(std::string_view key, const Json& value, std::string_view expected) {
  return fmt::format("`{}`: expected {}, found {}", key, expected, kind_of(value));
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Only a plain non-negative integer literal is a count: nlohmann reads those
// as unsigned, and anything with a sign, fraction or exponent otherwise.
template <class Unsigned>
std::expected<Unsigned, std::string> read_unsigned(std::string_view key, const Json& value, std::string_view what) {
  // -5, 3.0 and 1e2 all stop here, even though the last two are whole numbers. So does an integer
  // literal too large for 64 bits, which nlohmann stores as a float.
  if (!value.is_number_unsigned()) return std::unexpected(wrong_kind(key, value, what));
  const auto number = value.get<Json::number_unsigned_t>();
  // For 32 bits, 4294967295 passes and 4294967296 is out of range. For 64 bits the comparison can
  // never be true, as the parser's unsigned type is no wider. Without the check the cast below
  // would wrap silently.
  if (number > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(fmt::format("`{}`: {} is out of range for {}", key, number, what));
  }
  return static_cast<Unsigned>(number);
}

}  // namespace

// ---------------------------------------------------------------- AnswerObject

std::expected<AnswerObject, std::string> parse_answer(std::string_view text) {
  auto parsed = parse_json_noting_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->value.is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", kind_of(parsed->value)));
  }
  // The tree moves to its final place on the heap before its address is taken. The root pointer
  // then stays valid while the shared_ptr is passed on, because moving the shared_ptr does not
  // move the document.
  auto document = std::make_shared<const ParsedJson>(std::move(*parsed));
  const Json* root = &document->value;
  return AnswerObject(std::move(document), root, "");
}

// `value` must lie inside this object's own document: the child keeps a raw pointer to it and
// shares ownership of the document. A child may therefore outlive the AnswerObject it came from.
AnswerObject AnswerObject::child(const Json& value, std::string pointer) const {
  return AnswerObject(document_, &value, std::move(pointer));
}

// Three outcomes: an error for a repeated key, nullptr for an absent one, else a pointer into the
// document, valid as long as the document is held. A JSON null is present, so callers decide what
// it means.
std::expected<const Json*, std::string> AnswerObject::find(std::string_view key) const {
  // Asked before the lookup, because the parsed tree holds one value per key and cannot show the
  // repeat. {"id":"a","id":"b"} fails when "id" is read; a repeated key that is never read does no
  // harm.
  const bool repeated = std::ranges::any_of(
      document_->duplicates, [&](const DuplicateKey& d) { return d.object == pointer_ && d.key == key; });
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", key));
  auto it = value_->find(key);
  if (it == value_->end()) return nullptr;
  return &*it;
}

// A required field: absence and null both fail, with different messages ("missing field `id`"
// against "expected a string, found null"). An empty string is accepted.
std::expected<std::string, std::string> AnswerObject::text(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(missing(key));
  if (!(*value)->is_string()) return std::unexpected(wrong_kind(key, **value, "a string"));
  return (*value)->get<std::string>();
}

// Absent and null both read as nullopt, but a value of another kind is still an error and fails
// the whole decode. The other optional readers follow the same rule.
std::expected<std::optional<std::string>, std::string> AnswerObject::optional_text(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  if (!(*value)->is_string()) return std::unexpected(wrong_kind(key, **value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<std::optional<bool>, std::string> AnswerObject::optional_boolean(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  if (!(*value)->is_boolean()) return std::unexpected(wrong_kind(key, **value, "a boolean"));
  return (*value)->get<bool>();
}

// Required like text: a null is not absent here and fails in read_unsigned as the wrong kind.
std::expected<std::uint32_t, std::string> AnswerObject::count(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(missing(key));
  return read_unsigned<std::uint32_t>(key, **value, "an unsigned 32-bit integer");
}

std::expected<std::optional<std::uint32_t>, std::string> AnswerObject::optional_count(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  return read_unsigned<std::uint32_t>(key, **value, "an unsigned 32-bit integer");
}

// Reads 64 bits where optional_count reads 32, so amounts above 4294967295 are accepted.
std::expected<std::optional<std::uint64_t>, std::string> AnswerObject::optional_size(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  return read_unsigned<std::uint64_t>(key, **value, "an unsigned 64-bit integer");
}

std::expected<std::optional<AnswerObject>, std::string> AnswerObject::optional_object(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::nullopt;
  if (!(*value)->is_object()) return std::unexpected(wrong_kind(key, **value, "an object"));
  // The child's path must be spelled as DuplicateKey::object spells it, since find compares the
  // two as plain strings. A mismatch would let repeated keys inside the child go unnoticed.
  return child(**value, pointer_ + "/" + pointer_token(key));
}

// With `null_is_absent` false, a null falls through to the list check and fails. An empty list
// gives an empty vector, not nullopt. One element that is not an object fails the whole list.
std::expected<std::optional<std::vector<AnswerObject>>, std::string> AnswerObject::optional_objects(
    std::string_view key, bool null_is_absent) const {
  auto value = find(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (null_is_absent && (*value)->is_null())) return std::nullopt;
  if (!(*value)->is_array()) return std::unexpected(wrong_kind(key, **value, "a list"));
  const std::string list_pointer = pointer_ + "/" + pointer_token(key);
  std::vector<AnswerObject> out;
  out.reserve((*value)->size());
  std::size_t index = 0;
  for (const Json& element : **value) {
    if (!element.is_object()) {
      return std::unexpected(wrong_kind(fmt::format("{}[{}]", key, index), element, "an object"));
    }
    // The index is part of the element's path, so a key repeated in one element is not blamed on
    // its neighbours: the third element of a root list "items" is "/items/2".
    out.push_back(child(element, fmt::format("{}/{}", list_pointer, index)));
    ++index;
  }
  return out;
}

// ---------------------------------------------------------------- answers

namespace {

// Assigns a read value to `target` or keeps the first failure.
template <class T>
bool take(std::expected<T, std::string>&& read, T& target, std::string& failure) {
  // On failure `target` keeps its old value. Callers chain calls with ||, so the first false skips
  // the later reads and `failure` is not overwritten.
  if (!read) {
    failure = std::move(read.error());
    return false;
  }
  target = std::move(*read);
  return true;
}

std::expected<CaptureTimeBucket, std::string> read_bucket(const AnswerObject& object) {
  CaptureTimeBucket bucket;
  std::string failure;
  if (!take(object.text("period"), bucket.period, failure) || !take(object.count("count"), bucket.count, failure)) {
    return std::unexpected(failure);
  }
  return bucket;
}

// Null counts as absent here. An error in an element is prefixed with the list's key but not its
// index: "captures_by_month: missing field `period`".
std::expected<std::optional<std::vector<CaptureTimeBucket>>, std::string> read_buckets(const AnswerObject& object,
                                                                                       std::string_view key) {
  auto list = object.optional_objects(key, true);
  if (!list) return std::unexpected(list.error());
  if (!*list) return std::nullopt;
  std::vector<CaptureTimeBucket> buckets;
  buckets.reserve((*list)->size());
  for (const AnswerObject& element : **list) {
    auto bucket = read_bucket(element);
    if (!bucket) return std::unexpected(fmt::format("{}: {}", key, bucket.error()));
    buckets.push_back(std::move(*bucket));
  }
  return buckets;
}

}  // namespace

// An object without "error" decodes successfully with the field empty. Only text that is not a
// JSON object, or an "error" that is repeated or neither text nor null, fails.
std::expected<ErrorResponse, std::string> decode_error_response(std::string_view text) {
  auto object = parse_answer(text);
  if (!object) return std::unexpected(object.error());
  ErrorResponse out;
  std::string failure;
  if (!take(object->optional_text("error"), out.error, failure)) return std::unexpected(failure);
  return out;
}

// Only "id" is read and required; other fields are ignored, whatever they hold.
std::expected<CaptureFileResponse, std::string> decode_capture_file_response(std::string_view text) {
  auto object = parse_answer(text);
  if (!object) return std::unexpected(object.error());
  CaptureFileResponse out;
  std::string failure;
  if (!take(object->text("id"), out.id, failure)) return std::unexpected(failure);
  return out;
}

std::expected<CapabilitiesResponse, std::string> decode_capabilities_response(std::string_view text) {
  auto object = parse_answer(text);
  if (!object) return std::unexpected(object.error());
  CapabilitiesResponse out;
  std::string failure;
  if (!take(object->optional_text("tier"), out.tier, failure)) return std::unexpected(failure);
  auto capture = object->optional_object("capture");
  if (!capture) return std::unexpected(capture.error());
  // An absent or null "capture" leaves out.capture as constructed, while an empty object assigns
  // flags whose four members are nullopt. The two cases stay distinguishable to the caller.
  if (*capture) {
    const AnswerObject& c = **capture;
    CaptureCapabilities flags;
    if (!take(c.optional_boolean("snap_page"), flags.snap_page, failure) ||
        !take(c.optional_boolean("save_link"), flags.save_link, failure) ||
        !take(c.optional_boolean("add_file"), flags.add_file, failure) ||
        !take(c.optional_boolean("drop_audio"), flags.drop_audio, failure)) {
      return std::unexpected(fmt::format("capture: {}", failure));
    }
    out.capture = flags;
  }
  return out;
}

std::expected<ContextResponse, std::string> decode_context_response(std::string_view text) {
  auto object = parse_answer(text);
  if (!object) return std::unexpected(object.error());
  // Unlike the bucket lists, "items" must be there: null fails as the wrong kind, absence as a
  // missing field. An empty list is a valid answer with no items.
  auto list = object->optional_objects("items", false);
  if (!list) return std::unexpected(list.error());
  if (!*list) return std::unexpected(missing("items"));
  ContextResponse out;
  out.items.reserve((*list)->size());
  std::size_t index = 0;
  for (const AnswerObject& element : **list) {
    ContextItem item;
    std::string failure;
    // Only "id" is required of an item. One bad item discards the whole answer, with its position
    // in the message: "items[2]: missing field `id`".
    if (!take(element.text("id"), item.id, failure) || !take(element.optional_text("title"), item.title, failure) ||
        !take(element.optional_text("type"), item.type, failure) ||
        !take(element.optional_text("created_at"), item.created_at, failure) ||
        !take(element.optional_text("content_text"), item.content_text, failure)) {
      return std::unexpected(fmt::format("items[{}]: {}", index, failure));
    }
    out.items.push_back(std::move(item));
    ++index;
  }
  return out;
}

// No top-level field is required, so {} decodes to a struct with nothing set. A field that is
// present with the wrong kind still fails the whole answer, and so does a bucket without its
// period or count.
std::expected<StatsResponse, std::string> decode_stats_response(std::string_view text) {
  auto object = parse_answer(text);
  if (!object) return std::unexpected(object.error());
  StatsResponse out;
  std::string failure;
  if (!take(object->optional_count("total_items"), out.total_items, failure) ||
      !take(object->optional_count("items_this_week"), out.items_this_week, failure) ||
      !take(object->optional_count("items_this_month"), out.items_this_month, failure)) {
    return std::unexpected(failure);
  }
  auto by_type = object->optional_object("by_type");
  if (!by_type) return std::unexpected(by_type.error());
  if (*by_type) {
    const AnswerObject& b = **by_type;
    StatsResponseByType counts;
    if (!take(b.optional_count("screenshot"), counts.screenshot, failure) ||
        !take(b.optional_count("link"), counts.link, failure) ||
        !take(b.optional_count("text"), counts.text, failure) ||
        !take(b.optional_count("audio"), counts.audio, failure) ||
        !take(b.optional_count("file"), counts.file, failure)) {
      return std::unexpected(fmt::format("by_type: {}", failure));
    }
    out.by_type = counts;
  }
  if (!take(object->optional_size("storage_used"), out.storage_used, failure) ||
      !take(object->optional_size("storage_limit"), out.storage_limit, failure) ||
      !take(object->optional_count("streak"), out.streak, failure) ||
      !take(read_buckets(*object, "captures_by_month"), out.captures_by_month, failure) ||
      !take(read_buckets(*object, "captures_by_year"), out.captures_by_year, failure)) {
    return std::unexpected(failure);
  }
  return out;
}

// ---------------------------------------------------------------- views

namespace {

// The first `limit` characters of valid UTF-8 text (JSON strings always are).
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < limit) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, which holds only because `i` always stands on the
    // start of a character. With limit 2, "aé€" steps 1 byte, then 2 (0xC3 is below 0xE0), and the
    // cut falls at byte 3, between characters. Characters are code points, so a letter and its
    // combining accent count as two.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps `i` within the text should the last sequence be shorter than its lead byte says.
    i = std::min(text.size(), i + length);
    ++chars;
  }
  return text.substr(0, i);
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

// value_or replaces only absent or null fields: an item titled "" keeps its empty title and does
// not become "Untitled".
HistoryItem to_history_item(const ContextItem& item) {
  HistoryItem out;
  out.id = item.id;
  out.title = item.title.value_or("Untitled");
  out.type = item.type.value_or("file");
  out.capturedAt = item.created_at.value_or("");
  out.thumbnailUrl = std::nullopt;
  // Without content the preview stays unset and is later written as null; empty content gives an
  // empty preview.
  if (item.content_text) out.previewText = first_chars(*item.content_text, PREVIEW_CHARS);
  return out;
}

// After this step an unreported count and a real zero look the same. Code that needs the
// difference must use StatsResponse.
LibraryStats to_library_stats(const StatsResponse& stats) {
  LibraryStats out;
  out.totalItems = stats.total_items.value_or(0);
  out.itemsThisWeek = stats.items_this_week.value_or(0);
  out.itemsThisMonth = stats.items_this_month.value_or(0);
  if (stats.by_type) {
    out.byType.screenshots = stats.by_type->screenshot.value_or(0);
    out.byType.links = stats.by_type->link.value_or(0);
    out.byType.text = stats.by_type->text.value_or(0);
    out.byType.audio = stats.by_type->audio.value_or(0);
    out.byType.files = stats.by_type->file.value_or(0);
  }
  out.storageUsed = stats.storage_used.value_or(0);
  // The default stands in only for a missing limit; a limit of 0 sent by the service is kept.
  out.storageLimit = stats.storage_limit.value_or(LibraryStats::DEFAULT_STORAGE_LIMIT);
  out.streak = stats.streak.value_or(0);
  out.capturesByMonth = stats.captures_by_month.value_or(std::vector<CaptureTimeBucket>{});
  out.capturesByYear = stats.captures_by_year.value_or(std::vector<CaptureTimeBucket>{});
  return out;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output. Unset texts are written as null, so the keys are always present.
OrderedJson to_ipc_json(const HistoryItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["type"] = item.type;
  out["capturedAt"] = item.capturedAt;
  out["thumbnailUrl"] = text_or_null(item.thumbnailUrl);
  out["previewText"] = text_or_null(item.previewText);
  return out;
}

OrderedJson to_ipc_json(const ItemsByType& counts) {
  OrderedJson out = OrderedJson::object();
  out["screenshots"] = counts.screenshots;
  out["links"] = counts.links;
  out["text"] = counts.text;
  out["audio"] = counts.audio;
  out["files"] = counts.files;
  return out;
}

OrderedJson to_ipc_json(const CaptureTimeBucket& bucket) {
  OrderedJson out = OrderedJson::object();
  out["period"] = bucket.period;
  out["count"] = bucket.count;
  return out;
}

OrderedJson to_ipc_json(const LibraryStats& stats) {
  auto buckets = [](const std::vector<CaptureTimeBucket>& list) {
    // Starts as an explicit array so that an empty list is written as []; a default-constructed
    // value would come out as null.
    OrderedJson out = OrderedJson::array();
    for (const CaptureTimeBucket& bucket : list) out.push_back(to_ipc_json(bucket));
    return out;
  };
  OrderedJson out = OrderedJson::object();
  out["totalItems"] = stats.totalItems;
  out["itemsThisWeek"] = stats.itemsThisWeek;
  out["itemsThisMonth"] = stats.itemsThisMonth;
  out["byType"] = to_ipc_json(stats.byType);
  out["storageUsed"] = stats.storageUsed;
  out["storageLimit"] = stats.storageLimit;
  out["streak"] = stats.streak;
  out["capturesByMonth"] = buckets(stats.capturesByMonth);
  out["capturesByYear"] = buckets(stats.capturesByYear);
  return out;
}

}  // namespace shotharbor::api
