// Linux form of text recognition: tesseract reading the image on standard
// input and printing the text on standard output.

#include "platform/text_recognition.hpp"

#include "platform/process.hpp"

namespace shotharbor::platform {

namespace linux_form {
ToolCall tesseract_call() { return {"tesseract", {"-", "stdout"}}; }
}  // namespace linux_form

std::expected<std::string, std::string> recognise_text(std::string_view image) {
  return recognition_output(run_process(linux_form::tesseract_call(),
                                        {.timeout = RECOGNITION_TIMEOUT,
                                         .input = std::string(image),
                                         .end_with_us = true,
                                         .max_output = RECOGNISED_TEXT_LIMIT}));
}

}  // namespace shotharbor::platform
