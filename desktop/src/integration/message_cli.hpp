#pragma once
// `shotharbor-desktop --message TYPE [--name value]...`: how the browser's
// native host reaches us. The running instance answers over its socket;
// without one, the account's status and a new key are answered here (no
// window), and a capture starts the instance in the background first.
//
// Standard output carries only the answer's `data` as JSON (nothing when it
// is null), with exit code 0; a failure is its bare text on standard error
// with exit code 1.

#include "integration/native_messages.hpp"

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::message_cli {

// How much of standard input a key may take.
inline constexpr std::size_t MAX_KEY_INPUT = 64 * 1024;

// The request of the arguments after the program's path: "--message", the
// type, then "--type", "--api-base" or "--web-base" each with its value
// (which may be empty or start with "-"). A name given twice, an unknown
// name or a name without value fails.
std::expected<native_messages::Payload, std::string> parse_arguments(const std::vector<std::string>& args);

// The API key from what was read of standard input: one final line feed
// removed; control characters refused.
std::expected<std::string, std::string> key_from_input(std::string_view input);

// How long the instance may take to answer each type: below what the native
// host waits for us, so our own answer (or error) always reaches it.
std::chrono::milliseconds answer_wait(std::string_view type);

// The whole invocation; answers the exit code.
int run(const std::vector<std::string>& args, std::FILE* in = stdin);

}  // namespace shotharbor::message_cli
