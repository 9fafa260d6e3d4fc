#pragma once
// How a screenshot can fail, with the text the commands answer.

#include <string>

namespace shotharbor::capture {

struct CaptureError {
  enum class Kind { NotConnected, CaptureFailed, UploadFailed };
  Kind kind = Kind::CaptureFailed;
  std::string text;  // CaptureFailed and UploadFailed

  static CaptureError not_connected() { return {Kind::NotConnected, {}}; }
  static CaptureError capture_failed(std::string text) { return {Kind::CaptureFailed, std::move(text)}; }
  static CaptureError upload_failed(std::string text) { return {Kind::UploadFailed, std::move(text)}; }

  // "Not connected to ShotHarbor", "Screen capture failed: {}", "Upload failed: {}".
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

inline constexpr const char* CAPTURE_CANCELLED = "Capture was cancelled";

}  // namespace shotharbor::capture
