// The linked whisper.cpp build answers.
#include <gtest/gtest.h>

#include "transcribe/whisper_info.hpp"

TEST(WhisperBuild, IsLinkedAndReportsItsVersion) {
  EXPECT_EQ(transcribe::whisper_info::version(), "1.9.1");
  EXPECT_FALSE(transcribe::whisper_info::system_info().empty());
}
