#include "library/reachability.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace shotharbor::offline_queue {
namespace {

TEST(Reachability, ConnectsWithoutSendingAndFailsQuietly) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string open_port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_TRUE(is_online(open_port, PROBE_TIMEOUT));
  close(listener);
  // Nothing listens there any more: refused at once.
  EXPECT_FALSE(is_online(open_port, PROBE_TIMEOUT));
  for (const char* bad : {"", "127.0.0.1", "localhost:443", "127.0.0.1:0", "127.0.0.1:99999", "::1:443"}) {
    EXPECT_FALSE(is_online(bad, PROBE_TIMEOUT)) << bad;
  }
}

}  // namespace
}  // namespace shotharbor::offline_queue
