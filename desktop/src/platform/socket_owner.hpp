#pragma once
// Who is at the other end of a TCP connection made on this machine. A
// loopback port is open to every local user; this tells our own user's
// connections from theirs.
//
// The Linux form finds the peer's socket (its local and remote ends swapped
// against ours) in /proc/net/tcp and /proc/net/tcp6 and reads its owner.

#include <sys/types.h>

#include <optional>

namespace shotharbor::platform {

// The user owning the socket at the other end of the connected socket `fd`;
// nothing when it cannot be found (not a connection within this machine, or
// the peer is already gone).
std::optional<uid_t> local_tcp_peer_owner(int fd);

}  // namespace shotharbor::platform
