#include "shell/service_grants.hpp"

#include <algorithm>
#include <array>

namespace shotharbor::shell {

namespace {

constexpr std::string_view MAIN = "main";

constexpr std::array GRANTS{
    ServiceGrant{"event:listen", MAIN},
    ServiceGrant{"event:unlisten", MAIN},
    ServiceGrant{"window:hide", MAIN},
    ServiceGrant{"window:minimize", MAIN},
    ServiceGrant{"window:toggle_maximize", MAIN},
    ServiceGrant{"window:is_maximized", MAIN},
    ServiceGrant{"window:unmaximize", MAIN},
    ServiceGrant{"window:set_size", MAIN},
    ServiceGrant{"window:set_always_on_top", MAIN},
    // After a view change, so no tooltip outlives its element.
    ServiceGrant{"window:recheck_pointer", MAIN},
    // The page script's drag regions call these two.
    ServiceGrant{"window:start_dragging", MAIN},
    ServiceGrant{"window:internal_toggle_maximize", MAIN},
    ServiceGrant{"dialog:open", MAIN},
    ServiceGrant{"shell:open", MAIN},
};

}  // namespace

std::span<const ServiceGrant> service_grants() { return GRANTS; }

bool is_granted(std::string_view command, std::string_view window) {
  return std::ranges::any_of(GRANTS, [&](const ServiceGrant& g) { return g.command == command && g.window == window; });
}

}  // namespace shotharbor::shell
