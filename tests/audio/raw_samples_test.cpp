// The ".f32" byte format: little-endian floats, clamped on reading, torn tail dropped.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "support/test_env.hpp"

namespace {

namespace raw = audio::raw_samples;

// Checks the codec in memory first, from exact bytes to decoded values, and then through a file,
// where reading must apply the same clamp and a missing path must give the system's error text.
TEST(RawSamples, EncodesLittleEndianAndDecodesWithClampAndTornTail) {
  const std::string bytes = raw::encode(std::vector<float>{1.0f, -2.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f});
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f

  // 16 + 3 = 19 bytes hold four whole floats; the last three bytes cannot form a fifth.
  auto decoded = raw::decode(bytes + std::string("\x01\x02\x03", 3));
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0], 1.0f);
  EXPECT_EQ(decoded[1], -1.0f);
  // NaN passes through the clamp, and needs isnan because it never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(decoded[2]));
  EXPECT_EQ(decoded[3], 0.25f);
  EXPECT_TRUE(raw::decode(std::string("\x01\x02", 2)).empty());
}

TEST(RawSamples, ReadsFilesAndReportsMissingOnes) {
  const auto path = test_support::test_root() / "samples.f32";
  ASSERT_TRUE(common::files::write_atomically(path, raw::encode(std::vector<float>{0.5f, 3.0f})));
  auto read = raw::read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<float>{0.5f, 1.0f}));
  auto missing = raw::read_file(test_support::test_root() / "nope.f32");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
