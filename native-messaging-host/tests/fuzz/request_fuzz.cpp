// libFuzzer target: the whole request loop over arbitrary input bytes, with
// the desktop program replaced by a fixed answer. Checks that every reply is
// a well-formed frame of a JSON object within the browser's size limit, and
// that the parser agrees with a second reading of the same request.

#include "framing.hpp"
#include "messages.hpp"
#include "request_loop.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace shotharbor::native_host;

namespace {

class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, int> read_some(std::span<char> into) override {
    // Short reads, as a pipe gives them, exercise the reassembly.
    const std::size_t n = std::min({into.size(), size_ - at_, std::size_t{7}});
    std::memcpy(into.data(), data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    written.append(bytes);
    return {};
  }
  std::string written;
};

void check_replies(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 4) std::abort();
    std::uint32_t length = 0;
    std::memcpy(&length, out.data() + at, 4);
    at += 4;
    if (length == 0 || length > MAX_MESSAGE_BYTES || out.size() - at < length) std::abort();
    const auto reply = nlohmann::json::parse(out.substr(at, length), nullptr, false);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw bytes as one request body, too.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = parse_incoming(text)) {
    const auto again = nlohmann::json::parse(text, nullptr, false);
    if (!again.is_object() || !again.contains("type") || again["type"] != parsed->type) std::abort();
  }

  MemorySource in(data, size);
  MemorySink out;
  const HostServices services{
      .app_installed = [] { return true; },
      .send_to_app = [](const AppRequest&) -> std::expected<nlohmann::json, std::string> {
        return nlohmann::json{{"connected", true}};
      },
      .report = [](const std::string&) { std::abort(); },
  };
  run_request_loop(in, out, services);
  check_replies(out.written);
  return 0;
}
