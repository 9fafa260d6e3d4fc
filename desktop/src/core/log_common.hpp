#pragma once
// What the parts of the log share: the filter, the writer, the event sink,
// GLib forwarding, the panic hook and the redaction. Nothing outside the log
// uses it.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace shotharbor::logging::detail {

inline constexpr std::string_view MODULE = "shotharbor_desktop_lib::logging";

// ---------------------------------------------------------------- text

// ASCII case folding only, so byte offsets stay exact.
bool iequals(std::string_view a, std::string_view b);
std::size_t ifind(std::string_view text, std::string_view marker);
bool is_continuation(unsigned char byte);
bool is_control(char c);
// A message, with control characters escaped so a record stays one line.
void append_message(std::string& out, std::string_view text);
// A field's value, quoted and escaped unless it is one plain word.
void append_value(std::string& out, std::string_view value);
// "2024-05-01T12:00:00.123456Z" into `out` (at least 28 bytes); signal-safe.
std::size_t format_utc(char* out, const timespec& ts);
std::string now_rfc3339();

// ---------------------------------------------------------------- files

// Signal-safe writes: failures are passed over.
void write_all(int fd, const char* data, std::size_t size);
void write_cstr(int fd, const char* text);
// Set when the log folder is there but is no folder of ours.
extern std::atomic<bool> LOG_FOLDER_REFUSED;
// Opens a log file to append to, never through a link; -1 once the folder is refused.
int open_append(const char* path);
void append_direct(const std::string& path, std::string_view text);
std::string panic_log_path();
std::string main_log_path();

// ---------------------------------------------------------------- parts

// The panic hook: std::terminate and the fatal signals (log_panic.cpp).
void install_panic_hook();
// GLib's log joins ours (log_glib.cpp).
void forward_glib_records();
// Whether this thread is inside the event sink, whose lock it then holds (logging.cpp).
bool inside_sink();

}  // namespace shotharbor::logging::detail
