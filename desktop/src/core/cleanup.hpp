#pragma once
// One instance per user, and ending the program in order: the pid file and
// its lock, the single-instance guard, --quit and --uninstall, the in-app
// quit and uninstall, the new-build check and the launch questions.

#include "core/app_handle.hpp"
#include "platform/tool_call.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::cleanup {

inline constexpr std::string_view PROCESS_NAME = "shotharbor-desktop";

// Set by the test suites to the home they run the program under: only copies
// started with that HOME count as instances, so a run of the tests neither
// counts nor stops a copy the user runs beside them. Unset, every copy of our
// user counts.
inline constexpr const char* TEST_INSTANCE_HOME_VARIABLE = "SHOTHARBOR_TEST_INSTANCE_HOME";

inline constexpr std::string_view QUIT_COMPLETE_LINE = "[ShotHarbor] Quit complete.\n";
inline constexpr std::string_view QUIT_SURVIVORS_LINE =
    "[ShotHarbor] Some processes may still be running. Try: pkill -9 -x shotharbor-desktop\n";
inline constexpr std::string_view UNINSTALL_SURVIVORS_TEXT =
    "Could not stop all ShotHarbor processes. Run: pkill -9 -x shotharbor-desktop";
inline constexpr std::string_view NEW_BUILD_LINE =
    "[ShotHarbor] New install/update detected — resetting TCC permissions\n";
inline constexpr std::string_view STALE_LOGIN_ITEM_LINE =
    "[ShotHarbor] Removing stale login item that pointed at the debug build (needs Vite on :1420)\n";
// --uninstall's report: these two around the platform's line on what is
// left to remove by hand.
inline constexpr std::string_view UNINSTALL_DONE_LINE = "[ShotHarbor] Local data and login item removed.\n";
inline constexpr std::string_view UNINSTALL_LIBRARY_LINE = "[ShotHarbor] Your cloud library is unchanged.\n";

std::optional<std::filesystem::path> instance_pid_path();

// The file whose lock is the single-instance guard. It is never deleted while
// an instance may run, so deleting the pid file cannot lose the guard.
std::optional<std::filesystem::path> instance_lock_path();

// Takes the exclusive lock on the lock file and keeps it for the life of the
// process, so two launches at the same moment cannot both start. False when
// another process holds it.
bool acquire_instance_lock();

// Only the holder of the guard writes and removes the pid file.
void register_instance_pid();
void clear_instance_pid();

// Live instances of this program of our own user, never our own process:
// the pid file's id when it names one, then the process table.
std::vector<std::uint32_t> running_instance_pids();

// Whether another instance runs (or is starting), without printing anything:
// whether another process holds the guard's lock. --quit, --smoke-test
// and --uninstall never block.
bool another_instance_runs(const std::vector<std::string>& args);

// Stops every other instance: TERM, 400 ms, KILL, 200 ms; true when one
// survives. The pid file is deleted only when none is left.
bool kill_other_instances();

int run_cli_quit();
std::expected<void, std::string> run_cli_uninstall();

// Removes what the program keeps on this machine: the key, the login item,
// the application folder, caches, logs, webview data and temporary files.
void remove_local_data();

// The in-app uninstall: also clears config.json first.
void prepare_for_uninstall(AppHandle& app);

// The in-app quit: sets SHOULD_EXIT, clears the worker flags, deletes the pid
// file and ends the process with code 0 without running the loop's handlers.
[[noreturn]] void request_app_quit();

void check_fresh_install(AppHandle& app);
void reset_tcc_permissions();
void remove_stale_debug_launch_agent();

// A launch not started by the login item.
bool is_user_initiated_launch();
bool is_user_initiated_launch(const std::vector<std::string>& args);
bool should_present_onboarding(AppHandle& app);
void apply_activation_policy_for_runtime(AppHandle& app);

// Files of ours in the temporary folder: names longer than the bare prefix
// that begin with "shotharbor-".
bool is_our_temporary_name(std::string_view name);

namespace macos {
std::vector<platform::ToolCall> tccutil_reset_commands(std::string_view app_id);
}  // namespace macos

}  // namespace shotharbor::cleanup
