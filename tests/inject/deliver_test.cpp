// Delivering a text through the fake clipboard, accessibility interface and keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inject/inject.hpp"
#include "platform/fake/fake_dictation.hpp"
#include "support/log_capture.hpp"

namespace {

using inject::DeliveryOutcome;
using testing::ElementsAre;
using testing::IsEmpty;

// Each test gets fresh fakes from this fixture, sets the failures or window it needs on them,
// calls inject::deliver_text and then reads back what the fakes recorded. The order the tests pin
// down is clipboard first, then the trust check, then insertion, then typing or Ctrl+V. The
// fixture and the platform point at the same fakes, so a test that replaces one must replace it in
// both. The platform is declared last because members are initialized in declaration order and it
// is built from the other three.
struct Delivery : testing::Test {
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility = std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeKeys> keys = std::make_shared<platform::fake::FakeKeys>();
  inject::Platform platform{clipboard, accessibility, keys};

  // Checks the target of every captured line, whatever its level, but returns the messages of
  // warnings alone, in log order. A delivery that also logs at another level therefore still
  // matches a table of warnings.
  std::vector<std::string> warnings(const test_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.target, "tallowmere_lib::inject");
      if (line.level == common::log::Level::Warn) out.push_back(line.message);
    }
    return out;
  }
};

TEST_F(Delivery, WithoutAutoPasteOnlyTheClipboardIsTouched) {
  auto outcome = inject::deliver_text(platform, "go forward", false);
  // The outcome is dereferenced next, so a failed delivery has to end the test here.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, DeliveryOutcome::CopiedToClipboard);
  EXPECT_EQ(clipboard->text(), "go forward");
  EXPECT_THAT(accessibility->calls(), IsEmpty());  // not even the trust check
  EXPECT_EQ(keys->pastes(), 0);
}

TEST_F(Delivery, UntrustedCopiesWithoutAWarning) {
  accessibility->trusted = false;
  // Capturing starts before the call, so that the empty list below covers everything the delivery
  // logs, at any level.
  test_support::LogCapture log;
  EXPECT_EQ(inject::deliver_text(platform, "x", true), DeliveryOutcome::CopiedToClipboard);
  // The list is exact: once the trust check says no, no insertion is tried.
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted"));
  EXPECT_EQ(keys->pastes(), 0);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Each row lets one more way fail. In "neither", insertion fails, the paste fails with "no X
// display", and the text is left on the clipboard with one warning for each failed way.
TEST_F(Delivery, InsertionThenPasteThenClipboard) {
  struct Case {
    const char* name;
    std::optional<std::string> insert_error;
    std::optional<std::string> paste_error;
    DeliveryOutcome outcome;
    // Counts attempts, not successes: the row "neither" expects 1 although its paste fails.
    int pastes;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"inserted", std::nullopt, std::nullopt, DeliveryOutcome::Pasted, 0, {}},
      {"pasted", "no focused UI element", std::nullopt, DeliveryOutcome::Pasted, 1,
       {"AX insertion failed, falling back to paste: no focused UI element"}},
      {"neither", "no focused UI element", "no X display", DeliveryOutcome::CopiedToClipboard, 1,
       {"AX insertion failed, falling back to paste: no focused UI element",
        "auto-paste failed, falling back to clipboard: no X display"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The paste count grows over the life of a fake, so each row starts with a new one. The
    // platform keeps its own pointer and has to be given the new fake too, or the delivery would
    // go on using the previous row's.
    keys = std::make_shared<platform::fake::FakeKeys>();
    platform.keys = keys;
    // Both errors are assigned in every row, since an empty one must clear what an earlier row set
    // on the shared accessibility fake.
    accessibility->insert_error = c.insert_error;
    keys->paste_error = c.paste_error;
    test_support::LogCapture log;
    auto outcome = inject::deliver_text(platform, "ten meters", true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(keys->pastes(), c.pastes);
    EXPECT_EQ(warnings(log), c.warnings);
    EXPECT_EQ(clipboard->text(), "ten meters");  // the clipboard holds it whatever the outcome
  }
}

// The way the text takes once insertion failed, by what is known of the focused
// window, and what the log says.
TEST_F(Delivery, TerminalsAreTypedIntoOtherWindowsGetCtrlVAndNoWindowGetsNothing) {
  using platform::keys::FocusedWindow;
  // One row of the table. The insertion error comes last and has a default, so that only rows
  // which depend on another error name it. It matters to the choice: "role terminal" and "role
  // unknown" have the same window and role, but the first says that a focused element exists and
  // is typed into, while the second says there is none and gets Ctrl+V.
  struct Case {
    const char* name;
    // An error here stands for a focused window that could not be found. The delivery then presses
    // no keys and gives this error as the reason in its last log line.
    std::expected<FocusedWindow, std::string> window;
    std::expected<std::string, std::string> role;
    std::optional<std::string> type_error;
    DeliveryOutcome outcome;
    int pastes;
    // What was handed to the fake for typing, failed attempts included: "typing fails" expects the
    // text here and still ends with CopiedToClipboard.
    std::vector<std::string> typed;
    std::vector<std::string> lines;
    std::string insert_error = "no focused UI element";
  };
  // The next word in the log names the way chosen, "typing" or "paste". It says "paste" also when
  // no window has the focus, although no paste is then made.
  const std::string ax = "AX insertion failed, falling back to ";
  const std::vector<Case> cases{
      {"xterm", FocusedWindow{"xterm", "XTerm", true}, std::string("filler"), std::nullopt, DeliveryOutcome::Pasted, 0,
       {"ten meters"}, {ax + "typing: no focused UI element", "text typed into the terminal XTerm"}},
      // Named as a terminal, though its process could not be looked at.
      {"urxvt by name", FocusedWindow{"urxvt", "URxvt", false}, std::string("filler"), std::nullopt,
       DeliveryOutcome::Pasted, 0, {"ten meters"}, {ax + "typing: no focused UI element", "text typed into the terminal URxvt"}},
      {"kitty by name", FocusedWindow{"kitty", "kitty", false}, std::string("filler"), std::nullopt,
       DeliveryOutcome::Pasted, 0, {"ten meters"}, {ax + "typing: no focused UI element", "text typed into the terminal kitty"}},
      // A terminal no one listed: its program holds a pseudo-terminal.
      {"unlisted terminal", FocusedWindow{"shellbox", "Shellbox", true}, std::string("filler"), std::nullopt,
       DeliveryOutcome::Pasted, 0, {"ten meters"},
       {ax + "typing: no focused UI element", "text typed into the terminal Shellbox"}},
      // Only the accessible role tells.
      {"role terminal", FocusedWindow{"vteapp", "Vteapp", false}, std::string("terminal"), std::nullopt,
       DeliveryOutcome::Pasted, 0, {"ten meters"},
       {ax + "typing: focused element does not expose editable text", "text typed into the terminal Vteapp"},
       "focused element does not expose editable text"},
      // With no focused object the role is not looked for.
      {"role unknown", FocusedWindow{"vteapp", "Vteapp", false}, std::string("terminal"), std::nullopt,
       DeliveryOutcome::Pasted, 1, {}, {ax + "paste: no focused UI element", "text pasted with Ctrl+V into Vteapp"}},
      {"editor", FocusedWindow{"gedit", "Gedit", false}, std::string("text"), std::nullopt, DeliveryOutcome::Pasted, 1,
       {}, {ax + "paste: no focused UI element", "text pasted with Ctrl+V into Gedit"}},
      // A browser's application window for a page whose address says "terminal".
      {"browser app", FocusedWindow{"crx_terminal.example.org", "Chromium", false}, std::string("frame"),
       std::nullopt, DeliveryOutcome::Pasted, 1, {},
       {ax + "paste: focused element does not expose editable text", "text pasted with Ctrl+V into Chromium"},
       "focused element does not expose editable text"},
      {"editor without a role", FocusedWindow{"gedit", "Gedit", false}, std::unexpected(std::string("no window is active")),
       std::nullopt, DeliveryOutcome::Pasted, 1, {}, {ax + "paste: no focused UI element", "text pasted with Ctrl+V into Gedit"}},
      {"no focused window", std::unexpected(std::string("no window has the keyboard focus")), std::string("filler"),
       std::nullopt, DeliveryOutcome::CopiedToClipboard, 0, {},
       {ax + "paste: no focused UI element", "auto-paste failed, falling back to clipboard: no window has the keyboard focus"}},
      {"typing fails", FocusedWindow{"xterm", "XTerm", true}, std::string("filler"),
       std::string("the keyboard has no key for U+65E5 and no spare key to map it to"), DeliveryOutcome::CopiedToClipboard,
       0, {"ten meters"},
       {ax + "typing: no focused UI element",
        "typing failed, falling back to clipboard: the keyboard has no key for U+65E5 and no spare key to map it to"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys = std::make_shared<platform::fake::FakeKeys>();
    platform.keys = keys;
    keys->window = c.window;
    keys->type_error = c.type_error;
    accessibility->insert_error = c.insert_error;
    accessibility->role = c.role;
    // The clipboard must accept the next call, which replaces the text left by the row before.
    // Without that other text the last check of the loop would pass on a leftover copy.
    clipboard->fail_with.reset();
    (void)clipboard->set_text("earlier");
    test_support::LogCapture log;
    auto outcome = inject::deliver_text(platform, "ten meters", true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(keys->pastes(), c.pastes);
    EXPECT_EQ(keys->typed(), c.typed);
    std::vector<std::string> lines;
    // Messages of all levels are kept here, unlike in warnings(), because the line that reports a
    // successful typing or paste is part of what is checked.
    for (const auto& line : log.lines()) lines.push_back(line.message);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(clipboard->text(), "ten meters");  // copied before any way was tried
  }
}

// In a shell a typed line break would run what stands before it, so the text must arrive as one
// line. Traced through: the CR LF pair becomes one space and the tab another, giving two after
// "x"; Escape goes but the printable "[2~" behind it stays; the line separator U+2028 becomes a
// space beside the one already there.
TEST_F(Delivery, TheTextTypedIntoATerminalHoldsNoControlCharacters) {
  keys->window = platform::keys::FocusedWindow{"xterm", "XTerm", true};
  accessibility->insert_error = "focused element does not expose editable text";
  // The literal is split before "end" because "e" is a hexadecimal digit and would otherwise be
  // read as part of the escape \x85.
  const std::string text = "ls\nrm -rf x\r\n\tcaf\xC3\xA9\x03\x16\x1B[2~\x7F\xC2\x85" "end\xE2\x80\xA8 \xE6\x97\xA5\xFF";
  EXPECT_EQ(inject::deliver_text(platform, text, true), DeliveryOutcome::Pasted);
  // Each line break and tab a space, Ctrl+C, Ctrl+V, Escape, DEL and NEL gone, an
  // invalid byte a replacement character; the clipboard keeps the text as it was.
  EXPECT_THAT(keys->typed(), ElementsAre("ls rm -rf x  caf\xC3\xA9[2~ end  \xE6\x97\xA5\xEF\xBF\xBD"));
  EXPECT_EQ(clipboard->text(), text);
  EXPECT_EQ(keys->pastes(), 0);
}

// The clipboard copy is what every later way falls back to, so without it the delivery stops with
// an error instead of an outcome.
TEST_F(Delivery, AClipboardFailureFailsTheDeliveryAndNothingElseIsTried) {
  clipboard->fail_with = "no display";
  auto outcome = inject::deliver_text(platform, "x", true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "clipboard error: no display");
  // The clipboard comes before the trust check, so not even that is recorded.
  EXPECT_THAT(accessibility->calls(), IsEmpty());
  EXPECT_EQ(keys->pastes(), 0);
}

TEST_F(Delivery, AnEmptyTextIsDeliveredLikeAnyOther) {
  EXPECT_EQ(inject::deliver_text(platform, "", true), DeliveryOutcome::Pasted);
  EXPECT_EQ(clipboard->text(), "");
  // The fake records the inserted text after the colon; nothing follows it here, which shows that
  // the empty text was really passed on and not skipped.
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted", "insert:"));
}

TEST_F(Delivery, TrustGoesThroughTheAccessibilityInterface) {
  EXPECT_TRUE(inject::accessibility::is_trusted(platform));
  accessibility->trusted = false;
  EXPECT_FALSE(inject::accessibility::request_trust(platform));
  // A platform without an accessibility interface counts as not trusted. This call never reaches
  // the fake, which is why the list below has two entries for three calls.
  EXPECT_FALSE(inject::accessibility::is_trusted(inject::Platform{}));
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted", "request_trust"));
}

}  // namespace
