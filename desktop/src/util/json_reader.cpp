/*
 * Builds a JSON value in one SAX pass while recording the keys that an object repeats. nlohmann's
 * parser calls the builder's handlers in text order; scalars and opened containers both go through
 * insert, which puts them into the innermost open container. A stack of frames tracks the open
 * containers, so a key must be recorded before its value arrives. A handler that answers false
 * stops the parse, and the entry function turns the builder's state into a result or an error
 * text.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <utility>

namespace shotharbor {

using Json = nlohmann::json;

// One pass over the characters, so an escape is never escaped again: "a/b~c" becomes "a~1b~0c".
std::string pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Builds the value as nlohmann's own parser would (the last of a repeated key
// wins) and notes each repetition. The pointer of an object is spelled out
// only when a repetition is noted in it: copied into every open container it
// would cost memory with the square of the depth.
class DuplicateNotingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(key).second) {
      const std::string pointer = pointer_of(frames_.size() - 1);
      // What was noted inside the value being replaced no longer exists.
      if (frame.container->at(key).is_structured()) {
        const std::string replaced = pointer + "/" + pointer_token(key);
        // {"a":{"x":1,"x":2},"a":3} first notes "x" in "/a"; the second "a" drops that note and
        // leaves only "a" in "". The added "/" keeps "/ab" from matching "/a".
        std::erase_if(duplicates_, [&](const DuplicateKey& d) {
          return d.object == replaced || d.object.starts_with(replaced + "/");
        });
      }
      // A key given three times is noted twice.
      duplicates_.push_back(DuplicateKey{pointer, key});
    }
    frame.key = key;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  ParsedJson result() && { return ParsedJson{std::move(root_), std::move(duplicates_)}; }
  std::size_t error_position() const { return error_position_; }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    // Points into the tree under root_. It stays valid because a parent gains no element while a
    // child is open, so its array cannot reallocate.
    Json* container;
    std::set<std::string> keys;
    std::string key;
  };

  // The pointer of the container open at `depth` (0: the whole value). Each
  // open container is the last one placed in its parent.
  std::string pointer_of(std::size_t depth) const {
    std::string pointer;
    // Inside the inner object of {"a":[1,{}]}, depth 2 gives "/a" from the outer object and "/1"
    // from the array of size 2.
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& parent = frames_[i];
      pointer += '/';
      pointer += parent.container->is_array() ? std::to_string(parent.container->size() - 1)
                                              : pointer_token(parent.key);
    }
    return pointer;
  }

  Json* insert(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.container->is_array()) {
      parent.container->push_back(std::move(value));
      return &parent.container->back();
    }
    // Finds the earlier value of a repeated key, to be overwritten, or makes a new slot.
    Json& slot = (*parent.container)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool place(Json value) {
    insert(std::move(value));
    return true;
  }

  bool open(Json empty) {
    if (frames_.size() >= JSON_DEPTH_LIMIT) {
      // Stopping here reports no parse error, so this flag alone tells the caller why the 129th
      // nested container was refused.
      too_deep_ = true;
      return false;
    }
    Json* container = insert(std::move(empty));
    frames_.push_back(Frame{container, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  std::vector<DuplicateKey> duplicates_;
  std::size_t error_position_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::expected<ParsedJson, std::string> parse_json_noting_duplicates(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected(fmt::format("not valid JSON (longer than {} bytes)", max_bytes));
  DuplicateNotingBuilder builder;
  bool ok = false;
  // An exception thrown during the parse, from a failed allocation say, counts as a failed parse.
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  // Tested before ok, which is false here too but would report byte 0.
  if (builder.too_deep()) {
    return std::unexpected(fmt::format("not valid JSON (nested deeper than {} levels)", JSON_DEPTH_LIMIT));
  }
  if (!ok) return std::unexpected(fmt::format("not valid JSON (parsing stopped at byte {})", builder.error_position()));
  return std::move(builder).result();
}

}  // namespace shotharbor
