// What the console says about the installed program: the menu entry's place
// and the line --uninstall ends with.

#include "platform/installation.hpp"
#include "support/fake_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace platform = shotharbor::platform;
namespace xdg = shotharbor::platform::xdg;

TEST(Installation, TheMenuEntryFollowsTheDataHomeOrTheHomeFolder) {
  using shotharbor::test_support::fake_env;
  // The arguments of fake_env are the variables, the home folder from the passwd entry and the
  // uid. An absolute XDG_DATA_HOME wins, so /home/u does not show in the result.
  EXPECT_EQ(xdg::desktop_entry_path(fake_env({{"XDG_DATA_HOME", "/d"}}, "/home/u", 501)),
            fs::path("/d/applications/shotharbor.desktop"));
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  EXPECT_EQ(xdg::desktop_entry_path(fake_env({{"XDG_DATA_HOME", "rel"}}, "/home/u", 501)),
            fs::path("/home/u/.local/share/applications/shotharbor.desktop"));
  // Without a variable and without a home folder there is no base to build on, so the answer is
  // nothing rather than a relative path.
  EXPECT_EQ(xdg::desktop_entry_path(fake_env({}, std::nullopt, 501)), std::nullopt);
}

TEST(Installation, TheUninstallLineNamesWhatIsLeftToDeleteAndNothingOfAnotherSystem) {
  const fs::path program = "/home/u/src/shotharbor/build/bin/shotharbor-desktop";
  const std::string with_entry = xdg::uninstall_finish_line(program, fs::path("/home/u/.local/share/applications/shotharbor.desktop"));
  EXPECT_EQ(with_entry,
            "[ShotHarbor] Delete the folder ShotHarbor was built in (this program is "
            "/home/u/src/shotharbor/build/bin/shotharbor-desktop) and its menu entry "
            "/home/u/.local/share/applications/shotharbor.desktop to finish uninstall.\n");
  // Without a menu entry the whole "and its menu entry" clause drops out and the rest of the
  // sentence stays the same.
  EXPECT_EQ(xdg::uninstall_finish_line(program, std::nullopt),
            "[ShotHarbor] Delete the folder ShotHarbor was built in (this program is "
            "/home/u/src/shotharbor/build/bin/shotharbor-desktop) to finish uninstall.\n");
  // The search is case-sensitive: the entry path in with_entry holds "applications" in lower case
  // and passes, while the capitalised macOS folder name would fail.
  for (const std::string& line : {with_entry, platform::uninstall_finish_line(), platform::already_running_line()}) {
    EXPECT_EQ(line.find("Applications"), std::string::npos) << line;
    EXPECT_EQ(line.find("menu bar"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
  }
}

TEST(Installation, TheRunningProgramIsThisTestsOwnFile) {
  auto program = platform::running_executable();
  ASSERT_TRUE(program.has_value()) << program.error();
  // The expected name is the test binary's own file name, so renaming that binary means changing
  // this line too.
  EXPECT_EQ(program->filename(), "desktop_tests");
}

}  // namespace
