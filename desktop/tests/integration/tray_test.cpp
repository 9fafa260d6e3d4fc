/*
 * Checks the text shown after an update check and the icon files written for the tray. The icon
 * test reads sizes straight from the PNG header, so it needs no image decoder.
 */
#include "integration/tray.hpp"
#include "integration/tray_icon.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace shotharbor::tray {
namespace {

// The first flag outranks the second: with both set, the unsupported text wins. A null version
// leaves a bare "v".
TEST(TrayMenu, UpdateCheckMessages) {
  const std::string latest = "1.2.3";
  EXPECT_EQ(update_check_message(true, true, &latest), "This version is no longer supported. Download the latest release.");
  EXPECT_EQ(update_check_message(false, true, &latest), "Update available: v1.2.3");
  EXPECT_EQ(update_check_message(false, true, nullptr), "Update available: v");
  EXPECT_EQ(update_check_message(false, false, &latest), "You're on the latest version.");
}

// The signature and the IHDR length and type fill bytes 0 to 15, so the width is at 16 and the
// height at 20.
std::pair<int, int> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  if (data.size() < 24 || data.substr(1, 3) != "PNG") return {0, 0};
  auto be32 = [&](std::size_t at) {
    // Going through uint8_t stops a byte above 127 turning negative where char is signed.
    return (int(uint8_t(data[at])) << 24) | (int(uint8_t(data[at + 1])) << 16) | (int(uint8_t(data[at + 2])) << 8) |
           int(uint8_t(data[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST(TrayIcon, WritesTheArtworkAt22And44Pixels) {
  test_support::TempDir dir;
  std::ifstream in(std::string(SHOTHARBOR_TESTS_DIR) + "/capture/fixtures/three_lines.png", std::ios::binary);
  std::stringstream artwork;
  artwork << in.rdbuf();
  auto folder = tray_icon::write_icon_files(artwork.str(), dir.path() / "icons");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(png_size(*folder / "shotharbor-tray.png"), std::make_pair(22, 22));
  EXPECT_EQ(png_size(*folder / "hicolor/44x44/apps/shotharbor-tray.png"), std::make_pair(44, 44));
  // The mask drops set-id and sticky bits before comparing with 0700.
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_FALSE(tray_icon::write_icon_files("not a picture", dir.path() / "other"));
}

}  // namespace
}  // namespace shotharbor::tray
