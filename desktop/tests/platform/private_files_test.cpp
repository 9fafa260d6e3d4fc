// Private folders and the files we read from them, on real files, links,
// pipes and folders: nothing is followed, nothing waits, modes are ours.

#include "platform/private_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using shotharbor::test_support::TempDir;
using namespace shotharbor::platform;

// Looks at the path itself, as lstat does not follow a link in last place. The mask keeps setuid,
// setgid and sticky beside the nine permission bits, so a stray one fails a comparison with 0700.
// If lstat fails, the zeroed struct gives 0, which matches no mode expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct ReadCase {
  const char* name;
  // Puts something at root/folder/file (root/folder exists).
  std::function<void(const fs::path& root, const fs::path& file)> make;
  ReadState state;
  std::string text;
  const char* error_part = "";
};

TEST(ReadPrivateFile, TellsEachKindApart) {
  // Serves as content and, through its size, as the limit: ten bytes are still read, eleven are
  // refused. The number in the expected message below has to change along with this text.
  const std::string ten = "0123456789";
  const ReadCase cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, ReadState::Missing, ""},
      {"no folder", [](const fs::path&, const fs::path& f) { fs::remove_all(f.parent_path()); }, ReadState::Missing,
       ""},
      {"at the limit", [&](const fs::path&, const fs::path& f) { write_file(f, ten); }, ReadState::Read, ten},
      {"empty", [](const fs::path&, const fs::path& f) { write_file(f, ""); }, ReadState::Read, ""},
      {"over the limit", [&](const fs::path&, const fs::path& f) { write_file(f, ten + "!"); }, ReadState::Unusable,
       "", "larger than 10 bytes"},
      {"link to a file",
       [&](const fs::path& root, const fs::path& f) {
         // The target is a plain file within the limit, so a read that followed the link would
         // give Read and its ten bytes.
         write_file(root / "target", ten);
         fs::create_symlink(root / "target", f);
       },
       ReadState::Unusable, "", "symbolic link"},
      {"link to /dev/zero", [](const fs::path&, const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       ReadState::Unusable, "", "symbolic link"},
      {"fifo", [](const fs::path&, const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, ReadState::Unusable, "",
       "not a regular file"},
      {"folder", [](const fs::path&, const fs::path& f) { fs::create_directory(f); }, ReadState::Unusable, "",
       "not a regular file"},
      {"folder is a link",
       [&](const fs::path& root, const fs::path& f) {
         fs::create_directory(root / "other");
         // The same file name exists behind the link, so following the folder would find ten good
         // bytes instead of failing.
         write_file(root / "other" / f.filename(), ten);
         fs::remove(f.parent_path());
         fs::create_directory_symlink(root / "other", f.parent_path());
       },
       ReadState::Failed, "", "symbolic link"},
  };
  for (const ReadCase& c : cases) {
    TempDir root;
    const fs::path file = root.path() / "folder" / "state.json";
    fs::create_directory(file.parent_path());
    c.make(root.path(), file);
    // A pipe nobody writes to would hold up a blocking open here, so for that case a hanging test
    // is a failure too.
    const FileRead read = read_private_file(file, ten.size());
    EXPECT_EQ(read.state, c.state) << c.name << ": " << read.error;
    EXPECT_EQ(read.text, c.text) << c.name;
    EXPECT_NE(read.error.find(c.error_part), std::string::npos) << c.name << ": " << read.error;
  }
}

TEST(ReadPrivateFile, AnUnchangedFileIsNotRead) {
  TempDir root;
  const fs::path file = root.path() / "state.json";
  write_file(file, "[]");
  struct stat seen {};
  // The callback is asked with the file's stat. Answering true gives Unchanged and no text;
  // answering false, as in the last check, gives the content.
  const FileRead read = read_private_file(file, 100, [&](const struct stat& st) {
    seen = st;
    return true;
  });
  EXPECT_EQ(read.state, ReadState::Unchanged);
  EXPECT_TRUE(read.text.empty());
  // Two bytes for "[]", so the callback saw the real file and not the zeroed struct.
  EXPECT_EQ(seen.st_size, 2);
  EXPECT_EQ(read_private_file(file, 100, [](const struct stat&) { return false; }).text, "[]");
}

TEST(MakePrivateFolder, CreatesPrivateAndMendsAnOpenMode) {
  TempDir root;
  // Under 022 a folder created with 0777 becomes 0755, so leaving the mode to the umask would fail
  // the 0700 checks. The umask belongs to the whole process, hence the old value is kept for
  // putting back.
  const mode_t old_umask = ::umask(022);
  const fs::path fresh = root.path() / "a" / "b" / "c";
  auto made = make_private_folder(fresh);
  ASSERT_TRUE(made) << made.error();
  // Goes from c through b to a and stops at the root, so parents made on the way must be private
  // too.
  for (fs::path p = fresh; p != root.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;

  const fs::path open_one = root.path() / "open";
  fs::create_directory(open_one);
  ::chmod(open_one.c_str(), 0755);
  made = make_private_folder(open_one);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(open_one), 0700u);
}

TEST(MakePrivateFolder, RefusesALinkOrAFileAndLeavesTheTargetAlone) {
  TempDir root;
  const fs::path target = root.path() / "shared";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  const fs::path link = root.path() / "linked";
  fs::create_directory_symlink(target, link);
  const fs::path dangling = root.path() / "dangling";
  fs::create_symlink(root.path() / "nowhere", dangling);
  const fs::path file = root.path() / "file";
  write_file(file, "x");

  struct Case {
    fs::path dir;
    const char* error_part;
  };
  for (const Case& c : {Case{link, "symbolic link"}, Case{dangling, "symbolic link"}, Case{file, "not a folder"}}) {
    auto made = make_private_folder(c.dir);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_NE(made.error().find(c.error_part), std::string::npos) << made.error();
  }
  // A mode change made through the link would have turned this into 0700.
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_FALSE(fs::exists(root.path() / "nowhere"));

  // A link further up is the user's own business (a linked ~/.local, say).
  auto below = make_private_folder(link / "ours");
  ASSERT_TRUE(below) << below.error();
  EXPECT_EQ(mode_of(target / "ours"), 0700u);
}

}  // namespace
