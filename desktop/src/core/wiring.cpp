#include "core/wiring.hpp"

#include "capture/clipboard_monitor.hpp"
#include "capture/still_capture.hpp"
#include "cloud/auth_store.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "integration/native_messaging_installer.hpp"
#include "library/pending_drops.hpp"
#include "library/watcher.hpp"

namespace shotharbor::wiring {

void wire_subsystems(SharedState& shared) {
  shared.hooks.apply_settings = [](AppHandle& app, const Settings& settings) {
    // Every application restarts the watcher, so a new folder list takes
    // effect and files already there count as seen.
    if (settings.watchFolders) {
      watcher::restart(app, config::watched_folders(settings));
    } else {
      watcher::stop();
    }
    // Restarted on every application too: one monitor, a fresh baseline.
    if (settings.clipboardMonitoring) {
      clipboard_monitor::restart(app);
    } else {
      clipboard_monitor::stop();
    }
  };
  // The manifests' rows are for the settings view, which reads the status.
  shared.hooks.connected_at_startup = [](AppHandle&) { native_messaging_installer::install_all(); };
  shared.hooks.after_key_stored = [](AppHandle& app) {
    native_messaging_installer::install_all();
    pending_drops::flush(app);
  };
  shared.hooks.after_update_check = [](AppHandle& app) { auth_store::refresh_capabilities_if_stale(app); };
  shared.hooks.before_exit = [] {
    capture::end_running_captures();
    clipboard_monitor::stop(true);
  };
}

void wire_process() {
  REMOVAL_HOOKS.remove_integration_files = [] { native_messaging_installer::uninstall_all(); };
}

}  // namespace shotharbor::wiring
