#pragma once
// The shell's own services the page calls by "service:command" names: event
// subscriptions, window operations, the folder dialog and opening URLs. Only
// what the page needs is answered; every other service call is refused.

#include "commands/dispatcher.hpp"

#include <string_view>

namespace shotharbor::shell {

class Application;
class PageBridge;

bool is_service_command(std::string_view name);

void handle_service_command(Application& app, PageBridge& bridge, std::string_view name,
                            const nlohmann::ordered_json& args, commands::Reply reply);

// The URL schemes the page may hand to the system's opener.
bool is_openable_url(std::string_view url);

}  // namespace shotharbor::shell
