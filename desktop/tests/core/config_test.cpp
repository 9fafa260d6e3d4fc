// config.json and its store, the settings and account functions, and the
// settings commands, on real files in temporary folders. The cases that need
// the key store run under desktop/tests/run-with-keyring and are skipped
// without it; those about a key store that refuses run everywhere, in a fresh
// copy of this program whose session bus leads nowhere.

#include "core/config.hpp"
#include "library/watcher.hpp"
#include "support/temp_dir.hpp"

#include "build_config.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/config_store.hpp"
#include "platform/keychain_secrets.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using shotharbor::test_support::ScopedEnv;
using shotharbor::test_support::TempDir;

namespace fs = std::filesystem;
using namespace shotharbor;
using Json = nlohmann::json;
using test_support::FakeApp;

// Reads in binary mode, so comparisons with the bytes a test wrote are exact. A path that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes missing parent folders first, so a test can plant config.json before the code under test
// has made the data folder. The stream is a temporary, closed at the end of its statement, so the
// content can be read back as soon as this returns.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Follows symbolic links, as stat does: for a link this is the mode of its target.
unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a stat that fails yields mode 0, which matches none of the modes the tests
  // expect.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a private regular file compares equal to 0600.
  return st.st_mode & 07777;
}

using test_support::KeyStore;
using test_support::Sandbox;

// Member order matters: sandbox is built before app and destroyed after it, so the app does not
// outlive the folders the test runs in.
class Config : public testing::Test {
 protected:
  Sandbox sandbox;
  FakeApp app;
};

// ---------------------------------------------------------------- the store

TEST_F(Config, OneStorePerFileSeesItsOwnChangesAtOnce) {
  auto first = config_store::open();
  auto second = config_store::open("config.json");
  ASSERT_TRUE(first && second);
  // first->get() reaches through the expected to the pointer it holds, so this compares which
  // store object was opened, not its content.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->path(), sandbox.config_file());

  (*first)->set("tier", "pro");
  EXPECT_EQ((*second)->get("tier"), Json("pro"));
  EXPECT_FALSE(fs::exists(sandbox.config_file())) << "set is in memory only";
  (*second)->remove("tier");
  EXPECT_EQ((*first)->get("tier"), std::nullopt);
}

TEST_F(Config, SavesAtomicallyPrivateAndSorted) {
  // With no umask bits to hide a loose mode, the 0600 and 0700 expected below must come from the
  // saving code itself. The umask belongs to the whole process, so it is put back before the first
  // ASSERT can leave the test.
  const mode_t old_umask = ::umask(0);
  Settings settings;
  settings.captureSound = false;
  auto saved = config::save_settings(settings);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_EQ(mode_of(sandbox.config_file()), 0600u);
  EXPECT_EQ(mode_of(sandbox.data_dir()), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sandbox.data_dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "no temporary file is left behind";
  // Compares the whole file: a first save writes the settings and adds no other top-level key.
  EXPECT_EQ(sandbox.stored(), (Json{{"settings", to_stored_json(settings)}}));
  const std::string text = read_file(sandbox.config_file());
  // Looked up in the raw text, because a parsed Json sorts its keys itself and would hide the
  // order in the file.
  EXPECT_LT(text.find("\"annotateBeforeSave\""), text.find("\"watchFolders\""));
}

TEST_F(Config, AFolderSomeoneElseMadeBecomesPrivate) {
  fs::create_directories(sandbox.data_dir());
  // 0755 lets other users list and enter the folder. Saving has to tighten a folder that already
  // exists, not just create a new one with the right mode.
  fs::permissions(sandbox.data_dir(), fs::perms(0755));
  ASSERT_TRUE(config::save_settings(Settings{}));
  EXPECT_EQ(mode_of(sandbox.data_dir()), 0700u);
}

TEST_F(Config, ConcurrentSavesLoseNothing) {
  auto store = config_store::open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads share one store and write distinct keys, saving after each one. A save that
    // wrote an older snapshot over a newer one could leave a key out of the final file. t is
    // copied because the loop changes it while threads run; store can be a reference because the
    // threads are joined before it goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        (*store)->set("k" + std::to_string(t) + "-" + std::to_string(i), i);
        (void)(*store)->save();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 20 keys each make 160, so one lost key fails the test.
  EXPECT_EQ(sandbox.stored()->size(), 160u);
}

TEST(ConfigFiles, UnparsableFilesAreMovedAsideAndDefaultsAnswered) {
  // Three kinds of bad content: text that is no valid JSON, valid JSON whose top level is no
  // object, and nesting that goes too deep. The last one counts 129 levels: the outer object plus
  // 128 arrays.
  const std::string bad_files[] = {
      "{not json",
      R"({"settings": {"captureSound": false,,})",
      R"({"settings": {"captureSound": false})",  // cut short
      "[1, 2, 3]",
      "\"just text\"",
      "\xff\xfe{}",
      // Nested deeper than any reader of ours follows (129 levels).
      R"({"settings": {"notifications": false}, "x": )" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const std::string& bad : bad_files) {
    // A new sandbox for each file, so exactly one set-aside file can be expected each time.
    Sandbox sandbox;
    // The file is opened up to 0644 next, so the 0600 found on the kept file must come from moving
    // it aside.
    write_file(sandbox.config_file(), bad);
    ::chmod(sandbox.config_file().c_str(), 0644);

    // Reading alone triggers the move: nothing has been saved yet when the file is gone from its
    // place.
    EXPECT_EQ(config::get_settings(), Settings{}) << bad;
    EXPECT_FALSE(fs::exists(sandbox.config_file())) << bad;
    const auto aside = sandbox.set_aside();
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(read_file(aside[0]), bad);
    EXPECT_EQ(mode_of(aside[0]), 0600u) << "it may hold an old plain-text key";

    // After the move the store has to work as on a first start: this save creates a new
    // config.json that reads back, while the kept file stays beside it.
    Settings changed;
    changed.notifications = false;
    ASSERT_TRUE(config::save_settings(changed));
    EXPECT_EQ(config::get_settings(), changed);
    EXPECT_EQ(read_file(aside[0]), bad) << "the next save leaves the kept file alone";
  }
}

// What is no regular file of ours is never followed or read: it is moved
// aside as it is, and whatever it leads to keeps its content and its mode.
TEST(ConfigFiles, LinksAndOtherKindsAreMovedAsideUnfollowed) {
  // Differs from the defaults, so following the link to the settings file would show up as
  // captureSound off instead of Settings{}.
  Settings quiet;
  quiet.captureSound = false;
  const std::string settings_text = Json{{"settings", to_stored_json(quiet)}}.dump();
  struct Case {
    const char* name;
    // Plants the odd entry at config.json's path. It returns void, which the ASSERT_EQ in the fifo
    // case needs, as a fatal assertion leaves its function with a plain return.
    std::function<void(const Sandbox&, const fs::path& outside)> make;
    std::string outside_text;  // what the file outside holds, for a link to it
  };
  const Case cases[] = {
      {"link to a settings file", [](const Sandbox& s, const fs::path& out) { fs::create_symlink(out, s.config_file()); },
       settings_text},
      {"link to a user's notes", [](const Sandbox& s, const fs::path& out) { fs::create_symlink(out, s.config_file()); },
       "my notes\n"},
      {"fifo", [](const Sandbox& s, const fs::path&) { ASSERT_EQ(::mkfifo(s.config_file().c_str(), 0600), 0); }, ""},
      {"folder", [](const Sandbox& s, const fs::path&) { fs::create_directory(s.config_file()); }, ""},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "notes.txt";
    // Written for the fifo and the folder too, with empty content, so the checks on the outside
    // file need no special case.
    write_file(outside, c.outside_text);
    ::chmod(outside.c_str(), 0644);
    // Creating a link, a fifo or a single folder does not create missing parents, so the data
    // folder must be there first.
    fs::create_directories(sandbox.data_dir());
    c.make(sandbox, outside);
    // Were the fifo opened for reading, this writer ends the wait with an
    // empty read instead of letting the test hang.
    std::atomic<bool> done = false;
    // Waits for at most 300 steps of 10 ms, about 3 seconds, and stops early once done is set.
    std::thread unblock([&] {
      for (int i = 0; i < 300 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // O_NONBLOCK makes the open fail at once when the fifo has no reader, so this thread cannot
      // hang either. Without O_CREAT it also creates nothing at a path that has already been moved
      // away.
      const int fd = ::open(sandbox.config_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });

    EXPECT_EQ(config::get_settings(), Settings{}) << c.name;
    // Set before the join, so the thread ends at its next step instead of waiting out the full
    // time.
    done = true;
    unblock.join();
    // symlink_status looks at the entry itself. A plain exists on the path would follow a link and
    // report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.config_file()))) << c.name;
    ASSERT_EQ(sandbox.set_aside().size(), 1u) << c.name;
    EXPECT_EQ(read_file(outside), c.outside_text) << c.name;
    EXPECT_EQ(mode_of(outside), 0644u) << c.name << ": a link's target keeps its mode";

    // The save has to put a regular file in place and not write through to where a link led, which
    // the next two checks tell apart.
    ASSERT_TRUE(config::save_settings(quiet)) << c.name;
    EXPECT_EQ(read_file(outside), c.outside_text) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sandbox.config_file()))) << c.name;
  }
}

TEST(ConfigFiles, AFileLargerThanTheLimitIsMovedAsideUnread) {
  Settings quiet;
  quiet.captureSound = false;
  std::string text = Json{{"settings", to_stored_json(quiet)}}.dump();
  // Trailing spaces are legal JSON, so the text still parses to quiet and its size is the one
  // reason left to refuse it. It exceeds the limit by the length of the JSON itself.
  text.append(config_store::MAX_FILE_BYTES, ' ');
  Sandbox sandbox;
  write_file(sandbox.config_file(), text);
  EXPECT_EQ(config::get_settings(), Settings{});
  ASSERT_EQ(sandbox.set_aside().size(), 1u);
  // The full size shows that the file was kept whole, not cut at the limit.
  EXPECT_EQ(fs::file_size(sandbox.set_aside()[0]), text.size());
}

// A file that could not be read just now (here: no descriptor left) is no
// bad file: opening fails with the reason, nothing is moved or replaced, and
// the next opening reads it.
TEST(ConfigFiles, ATransientReadFailureMovesNothing) {
  Settings quiet;
  quiet.captureSound = false;
  const std::string text = Json{{"settings", to_stored_json(quiet)}}.dump();
  Sandbox sandbox;
  write_file(sandbox.config_file(), text);
  // In this style the statement runs in a newly started copy of the program that repeats the test
  // from its beginning. Using up the descriptors and calling exit therefore do not touch the
  // process running the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Duplicates stderr until no descriptor is left, so both the opening and the save have to fail.
  // The duplicates are closed before the file is checked, as read_file needs a descriptor too, and
  // the untouched check comes before get_settings opens the store again. Findings go out as one
  // line on stderr, which stayed open throughout, and the pattern at the end matches them.
  EXPECT_EXIT(
      {
        std::vector<int> held;
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
        auto opened = config_store::open();
        const bool saved = config::save_settings(Settings{}).has_value();
        for (int fd : held) ::close(fd);
        const std::string error = opened ? std::string("none") : opened.error();
        const bool untouched = read_file(sandbox.config_file()) == text && sandbox.set_aside().empty();
        const bool read_later = config::get_settings() == quiet;
        std::fprintf(stderr, "error=%s saved=%d untouched=%d read_later=%d\n", error.c_str(), saved, untouched,
                     read_later);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "error=.*Too many open files.* saved=0 untouched=1 read_later=1");
}

// A data folder that is a link is refused, not followed: nothing is read from
// or written to where it leads.
TEST(ConfigFiles, ALinkedDataFolderIsRefused) {
  Settings quiet;
  quiet.captureSound = false;
  const std::string text = Json{{"settings", to_stored_json(quiet)}}.dump();
  Sandbox sandbox;
  TempDir elsewhere;
  // The file behind the link is valid and differs from the defaults, so reading through the link
  // would show in get_settings below.
  write_file(elsewhere.path() / "config.json", text);
  // Just the parent is created, because the data folder's own name has to be free for the link.
  fs::create_directories(sandbox.data_dir().parent_path());
  fs::create_directory_symlink(elsewhere.path(), sandbox.data_dir());

  auto opened = config_store::open();
  // Unlike a linked config.json, which is moved aside, a linked folder makes opening fail. Reading
  // settings then answers the defaults, while saving reports the reason.
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("symbolic link"), std::string::npos) << opened.error();
  EXPECT_EQ(config::get_settings(), Settings{});
  auto saved = config::save_settings(Settings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("symbolic link"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(elsewhere.path() / "config.json"), text);
  // One entry means that neither a temporary file nor a set-aside copy was written to the link's
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST(ConfigFiles, AnEmptyFileIsAnEmptyStore) {
  // Neither blank text is valid JSON, yet both count as a store without entries and not as a bad
  // file, so nothing is moved aside.
  for (const char* blank : {"", "  \n"}) {
    Sandbox sandbox;
    write_file(sandbox.config_file(), blank);
    EXPECT_EQ(config::get_settings(), Settings{});
    EXPECT_TRUE(sandbox.set_aside().empty());
  }
}

TEST(ConfigFiles, StoredSettingsReadWholeOrNotAtAll) {
  Settings quiet;
  quiet.captureSound = false;
  quiet.watchFolderPaths = {"~/Drop"};
  // Lacks one known field. The whole object is then answered as defaults: captureSound off and the
  // watch folder are not picked out of the rest.
  Json without_launch = to_stored_json(quiet);
  without_launch.erase("launchAtLogin");
  Json with_unknown = to_stored_json(quiet);
  with_unknown["futureSetting"] = 1;
  std::string repeated = Json{{"settings", to_stored_json(quiet)}}.dump();
  // Puts a second captureSound, set to true, in front of the one set to false. The text is edited
  // directly because a Json object cannot hold a key twice.
  repeated.insert(repeated.find("\"captureSound\""), R"("captureSound":true,)");

  struct Case {
    std::string file;
    Settings expected;
  };
  // These files stay in place whatever their settings hold, unlike files that do not parse. In the
  // last case insert(1, ...) lands just after the opening brace, and the object plus 127 arrays
  // make 128 levels, one fewer than in the file that is moved aside for its depth.
  const Case cases[] = {
      {Json{{"settings", to_stored_json(quiet)}}.dump(), quiet},
      {Json{{"settings", without_launch}}.dump(), Settings{}},
      {Json{{"settings", "not settings"}}.dump(), Settings{}},
      {repeated, Settings{}},
      {Json{{"settings", with_unknown}}.dump(), quiet},
      // 128 levels in all, as deep as the reader follows.
      {Json{{"settings", to_stored_json(quiet)}}.dump().insert(1, R"("x":)" + std::string(127, '[') +
                                                                    std::string(127, ']') + ","),
       quiet},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    write_file(sandbox.config_file(), c.file);
    EXPECT_EQ(config::get_settings(), c.expected) << c.file;
    EXPECT_EQ(read_file(sandbox.config_file()), c.file) << "reading repairs nothing";
  }

  // An unknown key is gone after the next save.
  Sandbox sandbox;
  // Reading passes over the unknown key, so the Settings handed to the save no longer carry it and
  // the stored object is replaced without it.
  write_file(sandbox.config_file(), Json{{"settings", with_unknown}}.dump());
  ASSERT_TRUE(config::save_settings(config::get_settings()));
  EXPECT_FALSE(sandbox.stored().value()["settings"].contains("futureSetting"));
}

TEST(ConfigFiles, AFailedSaveKeepsTheValueForThisRun) {
  TempDir root;
  // A regular file stands where the data home should be, so no folder can be made below it. This
  // fails for root as well, which missing permissions would not.
  write_file(root.path() / "not-a-folder", "x");
  ScopedEnv data("XDG_DATA_HOME", (root.path() / "not-a-folder").string());
  // This variable does not hide the namespace in the calls below: a name in front of :: is looked
  // up among namespaces and types, not variables.
  ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());

  Settings changed;
  changed.ocrOnCapture = true;
  auto saved = config::save_settings(changed);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory (os error 20)"), std::string::npos) << saved.error();
  // The save failed, but the new value stays in memory and is what later reads in this process
  // get.
  EXPECT_EQ(config::get_settings(), changed);

  FakeApp app;
  commands::Dispatcher dispatcher(app);
  commands::register_settings_commands(dispatcher);
  std::optional<commands::Outcome> outcome;
  dispatcher.dispatch("dismiss_update_banner", {{"version", "0.9.0"}}, [&](commands::Outcome o) { outcome = o; });
  // The optional says whether an answer came at all, and the Outcome inside it whether the command
  // succeeded.
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error(), saved.error());
}

// ---------------------------------------------------------------- load_config

TEST_F(Config, FirstStartLeavesDefaultsAndWritesNothing) {
  KeyStore keys;
  ASSERT_TRUE(config::load_config(app));
  // One snapshot is checked throughout, so the expectations below all speak of the same moment.
  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.api_base, build::API_ORIGIN);
  EXPECT_EQ(state.web_base, build::WEB_ORIGIN);
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.api_key, std::nullopt);
  EXPECT_EQ(state.tier, "none");
  EXPECT_EQ(config::get_settings(), Settings{});
  EXPECT_FALSE(fs::exists(sandbox.config_file()));
}

TEST(LoadConfig, TakesWhatIsStoredAndPassesOverTheRest) {
  struct Case {
    // What config.json holds before loading. The other fields are what AppState should hold
    // afterwards.
    Json file;
    std::string tier;
    bool capabilities_known;
    CaptureFlags flags;
    std::string api_base;
    std::string web_base;
  };
  const std::string API = build::API_ORIGIN;
  const std::string WEB = build::WEB_ORIGIN;
  // A tier given as text makes the capabilities known; flags alone do not. Flags are taken whole
  // or not at all: the second case lacks dropAudio, so its addFile and saveLink are passed over
  // too, while the third has all four and gives {false, true, false, true}. Values of a wrong type
  // count as not stored, field by field: a numeric api_base falls back while the web_base beside
  // it is used. Plain http passes for the loopback address in api_base.
  const Case cases[] = {
      {{{"tier", "pro"}}, "pro", true, {}, API, WEB},
      {{{"tier", "pro"}, {"capture_flags", {{"snapPage", false}, {"saveLink", true}, {"addFile", true}}}},
       "pro",
       true,
       {},
       API,
       WEB},
      {{{"capture_flags", {{"snapPage", false}, {"saveLink", true}, {"addFile", false}, {"dropAudio", true}}}},
       "none",
       false,
       {false, true, false, true},
       API,
       WEB},
      {{{"tier", 3}, {"api_base", 7}, {"web_base", "https://web.example"}},
       "none",
       false,
       {},
       API,
       "https://web.example"},
      {{{"api_base", "http://127.0.0.1:9"}, {"web_base", nullptr}}, "none", false, {}, "http://127.0.0.1:9", WEB},
      // The key would go to these in clear, and the opener would run these:
      // each is ignored for the built-in origin.
      {{{"api_base", "http://api.example.com"}, {"web_base", "javascript:alert(1)"}}, "none", false, {}, API, WEB},
      {{{"api_base", "ftp://127.0.0.1"}, {"web_base", "file:///etc/passwd"}}, "none", false, {}, API, WEB},
      {{{"api_base", ""}, {"web_base", "http://web.example.com"}}, "none", false, {}, API, WEB},
  };
  KeyStore keys;
  for (const Case& c : cases) {
    Sandbox sandbox;
    FakeApp app;
    write_file(sandbox.config_file(), c.file.dump());
    // Unusable values do not make loading fail; each falls back on its own.
    ASSERT_TRUE(config::load_config(app));
    const AppState state = app.shared().app.snapshot();
    EXPECT_EQ(state.tier, c.tier) << c.file;
    EXPECT_EQ(state.capabilities_known, c.capabilities_known) << c.file;
    EXPECT_EQ(state.capture_flags, c.flags) << c.file;
    EXPECT_EQ(state.api_base, c.api_base) << c.file;
    EXPECT_EQ(state.web_base, c.web_base) << c.file;
    EXPECT_FALSE(state.connected) << c.file;
    EXPECT_EQ(read_file(sandbox.config_file()), c.file.dump()) << "nothing is written without a key";
  }
}

struct Migration {
  const char* name;
  std::optional<std::string> key_store;  // the key store's item before
  std::optional<Json> legacy;            // config.json's api_key before
  std::optional<std::string> key;        // AppState's key after (connected)
  bool legacy_kept;
};

// GoogleTest calls this to print the parameter of a failing case. Without it the struct would be
// shown as raw bytes.
void PrintTo(const Migration& m, std::ostream* out) { *out << m.name; }

class LegacyKeyMigration : public testing::TestWithParam<Migration> {};

TEST_P(LegacyKeyMigration, MovesThePlainTextKeyIntoTheKeyStore) {
  const Migration& m = GetParam();
  KeyStore keys;
  // Checked before the sandbox and the app are built and before any key is stored.
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  Sandbox sandbox;
  FakeApp app;

  if (m.key_store) {
    ASSERT_TRUE(keychain_secrets::save_api_key(*m.key_store));
  }
  // A setting that is not at its default, so rewriting the file for the key would be noticed if it
  // reset the other settings.
  Settings before;
  before.captureSound = false;
  Json file = {{"settings", to_stored_json(before)}};
  if (m.legacy) file["api_key"] = *m.legacy;
  write_file(sandbox.config_file(), file.dump());

  ASSERT_TRUE(config::load_config(app));

  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.api_key, m.key);
  EXPECT_EQ(state.connected, m.key.has_value());
  // An item already in the key store must stay as it was, even when the file holds another key.
  // Otherwise the store must hold what AppState uses: sk_legacy after a move, and nothing where no
  // usable key was found.
  EXPECT_EQ(keychain_secrets::load_api_key(), m.key_store ? m.key_store : m.key);
  const Json after = sandbox.stored().value();
  // Text is removed from the file both after a move and when the key store's own item wins. The
  // number 42 is no key, so it stays.
  EXPECT_EQ(after.contains("api_key"), m.legacy_kept) << after;
  Settings expected = before;
  expected.onboardingComplete = m.key.has_value();
  EXPECT_EQ(config::get_settings(), expected) << "a known key completes onboarding, nothing else changes";
}

// The names become part of the test names, so they must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyKeyMigration,
    testing::Values(Migration{"LegacyKeyMoves", std::nullopt, Json("sk_legacy"), "sk_legacy", false},
                    Migration{"KeyStoreWins", "sk_stored", Json("sk_legacy"), "sk_stored", false},
                    Migration{"KeyStoreOnly", "sk_stored", std::nullopt, "sk_stored", false},
                    Migration{"LegacyNotTextIsLeftAlone", std::nullopt, Json(42), std::nullopt, true},
                    Migration{"NoKeyAnywhere", std::nullopt, std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// For the statement of a "threadsafe" death test, which runs in a fresh copy
// of this program: there the session bus, and so the key store, is unreachable.
void without_key_store() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/shotharbor-no-bus", 1); }

TEST_F(Config, ALegacyKeyTheKeyStoreRefusesStaysAndIsUsed) {
  write_file(sandbox.config_file(), R"({"api_key":"sk_legacy"})");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The key must not leave the file until the key store has taken it, or the user's copy would be
  // lost. Loading still succeeds and connects with the key from the file, so a later start can
  // find it there again.
  EXPECT_EXIT(
      {
        without_key_store();
        const bool loaded = config::load_config(app).has_value();
        const AppState state = app.shared().app.snapshot();
        const bool kept = sandbox.stored()->value("api_key", "") == "sk_legacy";
        std::fprintf(stderr, "loaded=%d key=%s connected=%d kept=%d\n", loaded, state.api_key.value_or("-").c_str(),
                     state.connected, kept);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "loaded=1 key=sk_legacy connected=1 kept=1");
}

TEST_F(Config, SaveAuthRefusedByTheKeyStoreChangesNothing) {
  // Both origins differ from those passed to save_auth, so a partial write would change the text.
  const std::string file = R"({"api_base":"https://api.old.example","web_base":"https://old.example"})";
  write_file(sandbox.config_file(), file);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The key's refusal has to end save_auth before any origin reaches the file or AppState.
  // AppState is compared with the built-in origins, not those in the file, because load_config has
  // not run here. In the pattern, [^]]+ asks for a reason of at least one character after the
  // fixed text.
  EXPECT_EXIT(
      {
        without_key_store();
        auto saved = config::save_auth(app, "sk_new", "https://api.new.example", "https://new.example");
        const AppState state = app.shared().app.snapshot();
        const bool unchanged_state = !state.connected && !state.api_key && state.api_base == build::API_ORIGIN &&
                                     state.web_base == build::WEB_ORIGIN;
        std::fprintf(stderr, "error=[%s] file_unchanged=%d state_unchanged=%d\n",
                     saved ? "none" : saved.error().c_str(), read_file(sandbox.config_file()) == file, unchanged_state);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "error=\\[Could not save API key to Keychain: [^]]+\\] file_unchanged=1 state_unchanged=1");
}

TEST_F(Config, SaveAuthStoresTheKeyAndTheOrigins) {
  KeyStore keys;
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  // Starts with an old plain-text key, an old api_base, no web_base and a tier that save_auth is
  // not given.
  write_file(sandbox.config_file(), R"({"api_key":"sk_old","api_base":"https://api.old.example","tier":"pro"})");
  // The lock is a temporary released at the end of this statement, before save_auth needs the
  // state.
  app.shared().app.lock()->needs_reconnect = true;

  auto saved = config::save_auth(app, "sk_new", "https://api.new.example", "https://new.example");
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_EQ(keychain_secrets::load_api_key(), "sk_new");
  // The plain-text key is gone, both origins are written and the tier survives: the file is
  // updated key by key, not replaced.
  EXPECT_EQ(sandbox.stored(),
            (Json{{"api_base", "https://api.new.example"}, {"web_base", "https://new.example"}, {"tier", "pro"}}));
  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.api_key, "sk_new");
  EXPECT_EQ(state.api_base, "https://api.new.example");
  EXPECT_EQ(state.web_base, "https://new.example");
  EXPECT_TRUE(state.connected);
  EXPECT_TRUE(state.needs_reconnect) << "the capabilities, not save_auth, clear it";
}

TEST_F(Config, CapabilitiesSnapshotIsStoredAndAppStateLeftAlone) {
  // The four flags stand for snapPage, saveLink, addFile and dropAudio in that order, as the
  // stored object below shows.
  ASSERT_TRUE(config::save_capabilities_snapshot(app, "team", CaptureFlags{true, false, true, false}));
  EXPECT_EQ(
      sandbox.stored(),
      (Json{{"tier", "team"},
            {"capture_flags", {{"snapPage", true}, {"saveLink", false}, {"addFile", true}, {"dropAudio", false}}}}));
  // Only the file was written; AppState keeps the tier it started with.
  EXPECT_EQ(app.shared().app.snapshot().tier, "none");
}

// ---------------------------------------------------------------- commands

class SettingsCommands : public Config {
 protected:
  SettingsCommands() { commands::register_settings_commands(dispatcher); }

  // Dispatches a command and returns its answer. The callback writes to a local by reference,
  // which holds because these commands answer before dispatch returns. EXPECT is used because
  // ASSERT cannot leave a function that returns a value; with no answer the caller gets an error
  // Outcome instead of an empty optional.
  commands::Outcome call(std::string_view name, commands::Json args = commands::Json::object()) {
    std::optional<commands::Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](commands::Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(outcome.has_value()) << name << " runs on the main thread and answers at once";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // Declared in the derived class, so it is built after the base's app, which it refers to, and
  // destroyed before it. Its initializer runs ahead of the constructor body that registers the
  // commands.
  commands::Dispatcher dispatcher{app};
};

TEST_F(SettingsCommands, GetSettingsAnswersTheIpcForm) {
  Settings stored;
  stored.showInDock = true;
  ASSERT_TRUE(config::save_settings(stored));
  auto answer = call("get_settings");
  ASSERT_TRUE(answer) << answer.error();
  // Compared as text, so 1 and 1.0, which are equal as Json values, would count as different.
  EXPECT_EQ(answer->dump(), commands::Json(to_ipc_json(stored)).dump());
}

TEST_F(SettingsCommands, UpdateReplacesTheSettingsAndAppliesTheLoginItem) {
  Settings settings;
  settings.watchFolders = true;
  settings.watchFolderPaths.clear();
  auto answer = call("update_settings", {{"settings", to_ipc_json(settings)}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(sandbox.stored().value()["settings"], to_stored_json(settings));
  // With watching on and an empty path list, these two folders are watched. The stored list itself
  // stays empty.
  EXPECT_EQ(config::watched_folders(config::get_settings()), (std::vector<std::string>{"~/Screenshots", "~/Desktop"}));
  EXPECT_TRUE(fs::exists(sandbox.autostart_entry())) << "launchAtLogin on writes the login item";

  settings.launchAtLogin = false;
  ASSERT_TRUE(call("update_settings", {{"settings", to_ipc_json(settings)}}));
  EXPECT_FALSE(fs::exists(sandbox.autostart_entry())) << "launchAtLogin off removes it";
  // The watcher these settings started must not outlive this test's app.
  watcher::stop();
}

TEST_F(SettingsCommands, AnUndecodableArgumentChangesNothing) {
  Settings before;
  before.captureSound = false;
  ASSERT_TRUE(config::save_settings(before));
  const std::string file = read_file(sandbox.config_file());

  commands::Json settings = to_ipc_json(Settings{});
  // One missing field is enough to refuse the whole argument. Unlike in the stored file, where
  // defaults step in, the caller is told which field it is.
  settings.erase("showInDock");
  auto answer = call("update_settings", {{"settings", settings}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command update_settings got an invalid argument 'settings': missing field `showInDock`");
  EXPECT_EQ(read_file(sandbox.config_file()), file);
  // The refused settings have launchAtLogin on, so applying them would have left a login item
  // here.
  EXPECT_FALSE(fs::exists(sandbox.autostart_entry())) << "no effect was applied";
}

TEST_F(SettingsCommands, CompleteOnboardingAndDismissChangeOneSettingEach) {
  Settings before;
  // Away from the default, so a command that rebuilt the settings from scratch instead of changing
  // one field would fail the comparisons.
  before.captureSound = false;
  before.launchAtLogin = false;
  ASSERT_TRUE(config::save_settings(before));

  ASSERT_TRUE(call("complete_onboarding"));
  Settings expected = before;
  expected.onboardingComplete = true;
  EXPECT_EQ(config::get_settings(), expected);

  auto dismissed = call("dismiss_update_banner", {{"version", "  0.3.0 "}});
  ASSERT_TRUE(dismissed) << dismissed.error();
  // The version is kept exactly as given, with its spaces, both in memory and in the file.
  expected.dismissedUpdateVersion = "  0.3.0 ";
  EXPECT_EQ(config::get_settings(), expected);
  EXPECT_EQ(sandbox.stored().value()["settings"]["dismissedUpdateVersion"], "  0.3.0 ");
}

}  // namespace
