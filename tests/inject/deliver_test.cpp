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

// Delivers texts through fakes and checks which steps run, in what order, and what is logged. The
// clipboard is written first, and a failure there ends the delivery. With auto-paste on, the trust
// check follows, then insertion through accessibility, then a paste by keys if insertion fails.
// When both fail, or without trust, the result is CopiedToClipboard. The fixture's platform shares
// its fakes, so each test sets their errors beforehand and reads their calls afterwards.
struct Delivery : testing::Test {
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility = std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeKeys> keys = std::make_shared<platform::fake::FakeKeys>();
  inject::Platform platform{clipboard, accessibility, keys};

  // Checks the target of every captured line, not only of the warnings, so a line logged under
  // another target fails the test too.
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
  // The last argument turns auto-paste on. With false, delivery ends after the clipboard.
  auto outcome = inject::deliver_text(platform, "go forward", false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, DeliveryOutcome::CopiedToClipboard);
  EXPECT_EQ(clipboard->text(), "go forward");
  EXPECT_THAT(accessibility->calls(), IsEmpty());  // not even the trust check
  EXPECT_EQ(keys->pastes(), 0);
}

TEST_F(Delivery, UntrustedCopiesWithoutAWarning) {
  accessibility->trusted = false;
  test_support::LogCapture log;
  // An expected compares equal to a plain value only when it holds one, so this also fails on an
  // error.
  EXPECT_EQ(inject::deliver_text(platform, "x", true), DeliveryOutcome::CopiedToClipboard);
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted"));
  EXPECT_EQ(keys->pastes(), 0);
  // Missing trust is an ordinary outcome: it leaves no log line at any level.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Delivery, InsertionThenPasteThenClipboard) {
  struct Case {
    const char* name;
    std::optional<std::string> insert_error;
    std::optional<std::string> paste_error;
    DeliveryOutcome outcome;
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
    // The paste count would carry over from the row before, so each row gets new keys. The
    // platform holds its own pointer and must be pointed at them as well.
    keys = std::make_shared<platform::fake::FakeKeys>();
    platform.keys = keys;
    accessibility->insert_error = c.insert_error;
    keys->paste_error = c.paste_error;
    test_support::LogCapture log;
    auto outcome = inject::deliver_text(platform, "ten meters", true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    // Counts attempts: the "neither" row expects 1 although its paste fails.
    EXPECT_EQ(keys->pastes(), c.pastes);
    EXPECT_EQ(warnings(log), c.warnings);
    EXPECT_EQ(clipboard->text(), "ten meters");  // the clipboard holds it whatever the outcome
  }
}

TEST_F(Delivery, AClipboardFailureFailsTheDeliveryAndNothingElseIsTried) {
  clipboard->fail_with = "no display";
  auto outcome = inject::deliver_text(platform, "x", true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "clipboard error: no display");
  // Not even the trust check has run, which shows that the clipboard comes first.
  EXPECT_THAT(accessibility->calls(), IsEmpty());
  EXPECT_EQ(keys->pastes(), 0);
}

TEST_F(Delivery, AnEmptyTextIsDeliveredLikeAnyOther) {
  EXPECT_EQ(inject::deliver_text(platform, "", true), DeliveryOutcome::Pasted);
  EXPECT_EQ(clipboard->text(), "");
  // "insert:" is the recorded call followed by the empty text.
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted", "insert:"));
}

TEST_F(Delivery, TrustGoesThroughTheAccessibilityInterface) {
  EXPECT_TRUE(inject::accessibility::is_trusted(platform));
  accessibility->trusted = false;
  EXPECT_FALSE(inject::accessibility::request_trust(platform));
  // A platform without an accessibility object answers false. It also leaves no call behind, so
  // the list below has two entries for three questions.
  EXPECT_FALSE(inject::accessibility::is_trusted(inject::Platform{}));
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted", "request_trust"));
}

}  // namespace
