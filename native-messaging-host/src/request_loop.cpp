#include "request_loop.hpp"

#include "host_config.hpp"

#include <fmt/format.h>

namespace shotharbor::native_host {

namespace {

bool api_key_is_one_line(const std::string& key) {
  return key.size() <= MAX_API_KEY_BYTES && key.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

OutgoingMessage forward(const HostServices& services, const AppRequest& request, bool keep_data) {
  auto result = services.send_to_app(request);
  if (!result) return OutgoingMessage::failure(std::move(result.error()));
  if (!keep_data) return OutgoingMessage::success();
  return OutgoingMessage::success(std::move(*result));
}

}  // namespace

OutgoingMessage answer(const IncomingMessage& request, const HostServices& services) {
  if (request.type == "PING") {
    return OutgoingMessage::success(
        nlohmann::json{{"app_installed", services.app_installed()}, {"version", HOST_VERSION}});
  }
  if (request.type == "CAPTURE") {
    return forward(services, {"CAPTURE", {{"type", request.capture_type.value_or("screen")}}, {}}, true);
  }
  if (request.type == "GET_STATUS") return forward(services, {"GET_STATUS", {}, {}}, true);
  if (request.type == "SET_AUTH") {
    if (!request.api_key || request.api_key->empty()) return OutgoingMessage::failure("Missing api_key");
    if (!api_key_is_one_line(*request.api_key)) return OutgoingMessage::failure("Invalid api_key");
    AppRequest set_auth{"SET_AUTH",
                        {{"api-base", request.api_base.value_or(config::API_ORIGIN)},
                         {"web-base", request.web_base.value_or(config::WEB_ORIGIN)}},
                        request.api_key};
    return forward(services, set_auth, false);
  }
  return OutgoingMessage::failure(fmt::format("Unknown message type: {}", request.type));
}

void run_request_loop(ByteSource& in, ByteSink& out, const HostServices& services) {
  auto reply = [&](const OutgoingMessage& message) {
    auto written = write_message(out, message);
    if (!written) services.report(fmt::format("Failed to write response: {}\n", written.error()));
    return written.has_value();
  };
  while (true) {
    auto frame = read_frame(in);
    if (!frame) {
      if (!frame.error().end_of_input) reply(OutgoingMessage::failure("Failed to read message: " + frame.error().text));
      return;
    }
    auto request = parse_incoming(*frame);
    if (!request) {
      reply(OutgoingMessage::failure("Failed to read message: " + request.error()));
      return;
    }
    if (!reply(answer(*request, services))) return;
  }
}

}  // namespace shotharbor::native_host
