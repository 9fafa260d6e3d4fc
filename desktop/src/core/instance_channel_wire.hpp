#pragma once
// What both ends of the instance channel share. Apart from the server so the
// program that only asks (`--message`) links none of the server's parts.

#include <nlohmann/json.hpp>

#include <sys/un.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::instance_channel::wire {

// A request is a handful of paths or links; anything larger is not ours.
inline constexpr std::size_t MAX_MESSAGE = 1024 * 1024;

// An OS error number as a text for the user, with the number.
std::string os_error(int error);

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path);

// A connected socket, or the OS error number.
std::expected<int, int> connect_once(const sockaddr_un& address);

// A JSON object from the other side, through the bounded reader; none for
// anything else, also for an object that repeats a key.
std::optional<nlohmann::json> json_object(std::string_view line);

// The value as one line of JSON, with its line feed.
std::string one_line(const nlohmann::json& value);

}  // namespace shotharbor::instance_channel::wire
