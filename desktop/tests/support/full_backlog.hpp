#pragma once
// A loopback address that swallows connections, as a captive or dropping
// network does: a listener that never accepts, its backlog filled, so a new
// connection attempt gets no answer at all until its own time-out.
//
//   test_support::FullBacklog probe;
//   offline_queue::is_online(probe.address(), 2s);   // takes the whole 2 s

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace shotharbor::test_support {

class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Connect until one attempt hangs: the backlog is full from then on.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      clients_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd poller{fd, POLLOUT, 0};
      if (::poll(&poller, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  // False when the system accepted every attempt (the test cannot stand).
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> clients_;
  std::string address_;
  bool full_ = false;
};

}  // namespace shotharbor::test_support
