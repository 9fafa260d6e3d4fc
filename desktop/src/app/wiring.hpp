#pragma once
// Connects the subsystems to the hooks the lower layers call. Start-up does
// this once; tests that run a subsystem through its callers do it too.

namespace shotharbor {
struct SharedState;
}

namespace shotharbor::wiring {

void wire_subsystems(SharedState& shared);

// The part of it that needs no display: what follows a stored key or an
// update check. What answers without a window wires only this.
void wire_account(SharedState& shared);

// The hooks that need no shared state (REMOVAL_HOOKS); start-up does this
// first, before any switch is handled.
void wire_process();

}  // namespace shotharbor::wiring
