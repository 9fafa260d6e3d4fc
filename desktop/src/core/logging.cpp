// The log itself: init, the event sink every record goes through, and the
// filter check before it. The filter, the writer, GLib forwarding, the panic
// hook and the redaction each have their own file (log_*.cpp).

#include "core/logging.hpp"

#include "core/app_identity.hpp"
#include "core/log_common.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "util/os_error.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace shotharbor::logging {

using namespace detail;

namespace {

// The program's own modules log under this root; direct spdlog calls land here too.
constexpr std::string_view LIB_ROOT = "shotharbor_desktop_lib";

using util::os_error_text;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

spdlog::level::level_enum to_spdlog(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off:
      return spdlog::level::off;
    case LevelFilter::Error:
      return spdlog::level::err;
    case LevelFilter::Warn:
      return spdlog::level::warn;
    case LevelFilter::Info:
      return spdlog::level::info;
    case LevelFilter::Debug:
      return spdlog::level::debug;
    case LevelFilter::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// ---------------------------------------------------------------- event sink

// The level as our log shows it: ERROR, WARN, INFO, DEBUG.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_event_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  return formatter;
}

// Formats on the logging thread and hands the line to the writer thread.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::shared_ptr<BoundedLineWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_->try_push(std::string(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<BoundedLineWriter> writer_;
};

// Everything `init` sets up. Never freed: threads may still log while the
// process exits, and nothing drains the queue then anyway.
struct Core {
  EnvFilter filter;
  std::shared_ptr<BoundedLineWriter> writer;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_mutex loggers_mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

std::atomic<Core*> CORE{nullptr};
// Holds the writer thread for the rest of the process.
std::atomic<BoundedLineWriter*> LOG_GUARD{nullptr};

// Set while this thread is inside the sink, so a panic raised there does not
// try to log through the lock it already holds.
thread_local bool IN_SINK = false;

std::shared_ptr<spdlog::logger> logger_for(Core& core, std::string_view module) {
  {
    std::shared_lock lock(core.loggers_mutex);
    if (auto it = core.loggers.find(module); it != core.loggers.end()) return it->second;
  }
  std::unique_lock lock(core.loggers_mutex);
  if (auto it = core.loggers.find(module); it != core.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(module), core.sink);
  // Filtering is done before the logger is reached.
  logger->set_level(spdlog::level::trace);
  core.loggers.emplace(std::string(module), logger);
  return logger;
}

}  // namespace

bool detail::inside_sink() { return IN_SINK; }

// ---------------------------------------------------------------- LOG_DIR

const std::filesystem::path& LogDirCell::get() const {
  static const std::filesystem::path dir = platform::paths::log_dir();
  return dir;
}

// ---------------------------------------------------------------- init and events

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A folder that cannot be made shows up as the open failure below; one
    // that is there but refused is not written to at all.
    const std::filesystem::path& dir = LOG_DIR.get();
    std::string folder_refused;
    if (auto made = platform::make_private_folder(dir); !made) {
      std::error_code ec;
      if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) {
        folder_refused = made.error();
        LOG_FOLDER_REFUSED.store(true);
      }
    }

    // The panic hook goes in before anything else can panic.
    install_panic_hook();

    // The start line is written directly so that it survives an early exit.
    const std::string log_path = main_log_path();
    append_direct(log_path, fmt::format("{} INFO shotharbor_desktop: ShotHarbor desktop starting version={}\n",
                                        now_rfc3339(), identity::VERSION));

    // The writer thread on the log, or on standard output when the log cannot be opened.
    auto core = new Core;
    core->filter = default_env_filter();
    const int fd = open_append(log_path.c_str());
    const int open_errno = errno;
    if (fd >= 0) {
      core->writer = std::make_shared<BoundedLineWriter>(fd, WRITER_QUEUE_LINES, true);
    } else {
      std::fprintf(stderr, "[ShotHarbor] Could not open log file %s: %s\n", log_path.c_str(),
                   folder_refused.empty() ? os_error_text(open_errno).c_str() : folder_refused.c_str());
      core->writer = std::make_shared<BoundedLineWriter>(STDOUT_FILENO, WRITER_QUEUE_LINES, false);
    }
    // `core` is never freed, so neither is the writer it holds.
    LOG_GUARD.store(core->writer.get());
    core->sink = std::make_shared<WriterSink>(core->writer);
    core->sink->set_formatter(make_event_formatter());
    CORE.store(core);

    // What libraries log joins the same sink: direct spdlog calls and GLib's log.
    auto direct = std::make_shared<spdlog::logger>(std::string(LIB_ROOT), core->sink);
    direct->set_level(to_spdlog(core->filter.level_for(LIB_ROOT)));
    spdlog::set_default_logger(direct);
    forward_glib_records();

    info(MODULE, "ShotHarbor desktop starting", {{"version", identity::VERSION}});
  });
}

bool enabled(Level level, std::string_view module) {
  const Core* core = CORE.load(std::memory_order_acquire);
  return core != nullptr && core->filter.enabled(module, level);
}

void event(Level level, std::string_view module, std::string_view message, std::span<const Field> fields) {
  Core* core = CORE.load(std::memory_order_acquire);
  if (core == nullptr || !core->filter.enabled(module, level)) return;
  std::string text;
  append_message(text, message);
  for (const auto& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    append_value(text, field.value);
  }
  auto logger = logger_for(*core, module);
  IN_SINK = true;
  logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  IN_SINK = false;
}

void event(Level level, std::string_view module, std::string_view message, std::initializer_list<Field> fields) {
  event(level, module, message, std::span<const Field>(fields.begin(), fields.size()));
}

bool flush(std::chrono::milliseconds timeout) {
  BoundedLineWriter* writer = LOG_GUARD.load();
  return writer == nullptr || writer->flush(timeout);
}

}  // namespace shotharbor::logging
