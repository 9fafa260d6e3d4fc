// The offline queue's store: the index format byte for byte, payload files,
// what happens to an unreadable index or a foreign data_path, and that
// concurrent writers and a killed process lose no entry.

#include "library/offline_queue.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace shotharbor::offline_queue {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// A file that cannot be opened yields an empty string and no error. Tests that compare the result
// with non-empty text therefore also catch a missing file. Binary mode keeps the bytes exact.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller goes on. Missing parent folders are not created.
void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Masking with 0777 drops the file type bits and leaves the permissions. If stat fails, the
// expectation is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

// Gives each test its own data home, so the real queue of the user running the tests is not
// touched. The order of the members matters: data is initialised from root.path(), so root has to
// be declared first, and it is destroyed last.
class OfflineQueue : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};

  // Asking for the path does not create the folder, so a test that writes an index by hand first
  // calls create_directories on it.
  fs::path dir() const { return *get_queue_dir(); }
  fs::path index() const { return dir() / "queue.json"; }
  // The index as it is on disk, parsed strictly (load_queue would hide damage).
  std::vector<QueuedItem> on_disk() const {
    auto parsed = parse_index(read_file(index()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : std::vector<QueuedItem>{};
  }
  // An index past what any queue holds (sparse, so it costs no disk): a
  // regular file that cannot be read, in place of the current one.
  static constexpr std::uintmax_t OVERSIZED_INDEX = (std::uintmax_t{256} << 20) + 1;
  // Removing the old index first means none of its text is left at the start of the new one; the
  // extended file reads as zero bytes. The size is 256 * 1048576 + 1 = 268435457 bytes.
  void make_oversized_index() const {
    fs::remove(index());
    write_file(index(), "");
    fs::resize_file(index(), OVERSIZED_INDEX);
  }
};

// ---------------------------------------------------------------- format

TEST(OfflineQueueFormat, EveryCaseIsWrittenInTheIndexLayout) {
  // One item for each of the five payload cases. The last one has the largest retry count that 32
  // bits hold, 4294967295, and a newline and a tab in its text, which must come out as the
  // two-character escapes \n and \t. The accented letter in the third stays as plain UTF-8.
  std::vector<QueuedItem> items = {
      {"0f8b3c1e-7a2d-4c5e-9b1f-2a3d4e5f6a7b", QueuedScreenshot{"shot.png", "/q/0f8b.png"},
       "2024-05-01T10:00:00.123+00:00", 2, true},
      {"id-2", QueuedVideo{"rec.mp4", "/q/id-2.mp4"}, "2024-05-01T10:00:00+00:00", 0, false},
      {"id-3", QueuedFile{"notes é.pdf", "application/pdf", "/q/id-3.pdf"}, "2024-05-01T10:00:00.000001+00:00", 5,
       false},
      {"id-4", QueuedLink{"https://example.com/?a=\"b\"", "Example"}, "2024-05-01T10:00:00+00:00", 0, false},
      {"id-5", QueuedText{"line\nbreak\ttab", ""}, "2024-05-01T10:00:00+00:00", 4294967295u, true},
  };
  const std::string expected = R"([
  {
    "id": "0f8b3c1e-7a2d-4c5e-9b1f-2a3d4e5f6a7b",
    "item_type": {
      "type": "Screenshot",
      "filename": "shot.png",
      "data_path": "/q/0f8b.png"
    },
    "created_at": "2024-05-01T10:00:00.123+00:00",
    "retry_count": 2,
    "is_private": true
  },
  {
    "id": "id-2",
    "item_type": {
      "type": "Video",
      "filename": "rec.mp4",
      "data_path": "/q/id-2.mp4"
    },
    "created_at": "2024-05-01T10:00:00+00:00",
    "retry_count": 0,
    "is_private": false
  },
  {
    "id": "id-3",
    "item_type": {
      "type": "File",
      "filename": "notes é.pdf",
      "mime_type": "application/pdf",
      "data_path": "/q/id-3.pdf"
    },
    "created_at": "2024-05-01T10:00:00.000001+00:00",
    "retry_count": 5,
    "is_private": false
  },
  {
    "id": "id-4",
    "item_type": {
      "type": "Link",
      "url": "https://example.com/?a=\"b\"",
      "title": "Example"
    },
    "created_at": "2024-05-01T10:00:00+00:00",
    "retry_count": 0,
    "is_private": false
  },
  {
    "id": "id-5",
    "item_type": {
      "type": "Text",
      "content": "line\nbreak\ttab",
      "title": ""
    },
    "created_at": "2024-05-01T10:00:00+00:00",
    "retry_count": 4294967295,
    "is_private": true
  }
])";
  // The same text is checked in both directions, so a change to the key order, the indentation or
  // the spacing fails here even if the parser would still accept it. The layout has no newline at
  // the end.
  EXPECT_EQ(format_index(items), expected);
  auto parsed = parse_index(expected);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, items);
  EXPECT_EQ(format_index({}), "[]");
}

TEST(OfflineQueueFormat, OddTextIsEscapedLikeStandardJson) {
  // Control characters are escaped; bytes that are not UTF-8 (a path from
  // the file system) become U+FFFD instead of failing the write.
  const QueuedItem item{"id", QueuedFile{"a\x01\x1f\x7f\"\\/b", "t", "/q/caf\xe9.bin"}, "c", 0, false};
  // The byte 0x7f is not escaped, since JSON only requires that below 0x20. The lone byte 0xe9 is
  // not valid UTF-8 and is written as ef bf bd, so such a path does not read back as the path that
  // was stored.
  const std::string text = format_index({item});
  EXPECT_NE(text.find("\"filename\": \"a\\u0001\\u001f\x7f\\\"\\\\/b\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"data_path\": \"/q/caf\xef\xbf\xbd.bin\""), std::string::npos) << text;
  auto parsed = parse_index(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(std::get<QueuedFile>(parsed->at(0).item_type).filename, "a\x01\x1f\x7f\"\\/b");
}

TEST(OfflineQueueFormat, ReadingRules) {
  // A valid item_type shared by the cases, so that each of them departs from a readable entry in
  // just the point its name gives.
  const std::string link = R"("item_type":{"type":"Link","url":"u","title":"t"})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Of an entry's own fields only is_private may be left out. Unknown keys are skipped, and "type"
  // may come after the fields that depend on it. The retry count must be a whole number from 0 to
  // 4294967295, so 4294967296 is refused. A fault in one entry makes the whole text unreadable;
  // the entry is not dropped on its own.
  const std::vector<Case> cases = {
      {"empty array", "[]", true},
      {"missing is_private", R"([{"id":"a",)" + link + R"(,"created_at":"c","retry_count":0}])", true},
      {"unknown keys and type last",
       R"([{"x":1,"id":"a","item_type":{"url":"u","title":"t","extra":[],"type":"Link"},"created_at":"c","retry_count":1}])",
       true},
      {"unknown type",
       R"([{"id":"a","item_type":{"type":"Audio","url":"u","title":"t"},"created_at":"c","retry_count":0}])", false},
      {"case field missing",
       R"([{"id":"a","item_type":{"type":"File","filename":"f","data_path":"p"},"created_at":"c","retry_count":0}])",
       false},
      {"retry_count missing", R"([{"id":"a",)" + link + R"(,"created_at":"c"}])", false},
      {"retry_count negative", R"([{"id":"a",)" + link + R"(,"created_at":"c","retry_count":-1}])", false},
      {"retry_count fraction", R"([{"id":"a",)" + link + R"(,"created_at":"c","retry_count":1.5}])", false},
      {"retry_count above 32 bits", R"([{"id":"a",)" + link + R"(,"created_at":"c","retry_count":4294967296}])", false},
      {"is_private a string", R"([{"id":"a",)" + link + R"(,"created_at":"c","retry_count":0,"is_private":"no"}])",
       false},
      {"id a number", R"([{"id":1,)" + link + R"(,"created_at":"c","retry_count":0}])", false},
      {"key given twice", R"([{"id":"a","id":"b",)" + link + R"(,"created_at":"c","retry_count":0}])", false},
      {"key twice inside item_type",
       R"([{"id":"a","item_type":{"type":"Link","url":"u","url":"v","title":"t"},"created_at":"c","retry_count":0}])",
       false},
      {"text after the array", "[] x", false},
      {"not an array", "{}", false},
      {"truncated", R"([{"id":"a",)", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_index(c.text);
    EXPECT_EQ(parsed.has_value(), c.readable) << c.name;
  }
  // Index 1 is the "missing is_private" case, so new cases must not be put before it. The absent
  // flag reads as false.
  auto missing_private = parse_index(cases[1].text);
  ASSERT_TRUE(missing_private);
  EXPECT_FALSE(missing_private->at(0).is_private);
}

TEST(OfflineQueueFormat, PayloadNamesFollowTheLastDot) {
  struct Case {
    PayloadKind kind;
    std::string filename;
    std::string expected;
  };
  // A screenshot gets .png whatever its name says; without a dot a video falls back to .mov and a
  // file to .bin. A dot at the end counts as an empty extension, hence "ID.". In "a.b/x" the text
  // after the last dot is "b/x", and its slash becomes an underscore so that the payload remains a
  // single name inside the queue folder.
  const std::vector<Case> cases = {
      {PayloadKind::Screenshot, "capture.jpeg", "ID.png"},
      {PayloadKind::Screenshot, "noext", "ID.png"},
      {PayloadKind::Video, "rec.mp4", "ID.mp4"},
      {PayloadKind::Video, "recording", "ID.mov"},
      {PayloadKind::File, "archive.tar.gz", "ID.gz"},
      {PayloadKind::File, "README", "ID.bin"},
      {PayloadKind::File, "trailing.", "ID."},
      {PayloadKind::File, ".hidden", "ID.hidden"},
      {PayloadKind::File, "a.b/x", "ID.b_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_name("ID", c.kind, c.filename), c.expected) << c.filename;
  }
}

TEST(OfflineQueueFormat, TimesAndIds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{10};
  struct Case {
    nanoseconds fraction;
    const char* expected;
  };
  // The fraction is left out when it is zero and otherwise takes 3, 6 or 9 digits, the fewest that
  // lose nothing: 120 ms gives ".120" and 5 microseconds give ".000005".
  const Case cases[] = {
      {nanoseconds{0}, "2024-05-01T10:00:00+00:00"},
      {milliseconds{120}, "2024-05-01T10:00:00.120+00:00"},
      {microseconds{5}, "2024-05-01T10:00:00.000005+00:00"},
      {nanoseconds{123456789}, "2024-05-01T10:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    // The sum is cast to the system clock's own tick. The nine-digit case needs that tick to be a
    // nanosecond, as it is in libstdc++; a coarser clock would cut off the last digits.
    EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(base + c.fraction)), c.expected);
  }

  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // The ids have the shape of a random UUID, 8-4-4-4-12 hex digits with hyphens. That puts the
    // version digit, 4, at index 14 and the variant digit, one of 8, 9, a or b, at index 19.
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

// ---------------------------------------------------------------- store

TEST_F(OfflineQueue, EnqueueWritesPayloadThenEntryAndRemovalCleansUp) {
  auto id = queue_file("report.final.pdf", "application/pdf", std::string_view("%PDF bytes"), true);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  // Folder, index and payload are all open to their owner alone, as they can hold private
  // captures.
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(index()), 0600u);

  auto items = on_disk();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, *id);
  EXPECT_EQ(items[0].retry_count, 0u);
  EXPECT_TRUE(items[0].is_private);
  // The pointer leads into the test's own copy of the items, so data_path can still be read after
  // the entry has gone from the queue.
  const auto* file = std::get_if<QueuedFile>(&items[0].item_type);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "report.final.pdf");
  EXPECT_EQ(file->mime_type, "application/pdf");
  EXPECT_EQ(fs::path(file->data_path), dir() / (*id + ".pdf"));
  EXPECT_EQ(read_file(file->data_path), "%PDF bytes");
  EXPECT_EQ(mode_of(file->data_path), 0600u);

  ASSERT_TRUE(remove_from_queue(*id));
  EXPECT_EQ(read_file(index()), "[]");
  EXPECT_FALSE(fs::exists(file->data_path));
}

TEST_F(OfflineQueue, EachEnqueueAppendsItsCase) {
  // The names are chosen to differ from the payload names: "shot.jpeg" is stored as .png, and
  // "recording", which has no dot, as .mov. The link and the text live entirely in the index.
  auto shot = queue_screenshot("shot.jpeg", "png-bytes", false);
  auto video = queue_video("recording", "video-bytes", false);
  auto link = queue_link("https://example.com", "Example", true);
  auto text = queue_text("hello", "Saved from clipboard", false);
  for (const auto* result : {&shot, &video, &link, &text}) ASSERT_TRUE(*result) << result->error();

  auto items = load_queue();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, *shot);
  EXPECT_EQ(std::get<QueuedScreenshot>(items[0].item_type).data_path, (dir() / (*shot + ".png")).string());
  EXPECT_EQ(std::get<QueuedVideo>(items[1].item_type).data_path, (dir() / (*video + ".mov")).string());
  EXPECT_EQ(read_file(dir() / (*video + ".mov")), "video-bytes");
  EXPECT_EQ(std::get<QueuedLink>(items[2].item_type), (QueuedLink{"https://example.com", "Example"}));
  EXPECT_TRUE(items[2].is_private);
  EXPECT_EQ(std::get<QueuedText>(items[3].item_type), (QueuedText{"hello", "Saved from clipboard"}));
  // The last six characters are the offset, which shows that the time is written as UTC.
  EXPECT_EQ(items[3].created_at.substr(items[3].created_at.size() - 6), "+00:00");

  // Removing a link deletes no file; the payloads stay.
  ASSERT_TRUE(remove_from_queue(*link));
  EXPECT_TRUE(fs::exists(dir() / (*shot + ".png")));
  EXPECT_TRUE(fs::exists(dir() / (*video + ".mov")));
  EXPECT_EQ(load_queue().size(), 3u);
}

TEST_F(OfflineQueue, RemovalAndRetryTakeTheFirstMatchOnly) {
  const QueuedItem a{"same", QueuedLink{"u1", "t"}, "c", 0, false};
  const QueuedItem b{"other", QueuedText{"x", "t"}, "c", 0, false};
  const QueuedItem c{"same", QueuedLink{"u2", "t"}, "c", 0, false};
  // Saves two entries under one id, which the store accepts. Their urls differ, so the checks can
  // tell which of them was changed or removed.
  ASSERT_TRUE(save_queue({a, b, c}));

  ASSERT_TRUE(raise_retry_count("same"));
  // An id that is not in the queue counts as success and changes nothing, so a caller need not
  // check first whether the entry still exists.
  ASSERT_TRUE(raise_retry_count("missing"));
  auto items = on_disk();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].retry_count, 1u);
  EXPECT_EQ(items[2].retry_count, 0u);

  ASSERT_TRUE(remove_from_queue("not-there"));
  EXPECT_EQ(on_disk().size(), 3u);
  ASSERT_TRUE(remove_from_queue("same"));
  items = on_disk();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], b);
  EXPECT_EQ(items[1], c);
}

TEST_F(OfflineQueue, MissingIsPrivateIsWrittenOutByTheNextChange) {
  fs::create_directories(dir());
  write_file(index(),
             R"([{"id":"a","item_type":{"type":"Text","content":"x","title":"t"},"created_at":"c","retry_count":3}])");
  // Adding an entry rewrites the whole index, so the older entry is written again with the default
  // that the reader gave it. The text searched for spans a line break and the indentation, and
  // thus depends on the layout of format_index.
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  const std::string text = read_file(index());
  EXPECT_NE(text.find(R"("retry_count": 3,
    "is_private": false)"),
            std::string::npos)
      << text;
}

TEST_F(OfflineQueue, AnUnreadableIndexIsMovedAsideNotOverwritten) {
  fs::create_directories(dir());
  // This is valid JSON, but its type is unknown, so the index as a whole cannot be read.
  const std::string damaged = R"([{"id":"a","item_type":{"type":"Audio"},"created_at":"c","retry_count":0}])";
  write_file(index(), damaged);
  EXPECT_TRUE(load_queue().empty());
  // Reading alone keeps the file where it is.
  EXPECT_EQ(read_file(index()), damaged);

  // The first change is what moves the old index away. The new one starts empty, so it holds just
  // this link.
  auto id = queue_link("https://example.com", "E", false);
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(on_disk().size(), 1u);

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir())) {
    // The part after the prefix is left open, so the file has to be found by listing the folder.
    if (entry.path().filename().string().starts_with("queue.json.unreadable-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
}

// Something other than a file where the index belongs would block every
// save until removed by hand: it goes aside, with what it holds.
TEST_F(OfflineQueue, AFifoLinkOrFolderAtTheIndexIsMovedAsideAndAFreshIndexStarted) {
  TempDir elsewhere;
  const std::string foreign =
      R"([{"id":"a","item_type":{"type":"Link","url":"u","title":"t"},"created_at":"c","retry_count":0}])";
  write_file(elsewhere.path() / "queue.json", foreign);
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type kept_as;
  };
  // A plain open of a fifo for reading waits for a writer, and none exists here, so a store that
  // opened the index without guarding against that would hang. The link leads to a valid index
  // with one entry, so the empty result from load_queue shows that it was not followed.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(index().c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link", [&] { fs::create_symlink(elsewhere.path() / "queue.json", index()); }, fs::file_type::symlink},
      {"folder",
       [&] {
         fs::create_directory(index());
         write_file(index() / "notes.txt", "kept");
       },
       fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder; otherwise the entries moved aside by the case before
    // would be counted too.
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make();
    EXPECT_TRUE(load_queue().empty());
    auto id = queue_link("https://example.com", "E", false);
    ASSERT_TRUE(id) << id.error();
    // symlink_status does not follow links. With status, a link still in place would pass as the
    // regular file it points at.
    EXPECT_EQ(fs::symlink_status(index()).type(), fs::file_type::regular);
    ASSERT_EQ(load_queue().size(), 1u);
    std::vector<fs::file_type> kept;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("queue.json.unreadable-")) {
        kept.push_back(entry.symlink_status().type());
      }
    }
    ASSERT_EQ(kept, std::vector<fs::file_type>{c.kept_as});
    if (c.kept_as == fs::file_type::directory) {
      for (const auto& entry : fs::directory_iterator(dir())) {
        if (entry.path().filename().string().starts_with("queue.json.unreadable-")) {
          EXPECT_EQ(read_file(entry.path() / "notes.txt"), "kept");
        }
      }
    }
  }
  // What the link pointed at is left as it was.
  EXPECT_EQ(read_file(elsewhere.path() / "queue.json"), foreign);
}

// A queue folder that is a link is refused, not followed: no index or
// payload is written where it leads, and an index there is not read.
TEST_F(OfflineQueue, ALinkedQueueFolderIsRefused) {
  TempDir elsewhere;
  const std::string foreign =
      R"([{"id":"a","item_type":{"type":"Link","url":"u","title":"t"},"created_at":"c","retry_count":0}])";
  write_file(elsewhere.path() / "queue.json", foreign);
  // Only the parent is created, because the link itself has to take the place of the queue folder.
  fs::create_directories(dir().parent_path());
  fs::create_directory_symlink(elsewhere.path(), dir());

  EXPECT_TRUE(load_queue().empty());
  auto link = queue_link("https://example.com", "E", false);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("symbolic link"), std::string::npos) << link.error();
  auto shot = queue_screenshot("s.png", "png bytes", false);
  ASSERT_FALSE(shot);
  EXPECT_NE(shot.error().find("symbolic link"), std::string::npos) << shot.error();
  EXPECT_FALSE(save_queue({}));
  EXPECT_EQ(read_file(elsewhere.path() / "queue.json"), foreign);
  // The index put there by the test is the one entry, so neither a payload nor a temporary file
  // was written through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

// Runs `change` in a child process with every file descriptor taken, so the
// index cannot be opened (EMFILE); answers the child's exit code: 0 when the
// change failed with the error's text, 1 when it succeeded.
int change_without_descriptors(const std::function<std::expected<std::string, std::string>()>& change) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Lowering the limit to 64 keeps the loop that fills the table short. It is done in the child,
    // so the test process keeps its own limit and descriptors.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    // Each dup takes the lowest free number until none is left. Any end other than EMFILE means
    // that the setup failed, and it gets an exit code of its own.
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) ::_exit(11);
    auto result = change();
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run or be printed twice. Error 24 is EMFILE on Linux; code 12 means that the
    // change failed for another reason.
    if (result) ::_exit(1);
    ::_exit(result.error().find("(os error 24)") != std::string::npos ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no caller takes for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OfflineQueue, AnIndexThatCannotBeReadFailsTheChangeAndStays) {
  ASSERT_TRUE(queue_link("https://example.com/1", "one", false));
  ASSERT_TRUE(queue_text("two", "t", false));
  const std::string before = read_file(index());

  struct Case {
    const char* name;
    std::function<std::expected<std::string, std::string>()> change;
  };
  const Case cases[] = {
      {"add", [] { return queue_link("https://example.com/3", "three", false); }},
      {"remove",
       [] {
         // Removing an unknown id normally succeeds, so a failure here can only come from reading
         // the index. The result is turned into the string form that the helper expects.
         auto removed = remove_from_queue("missing");
         return removed ? std::expected<std::string, std::string>("") : std::unexpected(removed.error());
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(change_without_descriptors(c.change), 0) << c.name;
    // Running out of descriptors says nothing about the content of the index, so it must neither
    // be replaced nor moved aside, unlike an index that was read and did not parse.
    EXPECT_EQ(read_file(index()), before) << c.name;
    for (const auto& entry : fs::directory_iterator(dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("queue.json.unreadable-")) << c.name;
    }
  }
  EXPECT_EQ(load_queue().size(), 2u);

  // A file too large to read may still be ours: it is not moved aside
  // either, and stays as it is.
  make_oversized_index();
  auto refused = queue_link("https://example.com/4", "four", false);
  EXPECT_FALSE(refused);
  // The size is compared instead of the content, which spares the test from reading 256 MiB.
  EXPECT_EQ(fs::file_size(index()), OVERSIZED_INDEX);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("queue.json.unreadable-"));
  }
}

// Sets a file's modification time `age` into the past.
void age_file(const fs::path& file, std::chrono::seconds age) {
  // The time is taken from the file clock because last_write_time expects that clock, whose epoch
  // may differ from the system clock's.
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(file, when);
}

TEST_F(OfflineQueue, LeftOversOfInterruptedSavesAreRemovedAtStart) {
  using namespace std::chrono_literals;
  auto kept = queue_file("kept.pdf", "application/pdf", std::string_view("pdf"), false);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  const fs::path kept_payload = dir() / (*kept + ".pdf");
  const std::string aside_id = new_id();
  // The id stands in text that does not parse, yet its payload has to survive, so ids in an index
  // kept aside must be recognised without parsing it.
  write_file(dir() / "queue.json.unreadable-1", "[{\"id\": \"" + aside_id + "\", broken");

  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  // Age and name both decide. A payload nobody names goes at 3600 seconds but stays at 10, so the
  // limit lies somewhere between the two, and a name that does not have the form of an id is left
  // alone at any age.
  const Case cases[] = {
      {".queue.json.tmp-Ab12Cd", 3600s, true},
      {"." + new_id() + ".png.tmp-x9Y8z7", 3600s, true},
      {new_id() + ".png", 3600s, true},   // its entry was never added
      {new_id() + ".mov", 10s, false},    // may belong to a save in flight
      {aside_id + ".png", 3600s, false},  // named by the index kept aside
      {"notes.txt", 3600s, false},        // not ours
      {"queue.json.unreadable-1", 3600s, false},
  };
  for (const auto& c : cases) {
    // The index kept aside already exists and must not be overwritten with "x": the id in it would
    // be lost, and the payload it protects would count as an orphan.
    if (!fs::exists(dir() / c.name)) write_file(dir() / c.name, "x");
    age_file(dir() / c.name, c.age);
  }
  // Without ageing, this payload could survive just for being young. Now it is its entry in the
  // index that keeps it.
  age_file(kept_payload, 3600s);
  age_file(index(), 3600s);

  remove_left_overs();

  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir() / c.name), c.removed) << c.name;
  EXPECT_EQ(read_file(kept_payload), "pdf");
  EXPECT_EQ(load_queue().size(), 2u);

  // While the index does not parse, no payload counts as an orphan.
  const fs::path unnamed = dir() / (new_id() + ".png");
  write_file(unnamed, "x");
  age_file(unnamed, 3600s);
  // The unnamed payload is old enough and would be removed under a readable index. With "[{" in
  // its place nobody can tell which payloads are still wanted, so they all stay.
  write_file(index(), "[{");
  remove_left_overs();
  EXPECT_TRUE(fs::exists(unnamed));
  EXPECT_TRUE(fs::exists(kept_payload));
}

TEST_F(OfflineQueue, APayloadWhoseEntryCouldNotBeAddedIsRemoved) {
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  make_oversized_index();  // the index cannot be changed
  // The payload is stored before its entry is added, so when adding fails the store has to take
  // the payload back.
  auto refused = queue_screenshot("shot.png", "png", false);
  ASSERT_FALSE(refused);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir())) files.push_back(entry.path().filename().string());
  // Comparing the whole listing also rules out a leftover temporary file or an index moved aside.
  EXPECT_EQ(files, std::vector<std::string>{"queue.json"});
}

TEST_F(OfflineQueue, ADataPathOutsideTheFolderIsNeverDeleted) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "precious.txt";
  write_file(victim, "keep me");
  fs::create_directories(dir());
  // The text of this path begins with the queue folder, so comparing prefixes alone would accept
  // it although the ".." parts lead out again.
  const fs::path inside_but_climbing = dir() / ".." / ".." / ".." / victim.relative_path();
  const std::string paths[] = {victim.string(), inside_but_climbing.string(), "relative.txt",
                               (dir() / "queue.json").string()};
  std::vector<QueuedItem> items;
  for (const auto& path : paths) items.push_back({new_id(), QueuedFile{"f.txt", "text/plain", path}, "c", 0, false});
  ASSERT_TRUE(save_queue(items));

  for (const auto& item : items) ASSERT_TRUE(remove_from_queue(item.id));
  EXPECT_EQ(read_file(victim), "keep me");
  // The entry that names queue.json is removed last. Had its data_path been deleted, the index
  // would be missing and read as "" instead of "[]".
  EXPECT_EQ(read_file(index()), "[]");
}

TEST_F(OfflineQueue, QueueFileFromAPathCopiesOnlyRegularFiles) {
  TempDir source;
  const fs::path movie = source.path() / "clip.webm";
  std::string bytes(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included. A copy that stops
  // at a zero byte or ends early is noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(movie, bytes);
  auto id = queue_file("clip.webm", "video/webm", api::FileContent{movie}, false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(read_file(dir() / (*id + ".webm")), bytes);
  EXPECT_TRUE(fs::exists(movie));

  const fs::path fifo = source.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
  };
  // The fifo also checks that the source is not simply opened and read, as that would wait for a
  // writer that never comes.
  const Case refused[] = {{"fifo", fifo}, {"folder", source.path()}, {"missing", source.path() / "gone.pdf"}};
  for (const auto& c : refused) {
    EXPECT_FALSE(queue_file("x.bin", "application/octet-stream", api::FileContent{c.path}, false)) << c.name;
  }
  // Nothing of the refused ones is left in the queue folder.
  EXPECT_EQ(load_queue().size(), 1u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // the index and the one payload
}

// ---------------------------------------------------------------- concurrency and crashes

TEST_F(OfflineQueue, ConcurrentAddsWhileRemovingLoseNothing) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 250;
  // Each writer appends to its own vector and the remover alone to removed, so these need no lock.
  // The main thread reads them after the joins.
  std::vector<std::vector<std::string>> added(THREADS);
  std::vector<std::string> removed;
  std::atomic<int> writers_left{THREADS};

  std::thread remover([&] {
    while (writers_left.load() > 0) {
      auto items = load_queue();
      if (items.empty()) {
        std::this_thread::yield();
        continue;
      }
      // The list may be out of date by now, but writers only add and this is the one thread that
      // removes, so the first entry must still be there.
      ASSERT_TRUE(remove_from_queue(items.front().id));
      removed.push_back(items.front().id);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        auto id = queue_link("https://example.com/" + std::to_string(t) + "/" + std::to_string(i), "t", false);
        ASSERT_TRUE(id) << id.error();
        added[t].push_back(*id);
      }
      --writers_left;
    });
  }
  for (auto& writer : writers) writer.join();
  remover.join();

  std::set<std::string> expected;
  for (const auto& ids : added) expected.insert(ids.begin(), ids.end());
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  // erase answers 1 only for an id that is still expected. Of the 8 * 250 = 2000 added, what
  // remains after this loop has to be exactly what is on disk.
  for (const auto& id : removed) EXPECT_EQ(expected.erase(id), 1u) << "removed twice or never added: " << id;
  std::set<std::string> left;
  for (const auto& item : on_disk()) EXPECT_TRUE(left.insert(item.id).second) << "queued twice: " << item.id;
  EXPECT_EQ(left, expected);
}

TEST_F(OfflineQueue, AKilledWriterNeverLeavesADamagedIndex) {
  // The fixed seed repeats the same waits on each run, though the point at which the kill lands
  // still varies.
  std::mt19937 random(12345);
  // The queue is kept from one round to the next, so the ids reported in earlier rounds must
  // survive the later kills as well.
  std::set<std::string> confirmed;
  for (int round = 0; round < 50; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      for (;;) {
        auto id = queue_file("note.txt", "text/plain", std::string_view("payload"), false);
        if (!id) ::_exit(3);
        const std::string line = *id + "\n";
        // An id is reported only after queue_file has returned, so it counts as stored. A line is
        // 37 bytes, below the size up to which POSIX writes to a pipe in one piece, so the kill
        // leaves no half id behind.
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      }
    }
    ::close(report[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    std::string reported;
    char buffer[4096];
    // The child is dead and the parent has closed its own writing end, so the loop meets the end
    // of the pipe instead of waiting.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, got);
    ::close(report[0]);
    std::istringstream lines(reported);
    for (std::string id; std::getline(lines, id);) confirmed.insert(id);

    // A kill before the first save can leave no index at all, which is acceptable only as long as
    // no id has been reported.
    if (!fs::exists(index())) {
      ASSERT_TRUE(confirmed.empty()) << "round " << round;
      continue;
    }
    auto text = read_file(index());
    auto parsed = parse_index(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
    std::set<std::string> present;
    for (const auto& item : *parsed) {
      present.insert(item.id);
      // An entry on disk always has its payload beside it.
      EXPECT_EQ(read_file(*data_path_of(item)), "payload") << item.id;
    }
    // The check goes one way: the index may hold entries that were saved but not yet reported when
    // the kill came. SIGKILL does not discard what was already written to files, so this covers a
    // killed process and not a power cut.
    for (const auto& id : confirmed) ASSERT_TRUE(present.contains(id)) << "round " << round << " lost " << id;
  }
}

}  // namespace
}  // namespace shotharbor::offline_queue
