/*
 * Checks how shortcut text becomes a KeyCombo of modifier bits and one key name. Case does not
 * matter in the input, but the key comes out in one fixed spelling, so that two spellings of a
 * shortcut compare equal. Text that is not exactly one combination gives nullopt.
 */
#include "integration/accelerator.hpp"

#include <gtest/gtest.h>

namespace shotharbor::accelerator {
namespace {

using platform::KeyCombo;
using platform::MOD_ALT;
using platform::MOD_CTRL;
using platform::MOD_SHIFT;
using platform::MOD_SUPER;

TEST(Accelerator, ReadsModifiersAndOneKeyInAnyCase) {
  struct Case {
    const char* text;
    KeyCombo expected;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+C", {MOD_CTRL | MOD_SHIFT, "C"}},
      {"cmdorctrl+shift+r", {MOD_CTRL | MOD_SHIFT, "R"}},
      {"Ctrl+Alt+w", {MOD_CTRL | MOD_ALT, "W"}},
      {"CONTROL+SUPER+F12", {MOD_CTRL | MOD_SUPER, "F12"}},
      {"Shift+Space", {MOD_SHIFT, "Space"}},
      {"Alt+return", {MOD_ALT, "Enter"}},
      {"Super+7", {MOD_SUPER, "7"}},
      {"F5", {0, "F5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  }
}

TEST(Accelerator, RefusesWhatIsNotOneCombination) {
  // Empty parts, a repeated modifier, a second key, a modifier after the key, blanks and a padded
  // number such as F05 are all refused.
  for (const char* text : {"", "Ctrl+Shift", "Ctrl+A+B", "Ctrl++A", "Ctrl+A+", "+A", "Ctrl+Ctrl+A", "A+Ctrl",
                           "Hyper+A", "Ctrl+F0", "Ctrl+F25", "Ctrl+F05", " Ctrl+A", "Ctrl+é"}) {
    EXPECT_EQ(parse(text), std::nullopt) << text;
  }
}

TEST(Accelerator, SpellingsOfTheSameCombinationAreEqual) {
  EXPECT_EQ(parse("CommandOrControl+Shift+A"), parse("ctrl+SHIFT+a"));
  EXPECT_NE(parse("CommandOrControl+Shift+A"), parse("Ctrl+Alt+A"));
}

}  // namespace
}  // namespace shotharbor::accelerator
