// The owner lookup the sign-in listener makes for every connection it
// accepts, on a host holding 0, 3,000 and 6,500 other TCP sockets (or the
// counts given): the median and p99 wall time of one lookup, beside what a
// scan of the kernel's tables costs at least (reading /proc/net/tcp and
// tcp6 whole, nothing parsed), which is how the owner used to be found.
// Goal: a lookup well under 1 ms whatever the host holds (the callback within
// 1 s with 200 connections held on the listener).
//
//   build/bin/socket_owner_bench [socket count...]     (default: 0 3000 6500)

#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int listener_on_loopback(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// `count` sockets more on the host: loopback connections, both ends held.
std::vector<int> hold_sockets(int count) {
  sockaddr_in address{};
  const int listener = listener_on_loopback(address);
  std::vector<int> held{listener};
  for (int i = 0; i + 1 < count; i += 2) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    held.push_back(client);
    held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  return held;
}

template <class Step>
std::pair<double, double> median_and_p99_ms(int rounds, const Step& step) {
  std::vector<double> spent;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    step();
    spent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(spent.begin(), spent.end());
  return {spent[spent.size() / 2], spent[spent.size() * 99 / 100]};
}

std::size_t read_tables() {
  std::size_t bytes = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    bytes += std::string(std::istreambuf_iterator<char>(in), {}).size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 3000, 6500};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  sockaddr_in address{};
  const int listener = listener_on_loopback(address);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (shotharbor::platform::local_tcp_peer_owner(accepted) != ::geteuid()) {
    std::fprintf(stderr, "the lookup did not find our own connection\n");
    return 1;
  }

  std::printf("%-14s %-22s %-26s\n", "other sockets", "lookup p50/p99 ms", "table read p50/p99 ms");
  for (const int count : counts) {
    const std::vector<int> held = hold_sockets(count);
    const auto [lookup_p50, lookup_p99] =
        median_and_p99_ms(1000, [&] { (void)shotharbor::platform::local_tcp_peer_owner(accepted); });
    const auto [scan_p50, scan_p99] = median_and_p99_ms(100, [] { (void)read_tables(); });
    std::printf("%-14d %8.4f / %-11.4f %8.3f / %-8.3f\n", count, lookup_p50, lookup_p99, scan_p50, scan_p99);
    for (const int fd : held) ::close(fd);
  }
  return 0;
}
