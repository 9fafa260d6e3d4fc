// Linux form of the clipboard: xclip reads the CLIPBOARD selection (its
// targets first, then the text or image), GdkPixbuf turns other image types
// into PNG, and XFixes reports owner changes without any polling.

#include "platform/clipboard.hpp"

#include "platform/process.hpp"
#include "util/utf8.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace shotharbor::platform {

namespace linux_form {

ToolCall xclip_read_call(std::string_view target) {
  return {"xclip", {"-selection", "clipboard", "-o", "-t", std::string(target)}};
}

std::vector<std::string> parse_targets(std::string_view answer) {
  std::vector<std::string> targets;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) targets.emplace_back(line);
    start = end + 1;
  }
  return targets;
}

std::optional<std::string> image_target(const std::vector<std::string>& targets) {
  if (std::ranges::find(targets, "image/png") != targets.end()) return std::string("image/png");
  for (const auto& target : targets) {
    if (target.starts_with("image/")) return target;
  }
  return std::nullopt;
}

}  // namespace linux_form

namespace {

constexpr std::string_view TEXT_TARGET = "UTF8_STRING";

// The selection's bytes for `target`; nothing (not an error) when the
// clipboard has no owner or does not offer the target.
std::expected<std::optional<std::string>, std::string> read_target(
    std::string_view target, std::chrono::milliseconds timeout = CLIPBOARD_READ_TIMEOUT,
    std::size_t limit = DEFAULT_MAX_OUTPUT) {
  auto run =
      run_process(linux_form::xclip_read_call(target), {.timeout = timeout, .end_with_us = true, .max_output = limit});
  if (!run) return std::unexpected(run.error());
  if (run->output_exceeded) return std::unexpected(std::string("the clipboard holds more than we read"));
  if (run->timed_out) return std::unexpected(std::string("the clipboard's owner did not answer in time"));
  if (!run->success()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(run->stdout_data));
}

std::expected<std::vector<std::string>, std::string> read_targets() {
  auto answer = read_target("TARGETS");
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::vector<std::string>();
  return linux_form::parse_targets(**answer);
}

std::optional<std::string> to_png(const std::string& mime_type, const std::string& bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mime_type.c_str(), &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> png;
  const bool loaded =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf != nullptr && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    png = std::string(buffer, size);
  }
  g_clear_error(&error);
  g_free(buffer);
  if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return png;
}

class XFixesWatch final : public ClipboardWatch {
 public:
  XFixesWatch(Display* display, int event_base, int wake_fd)
      : display_(display), event_base_(event_base), wake_fd_(wake_fd) {}
  ~XFixesWatch() override {
    XCloseDisplay(display_);
    ::close(wake_fd_);
  }

  bool wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      bool changed = false;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == event_base_ + XFixesSelectionNotify) changed = true;
      }
      if (changed) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        return false;
      }
    }
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  Display* display_;
  int event_base_;
  int wake_fd_;
};

}  // namespace

std::expected<std::string, std::string> read_clipboard_text() {
  auto targets = read_targets();
  if (!targets) return std::unexpected(targets.error());
  if (std::ranges::find(*targets, TEXT_TARGET) == targets->end()) return std::string();
  auto text = read_target(TEXT_TARGET);
  if (!text) return std::unexpected(text.error());
  return utf8::lossy(text->value_or(std::string()));
}

std::optional<std::string> read_clipboard_png() {
  auto targets = read_targets();
  if (!targets) return std::nullopt;
  auto target = linux_form::image_target(*targets);
  if (!target) return std::nullopt;
  auto bytes = read_target(*target, CLIPBOARD_IMAGE_READ_TIMEOUT, CLIPBOARD_IMAGE_LIMIT);
  if (!bytes || !*bytes || (*bytes)->empty()) return std::nullopt;
  if (*target == "image/png") return std::move(**bytes);
  return to_png(*target, **bytes);
}

std::unique_ptr<ClipboardWatch> ClipboardWatch::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return nullptr;
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(display);
    return nullptr;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(display);
  return std::make_unique<XFixesWatch>(display, event_base, wake_fd);
}

}  // namespace shotharbor::platform
