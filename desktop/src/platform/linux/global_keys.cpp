// X11 key grabs on the root window, through GDK's own connection so that
// the events arrive in the main loop and errors are trapped without touching
// the process-wide X error handler.

#include "platform/global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::platform::global_keys {

namespace {

struct Grabbed {
  KeyCombo combo;
  KeyCode code = 0;
  unsigned mask = 0;
};

struct State {
  PressHandler handler;
  std::vector<Grabbed> grabbed;
  bool filtering = false;
  // The key code held down since its last press: X repeats a held key as
  // further presses (about 15 a second) with no release in between.
  KeyCode held = 0;
};

State& state() {
  static State instance;
  return instance;
}

constexpr unsigned RELEVANT = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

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

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  auto& s = state();
  if (event->type == KeyRelease) {
    if (event->xkey.keycode == s.held) s.held = 0;
    return GDK_FILTER_CONTINUE;
  }
  if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
  const unsigned mask = event->xkey.state & RELEVANT;
  for (const auto& grabbed : s.grabbed) {
    if (grabbed.code != event->xkey.keycode || grabbed.mask != mask) continue;
    if (s.held == grabbed.code) return GDK_FILTER_REMOVE;  // a repeat
    s.held = grabbed.code;
    if (s.handler) s.handler(grabbed.combo, static_cast<std::uint32_t>(event->xkey.time));
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void set_press_handler(PressHandler handler) { state().handler = std::move(handler); }

std::expected<void, std::string> grab(const KeyCombo& combo) {
  Display* display = x_display();
  if (display == nullptr) return std::unexpected(std::string("no X11 display"));
  const KeySym sym = keysym_of(combo.key);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) return std::unexpected(fmt::format("no key code for {}", combo.key));
  const unsigned mask = x_mask(combo.modifiers);
  auto& s = state();
  // X lets one client grab the same combination twice without a word.
  if (std::ranges::any_of(s.grabbed, [&](const Grabbed& g) { return g.code == code && g.mask == mask; })) {
    return std::unexpected(std::string("this combination is registered already"));
  }
  GdkDisplay* gdk_display = gdk_display_get_default();
  const Window root = DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned variant : lock_variants(display, mask)) {
    XGrabKey(display, code, variant, root, False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
    // Another client holds it (BadAccess): let go of the variants we got.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : lock_variants(display, mask)) XUngrabKey(display, code, variant, root);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return std::unexpected(fmt::format("{} is held by another program", combo.key));
  }
  if (!s.filtering) {
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    s.filtering = true;
  }
  s.grabbed.push_back({combo, code, mask});
  return {};
}

void ungrab_all() {
  Display* display = x_display();
  auto& s = state();
  if (display != nullptr) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    const Window root = DefaultRootWindow(display);
    gdk_x11_display_error_trap_push(gdk_display);
    for (const auto& grabbed : s.grabbed) {
      for (unsigned variant : lock_variants(display, grabbed.mask)) XUngrabKey(display, grabbed.code, variant, root);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }
  s.grabbed.clear();
  s.held = 0;
}

}  // namespace shotharbor::platform::global_keys
