#include "core/logging.hpp"

#include "util/os_error.hpp"

#include "util/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/app_identity.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace shotharbor::logging {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::logging";
// The program's own modules log under this root; direct spdlog calls land here too.
constexpr std::string_view LIB_ROOT = "shotharbor_desktop_lib";
constexpr std::string_view REDACTED = "[REDACTED]";
constexpr std::size_t REDACT_WINDOW = 32;
// Every occurrence of each is redacted: one line can carry a header and a
// JSON body, and the page's own field is spelled apiKey.
constexpr std::string_view MARKERS[] = {"Bearer ", "api_key", "authorization", "apiKey"};
// Recent lines are taken from the end of the log, which is never rotated.
constexpr std::size_t TAIL_CHUNK = 256 * 1024;

// ---------------------------------------------------------------- text helpers

using util::os_error_text;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Markers are ASCII, so folding ASCII letters alone keeps byte offsets exact.
std::size_t ifind(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, marker.size()), marker)) return i;
  }
  return std::string_view::npos;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void append_escaped_char(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      break;
  }
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A record is one line, so line breaks inside a message are written escaped.
void append_message(std::string& out, std::string_view text) {
  for (char c : text) {
    if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out += c;
    }
  }
}

void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out += c;
    }
  }
  out += '"';
}

// "2024-05-01T12:00:00.123456Z" into `out` (at least 28 bytes). Plain
// arithmetic, no locale and no allocation, so the signal handler can use it.
std::size_t format_utc(char* out, const timespec& ts) {
  std::int64_t secs = ts.tv_sec;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  auto put = [&out](std::size_t pos, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[pos + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  out[4] = '-';
  put(5, month, 2);
  out[7] = '-';
  put(8, day, 2);
  out[10] = 'T';
  put(11, rem / 3600, 2);
  out[13] = ':';
  put(14, (rem / 60) % 60, 2);
  out[16] = ':';
  put(17, rem % 60, 2);
  out[19] = '.';
  put(20, ts.tv_nsec / 1000, 6);
  out[26] = 'Z';
  out[27] = '\0';
  return 27;
}

std::string now_rfc3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char buf[32];
  return std::string(buf, format_utc(buf, ts));
}

// Signal-safe: write() in a loop; failures are passed over.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_cstr(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Set when the log folder is there but is no folder of ours (a link, say):
// then no log file is opened through it. Read from the signal handler too.
std::atomic<bool> LOG_FOLDER_REFUSED{false};

int open_append(const char* path) {
  if (LOG_FOLDER_REFUSED.load()) {
    errno = EPERM;
    return -1;
  }
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Open, write, close: for the lines that must not wait behind the writer thread.
void append_direct(const std::string& path, std::string_view text) {
  const int fd = open_append(path.c_str());
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

// ---------------------------------------------------------------- levels

int rank(LevelFilter f) { return static_cast<int>(f); }
int rank(Level l) { return static_cast<int>(l) + 1; }  // Error=1 ... Debug=4, matching LevelFilter

std::optional<LevelFilter> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    LevelFilter level;
  };
  static constexpr Name NAMES[] = {
      {"off", LevelFilter::Off},        {"error", LevelFilter::Error}, {"err", LevelFilter::Error},
      {"critical", LevelFilter::Error}, {"warn", LevelFilter::Warn},   {"warning", LevelFilter::Warn},
      {"info", LevelFilter::Info},      {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& n : NAMES) {
    if (iequals(text, n.name)) return n.level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view directive_module, std::string_view module) {
  if (!module.starts_with(directive_module)) return false;
  const std::string_view rest = module.substr(directive_module.size());
  return rest.empty() || rest.starts_with("::");
}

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

// ---------------------------------------------------------------- GLib forwarding

// GTK, GIO, WebKit and libsecret log through GLib; their records join ours,
// under their log domain as the module.
GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view message;
  std::string_view domain = "glib";
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    if (f.value == nullptr) continue;
    const auto* value = static_cast<const char*>(f.value);
    const std::string_view text =
        f.length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(f.length));
    if (std::strcmp(f.key, "MESSAGE") == 0) {
      message = text;
    } else if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && !text.empty()) {
      domain = text;
    }
  }
  Level level = Level::Info;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = Level::Warn;
  } else if (flags & G_LOG_LEVEL_DEBUG) {
    level = Level::Debug;
  }
  event(level, domain, message, {});
  // GLib aborts right after a fatal record; let the writer get it to disk first.
  if (flags & G_LOG_FLAG_FATAL) {
    if (BoundedLineWriter* writer = LOG_GUARD.load()) writer->flush(std::chrono::milliseconds(500));
  }
  return G_LOG_WRITER_HANDLED;
}

// ---------------------------------------------------------------- panic hook

// Set once a panic that ends the process is recorded, so the SIGABRT that
// follows std::terminate is not recorded a second time.
std::atomic<bool> FATAL_PANIC_RECORDED{false};
thread_local bool IN_PANIC_HOOK = false;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

// Paths ready for the signal handler, which must not allocate.
std::atomic<const char*> PANIC_LOG_PATH{nullptr};
std::atomic<const char*> MAIN_LOG_PATH{nullptr};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

std::string panic_log_path() { return (LOG_DIR.get() / PANIC_LOG_NAME).string(); }
std::string main_log_path() { return (LOG_DIR.get() / MAIN_LOG_NAME).string(); }

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string out(readable);
  std::free(readable);
  return out;
}

// One frame per line: "  3: /path/binary(function+0x1a) [0x55d...]".
std::string capture_backtrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    std::string frame = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      frame.replace(open + 1, plus - open - 1, demangle(frame.substr(open + 1, plus - open - 1).c_str()));
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("  {}: {}", i - 1, frame);
  }
  std::free(symbols);
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  append_message(out, text);
  return out;
}

// The two records every panic leaves, written directly, not through the writer.
void write_panic_records(std::string_view text, std::string_view backtrace) {
  append_direct(panic_log_path(), fmt::format("{} panic: {}\n{}\n", now_rfc3339(), text, backtrace));
  append_direct(main_log_path(), fmt::format("{} ERROR shotharbor_desktop: panic: {}\n", now_rfc3339(), text));
}

void log_panic_event(std::string_view text) {
  if (IN_SINK) return;
  error(MODULE, "panic", {{"panic", text}});
}

std::string describe_terminate() {
  if (!std::current_exception()) return "std::terminate called without an active exception";
  return fmt::format("uncaught exception: {}", describe_current_exception());
}

[[noreturn]] void on_terminate() {
  if (!IN_PANIC_HOOK) {
    IN_PANIC_HOOK = true;
    FATAL_PANIC_RECORDED.store(true);
    const std::string text = one_line(describe_terminate());
    write_panic_records(text, capture_backtrace());
    log_panic_event(text);
    // The process ends next; give the writer a moment so the event is not lost.
    if (BoundedLineWriter* writer = LOG_GUARD.load()) writer->flush(std::chrono::milliseconds(500));
  }
  // The standard handler prints the exception to standard error and aborts.
  if (PREVIOUS_TERMINATE != nullptr) PREVIOUS_TERMINATE();
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

// Async-signal-safe: fixed buffers, open/write/close, no locks. The ERROR
// event is left out here: the writer queue takes a lock and allocates.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!FATAL_PANIC_RECORDED.exchange(true)) {
    char text[96] = "fatal signal ";
    std::size_t len = std::strlen(text);
    for (const char* s = signal_name(sig); *s != '\0' && len < 40; ++s) text[len++] = *s;
    const bool faulting = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
    if (faulting && info != nullptr && info->si_code > 0) {
      const char* at = " at address 0x";
      for (const char* s = at; *s != '\0'; ++s) text[len++] = *s;
      auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
      char hex[2 * sizeof addr];
      int digits = 0;
      do {
        hex[digits++] = "0123456789abcdef"[addr & 0xF];
        addr >>= 4;
      } while (addr != 0);
      while (digits > 0) text[len++] = hex[--digits];
    }
    text[len] = '\0';

    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char when[32];
    format_utc(when, ts);

    if (const char* path = PANIC_LOG_PATH.load(); path != nullptr) {
      const int fd = open_append(path);
      if (fd >= 0) {
        write_cstr(fd, when);
        write_cstr(fd, " panic: ");
        write_cstr(fd, text);
        write_cstr(fd, "\n");
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        write_cstr(fd, "\n");
        ::close(fd);
      }
    }
    if (const char* path = MAIN_LOG_PATH.load(); path != nullptr) {
      const int fd = open_append(path);
      if (fd >= 0) {
        write_cstr(fd, when);
        write_cstr(fd, " ERROR shotharbor_desktop: panic: ");
        write_cstr(fd, text);
        write_cstr(fd, "\n");
        ::close(fd);
      }
    }
  }
  // Back to the default action: the re-raised signal (pending until this
  // handler returns) ends the process the way it would have ended anyway.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void install_panic_hook() {
  PANIC_LOG_PATH.store((new std::string(panic_log_path()))->c_str());
  MAIN_LOG_PATH.store((new std::string(main_log_path()))->c_str());

  // backtrace() loads its unwinder on first use; do that now, not in a signal handler.
  void* warm[4];
  ::backtrace(warm, 4);

  // Room for the handler when the main thread's stack has overflowed.
  stack_t alt{};
  alt.ss_size = 64 * 1024;
  alt.ss_sp = new char[alt.ss_size];
  ::sigaltstack(&alt, nullptr);

  for (int sig : FATAL_SIGNALS) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }

  PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
}

}  // namespace

// ---------------------------------------------------------------- EnvFilter

std::optional<EnvFilter> EnvFilter::parse(std::string_view text) {
  EnvFilter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        const std::string_view module = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (module.empty() || !level) return std::nullopt;
        for (char c : module) {
          if (c == ' ' || c == '\t' || is_control(c)) return std::nullopt;
        }
        filter.directives_.push_back({std::string(module), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

LevelFilter EnvFilter::level_for(std::string_view module) const {
  const FilterDirective* best = nullptr;
  for (const auto& d : directives_) {
    // On equal length the later directive wins.
    if (covers(d.module, module) && (best == nullptr || d.module.size() >= best->module.size())) best = &d;
  }
  return best != nullptr ? best->level : default_level_;
}

bool EnvFilter::enabled(std::string_view module, Level level) const { return rank(level) <= rank(level_for(module)); }

EnvFilter default_env_filter() {
  if (const char* value = std::getenv(std::string(FILTER_VARIABLE).c_str()); value != nullptr) {
    if (auto filter = EnvFilter::parse(value)) return *filter;
  }
  return *EnvFilter::parse(DEFAULT_FILTER);
}

// ---------------------------------------------------------------- LOG_DIR

const std::filesystem::path& LogDirCell::get() const {
  static const std::filesystem::path dir = platform::paths::log_dir();
  return dir;
}

// ---------------------------------------------------------------- writer

BoundedLineWriter::BoundedLineWriter(int fd, std::size_t capacity, bool owns_fd)
    : fd_(fd), owns_fd_(owns_fd), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

BoundedLineWriter::~BoundedLineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (owns_fd_) ::close(fd_);
}

bool BoundedLineWriter::try_push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

bool BoundedLineWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

std::uint64_t BoundedLineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BoundedLineWriter::run() {
  ::pthread_setname_np(::pthread_self(), "shotharbor-log");
  // A closed pipe on standard output must fail the write, not kill the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();

    std::string chunk;
    for (const auto& line : batch) chunk += line;
    write_all(fd_, chunk.data(), chunk.size());

    lock.lock();
    written_ += batch.size();
    written_cv_.notify_all();
  }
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
    g_log_set_writer_func(forward_glib_record, nullptr, nullptr);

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

// ---------------------------------------------------------------- redaction and recent lines

std::string redact_line(std::string_view line, std::optional<std::string_view> home) {
  std::string text(line);
  if (home && !home->empty() && utf8::is_valid(*home)) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(*home, from)) != std::string::npos; from = at + home->size()) {
      replaced.append(text, from, at - from);
      replaced += '~';
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  for (std::string_view marker : MARKERS) {
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t at = ifind(std::string_view(text).substr(from), marker);
      if (at == std::string_view::npos) break;
      const std::size_t start = from + at + marker.size();
      if (start >= text.size()) break;
      std::size_t end = std::min(start + REDACT_WINDOW, text.size());
      // Never cut a character in two: stop before one that straddles the window.
      while (end > start && end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) --end;
      text.replace(start, end - start, REDACTED);
      from = start + REDACTED.size();
    }
  }
  return text;
}

std::string redact_line(std::string_view line) {
  const auto home = platform::paths::home_dir();
  if (!home) return redact_line(line, std::nullopt);
  const std::string home_text = home->string();
  return redact_line(line, std::string_view(home_text));
}

namespace {

// The end of the file holding at least `count` whole lines (or the whole file),
// read in chunks from the back so a long log costs no more than its tail.
std::string read_tail_lines(const std::filesystem::path& log_file, std::size_t count) {
  std::ifstream in(log_file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string tail;
  std::streamoff offset = size;
  while (offset > 0) {
    const std::streamoff chunk = std::min<std::streamoff>(TAIL_CHUNK, offset);
    offset -= chunk;
    std::string block(static_cast<std::size_t>(chunk), '\0');
    in.seekg(offset);
    if (!in.read(block.data(), chunk)) return {};
    tail.insert(0, block);
    // count lines plus the break before the first of them
    if (static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) > count) break;
  }
  if (offset > 0) {
    // Drop the partial line the window starts in.
    tail.erase(0, tail.find('\n') + 1);
  }
  return tail;
}

}  // namespace

std::string recent_log_lines(const std::filesystem::path& log_file, std::size_t count) {
  if (count == 0) return {};
  const std::string content = utf8::lossy(read_tail_lines(log_file, count));

  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  const auto home = platform::paths::home_dir();
  const std::string home_text = home ? home->string() : std::string();
  const std::optional<std::string_view> home_arg = home ? std::optional<std::string_view>(home_text) : std::nullopt;

  std::string out;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += redact_line(lines[i], home_arg);
  }
  return out;
}

std::string recent_log_lines(std::size_t count) { return recent_log_lines(LOG_DIR.get() / MAIN_LOG_NAME, count); }

void log_js_error(std::string_view message, std::optional<std::string_view> stack) {
  if (!enabled(Level::Error, MODULE)) return;
  std::vector<Field> fields;
  fields.emplace_back("source", "react");
  fields.emplace_back("message", redact_line(message));
  if (stack) fields.emplace_back("stack", redact_line(*stack));
  event(Level::Error, MODULE, "js error", fields);
}

// ---------------------------------------------------------------- panics

std::string describe_current_exception() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type != nullptr ? demangle(type->name()) : std::string("unknown");
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", type_name, e.what());
  } catch (...) {
  }
  return type_name;
}

void record_panic(std::string_view what, std::source_location where) {
  if (IN_PANIC_HOOK) return;  // a panic while recording one: keep the first
  IN_PANIC_HOOK = true;
  try {
    const std::string text = one_line(fmt::format("{} at {}:{}", what, where.file_name(), where.line()));
    write_panic_records(text, capture_backtrace());
    log_panic_event(text);
    std::fprintf(stderr, "panic: %s\n", text.c_str());
  } catch (...) {
    // Out of memory while recording: the caller's task ends all the same.
  }
  IN_PANIC_HOOK = false;
}

}  // namespace shotharbor::logging
