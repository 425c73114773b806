// Where the overlay goes, and how shortcut texts parse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hotkey/hotkey.hpp"
#include "platform/shortcut.hpp"

namespace {

using platform::shell::Monitor;
using platform::shell::PhysicalPosition;
using settings::OverlayPosition;

// Tables of cases pin down two pure functions, and each row is traced by its name or text so that
// a failure tells which one broke. Placement takes the saved position, the monitors and the
// current monitor. A saved position is kept when the whole overlay, 240 x 48 px at scale 1, fits
// on one of the monitors with 72 px left below it. Otherwise the overlay is centred on the current
// monitor, and without one it is not moved. The shortcut parser is checked for accepted spellings,
// for the canonical text written back and for the exact error messages.
TEST(OverlayPlacement, FitsOrCentresOnTheCurrentMonitor) {
  // The fields are x, y, width, height and scale, in physical pixels. Centring here gives x =
  // (1920 - 240) / 2 = 840 and y = 1080 - 120 = 960.
  const Monitor full_hd{0, 0, 1920, 1080, 1.0};
  const Monitor full_hd_scaled{0, 0, 3840, 2160, 2.0};  // 1920 x 1080 logical
  const Monitor second{1920, 0, 1280, 1024, 1.0};
  struct Case {
    const char* name;
    std::optional<OverlayPosition> saved;
    std::vector<Monitor> monitors;
    std::optional<Monitor> current;
    std::optional<PhysicalPosition> expected;
  };
  // The fitting rows sit on the limits: 1680 + 240 = 1920 and 960 + 48 + 72 = 1080 just fit, and
  // one pixel more falls back to the centre. At scale 2 the overlay is 480 px wide, so 3500 + 480
  // = 3980 passes the edge at 3840. On a monitor 100 px wide, centring gives (100 - 240) / 2 =
  // -70, which is kept although it is off the screen.
  const std::vector<Case> cases{
      {"never placed: centred, 120 px above the bottom", std::nullopt, {full_hd}, full_hd, PhysicalPosition{840, 960}},
      {"scale 2: the overlay is 480 x 96 physical", std::nullopt, {full_hd_scaled}, full_hd_scaled,
       PhysicalPosition{1680, 1920}},
      {"saved and fitting", OverlayPosition{100, 100}, {full_hd}, full_hd, PhysicalPosition{100, 100}},
      {"saved, last place that fits above the 72 px", OverlayPosition{1680, 960}, {full_hd}, full_hd,
       PhysicalPosition{1680, 960}},
      {"saved within 72 px of the bottom", OverlayPosition{100, 961}, {full_hd}, full_hd, PhysicalPosition{840, 960}},
      {"saved past the right edge", OverlayPosition{1681, 100}, {full_hd}, full_hd, PhysicalPosition{840, 960}},
      {"saved at scale 2 where only a 240 px overlay would fit", OverlayPosition{3500, 100}, {full_hd_scaled},
       full_hd_scaled, PhysicalPosition{1680, 1920}},
      {"saved on the second monitor", OverlayPosition{2000, 100}, {full_hd, second}, full_hd,
       PhysicalPosition{2000, 100}},
      {"second monitor unplugged", OverlayPosition{2000, 100}, {full_hd}, full_hd, PhysicalPosition{840, 960}},
      {"centred on the second monitor it is on", std::nullopt, {full_hd, second}, second,
       PhysicalPosition{1920 + 520, 904}},
      {"fractions toward zero", OverlayPosition{100.9, 200.7}, {full_hd}, full_hd, PhysicalPosition{100, 200}},
      {"a huge value saturates and does not fit", OverlayPosition{1e12, -1e12}, {full_hd}, full_hd,
       PhysicalPosition{840, 960}},
      {"no monitor holds the overlay: not moved", OverlayPosition{5000, 5000}, {full_hd}, std::nullopt, std::nullopt},
      {"monitor narrower than the overlay", std::nullopt, {Monitor{0, 0, 100, 400, 1.0}}, Monitor{0, 0, 100, 400, 1.0},
       PhysicalPosition{-70, 280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = hotkey::overlay_placement(c.saved, c.monitors, c.current);
    // Stops on a mismatch, so c.expected is known to hold a value when the block below reads it.
    ASSERT_EQ(placed.has_value(), c.expected.has_value());
    if (placed) {
      EXPECT_EQ(placed->x, c.expected->x);
      EXPECT_EQ(placed->y, c.expected->y);
    }
  }
}

// Case is ignored, modifiers may come in any order, "control" and "option" are aliases, and a key
// may stand alone with modifiers 0.
TEST(ShortcutText, ParsesTheSettingsGrammar) {
  using platform::shortcut::Alt;
  using platform::shortcut::Ctrl;
  using platform::shortcut::Shift;
  using platform::shortcut::Super;
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    const char* key;
  };
  // In "ctrl++" the first plus separates and the second is the key. A single non-ASCII character
  // is accepted as a key as well.
  for (const auto& c : {Case{"alt+d", Alt, "d"}, Case{"Alt+D", Alt, "d"}, Case{"ctrl+shift+space", Ctrl | Shift, "space"},
                        Case{"shift+ctrl+Space", Ctrl | Shift, "space"}, Case{"super+arrowup", Super, "arrowup"},
                        Case{"ctrl+alt+shift+super+9", Ctrl | Alt | Shift | Super, "9"}, Case{"alt+∂", Alt, "∂"},
                        Case{"ctrl++", Ctrl, "+"}, Case{"control+option+enter", Ctrl | Alt, "enter"}, Case{"f", 0, "f"}}) {
    SCOPED_TRACE(c.text);
    auto parsed = platform::shortcut::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
  // Writing back uses a fixed modifier order and lower case, whatever the input looked like.
  EXPECT_EQ(platform::shortcut::to_string(*platform::shortcut::parse_accelerator("Shift+Super+Ctrl+X")),
            "ctrl+shift+super+x");

  struct Bad {
    const char* text;
    const char* error;
  };
  // "alt+" ends in a separator with no key, unlike "ctrl++" above. Messages quote the input
  // unchanged, even a byte that is not valid UTF-8.
  for (const auto& c : {Bad{"", "empty shortcut"}, Bad{"alt+", R"(no key in "alt+")"},
                        Bad{"hyper+d", R"(unknown modifier "hyper" in "hyper+d")"},
                        Bad{"alt+alt+d", R"(modifier "alt" given twice in "alt+alt+d")"},
                        Bad{"alt+f13", R"(unknown key "f13" in "alt+f13")"}, Bad{"alt+\xff", "unknown key \"\xff\" in \"alt+\xff\""}}) {
    SCOPED_TRACE(c.text);
    auto parsed = platform::shortcut::parse_accelerator(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
