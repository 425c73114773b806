// Running tallowmere-cli as a user would, and the files its tests feed it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"

namespace cli_test {

inline constexpr const char* kSpeechRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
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

inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The "go forward ten meters" recording as a 16 kHz mono 16-bit WAV file at `path`.
inline std::filesystem::path write_sample_wav(const std::filesystem::path& path) {
  auto pcm = common::files::read_all(kSpeechRaw);
  EXPECT_TRUE(pcm) << kSpeechRaw;
  std::string wav = "RIFF";
  const auto data_size = static_cast<std::uint32_t>(pcm ? pcm->size() : 0);
  put_le(wav, 36 + data_size, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);          // PCM
  put_le(wav, 1, 2);          // mono
  put_le(wav, 16000, 4);      // rate
  put_le(wav, 16000 * 2, 4);  // bytes per second
  put_le(wav, 2, 2);          // block size
  put_le(wav, 16, 2);         // bits
  wav += "data";
  put_le(wav, data_size, 4);
  if (pcm) wav += *pcm;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << wav;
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
