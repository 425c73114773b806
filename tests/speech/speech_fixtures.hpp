// Running the speech program as a child and making the sample files it reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"

namespace speech_test {

inline std::filesystem::path program() { return test_support::bin_dir() / "tallowmere-apple-speech"; }

// Returns the output whatever the exit status, which is left for the caller to check. If the
// program cannot be run at all, the test is marked as failed and the caller gets a default Output,
// so its own checks still run.
inline common::process::Output run_program(const std::vector<std::string>& arguments,
                                           std::vector<std::string> extra_env = {}) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto out = common::process::run(argv, {.extra_env = std::move(extra_env)});
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : common::process::Output{};
}

// Creates the folder on each call, which does nothing when it exists, so callers may use the path
// at once.
inline std::filesystem::path work_dir() {
  auto dir = test_support::test_root() / "speech";
  std::filesystem::create_directories(dir);
  return dir;
}

// Replaces an earlier file of the same name. The unnamed stream is closed at the end of its
// statement, so the bytes are written out before a program is given the path.
inline std::filesystem::path write_bytes(const std::string& name, const std::string& bytes) {
  auto path = work_dir() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Writes the floats as they lie in memory, with no header, so the file's length is four bytes for
// each sample.
inline std::filesystem::path write_f32(const std::string& name, const std::vector<float>& samples) {
  return write_bytes(name, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
}

// Bytes after the last whole float are dropped: 10 bytes give 2 samples. Callers that care check
// the remainder themselves. Copying avoids reading floats through a char pointer that may not be
// aligned for them.
inline std::vector<float> read_f32(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// One of the test recordings (16 kHz, 16-bit), by name, as floats.
inline std::vector<float> recording_samples(const std::string& name) {
  auto raw = common::files::read_all(std::string(test_support::kRecordingsDir) + "/" + name + ".raw");
  EXPECT_TRUE(raw) << "pocketsphinx-testdata is not installed";
  return test_support::s16_as_floats(raw.value_or(""));
}

// The recording "go forward ten meters".
inline std::vector<float> go_forward_samples() { return recording_samples("goforward"); }

// Runs ffmpeg to make a fixture; fails the test when it cannot.
inline std::filesystem::path make_with_ffmpeg(const std::string& name, std::vector<std::string> arguments) {
  // The caller's arguments go between the common options and the output path, which ffmpeg expects
  // last. "-y" replaces a file left from before instead of asking, and "-nostdin" keeps ffmpeg off
  // the test's own input.
  auto path = work_dir() / name;
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(path.string());
  auto out = common::process::run(argv);
  EXPECT_TRUE(out && out->status.success()) << name << ": " << (out ? out->stderr_text : out.error().message);
  return path;
}

}  // namespace speech_test
