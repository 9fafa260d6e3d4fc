/*
 * Turns image bytes into tidy text. A signature check decides whether the recogniser runs at all,
 * and its output goes through utf8::lossy before the lines are cleaned. Input that is not an image
 * gives a successful empty result, while a recogniser's failure is passed on as an error.
 */
#include "capture/ocr.hpp"

#include "platform/text_recognition.hpp"
#include "util/utf8.hpp"

#include <array>

namespace shotharbor::ocr {

namespace {

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

}  // namespace

nlohmann::ordered_json to_ipc_json(const OcrResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["text"] = result.text;
  json["confidence"] = result.confidence;
  return json;
}

bool looks_like_image(std::string_view bytes) {
  // The explicit lengths keep the zero byte inside the two TIFF signatures, which a plain C string
  // would cut short.
  static constexpr std::array<std::string_view, 7> SIGNATURES = {
      std::string_view("\x89PNG\r\n\x1a\n", 8), std::string_view("\xff\xd8\xff", 3), std::string_view("II*\0", 4),
      std::string_view("MM\0*", 4),             std::string_view("GIF8", 4),          std::string_view("BM", 2),
      std::string_view("RIFF", 4)};
  for (auto signature : SIGNATURES) {
    if (!bytes.starts_with(signature)) continue;
    // Other formats such as WAV also start with RIFF, so bytes 8 to 11 decide. The size test comes
    // first because substr throws when its start lies past the end.
    if (signature == "RIFF") return bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
    return true;
  }
  return false;
}

std::string clean_recognised_text(std::string_view output) {
  std::string text;
  std::size_t start = 0;
  // For "a\n\n b \n" the loop keeps "a" and " b ", and the final trim gives "a\n b": indentation
  // on inner lines survives.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!is_blank(line)) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    start = end + 1;
  }
  // Trim what is left around the first and last line.
  const auto first = text.find_first_not_of(" \t\r\f\v\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\f\v\n");
  return text.substr(first, last - first + 1);
}

std::expected<OcrResult, std::string> extract_text_from_image(std::string_view image) {
  if (!looks_like_image(image)) return OcrResult{};
  auto output = platform::recognise_text(image);
  if (!output) return std::unexpected(output.error());
  return OcrResult{clean_recognised_text(utf8::lossy(*output))};
}

}  // namespace shotharbor::ocr
