// The screenshot request, apart from the other native messages: the capture
// pulls in the display's libraries, which `--message` must not load.

#include "integration/native_messages.hpp"

#include "capture/capture_upload.hpp"

namespace shotharbor::native_messages {

nlohmann::ordered_json handle_native_message(AppHandle& app, const Payload& payload) {
  if (payload.type != "CAPTURE") return answer_without_window(app, payload);
  // "screen", "window", and any other word a region selection: extensions
  // send their own names for it.
  const std::string mode = payload.captureType.value_or("screen");
  auto done = capture::capture_and_upload(app, mode);
  return done ? ok_answer() : error_answer(done.error().to_string());
}

}  // namespace shotharbor::native_messages
