#include "app/wiring.hpp"

#include "capture/clipboard_monitor.hpp"
#include "capture/still_capture.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "library/watcher.hpp"
#include "recording/recording_controls.hpp"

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
  wire_account(shared);
  shared.hooks.before_exit = [&shared] {
    // A screenshot selection waits on the user: it goes before the
    // recorders are given their seconds to finish.
    capture::end_running_captures();
    recording::stop_recorder_for_exit(shared);
    clipboard_monitor::stop(true);
  };
  QUIT_HOOKS.before_quit = [&shared] { recording::stop_recorder_for_exit(shared); };
}

}  // namespace shotharbor::wiring
