#pragma once
// Native-messaging framing: a 4-byte length in the machine's byte order,
// then that many bytes of UTF-8 JSON, in both directions.

#include "messages.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shotharbor::native_host {

// Where requests come from. Answers the bytes read (0 at end of input) or
// the operating system's error number.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, int> read_some(std::span<char> into) = 0;
};

// Where replies go. Writes all of `bytes` or answers the error's text.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, int> read_some(std::span<char> into) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, std::string> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

struct FrameError {
  // The input ended at a frame boundary or inside the length: the browser
  // went away, and nothing is answered.
  bool end_of_input = false;
  // Otherwise the reason, for the "Failed to read message" reply.
  std::string text;
};

// Reads one incoming frame and answers its JSON text. A length of 0 or above
// MAX_MESSAGE_BYTES is "Invalid message length"; input that ends inside the
// body is "failed to fill whole buffer".
std::expected<std::string, FrameError> read_frame(ByteSource& in);

// The 4-byte length and the bytes.
std::string frame(std::string_view json_text);

// Serialises and writes one reply. A reply too large for the browser to
// accept is replaced by an error reply saying so.
std::expected<void, std::string> write_message(ByteSink& out, const OutgoingMessage& message);

// An operating-system error as "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace shotharbor::native_host
