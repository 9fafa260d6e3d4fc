// macOS form of text recognition: python3 runs the Vision script on an image
// file, both written under new names in the user's private temporary folder.

#include "platform/text_recognition.hpp"

namespace shotharbor::platform::macos {

ToolCall vision_script_call(const std::filesystem::path& script, const std::filesystem::path& image) {
  return {"python3", {script.string(), image.string()}};
}

}  // namespace shotharbor::platform::macos
