// X11 key grabs on the root window, made and read on a connection of our own
// with a thread of its own: a press reaches its handler at once, not when the
// main loop (busy with the page, the tray, a window being shown) next reads
// GDK's connection. The key codes still come from GDK's keyboard map.
//
// XCB reports each grab's error on its own request, so a combination held by
// another client is found without touching the process-wide X error handler.

#include "platform/global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace shotharbor::platform::global_keys {

namespace {

struct Grabbed {
  KeyCombo combo;
  xcb_keycode_t code = 0;
  unsigned mask = 0;
  std::array<unsigned, 4> variants{};
};

constexpr unsigned RELEVANT = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// Our connection and the thread reading it, opened with the first grab.
// Closed at exit: the thread is woken through `wake` and joined first.
class Keys {
 public:
  ~Keys() {
    if (!reader_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(wake_);
    xcb_disconnect(connection_);
  }

  // Opens the connection once; fails when the display cannot be reached.
  std::expected<xcb_connection_t*, std::string> connection() {
    if (connection_ != nullptr) return connection_;
    GdkDisplay* display = gdk_display_get_default();
    xcb_connection_t* opened = xcb_connect(display != nullptr ? gdk_display_get_name(display) : nullptr, nullptr);
    if (xcb_connection_has_error(opened) != 0) {
      xcb_disconnect(opened);
      return std::unexpected(std::string("cannot open a second connection to the X display"));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      xcb_disconnect(opened);
      return std::unexpected(std::string("cannot create the key reader's wake-up"));
    }
    connection_ = opened;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(opened)).data->root;
    wake_ = wake;
    reader_ = std::thread([this] { read_presses(); });
    return connection_;
  }

  xcb_window_t root() const { return root_; }

  std::mutex mutex;
  // Held while a handler runs, so replacing the handler waits for a press
  // in flight: after `set_press_handler(nullptr)` nothing calls the old one.
  std::mutex calling_mutex;
  // Under `mutex`.
  PressHandler handler;
  std::vector<Grabbed> grabbed;
  // The key code held down since its last press: X repeats a held key as
  // further presses (about 15 a second) with no release in between.
  xcb_keycode_t held = 0;
  // When `held` was last let go; a release followed at once by a press is a repeat.
  std::optional<xcb_timestamp_t> released_at;

 private:
  void read_presses() {
    const int fd = xcb_get_file_descriptor(connection_);
    while (xcb_connection_has_error(connection_) == 0) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        take(event);
        std::free(event);
      }
      std::array<pollfd, 2> polled{{{fd, POLLIN, 0}, {wake_, POLLIN, 0}}};
      if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
      if (polled[1].revents != 0) return;
    }
  }

  void take(const xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    PressHandler call;
    KeyCombo combo;
    {
      std::lock_guard lock(mutex);
      if (type == XCB_KEY_RELEASE) {
        if (key->detail == held) released_at = key->time;
        return;
      }
      const unsigned mask = key->state & RELEVANT;
      auto found = std::ranges::find_if(grabbed, [&](const Grabbed& g) { return g.code == key->detail && g.mask == mask; });
      if (found == grabbed.end()) return;
      // Without detectable auto-repeat (GDK asks for it on its own connection
      // only) a repeat comes as a release and a press of the same time.
      if (held == found->code && (!released_at || key->time - *released_at <= 1)) return;
      held = found->code;
      released_at.reset();
      call = handler;
      combo = found->combo;
    }
    if (!call) return;
    std::lock_guard calling(calling_mutex);
    call(combo, static_cast<std::uint32_t>(key->time));
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int wake_ = -1;
  std::thread reader_;
};

Keys& keys() {
  static Keys instance;
  return instance;
}

unsigned x_mask(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & MOD_CTRL) mask |= ControlMask;
  if (modifiers & MOD_SHIFT) mask |= ShiftMask;
  if (modifiers & MOD_ALT) mask |= Mod1Mask;
  if (modifiers & MOD_SUPER) mask |= Mod4Mask;
  return mask;
}

// The keysym names X knows our canonical key names by.
KeySym keysym_of(std::string_view key) {
  static const std::pair<std::string_view, KeySym> NAMED[] = {
      {"Space", XK_space},       {"Enter", XK_Return},      {"Tab", XK_Tab},
      {"Escape", XK_Escape},     {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},
      {"Insert", XK_Insert},     {"Home", XK_Home},         {"End", XK_End},
      {"PageUp", XK_Page_Up},    {"PageDown", XK_Page_Down}, {"Up", XK_Up},
      {"Down", XK_Down},         {"Left", XK_Left},         {"Right", XK_Right},
      {"Plus", XK_plus},         {"Minus", XK_minus},       {"PrintScreen", XK_Print},
  };
  for (const auto& [name, sym] : NAMED) {
    if (key == name) return sym;
  }
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') return XStringToKeysym(std::string(key).c_str());
  return NoSymbol;
}

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

unsigned num_lock_mask(Display* display) {
  const unsigned mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  return mask != 0 ? mask : Mod2Mask;
}

// The same grab with each combination of the lock keys, which X counts as
// modifiers: without them a shortcut dies while NumLock or CapsLock is on.
std::array<unsigned, 4> lock_variants(Display* display, unsigned mask) {
  const unsigned num = num_lock_mask(display);
  return {mask, mask | LockMask, mask | num, mask | LockMask | num};
}

void ungrab(xcb_connection_t* connection, xcb_window_t root, const Grabbed& grabbed) {
  for (unsigned variant : grabbed.variants) {
    xcb_ungrab_key(connection, grabbed.code, root, static_cast<std::uint16_t>(variant));
  }
}

}  // namespace

void set_press_handler(PressHandler handler) {
  auto& k = keys();
  std::scoped_lock lock(k.calling_mutex, k.mutex);
  k.handler = std::move(handler);
}

std::expected<void, std::string> grab(const KeyCombo& combo) {
  Display* display = x_display();
  if (display == nullptr) return std::unexpected(std::string("no X11 display"));
  const KeySym sym = keysym_of(combo.key);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) return std::unexpected(fmt::format("no key code for {}", combo.key));
  auto& k = keys();
  auto connection = k.connection();
  if (!connection) return std::unexpected(connection.error());
  const Grabbed wanted{combo, code, x_mask(combo.modifiers), lock_variants(display, x_mask(combo.modifiers))};
  std::lock_guard lock(k.mutex);
  // X lets one client grab the same combination twice without a word.
  if (std::ranges::any_of(k.grabbed, [&](const Grabbed& g) { return g.code == code && g.mask == wanted.mask; })) {
    return std::unexpected(std::string("this combination is registered already"));
  }
  std::array<xcb_void_cookie_t, 4> cookies{};
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    cookies[i] = xcb_grab_key_checked(*connection, 0, k.root(), static_cast<std::uint16_t>(wanted.variants[i]), code,
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  bool refused = false;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(*connection, cookie)) {
      refused = true;
      std::free(error);
    }
  }
  if (refused) {
    // Another client holds it (BadAccess): let go of the variants we got.
    ungrab(*connection, k.root(), wanted);
    xcb_flush(*connection);
    return std::unexpected(fmt::format("{} is held by another program", combo.key));
  }
  k.grabbed.push_back(wanted);
  return {};
}

void ungrab_all() {
  auto& k = keys();
  std::lock_guard lock(k.mutex);
  if (k.grabbed.empty()) return;
  if (auto connection = k.connection()) {
    for (const auto& grabbed : k.grabbed) ungrab(*connection, k.root(), grabbed);
    xcb_flush(*connection);
  }
  k.grabbed.clear();
  k.held = 0;
  k.released_at.reset();
}

}  // namespace shotharbor::platform::global_keys
