#include "framing.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shotharbor::native_host {

namespace {

constexpr std::size_t LENGTH_BYTES = sizeof(std::uint32_t);

// Reads until `into` is full or the input ends; answers how much arrived.
std::expected<std::size_t, int> read_full(ByteSource& in, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = in.read_some(into.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::size_t, int> FdSource::read_some(std::span<char> into) {
  while (true) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, std::string> FdSink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, FrameError> read_frame(ByteSource& in) {
  char prefix[LENGTH_BYTES];
  auto got = read_full(in, prefix);
  if (!got) return std::unexpected(FrameError{false, os_error_text(got.error())});
  if (*got < LENGTH_BYTES) return std::unexpected(FrameError{true, {}});

  std::uint32_t length = 0;
  std::memcpy(&length, prefix, LENGTH_BYTES);
  if (length == 0 || length > MAX_MESSAGE_BYTES) return std::unexpected(FrameError{false, "Invalid message length"});

  std::string body(length, '\0');
  got = read_full(in, body);
  if (!got) return std::unexpected(FrameError{false, os_error_text(got.error())});
  if (*got < length) return std::unexpected(FrameError{false, "failed to fill whole buffer"});
  return body;
}

std::string frame(std::string_view json_text) {
  const auto length = static_cast<std::uint32_t>(json_text.size());
  std::string out(LENGTH_BYTES, '\0');
  std::memcpy(out.data(), &length, LENGTH_BYTES);
  out.append(json_text);
  return out;
}

std::expected<void, std::string> write_message(ByteSink& out, const OutgoingMessage& message) {
  std::string json_text = serialize(message);
  if (json_text.size() > MAX_MESSAGE_BYTES) {
    json_text = serialize(OutgoingMessage::failure(fmt::format("Response too large: {} bytes", json_text.size())));
  }
  // Length and body leave in one buffer: a small reply is a single write.
  return out.write_all(frame(json_text));
}

}  // namespace shotharbor::native_host
