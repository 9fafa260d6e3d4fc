#pragma once
// Who is at the other end of a TCP connection made on this machine. A
// loopback port is open to every local user; this tells our own user's
// connections from theirs.
//
// The Linux form asks the kernel (NETLINK_SOCK_DIAG) about the one socket
// whose ends are ours swapped, and reads its owner and inode from the answer:
// a lookup costs the same however many sockets the host holds.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace shotharbor::platform {

// The user owning the socket at the other end of the connected socket `fd`;
// nothing when it cannot be found (not a connection within this machine) or
// no process holds it any more (closed, or in TIME_WAIT: the kernel then
// shows uid 0 for whoever made it). Fails with the system's text when the
// system refuses the look-up itself (a sandbox that forbids socket
// diagnostics): then no connection's owner can be told here.
std::expected<std::optional<uid_t>, std::string> local_tcp_peer_owner(int fd);

}  // namespace shotharbor::platform
