#pragma once
// What the core and the lower subsystems call in the subsystems above them,
// without knowing them: start-up fills these in (wiring::wire_subsystems)
// before any worker runs, and they are only read after that. An empty hook
// is passed over.

#include <functional>

namespace shotharbor {

class AppHandle;
struct Settings;

struct SubsystemHooks {
  // The settings were applied (start-up, update_settings): the folder watcher,
  // and whatever else follows the settings, restart here.
  std::function<void(AppHandle&, const Settings&)> apply_settings;
  // A new API key was stored and the account is connected: files opened while
  // signed out were kept for this moment.
  std::function<void(AppHandle&)> after_key_stored;
  // After every update check, successful or not.
  std::function<void(AppHandle&)> after_update_check;
  // Start-up found a connected account (before its refresh task starts).
  std::function<void(AppHandle&)> connected_at_startup;
  // The event loop has ended and the program is about to exit: what still
  // runs (a screenshot waiting on the user, the clipboard monitor) ends here,
  // before the task runtime is joined.
  std::function<void()> before_exit;
};

// What the removal of the local data (uninstall) calls above the core. Not in
// SubsystemHooks: --uninstall from a shell runs before any shared state
// exists. Filled in by wiring::wire_process.
struct RemovalHooks {
  std::function<void()> remove_integration_files;
};
inline RemovalHooks REMOVAL_HOOKS;

// What the in-app quit runs before the process ends: the live recorders are
// given a few seconds to finish their files, then killed. Filled in by
// wiring::wire_subsystems.
struct QuitHooks {
  std::function<void()> before_quit;
  // The page gets a bounded moment to keep what it holds (a question being
  // spoken). Filled in by start-up once the window exists.
  std::function<void()> page_moment;
};
inline QuitHooks QUIT_HOOKS;

}  // namespace shotharbor
