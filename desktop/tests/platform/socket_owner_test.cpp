// Who made a loopback connection: our own user, another user, or nobody any
// more (a socket closed before we looked).

#include "platform/socket_owner.hpp"
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace shotharbor::platform {
namespace {

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_storage address_of(int family, const char* text, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &v4.sin_addr);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &v6.sin6_addr);
    length = sizeof v6;
  }
  return storage;
}

// A listening socket on a loopback address; nothing when the host has none
// of that family.
std::optional<std::uint16_t> listen_on(const Fd& listener, int family, const char* address) {
  socklen_t length = 0;
  sockaddr_storage bound = address_of(family, address, 0, length);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener.fd, 16) != 0) {
    return std::nullopt;
  }
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

bool connect_to(int fd, int family, const char* address, std::uint16_t port) {
  socklen_t length = 0;
  const sockaddr_storage target = address_of(family, address, port, length);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0;
}

TEST(SocketOwner, OurOwnConnectionsInEitherFamily) {
  struct Case {
    const char* name;
    int listen_family;
    const char* listen_address;
    int client_family;
    const char* client_target;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"a dual-stack IPv6 client to IPv4", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd listener(::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto port = listen_on(listener, c.listen_family, c.listen_address);
    if (!port) {
      ASSERT_EQ(c.listen_family, AF_INET6) << "no IPv4 loopback";
      continue;  // a host without IPv6
    }
    const Fd client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connect_to(client.fd, c.client_family, c.client_target, *port)) << std::strerror(errno);
    const Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(local_tcp_peer_owner(accepted.fd), ::geteuid());
    // Asked from the other end, the answer is the same.
    EXPECT_EQ(local_tcp_peer_owner(client.fd), ::geteuid());
  }
}

// A client that sends and closes at once leaves a socket no process holds,
// which the kernel shows with uid 0: with us running as root, taking that for
// ours would let any user through.
TEST(SocketOwner, APeerThatClosedBeforeTheLookupIsNobody) {
  const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto port = listen_on(listener, AF_INET, "127.0.0.1");
  ASSERT_TRUE(port);
  {
    const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connect_to(client.fd, AF_INET, "127.0.0.1", *port));
    ASSERT_EQ(::send(client.fd, "POST /auth HTTP/1.1\r\n\r\n", 23, MSG_NOSIGNAL), 23);
  }
  const Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(local_tcp_peer_owner(accepted.fd), std::nullopt);
}

TEST(SocketOwner, NotATcpConnectionIsNobody) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd one(pair[0]);
  const Fd other(pair[1]);
  EXPECT_EQ(local_tcp_peer_owner(one.fd), std::nullopt);
  const Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(local_tcp_peer_owner(unconnected.fd), std::nullopt);
}

TEST(SocketOwner, AnotherUsersConnectionIsTheirs) {
  if (!test_support::OtherUser::available()) GTEST_SKIP() << "needs root to connect as another user";
  const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto port = listen_on(listener, AF_INET, "127.0.0.1");
  ASSERT_TRUE(port);
  test_support::OtherUser other([port = *port](int ready) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!connect_to(fd, AF_INET, "127.0.0.1", port)) return 1;
    test_support::OtherUser::signal_ready(ready);
    char byte;
    ::recv(fd, &byte, 1, 0);  // held until we close our end
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  {
    const Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(local_tcp_peer_owner(accepted.fd), test_support::OtherUser::UID);
  }
  EXPECT_EQ(other.wait_exit(), 0);
}

// A socket that names a peer without any connection behind it (UDP): the
// kernel's exact look-up then falls back to the listening socket on the
// peer's port, which is ours, yet says nothing about who connected.
TEST(SocketOwner, AListenerOnThePeersPortIsNotTheConnectionsOwner) {
  const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto port = listen_on(listener, AF_INET, "127.0.0.1");
  ASSERT_TRUE(port);
  const Fd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(connect_to(datagram.fd, AF_INET, "127.0.0.1", *port)) << std::strerror(errno);
  EXPECT_EQ(local_tcp_peer_owner(datagram.fd), std::nullopt);
}

// From now on this process's socket(AF_NETLINK, ...) fails with `error`, as
// in a sandbox that forbids socket diagnostics.
bool refuse_netlink_sockets(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(SocketOwner, ARefusedLookupFailsWithTheSystemsText) {
  for (const int refusal : {EPERM, EACCES}) {
    SCOPED_TRACE(refusal);
    EXPECT_EXIT(
        {
          const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const auto port = listen_on(listener, AF_INET, "127.0.0.1");
          const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          if (!port || !connect_to(client.fd, AF_INET, "127.0.0.1", *port)) std::_Exit(2);
          if (!refuse_netlink_sockets(refusal)) std::_Exit(3);
          const auto owner = local_tcp_peer_owner(client.fd);
          const std::string expected = fmt::format("{} (os error {})", std::strerror(refusal), refusal);
          std::_Exit(!owner && owner.error() == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace shotharbor::platform
