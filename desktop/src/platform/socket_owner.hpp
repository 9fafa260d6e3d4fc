#pragma once
// Who is at the other end of a TCP connection made on this machine. A
// loopback port is open to every local user; this tells our own user's
// connections from theirs.
//
// The Linux form asks the kernel (NETLINK_SOCK_DIAG) about the one socket
// whose ends are ours swapped, and reads its owner and inode from the answer:
// a lookup costs the same however many sockets the host holds.

#include <sys/types.h>

#include <optional>

namespace shotharbor::platform {

// The user owning the socket at the other end of the connected socket `fd`;
// nothing when it cannot be found (not a connection within this machine) or
// no process holds it any more (closed, or in TIME_WAIT: the kernel then
// shows uid 0 for whoever made it).
std::optional<uid_t> local_tcp_peer_owner(int fd);

}  // namespace shotharbor::platform
