#pragma once
// `shotharbor-desktop --message TYPE [--name value]...`: how the browser's
// native host reaches us. The running instance answers over its socket;
// without one, the account's status and a new key are answered here (no
// window), and a capture starts the instance in the background first.
//
// Standard output carries only the answer's `data` as JSON (nothing when it
// is null), with exit code 0; a failure is its bare text on standard error
// with exit code 1.

#include "integration/native_message_payload.hpp"

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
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

// Every text of the request is UTF-8; fails naming the first that is not.
std::expected<void, std::string> check_text(const native_messages::Payload& payload);

// The API key from what was read of standard input: one final line feed
// removed; control characters refused.
std::expected<std::string, std::string> key_from_input(std::string_view input);

// How long the instance may take to answer each type: below what the native
// host waits for us, so our own answer (or error) always reaches it.
std::chrono::milliseconds answer_wait(std::string_view type);

// Writes an answer as this mode does: `data` on standard output, or the error
// on standard error; answers the exit code.
int finish(const nlohmann::ordered_json& answer);

// Answers a request with no instance running (the account's status, a new
// key) and writes it with `finish`; answers the exit code. Given by the
// program: that answer needs the key store and the HTTP client, which the
// program loads only then.
using AnswerHere = std::function<int(const native_messages::Payload&)>;

// The whole invocation; answers the exit code.
int run(const std::vector<std::string>& args, const AnswerHere& answer_here, std::FILE* in = stdin);

// The same answer, given by this library to the program.
int answer_here(const native_messages::Payload& payload);

}  // namespace shotharbor::message_cli

// The library's entry for the answer with no instance running, looked up by
// name once it is loaded: the request as JSON text (the key included: it
// never leaves the process).
extern "C" __attribute__((visibility("default"))) int shotharbor_answer_here(const char* payload_json);
