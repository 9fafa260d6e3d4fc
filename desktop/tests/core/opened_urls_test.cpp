#include "core/opened_urls.hpp"

#include <gtest/gtest.h>

namespace shotharbor::opened_urls {
namespace {

TEST(OpenedUrls, OnlyLocalFileUrlsBecomePaths) {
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
  auto urls = urls_from_arguments({"/usr/bin/shotharbor-desktop", "--autostart", "shot one.png", "/abs/dir/../x.txt",
                                   "shotharbor://connect?code=1&state=2", "file:///tmp/y.png", ""},
                                  "/home/u");
  EXPECT_EQ(urls, (std::vector<std::string>{"file:///home/u/shot%20one.png", "file:///abs/x.txt",
                                            "shotharbor://connect?code=1&state=2", "file:///tmp/y.png"}));
  // What a second launch sends is what the instance reads back.
  EXPECT_EQ(file_url_to_path(urls[0]), "/home/u/shot one.png");
}

}  // namespace
}  // namespace shotharbor::opened_urls
