#pragma once
// Local text recognition of an image, without the service.
//
//   auto result = ocr::extract_text_from_image(png);
//   if (result) upload_with(result->text);

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace shotharbor::ocr {

// The recogniser gives no confidence of its own; callers are told this one.
inline constexpr double CONFIDENCE = 0.9;

struct OcrResult {
  std::string text;  // the recognised lines, trimmed, joined by "\n"
  double confidence = CONFIDENCE;
  bool operator==(const OcrResult&) const = default;
};

// {"text", "confidence"}, the confidence as the number 0.9.
nlohmann::ordered_json to_ipc_json(const OcrResult& result);

// Whether the bytes start like a PNG, JPEG, TIFF, GIF, BMP or WebP image.
bool looks_like_image(std::string_view bytes);

// The tool's output as lines of text: surrounding white space trimmed and the
// blank lines between blocks dropped.
std::string clean_recognised_text(std::string_view output);

// Anything that is not an image answers an empty text without running the
// recogniser (which would read other input as a list of file names). A
// recogniser that cannot be started, fails or times out answers an error:
// an empty text means it ran and found no words. Blocks for as long as the
// recogniser runs (up to a minute): never call it on the window's thread.
std::expected<OcrResult, std::string> extract_text_from_image(std::string_view image);

}  // namespace shotharbor::ocr
