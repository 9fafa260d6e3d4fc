/*
 * Turns an accelerator text into a key combination. `parse` splits the text at each "+",
 * lowercases every part and offers it first to `modifier`, then to `key`. Modifier bits gather in
 * the result until a key is found, and the key ends the text: anything after it makes the whole
 * text fail. The lookup tables hold lowercase names only, so they rely on `parse` having lowered
 * the part.
 */
#include "integration/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace shotharbor::accelerator {

namespace {

using platform::KeyCombo;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<unsigned> modifier(std::string_view name) {
  static const std::pair<std::string_view, unsigned> NAMES[] = {
      {"commandorcontrol", platform::MOD_CTRL}, {"cmdorctrl", platform::MOD_CTRL}, {"control", platform::MOD_CTRL},
      {"ctrl", platform::MOD_CTRL},             {"shift", platform::MOD_SHIFT},    {"alt", platform::MOD_ALT},
      {"super", platform::MOD_SUPER},
  };
  for (const auto& [known, bit] : NAMES) {
    if (name == known) return bit;
  }
  return std::nullopt;
}

std::optional<std::string> key(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> NAMED[] = {
      {"space", "Space"},       {"enter", "Enter"},       {"return", "Enter"},     {"tab", "Tab"},
      {"escape", "Escape"},     {"esc", "Escape"},        {"backspace", "Backspace"}, {"delete", "Delete"},
      {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},          {"pageup", "PageUp"},
      {"pagedown", "PageDown"}, {"up", "Up"},             {"down", "Down"},        {"left", "Left"},
      {"right", "Right"},       {"plus", "Plus"},         {"minus", "Minus"},      {"printscreen", "PrintScreen"},
  };
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  for (const auto& [known, canonical] : NAMED) {
    if (name == known) return std::string(canonical);
  }
  // At most two digits reach stoi, so it can neither throw nor overflow.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::ranges::all_of(name.substr(1), [](char c) { return c >= '0' && c <= '9'; })) {
    const int number = std::stoi(std::string(name.substr(1)));
    // The first-digit test refuses padded numbers: "f5" gives "F5" and "f24" gives "F24", while
    // "f05", "f0" and "f25" name no key.
    if (number >= 1 && number <= 24 && name[1] != '0') return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyCombo> parse(std::string_view text) {
  KeyCombo combo;
  bool have_key = false;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing "+" still yields one last, empty part:
  // "ctrl+" has 5 characters, start becomes 5, and the part from there is refused as empty. A plus
  // sign as the key must be written "plus".
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string part = lower(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) return std::nullopt;
    if (auto bit = modifier(part)) {
      // Aliases share a bit, so "ctrl+control" counts as a repeat.
      if (have_key || (combo.modifiers & *bit)) return std::nullopt;
      combo.modifiers |= *bit;
    } else if (auto name = key(part); name && !have_key) {
      combo.key = *name;
      have_key = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_key) return std::nullopt;
  return combo;
}

}  // namespace shotharbor::accelerator
