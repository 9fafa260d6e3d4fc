#pragma once
// System-wide key combinations: grabbed from the display so they reach us
// whichever window has the focus. All calls on the main thread; the press
// handler is called on a thread of its own.
//
//   platform::global_keys::set_press_handler([](const KeyCombo& combo, std::uint32_t time) { ... });
//   platform::global_keys::grab({MOD_CTRL | MOD_SHIFT, "C"});

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace shotharbor::platform {

enum KeyModifier : unsigned { MOD_CTRL = 1, MOD_SHIFT = 2, MOD_ALT = 4, MOD_SUPER = 8 };

// Modifiers and one key. The key is a canonical name: an upper-case letter,
// a digit, "F1"…"F24", or a named key ("Space", "Enter", "Up", "Plus"…).
struct KeyCombo {
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const KeyCombo&) const = default;
};

namespace global_keys {

// Called for each press of a grabbed combination, with the X server time of
// the key event, on the thread that reads the presses (so a busy main loop
// does not delay it): hand window work to the main thread. A held key calls
// it once: repeats wait for the release. Setting a new handler (or none)
// returns once a call of the old one in flight has ended.
using PressHandler = std::function<void(const KeyCombo& combo, std::uint32_t event_time)>;
void set_press_handler(PressHandler handler);

// Fails when the key has no key code on this keyboard, when another program
// holds the combination, or when we hold it already.
std::expected<void, std::string> grab(const KeyCombo& combo);

// Lets go of every combination we grabbed.
void ungrab_all();

}  // namespace global_keys
}  // namespace shotharbor::platform
