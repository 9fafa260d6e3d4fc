#include "state.hpp"

#include "build_config.hpp"

#include <cstdlib>
#include "commands/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>

namespace shotharbor {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The built-in service origins; tests and development point them elsewhere
// with SHOTHARBOR_DEFAULT_API_BASE and SHOTHARBOR_DEFAULT_WEB_BASE, read once.
std::string origin_setting(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

}  // namespace

AppState AppState::defaults() {
  static const std::string api_base = origin_setting("SHOTHARBOR_DEFAULT_API_BASE", build::API_ORIGIN);
  static const std::string web_base = origin_setting("SHOTHARBOR_DEFAULT_WEB_BASE", build::WEB_ORIGIN);
  AppState state;
  state.api_base = api_base;
  state.web_base = web_base;
  return state;
}

// ---------------------------------------------------------------- writers

namespace {

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

template <class J>
J settings_json(const Settings& s, J shortcuts) {
  J out = J::object();
  out["launchAtLogin"] = s.launchAtLogin;
  out["showInDock"] = s.showInDock;
  out["captureSound"] = s.captureSound;
  out["notifications"] = s.notifications;
  out["clipboardMonitoring"] = s.clipboardMonitoring;
  out["watchFolders"] = s.watchFolders;
  out["watchFolderPaths"] = s.watchFolderPaths;
  out["annotateBeforeSave"] = s.annotateBeforeSave;
  out["ocrOnCapture"] = s.ocrOnCapture;
  out["capturePrivate"] = s.capturePrivate;
  out["shortcuts"] = std::move(shortcuts);
  out["onboardingComplete"] = s.onboardingComplete;
  out["dismissedUpdateVersion"] = s.dismissedUpdateVersion ? J(*s.dismissedUpdateVersion) : J(nullptr);
  return out;
}

template <class J>
J shortcuts_json(const ShortcutSettings& s) {
  J out = J::object();
  out["captureScreen"] = s.captureScreen;
  out["captureRegion"] = s.captureRegion;
  out["captureWindow"] = s.captureWindow;
  out["quickAsk"] = s.quickAsk;
  out["recordScreen"] = s.recordScreen;
  return out;
}

template <class J>
J flags_json(const CaptureFlags& f) {
  J out = J::object();
  out["snapPage"] = f.snapPage;
  out["saveLink"] = f.saveLink;
  out["addFile"] = f.addFile;
  out["dropAudio"] = f.dropAudio;
  return out;
}

}  // namespace

Json to_stored_json(const Settings& settings) {
  return settings_json<Json>(settings, to_stored_json(settings.shortcuts));
}
Json to_stored_json(const ShortcutSettings& shortcuts) { return shortcuts_json<Json>(shortcuts); }
Json to_stored_json(const CaptureFlags& flags) { return flags_json<Json>(flags); }

OrderedJson to_ipc_json(const Settings& settings) {
  return settings_json<OrderedJson>(settings, to_ipc_json(settings.shortcuts));
}
OrderedJson to_ipc_json(const ShortcutSettings& shortcuts) { return shortcuts_json<OrderedJson>(shortcuts); }
OrderedJson to_ipc_json(const CaptureFlags& flags) { return flags_json<OrderedJson>(flags); }

OrderedJson to_ipc_json(const CaptureItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["type"] = item.type;
  out["createdAt"] = item.createdAt;
  out["thumbnailUrl"] = text_or_null(item.thumbnailUrl);
  return out;
}

// ---------------------------------------------------------------- parsing with duplicates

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
// wins) and notes each repetition.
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
      // What was noted inside the value being replaced no longer exists.
      const std::string replaced = frame.pointer + "/" + pointer_token(key);
      std::erase_if(duplicates_, [&](const DuplicateKey& d) {
        return d.object == replaced || d.object.starts_with(replaced + "/");
      });
      duplicates_.push_back(DuplicateKey{frame.pointer, key});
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

 private:
  struct Frame {
    Json* container;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
  };

  std::string child_pointer() const {
    if (frames_.empty()) return "";
    const Frame& parent = frames_.back();
    if (parent.container->is_array()) return parent.pointer + "/" + std::to_string(parent.container->size());
    return parent.pointer + "/" + pointer_token(parent.key);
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
    Json& slot = (*parent.container)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool place(Json value) {
    insert(std::move(value));
    return true;
  }

  bool open(Json empty) {
    std::string pointer = child_pointer();
    Json* container = insert(std::move(empty));
    frames_.push_back(Frame{container, std::move(pointer), {}, {}});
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
};

}  // namespace

std::expected<ParsedJson, std::string> parse_json_noting_duplicates(std::string_view text) {
  DuplicateNotingBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(fmt::format("not valid JSON (parsing stopped at byte {})", builder.error_position()));
  return std::move(builder).result();
}

// ---------------------------------------------------------------- readers

namespace {

using Duplicates = std::span<const DuplicateKey>;

// How a value shows in a type error: "boolean `true`", "string \"x\"", "map"...
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// The duplicates inside the member `token` of the value, relative to that member.
std::vector<DuplicateKey> inside(Duplicates duplicates, std::string_view token) {
  const std::string prefix = "/" + pointer_token(token);
  std::vector<DuplicateKey> out;
  for (const DuplicateKey& d : duplicates) {
    if (d.object == prefix || d.object.starts_with(prefix + "/")) {
      out.push_back(DuplicateKey{d.object.substr(prefix.size()), d.key});
    }
  }
  return out;
}

template <class T>
struct Field {
  std::string_view name;
  // Missing on read: the target keeps its default instead of failing.
  bool optional;
  std::function<std::expected<void, std::string>(T& target, const Json& value, Duplicates inner)> read;
};

template <class T>
Field<T> boolean(std::string_view name, bool T::*member, bool optional = false) {
  return {name, optional, [member](T& target, const Json& value, Duplicates) -> std::expected<void, std::string> {
            if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
            target.*member = value.get<bool>();
            return {};
          }};
}

template <class T>
Field<T> text(std::string_view name, std::string T::*member, bool optional = false) {
  return {name, optional, [member](T& target, const Json& value, Duplicates) -> std::expected<void, std::string> {
            if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
            target.*member = value.get<std::string>();
            return {};
          }};
}

// Null reads as absent: the one field that may be null.
template <class T>
Field<T> optional_text(std::string_view name, std::optional<std::string> T::*member) {
  return {name, true, [member](T& target, const Json& value, Duplicates) -> std::expected<void, std::string> {
            if (value.is_null()) {
              target.*member = std::nullopt;
              return {};
            }
            if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
            target.*member = value.get<std::string>();
            return {};
          }};
}

template <class T>
Field<T> text_list(std::string_view name, std::vector<std::string> T::*member) {
  return {name, false, [member](T& target, const Json& value, Duplicates) -> std::expected<void, std::string> {
            if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
            std::vector<std::string> list;
            for (const Json& element : value) {
              if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
              list.push_back(element.get<std::string>());
            }
            target.*member = std::move(list);
            return {};
          }};
}

// One struct, from an object matched key by key or from an array of its
// field values in declaration order.
template <class T>
std::expected<T, std::string> read_struct(const Json& value, std::string_view struct_name,
                                          std::span<const Field<T>> fields, Duplicates duplicates) {
  T target{};
  if (value.is_object()) {
    for (const Field<T>& field : fields) {
      const bool repeated = std::ranges::any_of(
          duplicates, [&](const DuplicateKey& d) { return d.object.empty() && d.key == field.name; });
      if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", field.name));
    }
    for (const Field<T>& field : fields) {
      auto it = value.find(field.name);
      if (it == value.end()) continue;
      if (auto read = field.read(target, *it, inside(duplicates, field.name)); !read)
        return std::unexpected(read.error());
    }
    for (const Field<T>& field : fields) {
      if (!field.optional && !value.contains(field.name)) {
        return std::unexpected(fmt::format("missing field `{}`", field.name));
      }
    }
    return target;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < length) {
        if (auto read = fields[i].read(target, value[i], inside(duplicates, std::to_string(i))); !read) {
          return std::unexpected(read.error());
        }
      } else if (!fields[i].optional) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", length, struct_name, fields.size()));
      }
    }
    if (length > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    return target;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

const std::vector<Field<ShortcutSettings>>& shortcut_fields() {
  using S = ShortcutSettings;
  static const std::vector<Field<S>> fields{
      text("captureScreen", &S::captureScreen),     text("captureRegion", &S::captureRegion),
      text("captureWindow", &S::captureWindow),     text("quickAsk", &S::quickAsk, true),
      text("recordScreen", &S::recordScreen, true),
  };
  return fields;
}

const std::vector<Field<Settings>>& settings_fields() {
  using S = Settings;
  static const std::vector<Field<S>> fields{
      boolean("launchAtLogin", &S::launchAtLogin),
      boolean("showInDock", &S::showInDock),
      boolean("captureSound", &S::captureSound),
      boolean("notifications", &S::notifications),
      boolean("clipboardMonitoring", &S::clipboardMonitoring),
      boolean("watchFolders", &S::watchFolders),
      text_list("watchFolderPaths", &S::watchFolderPaths),
      boolean("annotateBeforeSave", &S::annotateBeforeSave),
      boolean("ocrOnCapture", &S::ocrOnCapture),
      boolean("capturePrivate", &S::capturePrivate, true),
      Field<S>{"shortcuts", false,
               [](S& target, const Json& value, Duplicates inner) -> std::expected<void, std::string> {
                 auto shortcuts = read_shortcut_settings(value, inner);
                 if (!shortcuts) return std::unexpected(shortcuts.error());
                 target.shortcuts = std::move(*shortcuts);
                 return {};
               }},
      boolean("onboardingComplete", &S::onboardingComplete, true),
      optional_text("dismissedUpdateVersion", &S::dismissedUpdateVersion),
  };
  return fields;
}

const std::vector<Field<CaptureFlags>>& capture_flag_fields() {
  using F = CaptureFlags;
  static const std::vector<Field<F>> fields{
      boolean("snapPage", &F::snapPage),
      boolean("saveLink", &F::saveLink),
      boolean("addFile", &F::addFile),
      boolean("dropAudio", &F::dropAudio),
  };
  return fields;
}

}  // namespace

std::expected<Settings, std::string> read_settings(const Json& value, std::span<const DuplicateKey> duplicates) {
  return read_struct<Settings>(value, "Settings", settings_fields(), duplicates);
}

std::expected<ShortcutSettings, std::string> read_shortcut_settings(const Json& value,
                                                                    std::span<const DuplicateKey> duplicates) {
  return read_struct<ShortcutSettings>(value, "ShortcutSettings", shortcut_fields(), duplicates);
}

std::expected<CaptureFlags, std::string> read_capture_flags(const Json& value,
                                                            std::span<const DuplicateKey> duplicates) {
  return read_struct<CaptureFlags>(value, "CaptureFlags", capture_flag_fields(), duplicates);
}

namespace commands {

// The page builds its arguments with JSON.stringify, which cannot repeat a
// key, so there are no duplicates to pass here.
std::expected<Settings, std::string> ArgDecoder<Settings>::decode(const ArgReader& reader, std::string_view key) {
  const auto* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  auto settings = read_settings(nlohmann::json(*value));
  if (!settings) {
    return std::unexpected(
        fmt::format("Command {} got an invalid argument '{}': {}", reader.command(), key, settings.error()));
  }
  return settings;
}

}  // namespace commands

}  // namespace shotharbor
