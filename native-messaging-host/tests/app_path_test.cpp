// Where the host looks for the desktop program, with real files.

#include "app_path.hpp"
#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shotharbor::native_host {
namespace {

using namespace test_support;

TEST(NativeHostAppPath, TakesTheFirstPlaceWhereSomethingExists) {
  enum Place { Own, Prefix, LocalBin, Dev, None };
  struct Case {
    const char* name;
    std::vector<Place> present;
    bool dev_build;
    Place found;
  };
  const Case cases[] = {
      {"beside the host wins", {Own, Prefix, LocalBin, Dev}, true, Own},
      {"then the install prefix", {Prefix, LocalBin}, false, Prefix},
      {"then ~/.local/bin", {LocalBin, Dev}, true, LocalBin},
      {"the debug build in a development build", {Dev}, true, Dev},
      {"no debug build otherwise", {Dev}, false, None},
      {"nothing anywhere", {}, true, None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const CandidateInputs inputs{dir.path() / "own", dir.path() / "home", dir.path() / "prefix/bin",
                                 c.dev_build ? std::optional<fs::path>("dev/bin") : std::nullopt};
    const fs::path places[] = {
        dir.path() / "own/shotharbor-desktop",
        dir.path() / "prefix/bin/shotharbor-desktop",
        dir.path() / "home/.local/bin/shotharbor-desktop",
        dir.path() / "home/Documents/dev/bin/shotharbor-desktop",
    };
    for (Place p : c.present) write_file(places[p], "#!/bin/sh\n");
    const auto found = get_app_path(inputs);
    if (c.found == None) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, places[c.found]);
    }
  }
}

TEST(NativeHostAppPath, AnyKindOfFileCountsButOnlyARunnableOneIsInstalled) {
  TempDir dir;
  const CandidateInputs inputs{dir.path() / "own", std::nullopt, dir.path() / "prefix/bin", std::nullopt};
  const fs::path own = dir.path() / "own/shotharbor-desktop";
  const fs::path prefix = dir.path() / "prefix/bin/shotharbor-desktop";
  write_file(prefix, "#!/bin/sh\n");
  fs::permissions(prefix, fs::perms(0755));

  // A link to nothing has no metadata, so the next place is used.
  fs::create_directories(own.parent_path());
  fs::create_symlink(dir.path() / "missing", own);
  EXPECT_EQ(get_app_path(inputs), prefix);
  EXPECT_TRUE(is_runnable_file(prefix));

  // A folder exists: it is taken, and is not an installed program.
  fs::remove(own);
  fs::create_directories(own);
  EXPECT_EQ(get_app_path(inputs), own);
  EXPECT_FALSE(is_runnable_file(own));
}

TEST(NativeHostAppPath, SkipsPlacesUnderAHomeThatIsNotUtf8) {
  TempDir dir;
  const fs::path home = dir.path() / "caf\xe9";
  write_file(home / ".local/bin/shotharbor-desktop", "#!/bin/sh\n");
  const CandidateInputs inputs{std::nullopt, home, dir.path() / "prefix/bin", std::nullopt};
  EXPECT_EQ(get_app_path(inputs), std::nullopt);
  EXPECT_EQ(desktop_candidates(inputs), std::vector<fs::path>{dir.path() / "prefix/bin/shotharbor-desktop"});
}

}  // namespace
}  // namespace shotharbor::native_host
