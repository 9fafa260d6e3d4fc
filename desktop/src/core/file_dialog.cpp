#include "core/file_dialog.hpp"

#include "core/run_flags.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace shotharbor::platform {

namespace {

std::mutex& dialog_mutex() {
  static std::mutex mutex;
  return mutex;
}

FileDialogShow& installed() {
  static FileDialogShow show;
  return show;
}

// Resolves the waiting task exactly once: with the user's answer, or as a
// cancel when the dialog goes away without one (the loop ended under it).
class Answer {
 public:
  ~Answer() { set(std::nullopt); }
  void set(std::optional<std::string> path) {
    std::call_once(once_, [&] { promise_.set_value(std::move(path)); });
  }
  std::future<std::optional<std::string>> future() { return promise_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<std::optional<std::string>> promise_;
};

}  // namespace

void set_file_dialog(FileDialogShow show) {
  std::lock_guard lock(dialog_mutex());
  installed() = std::move(show);
}

std::expected<std::optional<std::string>, std::string> pick_file(AppHandle& app, OpenFileRequest request) {
  FileDialogShow show;
  {
    std::lock_guard lock(dialog_mutex());
    show = installed();
  }
  if (!show) return std::unexpected(std::string("no file dialog is available"));

  // Only the dialog's side holds the answer, so losing it resolves the wait.
  auto answer = std::make_shared<Answer>();
  auto future = answer->future();
  app.run_on_main([show = std::move(show), request = std::move(request), answer = std::move(answer)]() mutable {
    show(request, [answer](std::optional<std::string> path) { answer->set(std::move(path)); });
  });
  // The user may take as long as they like; only a quit ends the wait early.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (SHOULD_EXIT.load()) return std::optional<std::string>();
  }
  return future.get();
}

}  // namespace shotharbor::platform
