#include "capture/clipboard_monitor.hpp"

#include "core/run_flags.hpp"
#include "core/state.hpp"
#include "platform/clipboard.hpp"
#include "util/utf8.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace shotharbor::clipboard_monitor {

namespace {

constexpr std::array<std::string_view, 8> CODE_MARKERS = {"function ", "const ", "let ",   "import ",
                                                          "export ",   "class ", "def ",   "fn "};
constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// How long the program's end waits for the monitor thread.
constexpr auto END_WAIT = std::chrono::seconds(3);

// A monitor runs while CLIPBOARD_MONITORING is set and its generation is the
// current one. A restart moves the generation on, so the old thread reads
// and announces nothing more, whatever it was doing.
std::mutex MUTEX;
std::condition_variable CHANGED;
std::uint64_t GENERATION = 0;                       // guarded by MUTEX
platform::ClipboardWatch* CURRENT_WATCH = nullptr;  // guarded by MUTEX; woken on a stop
std::size_t RUNNING = 0;                            // guarded by MUTEX

bool is_current(std::uint64_t generation) {
  std::lock_guard lock(MUTEX);
  return GENERATION == generation && CLIPBOARD_MONITORING.load();
}

// Moves the generation on and wakes the running monitor. MUTEX held.
void end_current_locked() {
  ++GENERATION;
  if (CURRENT_WATCH != nullptr) CURRENT_WATCH->wake();
  CURRENT_WATCH = nullptr;
  CHANGED.notify_all();
}

void run_monitor(AppHandle& app, MonitorOptions options, std::uint64_t generation) {
  std::unique_ptr<platform::ClipboardWatch> watch;
  if (options.watch_owner) watch = platform::ClipboardWatch::open();
  {
    std::lock_guard lock(MUTEX);
    if (GENERATION == generation) CURRENT_WATCH = watch.get();
  }

  std::optional<std::string> last;
  while (is_current(generation)) {
    auto text = options.read();
    if (!is_current(generation)) break;
    if (text) {
      if (!last) {
        last = std::move(*text);  // the baseline is never announced
      } else if (*text != *last) {
        if (!text->empty()) handle_clipboard_change(app, *text);
        last = std::move(*text);
      }
    }
    if (watch) {
      // Until the baseline is known, keep trying at the interval; then only
      // an owner change is worth a read. The interval also lets a cleared
      // run flag be seen.
      while (is_current(generation) && !watch->wait(options.interval) && last) {
      }
    } else {
      std::unique_lock lock(MUTEX);
      CHANGED.wait_for(lock, options.interval, [&] { return GENERATION != generation; });
    }
  }

  {
    std::lock_guard lock(MUTEX);
    if (CURRENT_WATCH == watch.get()) CURRENT_WATCH = nullptr;
  }
  watch.reset();
  std::lock_guard lock(MUTEX);
  --RUNNING;
  CHANGED.notify_all();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

// The first `count` characters; bad bytes count as one character each.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += std::max<std::size_t>(1, utf8::sequence_at(text, at));
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

std::string_view classify(std::string_view trimmed) {
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return "url";
  for (auto marker : CODE_MARKERS) {
    if (trimmed.find(marker) != std::string_view::npos) return "code";
  }
  if (trimmed.starts_with('/') || trimmed.starts_with('~')) return "path";
  if (trimmed.starts_with('[') || trimmed.starts_with('{')) return "code";
  if (trimmed.find(":\\") != std::string_view::npos) return "path";
  return "text";
}

nlohmann::ordered_json detected_payload(std::string_view text) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["content"] = std::string(first_chars(text, CONTENT_CHARS));
  payload["type"] = std::string(classify(trim(text)));
  payload["fullLength"] = text.size();
  return payload;
}

void handle_clipboard_change(AppHandle& app, std::string_view text) {
  if (!app.shared().app.lock()->connected) return;
  app.emit(DETECTED_EVENT, detected_payload(text));
}

void restart(AppHandle& app, MonitorOptions options) {
  if (!options.read) options.read = platform::read_clipboard_text;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(MUTEX);
    end_current_locked();
    generation = GENERATION;
    CLIPBOARD_MONITORING = true;
    ++RUNNING;
  }
  std::thread(run_monitor, std::ref(app), std::move(options), generation).detach();
}

void stop(bool wait) {
  std::unique_lock lock(MUTEX);
  end_current_locked();
  CLIPBOARD_MONITORING = false;
  if (wait) CHANGED.wait_for(lock, END_WAIT, [] { return RUNNING == 0; });
}

std::size_t running_count() {
  std::lock_guard lock(MUTEX);
  return RUNNING;
}

}  // namespace shotharbor::clipboard_monitor
