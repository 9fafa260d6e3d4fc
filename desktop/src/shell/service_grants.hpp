#pragma once
// Which of the shell's service commands a page may call: exactly those our
// own pages use, for the window `main` only. Everything else (including any
// HTTP service: the page fetches through the webview under its content
// policy) is refused. Calls from pages that are not ours never get here: the
// bridge refuses them first.

#include <span>
#include <string_view>

namespace shotharbor::shell {

struct ServiceGrant {
  std::string_view command;  // "service:command"
  std::string_view window;   // the window label the grant is for
};

std::span<const ServiceGrant> service_grants();

bool is_granted(std::string_view command, std::string_view window);

}  // namespace shotharbor::shell
