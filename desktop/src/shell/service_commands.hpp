#pragma once
// The shell's own services the page calls by "service:command" names: event
// subscriptions, window operations, the folder dialog and opening URLs. A
// call runs only when the grant table gives it to the calling window.

#include "core/dispatch/dispatcher.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::shell {

class Application;
class PageBridge;

bool is_service_command(std::string_view name);

void handle_service_command(Application& app, PageBridge& bridge, std::string_view name,
                            const nlohmann::ordered_json& args, commands::Reply reply);

// Every service command this shell has an answer for; each must be granted.
std::vector<std::string> answered_service_commands();

// The URL schemes the page may hand to the system's opener.
bool is_openable_url(std::string_view url);

}  // namespace shotharbor::shell
