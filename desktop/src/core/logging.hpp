#pragma once
// The program's log: one folder, the main log written by a writer thread that
// never makes a caller wait, a panic file, the panic hook, the event filter,
// and the redaction applied to every line shown outside the program.
//
//   logging::info("shotharbor_desktop_lib::config", "config saved", {{"path", p}, {"bytes", n}});
//
// Events logged before `init` are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace shotharbor::logging {

enum class Level { Error, Warn, Info, Debug };

// How much of a module's output a filter lets through; each value also lets
// through everything more severe.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view DEFAULT_FILTER = "info,shotharbor_desktop_lib=info";
// The variable that replaces the default filter when it is set and parses.
inline constexpr std::string_view FILTER_VARIABLE = "SPDLOG_LEVEL";
inline constexpr std::size_t WRITER_QUEUE_LINES = 128'000;
inline constexpr std::string_view MAIN_LOG_NAME = "shotharbor.log";
inline constexpr std::string_view PANIC_LOG_NAME = "panics.log";

struct FilterDirective {
  std::string module;
  LevelFilter level = LevelFilter::Off;
  bool operator==(const FilterDirective&) const = default;
};

// "info,shotharbor_desktop_lib=debug,shotharbor_desktop_lib::api=warn": a level
// for every module, then module=level directives. A directive covers its module
// and the modules below it ("a::b" covers "a::b::c"); the longest one that
// covers a module wins. Without a bare level, modules no directive covers are off.
class EnvFilter {
 public:
  // Nothing when the text is empty or any directive does not parse.
  static std::optional<EnvFilter> parse(std::string_view text);

  LevelFilter level_for(std::string_view module) const;
  bool enabled(std::string_view module, Level level) const;

  bool operator==(const EnvFilter&) const = default;

 private:
  LevelFilter default_level_ = LevelFilter::Off;
  std::vector<FilterDirective> directives_;
};

// The filter in SPDLOG_LEVEL when that is set and parses, else DEFAULT_FILTER.
EnvFilter default_env_filter();

// One named value of an event, rendered name=value after the message.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
  template <typename T>
  requires std::is_arithmetic_v<T> Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
};

// The log folder: computed on first use, then fixed for the process.
class LogDirCell {
 public:
  const std::filesystem::path& get() const;
  operator const std::filesystem::path&() const { return get(); }
};
inline constexpr LogDirCell LOG_DIR{};

// Opens the log, installs the panic hook and the event sink, and writes the
// start line. Call first thing in the process; later calls do nothing.
void init();

// Whether an event of `level` from `module` would be written.
bool enabled(Level level, std::string_view module);

void event(Level level, std::string_view module, std::string_view message, std::span<const Field> fields);
void event(Level level, std::string_view module, std::string_view message, std::initializer_list<Field> fields = {});
inline void error(std::string_view module, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, module, message, fields);
}
inline void warn(std::string_view module, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, module, message, fields);
}
inline void info(std::string_view module, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, module, message, fields);
}
inline void debug(std::string_view module, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, module, message, fields);
}

// Waits up to `timeout` until the lines queued so far are written. For a
// process about to end on purpose, and for tests; normal exits do not drain.
bool flush(std::chrono::milliseconds timeout);

// The home folder becomes "~", then up to 32 bytes after the first "Bearer ",
// "api_key" and "authorization" (any case) become "[REDACTED]".
std::string redact_line(std::string_view line);
// The same with a given home folder (nothing: leave home paths as they are).
std::string redact_line(std::string_view line, std::optional<std::string_view> home);

// The last `count` lines of the main log, redacted, joined by "\n"; empty when
// the log is missing, unreadable or not UTF-8, or when `count` is 0.
std::string recent_log_lines(std::size_t count);
std::string recent_log_lines(const std::filesystem::path& log_file, std::size_t count);

// An error reported by the web UI, logged redacted at ERROR.
void log_js_error(std::string_view message, std::optional<std::string_view> stack);

// For code that catches an exception escaping a task or a thread's entry:
// records it as a panic (panics.log with this thread's backtrace, the main
// log, standard error) and returns, so only that task ends.
void record_panic(std::string_view what, std::source_location where = std::source_location::current());

// Inside a catch block: the caught exception's type and message, for record_panic.
std::string describe_current_exception();

// The main log's writer: a thread that writes queued lines to a file
// descriptor. At most `capacity` lines wait; a line that finds the queue full
// is dropped, so a slow or stuck disk never holds up the thread that logs.
class BoundedLineWriter {
 public:
  BoundedLineWriter(int fd, std::size_t capacity, bool owns_fd);
  ~BoundedLineWriter();
  BoundedLineWriter(const BoundedLineWriter&) = delete;
  BoundedLineWriter& operator=(const BoundedLineWriter&) = delete;

  // False when the line was dropped.
  bool try_push(std::string line);
  // Waits up to `timeout` until every line accepted before the call is written.
  bool flush(std::chrono::milliseconds timeout);
  std::uint64_t dropped() const;

 private:
  void run();

  int fd_;
  bool owns_fd_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace shotharbor::logging
