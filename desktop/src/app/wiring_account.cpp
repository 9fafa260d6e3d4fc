// The hooks of the account and the process alone, apart from the rest of the
// wiring: `--message` answers with these and must not pull in the display's
// libraries that the watcher, the clipboard monitor and the recorder need.

#include "app/wiring.hpp"

#include "cloud/auth_store.hpp"
#include "core/state.hpp"
#include "integration/native_messaging_installer.hpp"
#include "library/pending_drops.hpp"
#include "library/sync_worker.hpp"

namespace shotharbor::wiring {

void wire_account(SharedState& shared) {
  // The manifests' rows are for the settings view, which reads the status.
  shared.hooks.connected_at_startup = [](AppHandle&) { native_messaging_installer::install_all(); };
  shared.hooks.after_key_stored = [](AppHandle& app) {
    native_messaging_installer::install_all();
    pending_drops::flush(app);
    offline_queue::wake_sync_worker();
  };
  shared.hooks.after_update_check = [](AppHandle& app) { auth_store::refresh_capabilities_if_stale(app); };
}

void wire_process() {
  REMOVAL_HOOKS.remove_integration_files = [] { native_messaging_installer::uninstall_all(); };
}

}  // namespace shotharbor::wiring
