// Panics: what escapes a task or a thread, std::terminate and the fatal
// signals each leave a record in panics.log and the main log.

#include "core/log_common.hpp"
#include "core/logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace shotharbor::logging {

using namespace detail;

namespace {

// Set once a panic that ends the process is recorded, so the SIGABRT that
// follows std::terminate is not recorded a second time.
std::atomic<bool> FATAL_PANIC_RECORDED{false};
thread_local bool IN_PANIC_HOOK = false;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

// Paths ready for the signal handler, which must not allocate.
std::atomic<const char*> PANIC_LOG_PATH{nullptr};
std::atomic<const char*> MAIN_LOG_PATH{nullptr};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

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
  if (detail::inside_sink()) return;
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
    flush(std::chrono::milliseconds(500));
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

}  // namespace

void detail::install_panic_hook() {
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
