#pragma once
// Connects the subsystems to the hooks the lower layers call. Start-up does
// this once; tests that run a subsystem through its callers do it too.

namespace shotharbor {
struct SharedState;
}

namespace shotharbor::wiring {

void wire_subsystems(SharedState& shared);

}  // namespace shotharbor::wiring
