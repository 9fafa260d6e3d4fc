// Text recognition with the real tesseract, and the faults around it: input
// that is no image, a recogniser that fails or is missing.

#include "capture/ocr.hpp"

#include "capture_world.hpp"

#include <gtest/gtest.h>

namespace shotharbor::ocr {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(Ocr, RecognisesTheLinesOfAnImage) {
  auto result = extract_text_from_image(test_support::read_bytes(test_support::text_png_path()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Harbor lights shine\nQuarterly invoice total\nMeeting at seven");
  EXPECT_EQ(to_ipc_json(*result).dump(), R"({"text":"Harbor lights shine\nQuarterly invoice total\nMeeting at seven","confidence":0.9})");
}

TEST(Ocr, OnlyImagesReachTheRecogniser) {
  TempDir bin;
  const auto marker = bin.path() / "ran";
  bin.script("tesseract", "touch '" + marker.string() + "'; echo words");
  ScopedEnv path("PATH", bin.path().string());
  // A list of file names is what tesseract would read from other input.
  for (std::string_view bytes : {"/etc/passwd\n", "", "RIFF\0\0\0\0WAVE", "hello"}) {
    auto result = extract_text_from_image(bytes);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, OcrResult{});
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  for (std::string_view bytes : {std::string_view("\x89PNG\r\n\x1a\n..", 10), std::string_view("\xff\xd8\xff\xe0", 4),
                                 std::string_view("II*\0", 4), std::string_view("MM\0*", 4), std::string_view("GIF89a"),
                                 std::string_view("BM...."), std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16)}) {
    EXPECT_TRUE(looks_like_image(bytes)) << bytes;
  }
}

TEST(Ocr, FailingOrMissingRecogniser) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string());
  const std::string png = test_support::read_bytes(test_support::text_png_path());
  auto missing = extract_text_from_image(png);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // What a failing recogniser printed is no recognised text.
  ScopedEnv with_tools("PATH", bin.path().string() + ":/usr/bin:/bin");
  bin.script("tesseract", "cat > /dev/null; echo partial; echo 'Error during processing.' >&2; exit 1");
  auto failed = extract_text_from_image(png);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Text recognition failed: Error during processing.");
}

TEST(Ocr, BlankLinesBetweenBlocksAndAroundAreDropped) {
  EXPECT_EQ(clean_recognised_text("\n  \nFirst block\n\nSecond  line \n \f\n"), "First block\nSecond  line");
  EXPECT_EQ(clean_recognised_text(" \n\f"), "");
}

}  // namespace
}  // namespace shotharbor::ocr
