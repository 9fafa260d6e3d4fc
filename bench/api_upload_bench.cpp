// Uploads a large file through api::upload_file to a sink server on
// 127.0.0.1 and prints the extra peak memory of the process and the
// throughput in file bytes. Goals: extra peak memory under 16 MB whatever the
// file size; at least 200 MB/s.
//
//   build/bin/api_upload_bench [file size in MiB ...]     (default: 50 200)
//
// Throughput is in MB/s of 10^6 bytes.

#include "cloud/api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads one request at a time, throws its body away and answers with an id.
class SinkServer {
 public:
  SinkServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::perror("sink server");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~SinkServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t last_body_bytes() const { return last_body_bytes_; }

 private:
  void serve() {
    std::vector<char> buffer(64 * 1024);
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      std::uint64_t body_seen = 0;
      std::uint64_t content_length = 0;
      bool head_done = false;
      while (true) {
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::size_t used = 0;
        if (!head_done) {
          head.append(buffer.data(), static_cast<std::size_t>(n));
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          head_done = true;
          std::string lower = head.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          const auto at = lower.find("content-length:");
          if (at != std::string::npos) content_length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
          body_seen = head.size() - (end + 4);
          used = static_cast<std::size_t>(n);
        }
        if (used == 0) body_seen += static_cast<std::uint64_t>(n);
        if (body_seen >= content_length) break;
      }
      last_body_bytes_ = body_seen;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
          "{\"id\":\"b\"}";
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> last_body_bytes_{0};
};

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current resident size, so the next peak is the upload's.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  std::mt19937_64 random(42);
  for (std::uint64_t written = 0; written < size;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(chunk.data() + i, &value, 8);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace shotharbor;
  std::vector<std::uint64_t> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mb.empty()) sizes_mb = {50, 200};

  std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  SinkServer sink;
  const std::string key = "sk_bench";

  // The first request sets up the HTTP library; that is not the upload's cost.
  const std::string warm_up = "warm-up";
  if (!api::upload_file(sink.base_url(), key, "w.bin", "application/octet-stream", std::string_view(warm_up), false)) {
    std::fprintf(stderr, "warm-up upload failed\n");
    return 1;
  }

  std::printf("%-8s %-6s %14s %14s %16s %12s\n", "file", "run", "RSS before", "peak during", "extra peak", "MB/s");
  bool goals_met = true;
  for (std::uint64_t mb : sizes_mb) {
    const std::uint64_t size = mb * 1024 * 1024;
    const auto file = folder / ("upload-" + std::to_string(mb) + ".bin");
    write_random_file(file, size);
    for (int run = 1; run <= 3; ++run) {
      reset_peak();
      const long before = status_kb("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      auto id = api::upload_file(sink.base_url(), key, file.filename().string(), "application/octet-stream",
                                 api::FileContent{file}, false);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const long peak = status_kb("VmHWM:");
      if (!id) {
        std::fprintf(stderr, "upload failed: %s\n", id.error().to_string().c_str());
        return 1;
      }
      const double extra_mb = static_cast<double>(peak - before) / 1024.0;
      const double mb_per_s = static_cast<double>(size) / 1e6 / elapsed.count();
      goals_met = goals_met && extra_mb < 16.0 && mb_per_s >= 200.0;
      std::printf("%-8s %-6d %11ld kB %11ld kB %13.2f MB %12.0f\n", (std::to_string(mb) + " MiB").c_str(), run, before,
                  peak, extra_mb, mb_per_s);
    }
    std::printf("         body sent for %llu MiB: %llu bytes (base64 and JSON)\n", static_cast<unsigned long long>(mb),
                static_cast<unsigned long long>(sink.last_body_bytes()));
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(folder);
  std::printf("goals (extra peak < 16 MB, >= 200 MB/s of file bytes): %s\n", goals_met ? "met" : "NOT met");
  return 0;
}
