// A /proc read that fails (the process ended meanwhile) is nothing, never an
// exception that would end the scan, or the program, midway.

#include "platform/linux/proc_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace shotharbor::platform {
namespace {

TEST(ProcFile, ReadsWholeFilesAndAnswersNothingWhereTheReadFails) {
  test_support::TempDir dir;
  const auto file = dir.path() / "stat";
  std::ofstream(file) << "1 (a (b) c) S 7\nsecond line\n";
  EXPECT_EQ(read_proc_file(file.string()), "1 (a (b) c) S 7\nsecond line\n");
  EXPECT_EQ(read_proc_file((dir.path() / "missing").string()), std::nullopt);
  // Opening succeeds and reading fails, as for a process that ended between
  // the two.
  EXPECT_EQ(read_proc_file(dir.path().string()), std::nullopt);
  const auto own = read_proc_file("/proc/self/stat");
  ASSERT_TRUE(own);
  EXPECT_NE(own->rfind(')'), std::string::npos);
}

}  // namespace
}  // namespace shotharbor::platform
