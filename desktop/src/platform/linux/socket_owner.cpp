#include "platform/socket_owner.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace shotharbor::platform {

namespace {

// One end as the kernel prints it, widened to 16 bytes: an IPv4 address as
// its v4-mapped IPv6 form, so a dual-stack peer in tcp6 matches too. The
// kernel prints each 32-bit word of the address as the number it holds in
// memory, and the port as a number.
std::string end_text(const std::array<unsigned char, 16>& address, std::uint16_t port) {
  std::string text;
  for (std::size_t word = 0; word < 4; ++word) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.data() + word * 4, 4);
    text += fmt::format("{:08X}", value);
  }
  return fmt::format("{}:{:04X}", text, port);
}

std::optional<std::string> end_of(const sockaddr_storage& storage) {
  std::array<unsigned char, 16> address{};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4.sin_addr, 4);
    return end_text(address, ntohs(v4.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(address.data(), &v6.sin6_addr, 16);
    return end_text(address, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

// A table's "ADDRESS:PORT" field in the 16-byte form of end_text.
std::string widened(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == 8) return "0000000000000000FFFF0000" + std::string(field);
  return std::string(field);
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner of the live socket with these two ends in a table's text.
std::optional<uid_t> owner_in_tcp_table(std::string_view table, std::string_view peer_end, std::string_view our_end) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    // sl, local, remote, state, queues, timer, retransmits, uid
    if (field.size() < 8) continue;
    // A socket in TIME_WAIT or already closing belongs to nobody any more.
    const std::string& state = field[3];
    if (state != "01" && state != "04" && state != "05") continue;
    if (widened(field[1]) != peer_end || widened(field[2]) != our_end) continue;
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(field[7].data(), field[7].data() + field[7].size(), uid);
    if (error != std::errc() || end != field[7].data() + field[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> local_tcp_peer_owner(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return std::nullopt;
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return std::nullopt;
  const auto our_end = end_of(ours);
  const auto peer_end = end_of(theirs);
  if (!our_end || !peer_end) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto owner = owner_in_tcp_table(read_table(table), *peer_end, *our_end)) return owner;
  }
  return std::nullopt;
}

}  // namespace shotharbor::platform
