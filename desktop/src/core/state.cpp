/*
 * Converts settings, shortcuts and capture flags to JSON and back, and builds the default
 * application state. The writers share one template per struct, filled in once as Json and once as
 * OrderedJson. The readers are driven by tables: each struct has a static list of Field entries,
 * and read_struct walks it to check and fill a fresh target. A read gives either a complete struct
 * or the text of the first error, never a half-filled value. Repeated keys arrive in a separate
 * list and are narrowed as reading descends.
 */
#include "core/state.hpp"

#include "build_config.hpp"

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
  // A variable that is set but empty counts as unset, so an origin cannot be blanked this way.
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

}  // namespace

AppState AppState::defaults() {
  // Static locals keep the first answer: later changes to the environment have no effect, and C++
  // makes the first call safe between threads. The remaining members of the state keep their own
  // initial values.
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

// The shortcuts come in already converted, because the caller knows which JSON type is wanted. The
// key names must match settings_fields: a renamed required key would make the reader fail with
// "missing field", and a renamed optional one would silently fall back to its default. An unset
// dismissedUpdateVersion is written as null, not left out, and reads back as unset.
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

// All four keys are required by capture_flag_fields, so dropping one here would make the output
// unreadable to read_capture_flags.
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

// Json keeps its keys sorted, so stored settings begin with "annotateBeforeSave" whatever the
// order of the assignments. The OrderedJson forms below keep the assignment order and begin with
// "launchAtLogin".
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

// A missing thumbnail is sent as null, so the key is present in every item.
OrderedJson to_ipc_json(const CaptureItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["type"] = item.type;
  out["createdAt"] = item.createdAt;
  out["thumbnailUrl"] = text_or_null(item.thumbnailUrl);
  return out;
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
      // The replace handler is needed because dump throws on invalid UTF-8 by default, and
      // building an error message must not itself fail. dump also adds the quotes and escapes.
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
  // Paths are JSON pointers. For token "shortcuts", a duplicate at "/shortcuts" becomes one at "",
  // meaning the member's own object, and "/shortcuts/x" becomes "/x". The test with the added "/"
  // keeps a sibling such as "/shortcutsOld" out.
  const std::string prefix = "/" + pointer_token(token);
  std::vector<DuplicateKey> out;
  for (const DuplicateKey& d : duplicates) {
    if (d.object == prefix || d.object.starts_with(prefix + "/")) {
      out.push_back(DuplicateKey{d.object.substr(prefix.size()), d.key});
    }
  }
  return out;
}

// One row of a struct's table: the JSON key and how to store its value. The name is a view, so it
// must outlive the static tables; string literals do.
template <class T>
struct Field {
  std::string_view name;
  // Missing on read: the target keeps its default instead of failing.
  bool optional;
  // Called only when the value is present. It returns an error text for a wrong type, and inner
  // holds the duplicates below this value, with paths relative to it.
  std::function<std::expected<void, std::string>(T& target, const Json& value, Duplicates inner)> read;
};

// Types are matched strictly, without conversion: 1 or "true" is an error. The optional flag
// excuses a missing key, not a null one, so a null capturePrivate fails with "invalid type: null,
// expected a boolean".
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
            // Null clears the member explicitly, so it ends up unset even if the struct's default
            // were some text.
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
            // Elements are gathered in a local list and moved in at the end, so the member is
            // replaced as a whole or not at all. One element that is not a string fails the entire
            // list.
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
  // Starts from the struct's own defaults, which is what an absent optional field keeps.
  T target{};
  if (value.is_object()) {
    for (const Field<T>& field : fields) {
      // A Json object holds a key once, so repeats in the source text can be known only from the
      // list passed beside it. An empty path means this very object. Only keys in the table are
      // compared, so a repeated unknown key is ignored, as unknown keys are in general.
      const bool repeated = std::ranges::any_of(
          duplicates, [&](const DuplicateKey& d) { return d.object.empty() && d.key == field.name; });
      if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", field.name));
    }
    // Present values are read before absences are looked for, so a wrong type is reported first:
    // {"snapPage": 1} gives "invalid type: integer `1`, expected a boolean", not "missing field
    // `saveLink`".
    for (const Field<T>& field : fields) {
      auto it = value.find(field.name);
      if (it == value.end()) continue;
      // The vector from inside lives until this call has returned, long enough for the span made
      // from it. A read function must not keep that span.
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
    // Values are matched by position. An array of 3 shortcuts is accepted, as the last two fields
    // are optional and keep their defaults; with 2, index 2 is required and gives "invalid length
    // 2, expected struct ShortcutSettings with 5 elements". Duplicate paths use the index as the
    // token here.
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
    // Surplus elements are refused only after the known positions have been read, so a wrong type
    // among those is reported first.
    if (length > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    return target;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

// The order is part of the format, since the array form is matched by position. Optional entries
// at the end let a shorter array still be read.
const std::vector<Field<ShortcutSettings>>& shortcut_fields() {
  using S = ShortcutSettings;
  static const std::vector<Field<S>> fields{
      text("captureScreen", &S::captureScreen),     text("captureRegion", &S::captureRegion),
      text("captureWindow", &S::captureWindow),     text("quickAsk", &S::quickAsk, true),
      text("recordScreen", &S::recordScreen, true),
  };
  return fields;
}

// The order fixes both the array positions and which type error is reported first. In array form
// shortcuts sits at index 10 and is required, so at least 11 elements are needed, and the optional
// capturePrivate before it cannot be left out. A new field that older stored settings lack must be
// optional, or reading them fails.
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
                 // inner is already relative to the shortcuts object, so a quickAsk given twice in
                 // it is found at the empty path and reported as "duplicate field `quickAsk`". The
                 // nested error is passed up unchanged, without naming "shortcuts".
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

// No entry is optional, so an object must hold all four keys and an array exactly four booleans.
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

// Without a list of duplicates a repeated key goes unnoticed, and whichever value the Json object
// holds is used.
std::expected<Settings, std::string> read_settings(const Json& value, std::span<const DuplicateKey> duplicates) {
  return read_struct<Settings>(value, "Settings", settings_fields(), duplicates);
}

std::expected<ShortcutSettings, std::string> read_shortcut_settings(const Json& value,
                                                                    std::span<const DuplicateKey> duplicates) {
  return read_struct<ShortcutSettings>(value, "ShortcutSettings", shortcut_fields(), duplicates);
}

// The struct name passed here appears only in error texts, such as "invalid type: null, expected
// struct CaptureFlags".
std::expected<CaptureFlags, std::string> read_capture_flags(const Json& value,
                                                            std::span<const DuplicateKey> duplicates) {
  return read_struct<CaptureFlags>(value, "CaptureFlags", capture_flag_fields(), duplicates);
}

}  // namespace shotharbor
