/*
 * Checks which folders the program picks for its data, logs, cache, temporary and runtime files,
 * and how it creates the private ones. The naming functions take an Env, so tables of made-up
 * variables and home folders run the Linux and the macOS rules in one program without touching the
 * real environment. The private folder table works on real files: each row prepares a path, then
 * ensure_private_dir has to accept or refuse it. The last tests join both halves through the
 * functions that read the process environment, which ScopedEnv changes for one test while TempDir
 * supplies the folder.
 */
#include "platform/paths.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_config.hpp"
#include "platform/macos/paths.hpp"

namespace {
using shotharbor::test_support::ScopedEnv;
using shotharbor::test_support::TempDir;

namespace fs = std::filesystem;
namespace paths = shotharbor::platform::paths;
namespace macos = shotharbor::platform::macos::paths;
using paths::Env;

// A std::string, so that the tables below can join it to literals with +.
const std::string ID = shotharbor::build::APP_ID;

using shotharbor::test_support::fake_env;

// Sets or clears an environment variable for one test and puts it back after.

unsigned mode_of(const fs::path& p) {
  // lstat describes a link itself and not its target. If the call fails, the zeroed struct gives
  // mode 0, which no test here expects.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- Linux forms

struct LinuxCase {
  // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  std::map<std::string, std::string> vars;
  // Stands in for HOME when that is unset or empty.
  std::optional<std::string> passwd_home;
  std::optional<fs::path> data;  // nothing: no folder can be named
  // Not optional, unlike data and cache: without any home folder the logs still get a place under
  // /tmp.
  fs::path log;
  std::optional<fs::path> cache;
  fs::path temp;
  fs::path runtime;
};

// The slash at the end of XDG_STATE_HOME is deliberate input: the expected log folder is still
// /x/state/, the id and /logs, with no doubled separator.
const std::map<std::string, std::string> ALL_XDG = {
    {"HOME", "/home/ann"},          {"XDG_DATA_HOME", "/x/data"},          {"XDG_STATE_HOME", "/x/state/"},
    {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"},
};

class LinuxFolders : public testing::TestWithParam<LinuxCase> {};

TEST_P(LinuxFolders, FollowTheXdgRules) {
  const LinuxCase& c = GetParam();
  // Without a third argument fake_env answers uid 1000, which is where the 1000 in the expected
  // temporary folders comes from.
  const Env env = fake_env(c.vars, c.passwd_home);

  auto data = paths::app_data_dir(env);
  if (c.data) {
    // ASSERT leaves the test here on failure, so the next line never reads a value that is not
    // there.
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, *c.data);
  } else {
    EXPECT_FALSE(data.has_value());
  }
  EXPECT_EQ(paths::log_dir(env), c.log);
  auto cache = paths::cache_dir(env);
  if (c.cache) {
    ASSERT_TRUE(cache.has_value()) << cache.error();
    EXPECT_EQ(*cache, *c.cache);
  } else {
    EXPECT_FALSE(cache.has_value());
  }
  EXPECT_EQ(paths::temp_dir_path(env), c.temp);
  EXPECT_EQ(paths::runtime_dir_path(env), c.runtime);
}

// Gives the XDG variables and TMPDIR the same unusable value while HOME stays good, so one row
// shows each folder falling back to its default.
std::map<std::string, std::string> xdg_all_set_to(const char* value) {
  return {{"HOME", "/home/ann"},     {"XDG_DATA_HOME", value},   {"XDG_STATE_HOME", value},
          {"XDG_CACHE_HOME", value}, {"XDG_RUNTIME_DIR", value}, {"TMPDIR", value}};
}

// The rows xdg_empty and xdg_relative expect the same folders as xdg_unset, since an empty or
// relative value counts as unset. In no_home the data and cache folders cannot be named, while
// logs, temporary and runtime files go under /tmp. Without XDG_RUNTIME_DIR the runtime folder is
// "run" inside the temporary folder, so /tmp/shotharbor-1000 gives /tmp/shotharbor-1000/run.
INSTANTIATE_TEST_SUITE_P(
    Env, LinuxFolders,
    testing::Values(LinuxCase{"xdg_set", ALL_XDG, "/home/pw", "/x/data/" + ID, "/x/state/" + ID + "/logs",
                              "/x/cache/shotharbor", "/var/tmp/shotharbor-1000", "/run/user/1000/" + ID},
                    LinuxCase{"xdg_unset",
                              {{"HOME", "/home/ann"}},
                              "/home/pw",
                              "/home/ann/.local/share/" + ID,
                              "/home/ann/.local/state/" + ID + "/logs",
                              "/home/ann/.cache/shotharbor",
                              "/tmp/shotharbor-1000",
                              "/tmp/shotharbor-1000/run"},
                    LinuxCase{"xdg_empty", xdg_all_set_to(""), std::nullopt, "/home/ann/.local/share/" + ID,
                              "/home/ann/.local/state/" + ID + "/logs", "/home/ann/.cache/shotharbor",
                              "/tmp/shotharbor-1000", "/tmp/shotharbor-1000/run"},
                    LinuxCase{"xdg_relative", xdg_all_set_to("relative/dir"), std::nullopt,
                              "/home/ann/.local/share/" + ID, "/home/ann/.local/state/" + ID + "/logs",
                              "/home/ann/.cache/shotharbor", "/tmp/shotharbor-1000", "/tmp/shotharbor-1000/run"},
                    LinuxCase{"home_from_passwd",
                              {{"HOME", ""}},
                              "/home/pw",
                              "/home/pw/.local/share/" + ID,
                              "/home/pw/.local/state/" + ID + "/logs",
                              "/home/pw/.cache/shotharbor",
                              "/tmp/shotharbor-1000",
                              "/tmp/shotharbor-1000/run"},
                    LinuxCase{"no_home",
                              {},
                              std::nullopt,
                              std::nullopt,
                              "/tmp/shotharbor-desktop-logs",
                              std::nullopt,
                              "/tmp/shotharbor-1000",
                              "/tmp/shotharbor-1000/run"},
                    LinuxCase{
                        "no_home_but_xdg",
                        {{"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/state"}, {"XDG_CACHE_HOME", "/x/cache"}},
                        std::nullopt,
                        "/x/data/" + ID,
                        "/x/state/" + ID + "/logs",
                        "/x/cache/shotharbor",
                        "/tmp/shotharbor-1000",
                        "/tmp/shotharbor-1000/run"}),
    [](const testing::TestParamInfo<LinuxCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- macOS forms

struct MacCase {
  // Like LinuxCase but without a runtime folder, which the macOS test does not ask for.
  const char* name;
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd_home;
  std::optional<fs::path> data;
  fs::path log;
  std::optional<fs::path> cache;
  fs::path temp;
};

class MacFolders : public testing::TestWithParam<MacCase> {};

TEST_P(MacFolders, LiveInTheUsersLibrary) {
  const MacCase& c = GetParam();
  // The uid is set to 501 but appears in none of the expected paths: the temporary folder here is
  // not named after the user.
  const Env env = fake_env(c.vars, c.passwd_home, 501);

  auto data = macos::app_data_dir(env);
  // Compares presence first, so a row without a data folder passes only if the function names
  // none, and the values are read only when both exist.
  ASSERT_EQ(data.has_value(), c.data.has_value());
  if (c.data) {
    EXPECT_EQ(*data, *c.data);
  }
  EXPECT_EQ(macos::log_dir(env), c.log);
  auto cache = macos::cache_dir(env);
  ASSERT_EQ(cache.has_value(), c.cache.has_value());
  if (c.cache) {
    EXPECT_EQ(*cache, *c.cache);
  }
  EXPECT_EQ(macos::temp_dir_path(env), c.temp);
}

// The temporary folder is TMPDIR itself, with no subfolder added and the slash at its end removed:
// /var/folders/x1/abc/T/ becomes /var/folders/x1/abc/T. A relative TMPDIR is ignored and gives
// /tmp.
INSTANTIATE_TEST_SUITE_P(Env, MacFolders,
                         testing::Values(
                             // XDG variables mean nothing on macOS.
                             MacCase{"home", ALL_XDG, std::nullopt, "/home/ann/Library/Application Support/" + ID,
                                     "/home/ann/Library/Logs/" + ID, "/home/ann/Library/Caches/shotharbor", "/var/tmp"},
                             MacCase{"macos_tmpdir",
                                     {{"HOME", "/Users/ann"}, {"TMPDIR", "/var/folders/x1/abc/T/"}},
                                     std::nullopt,
                                     "/Users/ann/Library/Application Support/" + ID,
                                     "/Users/ann/Library/Logs/" + ID,
                                     "/Users/ann/Library/Caches/shotharbor",
                                     "/var/folders/x1/abc/T"},
                             MacCase{"home_from_passwd",
                                     {},
                                     "/Users/pw",
                                     "/Users/pw/Library/Application Support/" + ID,
                                     "/Users/pw/Library/Logs/" + ID,
                                     "/Users/pw/Library/Caches/shotharbor",
                                     "/tmp"},
                             MacCase{"no_home",
                                     {{"TMPDIR", "relative"}},
                                     std::nullopt,
                                     std::nullopt,
                                     "/tmp/shotharbor-desktop-logs",
                                     std::nullopt,
                                     "/tmp"}),
                         [](const testing::TestParamInfo<MacCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- private folders

struct PrivateDirCase {
  // One starting state on disk and its outcome. The lambdas that fill prepare capture nothing,
  // because it is a plain function pointer.
  const char* name;
  // Prepares `dir` inside `root`; answers the uid the folder must belong to.
  unsigned (*prepare)(const fs::path& root, const fs::path& dir);
  const char* error_part;  // nullptr: the folder is accepted
  mode_t umask = 022;      // in effect while the folder is ensured
};

class PrivateDir : public testing::TestWithParam<PrivateDirCase> {};

TEST_P(PrivateDir, IsCreatedOrRefused) {
  const PrivateDirCase& c = GetParam();
  TempDir root;
  // Only named here; whether anything exists at this path is up to the row's prepare.
  const fs::path dir = root.path() / "shotharbor-private";
  // Runs before the umask changes, so a strict umask in a row affects only the code under test and
  // not the preparation.
  const unsigned uid = c.prepare(root.path(), dir);

  // The umask belongs to the whole process. It is put back right after the call, before any ASSERT
  // can leave the test early.
  const mode_t saved_umask = ::umask(c.umask);
  auto result = paths::ensure_private_dir(dir, uid);
  ::umask(saved_umask);

  if (c.error_part == nullptr) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // symlink_status does not follow links, so a link to a folder would not pass as a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    // Exactly 0700, even in the row with umask 0277: there a plain mkdir with 0700 would leave
    // 0500, without the owner's write bit, so the mode has to be set after creation.
    EXPECT_EQ(mode_of(dir), 0700u);
  } else {
    ASSERT_FALSE(result.has_value());
    // The message must give the reason and, on the next line, the full path, so that the user can
    // tell which folder is meant.
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(dir.string()), std::string::npos) << result.error();
  }
}

// The uid this test runs as, which rows return when the folder should count as the user's own.
unsigned me() { return static_cast<unsigned>(::getuid()); }

// Two rows start with nothing at the path and one with a folder that is already right; these are
// accepted. The others each break one condition, and the text at the end of the row is the part of
// the message that names it.
INSTANTIATE_TEST_SUITE_P(
    Folders, PrivateDir,
    testing::Values(PrivateDirCase{"missing_is_created", [](const fs::path&, const fs::path&) { return me(); },
                                   nullptr},
                    PrivateDirCase{"created_under_strict_umask", [](const fs::path&, const fs::path&) { return me(); },
                                   nullptr, 0277},
                    PrivateDirCase{"existing_private_is_kept",
                                   [](const fs::path&, const fs::path& dir) {
                                     ::mkdir(dir.c_str(), 0700);
                                     return me();
                                   },
                                   nullptr},
                    PrivateDirCase{"open_mode_is_refused",
                                   [](const fs::path&, const fs::path& dir) {
                                     ::mkdir(dir.c_str(), 0700);
                                     ::chmod(dir.c_str(), 0755);
                                     // The chmod makes the mode exactly 755 whatever umask the
                                     // test was started with, so the number in the expected
                                     // message is fixed.
                                     return me();
                                   },
                                   "its mode is 755"},
                    PrivateDirCase{"symlink_to_private_folder_is_refused",
                                   [](const fs::path& root, const fs::path& dir) {
                                     ::mkdir((root / "elsewhere").c_str(), 0700);
                                     // The target is a 0700 folder of the same user, so the link
                                     // is the only thing left to refuse.
                                     fs::create_directory_symlink(root / "elsewhere", dir);
                                     return me();
                                   },
                                   "symbolic link"},
                    PrivateDirCase{"file_is_refused",
                                   [](const fs::path&, const fs::path& dir) {
                                     // The stream is a temporary and closes at the end of this
                                     // statement, so the file is complete before the check runs.
                                     std::ofstream(dir) << "x";
                                     return me();
                                   },
                                   "not a folder"},
                    PrivateDirCase{"someone_elses_folder_is_refused",
                                   [](const fs::path&, const fs::path& dir) {
                                     ::mkdir(dir.c_str(), 0700);
                                     // Giving a folder to another user needs root, so the expected
                                     // owner is moved by one instead and the folder's real owner
                                     // no longer matches.
                                     return me() + 1;
                                   },
                                   "belongs to uid"},
                    PrivateDirCase{"missing_parent_fails",
                                   [](const fs::path&, const fs::path& dir) {
                                     // Removes the test's root folder, the direct parent. The
                                     // refusal shows that ensure_private_dir creates one level
                                     // only and does not build missing parents.
                                     fs::remove_all(dir.parent_path());
                                     return me();
                                   },
                                   "Could not create"}),
    [](const testing::TestParamInfo<PrivateDirCase>& info) { return std::string(info.param.name); });

// The process forms put the temporary and runtime folders under TMPDIR when
// there is no runtime folder, and refuse a planted link.
TEST(ProcessFolders, TempAndRuntimeFallbackAreCreatedPrivate) {
  TempDir root;
  ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  // A null value clears the variable for the length of the test, which forces the fallback below
  // TMPDIR.
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const fs::path expected_temp = root.path() / ("shotharbor-" + std::to_string(::getuid()));

  auto temp = paths::temp_dir();
  ASSERT_TRUE(temp.has_value()) << temp.error();
  EXPECT_EQ(*temp, expected_temp);
  EXPECT_EQ(mode_of(*temp), 0700u);

  // With no runtime folder from the session, this one lies inside the temporary folder, and both
  // levels must be 0700.
  auto run = paths::runtime_dir();
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(*run, expected_temp / "run");
  EXPECT_EQ(mode_of(*run), 0700u);
}

TEST(ProcessFolders, PlantedLinkInTmpdirIsRefused) {
  TempDir root;
  ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const fs::path planted = root.path() / ("shotharbor-" + std::to_string(::getuid()));
  ::mkdir((root.path() / "attacker").c_str(), 0700);
  // The link sits exactly where temp_dir() wants its folder and leads to an existing folder of the
  // same user, so following it would succeed without any error.
  fs::create_directory_symlink(root.path() / "attacker", planted);

  auto temp = paths::temp_dir();
  ASSERT_FALSE(temp.has_value());
  EXPECT_NE(temp.error().find("symbolic link"), std::string::npos) << temp.error();
  // The runtime fallback lies below the temporary folder, so it has to fail as well. The last
  // check proves that no "run" folder was made through the link on the way.
  auto run = paths::runtime_dir();
  EXPECT_FALSE(run.has_value());
  EXPECT_FALSE(fs::exists(root.path() / "attacker" / "run"));
}

TEST(ProcessFolders, RuntimeFolderUsesXdgRuntimeDir) {
  TempDir root;
  // owner_all is 0700, the mode the XDG rules ask of a runtime folder.
  fs::permissions(root.path(), fs::perms::owner_all);
  ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().c_str());

  auto run = paths::runtime_dir();
  ASSERT_TRUE(run.has_value()) << run.error();
  // Under XDG_RUNTIME_DIR the subfolder is named by the id alone, without a uid, because that
  // folder already belongs to a single user.
  EXPECT_EQ(*run, root.path() / ID);
  EXPECT_EQ(mode_of(*run), 0700u);
}

}  // namespace
