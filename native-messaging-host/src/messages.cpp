#include "messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace shotharbor::native_host {

namespace {

using nlohmann::json;

// A position in the request text that tells the reader below how far the
// JSON parser has read, so faults the reader finds itself (a repeated key, a
// wrong type) carry a place like the parser's own.
class TrackedCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedCursor(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

  reference operator*() const { return *at_; }
  TrackedCursor& operator++() {
    ++at_;
    *furthest_ = at_;
    return *this;
  }
  TrackedCursor operator++(int) {
    TrackedCursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedCursor& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

enum class Field : std::uint8_t { Type, CaptureType, ApiKey, ApiBase, WebBase, Ignored, None };

constexpr std::array<std::string_view, 5> FIELD_NAMES = {"type", "capture_type", "api_key", "api_base", "web_base"};

Field field_named(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (FIELD_NAMES[i] == key) return static_cast<Field>(i);
  }
  return Field::Ignored;
}

// Fills an IncomingMessage straight from the parser's events: nothing of the
// request is kept but the five fields, so a large or deeply nested value
// under an unknown key costs no memory.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  RequestReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  const std::optional<std::string>& fault() const { return fault_; }
  IncomingMessage take() { return std::move(message_); }

  bool null() override {
    if (depth_ == 1 && field_ != Field::Ignored && field_ != Field::None && field_ != Field::Type) {
      field_ = Field::None;
      return true;
    }
    return scalar("null");
  }
  bool boolean(bool value) override { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t value) override { return scalar(fmt::format("integer `{}`", value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(fmt::format("integer `{}`", value)); }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(fmt::format("floating point `{}`", text));
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (depth_ == 1) {
      switch (field_) {
        case Field::Type:
          message_.type = std::move(value);
          break;
        case Field::CaptureType:
          message_.capture_type = std::move(value);
          break;
        case Field::ApiKey:
          message_.api_key = std::move(value);
          break;
        case Field::ApiBase:
          message_.api_base = std::move(value);
          break;
        case Field::WebBase:
          message_.web_base = std::move(value);
          break;
        case Field::Ignored:
        case Field::None:
          break;
      }
      field_ = Field::None;
      return true;
    }
    return depth_ > 1 ||
           wrong_type(fmt::format("string {}", json(value).dump(-1, ' ', false, json::error_handler_t::replace)));
  }

  bool start_object(std::size_t) override { return open("map"); }
  bool end_object() override {
    --depth_;
    if (depth_ == 0 && !seen_[static_cast<std::size_t>(Field::Type)]) return fail("missing field `type`");
    if (depth_ == 1) field_ = Field::None;
    return true;
  }
  bool start_array(std::size_t) override { return open("sequence"); }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) field_ = Field::None;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = field_named(name);
    if (field_ != Field::Ignored) {
      auto& seen = seen_[static_cast<std::size_t>(field_)];
      if (seen) return fail(fmt::format("duplicate field `{}`", name));
      seen = true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    fault_ = describe_json_fault(parse_error_description(error.what()), text_, position);
    return false;
  }

 private:
  // A scalar where the request has a table field, or as the whole request.
  bool scalar(const std::string& what) {
    if (depth_ > 1 || (depth_ == 1 && (field_ == Field::Ignored || field_ == Field::None))) {
      if (depth_ == 1) field_ = Field::None;
      return true;
    }
    return wrong_type(what);
  }

  bool open(std::string_view what) {
    if (depth_ == 0 && what != "map") return wrong_type(std::string(what));
    if (depth_ == 1 && field_ != Field::Ignored && field_ != Field::None) return wrong_type(std::string(what));
    ++depth_;
    return true;
  }

  bool wrong_type(const std::string& found) {
    return fail(fmt::format("invalid type: {}, expected {}", found, depth_ == 0 ? "a request object" : "a string"));
  }

  bool fail(const std::string& what) {
    const std::size_t read = static_cast<std::size_t>(*furthest_ - text_.data());
    fault_ = describe_json_fault(what, text_, read);
    return false;
  }

  std::string_view text_;
  const char** furthest_;
  IncomingMessage message_;
  std::array<bool, FIELD_NAMES.size()> seen_{};
  Field field_ = Field::None;
  int depth_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

std::string_view parse_error_description(std::string_view what) {
  const auto at = what.find("parse error");
  if (at == std::string_view::npos) return what;
  const auto colon = what.find(": ", at);
  return colon == std::string_view::npos ? what : what.substr(colon + 2);
}

std::string describe_json_fault(std::string_view what, std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, std::min(position, text.size()));
  const auto lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const auto last_newline = read.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
  return fmt::format("{} at line {} column {}", what, lines + 1, column);
}

std::expected<IncomingMessage, std::string> parse_incoming(std::string_view json_text) {
  const char* furthest = json_text.data();
  RequestReader reader(json_text, &furthest);
  bool parsed = false;
  try {
    parsed = json::sax_parse(TrackedCursor(json_text.data(), &furthest),
                             TrackedCursor(json_text.data() + json_text.size(), &furthest), &reader);
  } catch (const json::exception& error) {
    return std::unexpected(describe_json_fault(parse_error_description(error.what()), json_text, json_text.size()));
  }
  if (reader.fault()) return std::unexpected(*reader.fault());
  if (!parsed) return std::unexpected(describe_json_fault("invalid request", json_text, json_text.size()));
  return reader.take();
}

std::string serialize(const OutgoingMessage& message) {
  constexpr auto REPLACE = json::error_handler_t::replace;
  std::string out = message.ok ? R"({"ok":true)" : R"({"ok":false)";
  if (message.error) {
    out += R"(,"error":)";
    out += json(*message.error).dump(-1, ' ', false, REPLACE);
  }
  if (message.data) {
    out += R"(,"data":)";
    out += message.data->dump(-1, ' ', false, REPLACE);
  }
  out += '}';
  return out;
}

}  // namespace shotharbor::native_host
