/*
 * Checks three plain string conversions with fixed tables: file URL to local path, launch
 * arguments to URLs, and a partial hand-over to its failure text. The first two are halves of one
 * route, so the arguments test also feeds a produced URL back through file_url_to_path. The
 * failure text shows file URLs as decoded paths but leaves other links as they are.
 */
#include "core/opened_urls.hpp"

#include <gtest/gtest.h>

namespace shotharbor::opened_urls {
namespace {

TEST(OpenedUrls, OnlyLocalFileUrlsBecomePaths) {
  // The scheme may be in either letter case, and the host must be empty or localhost. The query
  // and fragment are cut off, and escapes become raw bytes, so %C3%A9 turns into the two UTF-8
  // bytes of one letter. A bad or cut-off escape, or a decoded zero byte, refuses the whole URL.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///Users/a/My%20Shot.png", "/Users/a/My Shot.png"},
      {"file://localhost/tmp/x.txt", "/tmp/x.txt"},
      {"FILE:///tmp/upper.txt", "/tmp/upper.txt"},
      {"file:///tmp/caf%C3%A9.png?x=1#frag", "/tmp/caf\xC3\xA9.png"},
      {"file://otherhost/tmp/x.txt", std::nullopt},
      // Another scheme never names a file to upload, whatever its path says.
      {"shotharbor:///home/u/.ssh/id_rsa", std::nullopt},
      {"https://example.com/tmp/x.txt", std::nullopt},
      {"file:///tmp/bad%zzescape", std::nullopt},
      {"file:///tmp/trunc%4", std::nullopt},
      {"file:///tmp/nul%00byte", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(file_url_to_path(url), expected) << url;
}

TEST(OpenedUrls, LaunchArgumentsBecomeUrlsAndSwitchesAreSkipped) {
  // The program name, the switch and the empty string yield nothing. A relative name is joined to
  // the folder given last, and "/abs/dir/../x.txt" is reduced to "/abs/x.txt".
  auto urls = urls_from_arguments({"/usr/bin/shotharbor-desktop", "--autostart", "shot one.png", "/abs/dir/../x.txt",
                                   "shotharbor://connect?code=1&state=2", "file:///tmp/y.png", ""},
                                  "/home/u");
  EXPECT_EQ(urls, (std::vector<std::string>{"file:///home/u/shot%20one.png", "file:///abs/x.txt",
                                            "shotharbor://connect?code=1&state=2", "file:///tmp/y.png"}));
  // What a second launch sends is what the instance reads back.
  EXPECT_EQ(file_url_to_path(urls[0]), "/home/u/shot one.png");
}

// A second launch whose hand-over stopped partway says which files the
// running instance took and which to open again.
TEST(OpenedUrls, AHandOverThatStoppedSaysWhatWasTaken) {
  const std::vector<std::string> urls = {"file:///home/u/a%20b.png", "file:///home/u/c.pdf",
                                         "shotharbor://connect?code=1", "file:///home/u/d.txt"};
  // The counts split the list by position: with taken 1 and unsure 2, index 0 was taken, 1 and 2
  // are unconfirmed, and 3 remains. When both are zero, only the reason is printed.
  struct Case {
    std::size_t taken;
    std::size_t unsure;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, "[ShotHarbor] no answer\n"},
      {2, 0,
       "[ShotHarbor] The running instance took 2 of 4 files and links, then: no answer\n"
       "[ShotHarbor] Not handed over (open them again):\n"
       "  shotharbor://connect?code=1\n"
       "  /home/u/d.txt\n"},
      {1, 2,
       "[ShotHarbor] The running instance took 1 of 4 files and links, then: no answer\n"
       "[ShotHarbor] Sent but not confirmed (the instance may still open them):\n"
       "  /home/u/c.pdf\n"
       "  shotharbor://connect?code=1\n"
       "[ShotHarbor] Not handed over (open them again):\n"
       "  /home/u/d.txt\n"},
      {0, 4,
       "[ShotHarbor] The running instance took 0 of 4 files and links, then: no answer\n"
       "[ShotHarbor] Sent but not confirmed (the instance may still open them):\n"
       "  /home/u/a b.png\n"
       "  /home/u/c.pdf\n"
       "  shotharbor://connect?code=1\n"
       "  /home/u/d.txt\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hand_over_failure_text(urls, c.taken, c.unsure, "no answer"), c.text) << c.taken << "+" << c.unsure;
  }
}

}  // namespace
}  // namespace shotharbor::opened_urls
