// The pane's shortcut table, press by press.
#include <gtest/gtest.h>

#include <cmath>

#include "embedded_browser/pane_keys.h"

namespace nolm::embedded_browser {
namespace {

using A = PaneKeyAction;

// A row that leaves out key and code still checks them: the empty defaults say the decision must
// name no key to send on. The forward rows alone fill them in.
struct Press {
  const char* name;
  PanePress press;
  bool browser;
  A action;
  const char* key = "";
  const char* code = "";
};

PanePress ctrl(const char* code, bool shift = false, bool alt = false) {
  // The last two flags are AltGr and key-down, so this is a Ctrl press going down without AltGr.
  // Rows that need a key-up, AltGr or no Ctrl spell out the whole PanePress instead.
  return {code, true, shift, alt, false, true};
}

TEST(PaneKeys, ThePressTable) {
  // Many rows are near misses of a shortcut, since one modifier changes the outcome: Ctrl+R
  // reloads, Ctrl+Alt+R is forwarded, and the same Ctrl+R with AltGr passes to the page.
  const Press cases[] = {
      {"Ctrl+=", ctrl("Equal"), true, A::zoom_in},
      {"Ctrl+-", ctrl("Minus"), true, A::zoom_out},
      {"Ctrl+0", ctrl("Digit0"), true, A::zoom_reset},
      {"Ctrl+R", ctrl("KeyR"), true, A::reload},
      {"Ctrl+Shift+R", ctrl("KeyR", true), true, A::reload_ignore_cache},
      {"Ctrl+Alt+I", ctrl("KeyI", false, true), true, A::devtools},
      {"Ctrl+A", ctrl("KeyA"), true, A::pass},
      {"Ctrl+C", ctrl("KeyC"), true, A::pass},
      {"Ctrl+F", ctrl("KeyF"), true, A::pass},
      {"Ctrl+L", ctrl("KeyL"), true, A::pass},
      {"Ctrl+V", ctrl("KeyV"), true, A::pass},
      {"Ctrl+X", ctrl("KeyX"), true, A::pass},
      {"Ctrl+Z", ctrl("KeyZ"), true, A::pass},
      {"Ctrl+Y", ctrl("KeyY"), true, A::pass},
      {"Ctrl+Shift+Z", ctrl("KeyZ", true), true, A::pass},
      {"Ctrl+Left", ctrl("ArrowLeft"), true, A::pass},
      {"Ctrl+Right", ctrl("ArrowRight"), true, A::pass},
      {"Ctrl+Shift+Left", ctrl("ArrowLeft", true), true, A::forward, "ArrowLeft", "ArrowLeft"},
      {"Ctrl+T", ctrl("KeyT"), true, A::forward, "t", "KeyT"},
      {"Ctrl+W", ctrl("KeyW"), true, A::forward, "w", "KeyW"},
      {"Ctrl+Shift+I", ctrl("KeyI", true), true, A::forward, "i", "KeyI"},
      {"Ctrl+I", ctrl("KeyI"), true, A::forward, "i", "KeyI"},
      {"Ctrl+Enter", ctrl("Enter"), true, A::forward, "Enter", "Enter"},
      {"Alt+1", {"Digit1", false, false, true, false, true}, true, A::forward, "1", "Digit1"},
      {"Ctrl+[", ctrl("BracketLeft"), true, A::forward, "[", "BracketLeft"},
      {"Ctrl+]", ctrl("BracketRight"), true, A::forward, "]", "BracketRight"},
      {"Ctrl+,", ctrl("Comma"), true, A::forward, ",", "Comma"},
      {"Ctrl+.", ctrl("Period"), true, A::forward, ".", "Period"},
      {"Ctrl+/", ctrl("Slash"), true, A::forward, "/", "Slash"},
      {"Ctrl+Shift+=", ctrl("Equal", true), true, A::pass},
      {"Ctrl+Alt+=", ctrl("Equal", false, true), true, A::pass},
      {"Ctrl+Alt+R", ctrl("KeyR", false, true), true, A::forward, "r", "KeyR"},
      {"Alt+A", {"KeyA", false, false, true, false, true}, true, A::pass},
      {"plain T", {"KeyT", false, false, false, false, true}, true, A::pass},
      {"Ctrl key-up", {"KeyT", true, false, false, false, false}, true, A::pass},
      {"AltGr+Ctrl+R", {"KeyR", true, false, false, true, true}, true, A::pass},
      {"Ctrl+numpad plus", ctrl("NumpadAdd"), true, A::pass},
      {"Ctrl+numpad minus", ctrl("NumpadSubtract"), true, A::pass},
      // Without a browser nothing acts in it.
      {"no browser: Ctrl+R", ctrl("KeyR"), false, A::forward, "r", "KeyR"},
      {"no browser: Ctrl+=", ctrl("Equal"), false, A::pass},
      {"no browser: Ctrl+Alt+I", ctrl("KeyI", false, true), false, A::forward, "i", "KeyI"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    const PaneKey got = decide_pane_key(c.press, c.browser);
    EXPECT_EQ(got.action, c.action) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.code, c.code) << c.name;
  }
}

// The payload's keys come in their table order, not sorted.
TEST(PaneKeys, TheForwardedPayloadKeepsItsKeyOrder) {
  const PaneKey t = decide_pane_key(ctrl("KeyT"), true);
  // The flags passed are shift, alt and accel. The held Ctrl travels as accel, while the payload's
  // own ctrl stays false. The comparison is on text, so reordered fields fail even though the JSON
  // would mean the same.
  EXPECT_EQ(cef_key_payload(t, false, false, true),
            R"({"key":"t","code":"KeyT","shift":false,"alt":false,"ctrl":false,"accel":true})");
  const PaneKey left = decide_pane_key(ctrl("ArrowLeft", true), true);
  EXPECT_EQ(cef_key_payload(left, true, false, true),
            R"({"key":"ArrowLeft","code":"ArrowLeft","shift":true,"alt":false,"ctrl":false,)"
            R"("accel":true})");
}

TEST(PaneKeys, ZoomStaysInItsLevels) {
  // The keys' steps end at 7 and -5, and a step past either end returns the level unchanged.
  EXPECT_EQ(zoom_step(7, A::zoom_in), 7);
  EXPECT_EQ(zoom_step(-5, A::zoom_out), -5);
  // Zoomed past the steps by the automation (500 %, 25 %): zooming further
  // keeps the level, zooming back goes one step back.
  EXPECT_EQ(zoom_step(8.8, A::zoom_in), 8.8);
  // One whole step is taken from where the level stands, 8.8 - 1 = 7.8, with no snap to the top
  // step of 7.
  EXPECT_DOUBLE_EQ(zoom_step(8.8, A::zoom_out), 7.8);
  EXPECT_EQ(zoom_step(-7.6, A::zoom_out), -7.6);
  // Likewise -7.6 + 1 = -6.6, which is still below the lowest step of -5.
  EXPECT_DOUBLE_EQ(zoom_step(-7.6, A::zoom_in), -6.6);
  EXPECT_EQ(zoom_step(3, A::zoom_reset), 0);
  EXPECT_EQ(zoom_level_of_percent(100), 0);
  EXPECT_NEAR(zoom_level_of_percent(120), 1, 1e-12);
  // Each level multiplies the size by 1.2, so a percentage becomes ln(percent / 100) / ln(1.2):
  // for 50, -0.6931 / 0.1823 = -3.8018. The logarithms round, hence the tolerance.
  EXPECT_NEAR(zoom_level_of_percent(50), -3.8018, 1e-4);
  // Beyond the keys' steps: 25 % and 500 % keep their own levels.
  EXPECT_NEAR(zoom_factor(zoom_level_of_percent(25)), 0.25, 1e-12);
  // 500 % is level 8.83, while level 7 is only about 358 %. Clamping to the keys' range here would
  // break the round trip.
  EXPECT_NEAR(zoom_factor(zoom_level_of_percent(500)), 5, 1e-12);
  // 150 % lies between steps, at about level 2.22, so the conversion must not round to a whole
  // level.
  EXPECT_NEAR(zoom_factor(zoom_level_of_percent(150)), 1.5, 1e-12);
}

}  // namespace
}  // namespace nolm::embedded_browser
