// Running tallowmere-cli as a user would, and the files its tests feed it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "support/wav.hpp"

namespace cli_test {

inline constexpr const char* kSpeechText = "go forward ten meters";

inline std::filesystem::path cli_program() { return test_support::bin_dir() / "tallowmere-cli"; }

// Runs `program` (the built one unless given) with `args`; a start failure fails the test.
inline common::process::Output run_cli(std::vector<std::string> args, common::process::RunOptions options = {},
                                       const std::filesystem::path& program = cli_program()) {
  args.insert(args.begin(), program.string());
  if (!options.timeout) options.timeout = std::chrono::seconds(120);
  auto out = common::process::run(args, options);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : common::process::Output{};
}

inline std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The "go forward ten meters" recording as a 16 kHz mono 16-bit WAV file at `path`.
inline std::filesystem::path write_sample_wav(const std::filesystem::path& path) {
  auto pcm = common::files::read_all(test_support::kGoForwardRaw);
  EXPECT_TRUE(pcm) << test_support::kGoForwardRaw;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << test_support::wav(1, 1, 16000, 16, pcm.value_or(""));
  return path;
}

// Parses a printed JSON document, checking the house form: two-space indent, one final newline.
inline common::json::Json parse_printed(const std::string& text) {
  EXPECT_TRUE(text.ends_with("}\n") || text.ends_with("]\n")) << text;
  EXPECT_FALSE(text.ends_with("\n\n")) << text;
  if (text.size() > 2 && (text[0] == '{' || text[0] == '[') && text[1] == '\n') {
    EXPECT_TRUE(text.substr(2).starts_with("  ")) << text;
  }
  auto value = common::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : common::json::Json();
}

}  // namespace cli_test
