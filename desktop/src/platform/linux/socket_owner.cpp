#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace shotharbor::platform {

namespace {

// One end of a connection: an IPv4 address in its IPv4-mapped IPv6 form, so
// both families compare alike.
struct End {
  std::array<unsigned char, 16> address{};
  std::uint16_t port_be = 0;  // network byte order, as the kernel wants it

  bool is_v4() const {
    static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), PREFIX, sizeof PREFIX) == 0;
  }
  bool operator==(const End&) const = default;
};

End v4_end(const void* address, std::uint16_t port_be) {
  End end;
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  std::memcpy(end.address.data() + 12, address, 4);
  end.port_be = port_be;
  return end;
}

std::optional<End> end_of(const sockaddr_storage& storage) {
  End end;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return v4_end(&v4.sin_addr, v4.sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port_be = v6.sin6_port;
    return end;
  }
  return std::nullopt;
}

void put_address(__be32 (&field)[4], const End& end, int family) {
  std::memset(field, 0, sizeof field);
  if (family == AF_INET) {
    std::memcpy(field, end.address.data() + 12, 4);
  } else {
    std::memcpy(field, end.address.data(), 16);
  }
}

// A socket descriptor closed with its scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Found {
  uid_t uid = 0;
  unsigned inode = 0;
};

// The ends of the socket an answer describes, in the form End compares.
std::pair<End, End> ends_of(const inet_diag_msg& answer) {
  if (answer.idiag_family == AF_INET) {
    return {v4_end(answer.id.idiag_src, answer.id.idiag_sport), v4_end(answer.id.idiag_dst, answer.id.idiag_dport)};
  }
  End local;
  End remote;
  std::memcpy(local.address.data(), answer.id.idiag_src, 16);
  std::memcpy(remote.address.data(), answer.id.idiag_dst, 16);
  local.port_be = answer.id.idiag_sport;
  remote.port_be = answer.id.idiag_dport;
  return {local, remote};
}

// The kernel's exact look-up falls back to a listening socket on the port
// asked about when no connection has those ends (a peer that reset its
// socket): that socket's owner says nothing about who connected. Only the
// connection itself counts, standing or with its sender done sending.
bool describes_connection(const inet_diag_msg& answer, const End& local, const End& remote) {
  switch (answer.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      break;
    default:
      return false;
  }
  if (answer.idiag_family != AF_INET && answer.idiag_family != AF_INET6) return false;
  return ends_of(answer) == std::pair{local, remote};
}

bool is_refusal(int error) {
  return error == EPERM || error == EACCES || error == EAFNOSUPPORT || error == EPROTONOSUPPORT;
}

// Nothing: no such connection. An error number: the system refused to answer.
using Asked = std::expected<std::optional<Found>, int>;

// Asks the kernel for the TCP socket of `family` whose local end is `local`
// and remote end `remote`: an exact lookup, not a dump of the table.
Asked ask_kernel(int diag, int family, const End& local, const End& remote, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = local.port_be;
  message.request.id.idiag_dport = remote.port_be;
  put_address(message.request.id.idiag_src, local, family);
  put_address(message.request.id.idiag_dst, remote, family);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (is_refusal(errno)) return std::unexpected(errno);
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  for (;;) {
    const ssize_t got = ::recv(diag, reply.data(), reply.size(), 0);
    if (got < 0 && is_refusal(errno)) return std::unexpected(errno);
    if (got <= 0) return std::nullopt;
    auto length = static_cast<int>(got);
    for (auto* part = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(part, length);
         part = NLMSG_NEXT(part, length)) {
      if (part->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
      if (part->nlmsg_type == NLMSG_ERROR) {
        // Also how the kernel says "no such socket" (ENOENT).
        if (part->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(part))->error;
          if (is_refusal(error)) return std::unexpected(error);
        }
        return std::nullopt;
      }
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
      if (!describes_connection(*socket, local, remote)) return std::nullopt;
      return Found{socket->idiag_uid, socket->idiag_inode};
    }
  }
}

std::string refusal_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

std::expected<std::optional<uid_t>, std::string> local_tcp_peer_owner(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return std::nullopt;
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return std::nullopt;
  const auto our_end = end_of(ours);
  const auto peer_end = end_of(theirs);
  if (!our_end || !peer_end) return std::nullopt;

  const Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) {
    if (is_refusal(errno)) return std::unexpected(refusal_text(errno));
    return std::nullopt;
  }
  // The kernel answers while it takes the question; the limit only guards
  // against an answer that never comes.
  const timeval limit{1, 0};
  ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The peer's socket has our ends swapped. An IPv4 connection may come from
  // a dual-stack IPv6 socket, which the IPv6 family finds by its mapped form.
  Asked found = std::nullopt;
  if (peer_end->is_v4() && our_end->is_v4()) found = ask_kernel(diag.fd, AF_INET, *peer_end, *our_end, 1);
  if (found && !*found) found = ask_kernel(diag.fd, AF_INET6, *peer_end, *our_end, 2);
  if (!found) return std::unexpected(refusal_text(found.error()));
  // No inode: no process holds the socket any more (it was closed, or waits
  // out TIME_WAIT), and the uid shown is not its maker's. Nobody's.
  if (!*found || (*found)->inode == 0) return std::nullopt;
  return (*found)->uid;
}

}  // namespace shotharbor::platform
