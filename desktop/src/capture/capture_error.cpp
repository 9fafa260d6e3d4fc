/*
 * Words a capture error by its kind; `text` is left out when not connected.
 */
#include "capture/capture_error.hpp"

#include <fmt/format.h>

namespace shotharbor::capture {

std::string CaptureError::to_string() const {
  switch (kind) {
    case Kind::NotConnected:
      return "Not connected to ShotHarbor";
    case Kind::CaptureFailed:
      return fmt::format("Screen capture failed: {}", text);
    // Falls to the last return, so a value outside the enumerators still yields a message.
    case Kind::UploadFailed:
      break;
  }
  return fmt::format("Upload failed: {}", text);
}

}  // namespace shotharbor::capture
