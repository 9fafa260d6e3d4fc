/*
 * Accepts HTTP requests on a thread of its own and counts their bodies without keeping them, while
 * helpers read this process's memory counters from /proc. The sink runs inside the measured
 * process, so bodies pass through one fixed 64 KiB buffer and a larger upload does not raise the
 * peak from this side. A caller reads VmRSS, calls reset_peak, uploads, then reads VmHWM; the
 * difference is the extra peak.
 */
#pragma once
// What the upload benchmarks share: a loopback sink that reads each request,
// throws its body away and answers with an id, and the process's memory
// figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

// Reads one request at a time, throws its body away and answers with an id.
class SinkServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // The thread starts last, once the listener is ready.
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

  // The flag is set before the shutdown wakes a blocked accept, so the failed accept leads back to
  // a loop test that ends. Joining first could wait forever.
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
          // The read that completes the head may already carry body bytes: 1000 bytes with the
          // blank line at 196 give 1000 - 200 = 800. Setting used keeps that read from being
          // counted again below.
          body_seen = head.size() - (end + 4);
          used = static_cast<std::size_t>(n);
        }
        if (used == 0) body_seen += static_cast<std::uint64_t>(n);
        if (body_seen >= content_length) break;
      }
      // Stored before the answer goes out, so a client that has its answer can read its own
      // request's count.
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
inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current resident size, so the next peak is the upload's.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
