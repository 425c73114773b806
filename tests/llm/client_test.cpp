// The summarizer's client against the real language-model program beside this test:
// on Linux the device has no on-device model, and every path reports that.
#include <filesystem>

#include <gtest/gtest.h>

#include "summarize/apple_llm.hpp"
#include "summarize/summarizer.hpp"
#include "support/test_env.hpp"

namespace {

namespace llm = summarize::apple_llm;
using summarize::SummarizeError;

constexpr const char* kNoModel = "This device does not support Apple Intelligence.";

TEST(LlmClientWithRealProgram, ReportsTheDeviceAsUnavailable) {
  auto path = llm::helper_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, test_support::bin_dir() / "tallowmere-apple-llm");

  auto status = llm::availability();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->status, "unavailable");
  EXPECT_EQ(status->reason, kNoModel);
  EXPECT_EQ(llm::unavailable_reason(), kNoModel);

  auto extract = llm::run("extract", "You: we ship on Friday.", std::string("en"));
  ASSERT_FALSE(extract.has_value());
  EXPECT_EQ(extract.error(), SummarizeError::unavailable(kNoModel));

  // The program's own refusal of blank input is a failure, not unavailability.
  auto blank = llm::run("synthesize", " \n", std::nullopt);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), SummarizeError::failed("Transcript is empty."));

  auto summary = summarize::generate("You: we ship on Friday.\nOthers: agreed.", std::nullopt);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), SummarizeError::unavailable(kNoModel));

  for (const auto& entry : std::filesystem::directory_iterator(test_support::test_root() / "tmp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tallowmere-summary-")) << entry.path();
  }
}

}  // namespace
