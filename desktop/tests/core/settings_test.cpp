// The settings model: defaults, the stored and IPC JSON forms, and the
// readers' rules and texts.

#include "core/state.hpp"

#include "commands/settings_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace shotharbor;
using Json = nlohmann::json;

// A complete stored settings object with every value off its default.
const char* const FULL = R"({
  "launchAtLogin": false, "showInDock": true, "captureSound": false, "notifications": false,
  "clipboardMonitoring": true, "watchFolders": true, "watchFolderPaths": ["~/Pictures", "/srv/drop"],
  "annotateBeforeSave": true, "ocrOnCapture": true, "capturePrivate": true,
  "shortcuts": {"captureScreen": "Alt+1", "captureRegion": "Alt+2", "captureWindow": "Alt+3",
                "quickAsk": "Alt+4", "recordScreen": "Alt+5"},
  "onboardingComplete": true, "dismissedUpdateVersion": "0.3.0"
})";

// Must stay equal to FULL, value by value. As each value differs from its default, a reader that
// skips a key and leaves the default in place fails the comparison.
Settings full_settings() {
  Settings s;
  s.launchAtLogin = false;
  s.showInDock = true;
  s.captureSound = false;
  s.notifications = false;
  s.clipboardMonitoring = true;
  s.watchFolders = true;
  s.watchFolderPaths = {"~/Pictures", "/srv/drop"};
  s.annotateBeforeSave = true;
  s.ocrOnCapture = true;
  s.capturePrivate = true;
  // Filled by position: captureScreen, captureRegion, captureWindow, quickAsk, recordScreen.
  s.shortcuts = {"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5"};
  s.onboardingComplete = true;
  s.dismissedUpdateVersion = "0.3.0";
  return s;
}

// FULL with one key's value replaced, or the key removed when `value` is nothing.
std::string full_with(const std::string& key, std::optional<Json> value) {
  Json object = Json::parse(FULL);
  // A JSON null passed as nullptr is a value and is stored; only std::nullopt removes the key.
  if (value) {
    object[key] = *value;
  } else {
    object.erase(key);
  }
  return object.dump();
}

// FULL with one key's value written as `raw` JSON text, repeated keys and all.
std::string full_with_text(const std::string& key, const std::string& raw) {
  Json object = Json::parse(FULL);
  // A Json object can't hold the same key twice, so a marker is stored first and swapped for the
  // raw text after dumping. The 7 is the marker's five characters plus its two quotes, so changing
  // the marker means changing the number.
  object[key] = "@RAW@";
  std::string text = object.dump();
  return text.replace(text.find("\"@RAW@\""), 7, raw);
}

// The 13 values of `settings` as the array form.
Json as_array(const Settings& settings) {
  // The ordered type matters: a plain Json object would sort its keys, and the values would land
  // in alphabetical positions. In declaration order, showInDock is at index 1, shortcuts at 10 and
  // dismissedUpdateVersion at 12, and the cases below rely on these positions.
  const nlohmann::ordered_json ordered = to_ipc_json(settings);
  Json array = Json::array();
  for (const auto& value : ordered) array.push_back(Json(value));
  return array;
}

TEST(SettingsForms, DefaultsInTheIpcFormComeInDeclarationOrder) {
  // Compared as text because the order of the keys is part of what is checked, inside "shortcuts"
  // too. A missing version is written as null, not left out.
  EXPECT_EQ(to_ipc_json(Settings{}).dump(),
            R"({"launchAtLogin":true,"showInDock":false,"captureSound":true,"notifications":true,)"
            R"("clipboardMonitoring":false,"watchFolders":false,"watchFolderPaths":["~/Screenshots"],)"
            R"("annotateBeforeSave":false,"ocrOnCapture":false,"capturePrivate":false,)"
            R"("shortcuts":{"captureScreen":"CommandOrControl+Shift+C","captureRegion":"CommandOrControl+Shift+R",)"
            R"("captureWindow":"CommandOrControl+Shift+W","quickAsk":"CommandOrControl+Shift+A",)"
            R"("recordScreen":"CommandOrControl+Shift+V"},"onboardingComplete":false,"dismissedUpdateVersion":null})");
  EXPECT_EQ(default_quick_ask(), "CommandOrControl+Shift+A");
  EXPECT_EQ(default_record_screen(), "CommandOrControl+Shift+V");
}

TEST(SettingsForms, StoredFormHasEveryKeySortedAndNullForNoVersion) {
  // Same values as the IPC form, but the keys are sorted at both levels: captureRegion now comes
  // before captureScreen.
  const std::string text = to_stored_json(Settings{}).dump();
  EXPECT_EQ(text,
            R"({"annotateBeforeSave":false,"capturePrivate":false,"captureSound":true,"clipboardMonitoring":false,)"
            R"("dismissedUpdateVersion":null,"launchAtLogin":true,"notifications":true,"ocrOnCapture":false,)"
            R"("onboardingComplete":false,"shortcuts":{"captureRegion":"CommandOrControl+Shift+R",)"
            R"("captureScreen":"CommandOrControl+Shift+C","captureWindow":"CommandOrControl+Shift+W",)"
            R"("quickAsk":"CommandOrControl+Shift+A","recordScreen":"CommandOrControl+Shift+V"},)"
            R"("showInDock":false,"watchFolderPaths":["~/Screenshots"],"watchFolders":false})");
}

TEST(SettingsForms, FlagsAndItemsInTheIpcForm) {
  // Flags that aren't named keep their default of true, so each line shows one flag switched off.
  // The first form follows declaration order and the stored form is sorted.
  EXPECT_EQ(to_ipc_json(CaptureFlags{.snapPage = false}).dump(),
            R"({"snapPage":false,"saveLink":true,"addFile":true,"dropAudio":true})");
  EXPECT_EQ(to_stored_json(CaptureFlags{.dropAudio = false}).dump(),
            R"({"addFile":true,"dropAudio":false,"saveLink":true,"snapPage":true})");
  // The item's kind is written under the key "type", and an absent thumbnail stays in the object
  // as null.
  EXPECT_EQ(to_ipc_json(CaptureItem{"i1", "Title", "link", "2024-05-01T10:00:00Z", std::nullopt}).dump(),
            R"({"id":"i1","title":"Title","type":"link","createdAt":"2024-05-01T10:00:00Z","thumbnailUrl":null})");
  EXPECT_EQ(to_ipc_json(CaptureItem{"i2", "T", "image", "t", "https://x/t.png"})["thumbnailUrl"], "https://x/t.png");
}

TEST(SettingsForms, WrittenSettingsReadBackEqual) {
  // The third value holds edge cases that must survive unchanged: an empty folder list, an empty
  // shortcut, and a version with spaces around it. None of them may be trimmed or replaced by a
  // default.
  const Settings values[] = {Settings{}, full_settings(), [] {
                               Settings s;
                               s.watchFolderPaths.clear();
                               s.shortcuts.quickAsk = "";
                               s.dismissedUpdateVersion = "  1.0  ";
                               return s;
                             }()};
  for (const Settings& settings : values) {
    const Json stored = to_stored_json(settings);
    // Read without a list of duplicates, since an object built in memory can't contain a repeated
    // key.
    EXPECT_EQ(read_settings(stored), settings) << stored.dump();
    // Through text, as config.json and the page carry it.
    auto parsed = parse_json_noting_duplicates(Json(to_ipc_json(settings)).dump());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(read_settings(parsed->value, parsed->duplicates), settings);
    // The array form carries no names for the top-level values, so this passes only while writer
    // and reader agree on the order of the fields.
    EXPECT_EQ(read_settings(as_array(settings)), settings) << as_array(settings).dump();
  }
}

// One document for the reader and what should come of it. The name also becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // nothing: the read fails with `error`
  std::string error;
};

// Takes a plain function pointer, so only lambdas that capture nothing can be passed.
Settings full_and(void (*change)(Settings&)) {
  Settings s = full_settings();
  change(s);
  return s;
}

// GoogleTest finds this by its argument's type when it prints a parameter. Without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class SettingsReader : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReader, FollowsTheRules) {
  const ReadCase& c = GetParam();
  // Each text must be valid JSON, so that a failure comes from the reader's rules and not from the
  // parser. The duplicates travel beside the value because the value itself keeps only the last of
  // each repeated key.
  auto parsed = parse_json_noting_duplicates(c.text);
  ASSERT_TRUE(parsed) << parsed.error();
  auto read = read_settings(parsed->value, parsed->duplicates);
  if (c.expected) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *c.expected);
  } else {
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

// Keys that aren't listed are simply absent, which is how the cases leave shortcuts out. It starts
// as an object so that an empty list would give {} and not null.
Json shortcuts_with(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  return object;
}

// Keeps the first `count` values, and `count` must not exceed 13. Cutting to 12 drops the version,
// 11 also drops onboardingComplete, and 10 drops the shortcuts as well.
std::string array_of(std::size_t count) {
  Json array = as_array(full_settings());
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(count), array.end());
  return array.dump();
}

std::string full_duplicating(const std::string& inner) {
  // FULL's text with `inner` added to the front of the object.
  return std::string("{") + inner + "," + std::string(FULL).substr(1);
}

// A missing key is an error except for capturePrivate, onboardingComplete and
// dismissedUpdateVersion, and for the last two shortcuts. Null is not the same as missing: it is
// accepted for the version alone. Unknown keys are ignored, even when repeated, but a repeated
// known key is refused. A wrong type is reported ahead of missing fields, as NullShortcut shows:
// its object lacks two required shortcuts, yet the error is about the null.
const ReadCase READ_CASES[] = {
    {"Complete", FULL, full_settings(), ""},
    {"OptionalKeysMissing",
     [] {
       // Starts from FULL, where all three values are off their defaults, so the expected defaults
       // below can't be left over from the input.
       Json o = Json::parse(FULL);
       o.erase("capturePrivate");
       o.erase("onboardingComplete");
       o.erase("dismissedUpdateVersion");
       return o.dump();
     }(),
     full_and([](Settings& s) {
       s.capturePrivate = false;
       s.onboardingComplete = false;
       s.dismissedUpdateVersion.reset();
     }),
     ""},
    {"UnknownKeysIgnored", full_with("theme", Json{{"dark", true}}), full_settings(), ""},
    {"NullVersionIsAbsent", full_with("dismissedUpdateVersion", nullptr),
     full_and([](Settings& s) { s.dismissedUpdateVersion.reset(); }), ""},
    {"LaterShortcutsDefault",
     full_with("shortcuts", shortcuts_with({{"captureScreen", "A"}, {"captureRegion", "B"}, {"captureWindow", "C"}})),
     full_and([](Settings& s) {
       // The first three shortcuts are required. The last two fall back to the same texts that
       // default_quick_ask and default_record_screen return.
       s.shortcuts = {"A", "B", "C", "CommandOrControl+Shift+A", "CommandOrControl+Shift+V"};
     }),
     ""},
    {"ShowInDockMissing", full_with("showInDock", std::nullopt), std::nullopt, "missing field `showInDock`"},
    {"ShortcutsMissing", full_with("shortcuts", std::nullopt), std::nullopt, "missing field `shortcuts`"},
    {"WatchFolderPathsMissing", full_with("watchFolderPaths", std::nullopt), std::nullopt,
     "missing field `watchFolderPaths`"},
    {"CaptureWindowMissing", full_with("shortcuts", shortcuts_with({{"captureScreen", "A"}, {"captureRegion", "B"}})),
     std::nullopt, "missing field `captureWindow`"},
    {"NullCapturePrivate", full_with("capturePrivate", nullptr), std::nullopt,
     "invalid type: null, expected a boolean"},
    {"NullOnboardingComplete", full_with("onboardingComplete", nullptr), std::nullopt,
     "invalid type: null, expected a boolean"},
    {"TextForBoolean", full_with("launchAtLogin", "true"), std::nullopt,
     "invalid type: string \"true\", expected a boolean"},
    {"NumberForBoolean", full_with("notifications", 1), std::nullopt, "invalid type: integer `1`, expected a boolean"},
    {"TextForFolderList", full_with("watchFolderPaths", "~/Pictures"), std::nullopt,
     "invalid type: string \"~/Pictures\", expected a sequence"},
    {"NumberInFolderList", full_with("watchFolderPaths", Json::array({"~/a", 7})), std::nullopt,
     "invalid type: integer `7`, expected a string"},
    {"NumberForShortcuts", full_with("shortcuts", 5), std::nullopt,
     "invalid type: integer `5`, expected struct ShortcutSettings"},
    {"NullShortcut", full_with("shortcuts", shortcuts_with({{"captureScreen", nullptr}})), std::nullopt,
     "invalid type: null, expected a string"},
    {"FractionForVersion", full_with("dismissedUpdateVersion", 1.5), std::nullopt,
     "invalid type: floating point `1.5`, expected a string"},
    {"BooleanForWhole", "true", std::nullopt, "invalid type: boolean `true`, expected struct Settings"},
    {"NullForWhole", "null", std::nullopt, "invalid type: null, expected struct Settings"},
    {"TextForWhole", "\"settings\"", std::nullopt, "invalid type: string \"settings\", expected struct Settings"},
    {"RepeatedField", full_duplicating(R"("captureSound": true)"), std::nullopt, "duplicate field `captureSound`"},
    {"RepeatedUnknownKey", full_duplicating(R"("theme": 1, "theme": 2)"), full_settings(), ""},
    {"RepeatedShortcut",
     full_with_text("shortcuts", R"({"captureScreen":"A","captureRegion":"B","captureWindow":"C",)"
                                 R"("quickAsk":"D","quickAsk":"E"})"),
     std::nullopt, "duplicate field `quickAsk`"},
    {"RepeatedKeyInsideUnknownKey", full_duplicating(R"("theme": {"a": 1, "a": 2})"), full_settings(), ""},
    {"ArrayOf13", array_of(13), full_settings(), ""},
    {"ArrayOf12", array_of(12), full_and([](Settings& s) { s.dismissedUpdateVersion.reset(); }), ""},
    {"ArrayOf11", array_of(11), full_and([](Settings& s) {
       // Eleven is the shortest array accepted: it ends with the shortcuts at index 10, which are
       // required. Cutting one more value gives the "invalid length 10" error instead of a
       // "missing field" one, since an array has no names.
       s.onboardingComplete = false;
       s.dismissedUpdateVersion.reset();
     }),
     ""},
    {"ArrayOf10", array_of(10), std::nullopt, "invalid length 10, expected struct Settings with 13 elements"},
    {"ArrayOf5", array_of(5), std::nullopt, "invalid length 5, expected struct Settings with 13 elements"},
    {"EmptyArray", "[]", std::nullopt, "invalid length 0, expected struct Settings with 13 elements"},
    {"ArrayOf14",
     [] {
       // One value more than there are fields is an error, unlike an unknown key in an object.
       Json array = as_array(full_settings());
       array.push_back(true);
       return array.dump();
     }(),
     std::nullopt, "invalid length 14, expected fewer elements in array"},
    {"ArrayWithWrongType",
     [] {
       Json array = as_array(full_settings());
       // Index 1 is showInDock. The error gives the type found and the type expected, but not the
       // position.
       array[1] = "yes";
       return array.dump();
     }(),
     std::nullopt, "invalid type: string \"yes\", expected a boolean"},
    {"ArrayWithShortShortcutArray",
     [] {
       Json array = as_array(full_settings());
       // Index 10 holds the shortcuts, which may be an array inside the outer array. Two values
       // are too few because the first three are required.
       array[10] = Json::array({"A", "B"});
       return array.dump();
     }(),
     std::nullopt, "invalid length 2, expected struct ShortcutSettings with 5 elements"},
    {"ArrayWithShortcutArrayOf3",
     [] {
       Json array = as_array(full_settings());
       // Three values are enough, and the other two take their defaults just as they do for
       // missing keys in the object form.
       array[10] = Json::array({"A", "B", "C"});
       return array.dump();
     }(),
     full_and([](Settings& s) {
       s.shortcuts = {"A", "B", "C", "CommandOrControl+Shift+A", "CommandOrControl+Shift+V"};
     }),
     ""},
    {"ArrayWithRepeatedShortcut",
     [] {
       // The shortcuts are still an object inside the array here, so a key can be repeated there.
       // The edit is made on the dumped text, whose compact form has no space after the colon, and
       // the search relies on that. It also shows that a duplicate is matched to its place below
       // an array index, not just below named keys.
       std::string text = as_array(full_settings()).dump();
       const std::string shortcuts = R"("captureScreen":"Alt+1")";
       return text.replace(text.find(shortcuts), shortcuts.size(), shortcuts + "," + shortcuts);
     }(),
     std::nullopt, "duplicate field `captureScreen`"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettingsReader, testing::ValuesIn(READ_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureFlagsReader, NeedsAllFourFlags) {
  struct Case {
    const char* text;
    std::optional<CaptureFlags> expected;
    const char* error;
  };
  // The flags have no optional fields: three of four fail in both forms, with "missing field" for
  // the object and "invalid length" for the array. In the array form the order is snapPage,
  // saveLink, addFile, dropAudio.
  const Case cases[] = {
      {R"({"snapPage":false,"saveLink":true,"addFile":false,"dropAudio":true})", CaptureFlags{false, true, false, true},
       ""},
      {R"({"snapPage":true,"saveLink":true,"addFile":true})", std::nullopt, "missing field `dropAudio`"},
      {"[true,false,true,true]", CaptureFlags{true, false, true, true}, ""},
      {"[true,false,true]", std::nullopt, "invalid length 3, expected struct CaptureFlags with 4 elements"},
      {R"({"snapPage":true,"snapPage":true,"saveLink":true,"addFile":true,"dropAudio":true})", std::nullopt,
       "duplicate field `snapPage`"},
      {"\"all\"", std::nullopt, "invalid type: string \"all\", expected struct CaptureFlags"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_noting_duplicates(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // As with the settings, the duplicates are passed along, because the parsed value alone would
    // look like a valid set of four flags.
    auto read = read_capture_flags(parsed->value, parsed->duplicates);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

TEST(JsonDuplicates, AreNotedWhereTheyStand) {
  struct Case {
    const char* text;
    // Each entry is the JSON Pointer of the object that holds the repeated key, then the key
    // itself. An empty pointer means the outermost object.
    std::vector<DuplicateKey> duplicates;
    const char* value;  // what nlohmann keeps: the last of each key
  };
  // In the second case only the object at index 1 of "x" repeats "k", hence "/x/1". A slash inside
  // a key is written ~1 and a tilde ~0, so the key "a/b~" gives "/a~1b~0"; a reader that looks up
  // duplicates has to build its pointers the same way.
  const Case cases[] = {
      {R"({"a":1,"a":2})", {{"", "a"}}, R"({"a":2})"},
      {R"({"x":[{"k":1},{"k":1,"k":3}]})", {{"/x/1", "k"}}, R"({"x":[{"k":1},{"k":3}]})"},
      {R"({"a/b~":{"k":1,"k":2}})", {{"/a~1b~0", "k"}}, R"({"a/b~":{"k":2}})"},
      // What lay inside a replaced value is gone with it.
      {R"({"s":{"k":1,"k":2},"s":{"j":0}})", {{"", "s"}}, R"({"s":{"j":0}})"},
      {R"([1,{"a":{}},"t"])", {}, R"([1,{"a":{}},"t"])"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_noting_duplicates(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->duplicates, c.duplicates) << c.text;
    EXPECT_EQ(parsed->value.dump(), c.value) << c.text;
  }
}

TEST(JsonDuplicates, ParseErrorsNameTheByteNotTheText) {
  // The inputs are a string that never ends, text after the complete value, and nothing at all.
  // Config text can hold an API key, so a message that quoted the input could carry the key into a
  // log.
  for (const char* text : {R"({"api_key": "sk_live_secret)", R"({"api_key": "sk_live_secret"} trailing)", ""}) {
    auto parsed = parse_json_noting_duplicates(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("byte"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("sk_live"), std::string::npos) << parsed.error();
  }
}

TEST(SettingsArgument, FailureNamesTheCommandTheKeyAndTheReason) {
  // The argument is there but its content is bad, so the reader's own message is put after the
  // names of the command and the argument.
  const commands::Json args = {{"settings", commands::Json::parse(full_with("showInDock", std::nullopt))}};
  commands::ArgReader reader("update_settings", args);
  auto decoded = commands::ArgDecoder<Settings>::decode(reader, "settings");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "Command update_settings got an invalid argument 'settings': missing field `showInDock`");

  // An argument that isn't there at all gets a different message, with no reason from the settings
  // reader.
  const commands::Json none = commands::Json::object();
  auto missing = commands::ArgDecoder<Settings>::decode(commands::ArgReader("update_settings", none), "settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Command update_settings is missing its argument 'settings'");

  const commands::Json good = {{"settings", commands::Json::parse(FULL)}};
  auto read = commands::ArgDecoder<Settings>::decode(commands::ArgReader("update_settings", good), "settings");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, full_settings());
}

TEST(AppStateDefaults, NothingKnownYet) {
  // The four flags start as true while capabilities_known is false, so a true flag alone doesn't
  // show that anything was learned. Code that needs to know must look at capabilities_known too.
  const AppState state = AppState::defaults();
  EXPECT_EQ(state.tier, "none");
  EXPECT_EQ(state.capture_flags, (CaptureFlags{true, true, true, true}));
  EXPECT_EQ(state.api_key, std::nullopt);
  EXPECT_FALSE(state.connected);
  EXPECT_FALSE(state.capabilities_known);
  EXPECT_EQ(state.sync_status, SyncStatus::Idle);
}

}  // namespace
