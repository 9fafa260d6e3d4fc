#pragma once
// The host's request loop: one framed request at a time from the browser,
// each answered before the next is read.

#include "framing.hpp"
#include "messages.hpp"
#include "send_to_app.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace shotharbor::native_host {

// An API key travels as one line on the desktop program's standard input.
inline constexpr std::size_t MAX_API_KEY_BYTES = 4096;

// What the loop needs from the machine, so it can run without processes.
struct HostServices {
  // PING: whether a desktop program we could start is installed.
  std::function<bool()> app_installed;
  // CAPTURE, GET_STATUS and SET_AUTH.
  std::function<std::expected<nlohmann::json, std::string>(const AppRequest&)> send_to_app;
  // The line for a reply that could not be written.
  std::function<void(const std::string&)> report;
};

// The reply to one request.
OutgoingMessage answer(const IncomingMessage& request, const HostServices& services);

// Serves requests until the input ends or a frame cannot be read or a reply
// cannot be written. A broken frame or request gets one error reply first.
void run_request_loop(ByteSource& in, ByteSink& out, const HostServices& services);

}  // namespace shotharbor::native_host
