// Generated model files and audio shared by the Whisper tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.hpp"

#include "support/test_env.hpp"
#include "transcribe/download.hpp"

namespace whisper_test {

// What the scripted model says for any audio.
inline constexpr const char* kScript = "hello world this is a test";

inline std::filesystem::path model_file(const char* name) { return test_support::fixture_dir() / "whisper" / name; }
inline std::filesystem::path scripted_model() { return model_file("scripted.bin"); }

inline std::string scripted_bytes() { return common::files::read_all(scripted_model()).value(); }

// The scripted model with another file type in its header (the last hyperparameter).
inline std::string with_ftype(std::string bytes, std::int32_t ftype) {
  std::memcpy(bytes.data() + 4 + 10 * 4, &ftype, sizeof ftype);
  return bytes;
}

// Model files that keep whisper.cpp's magic but that it cannot load: given to it, the
// first aborts the process, the second loads with part of a tensor missing.
struct SpoiltModel {
  const char* what;
  std::string bytes;
};
inline std::vector<SpoiltModel> spoilt_models() {
  std::string bytes = scripted_bytes();
  return {{"an invalid weight type", with_ftype(bytes, 5)},
          {"a file truncated inside its tensors", bytes.substr(0, bytes.size() - 1000)}};
}

// Seconds of a quiet tone at 16 kHz.
inline std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(i * 0.05));
  return samples;
}

// An empty models folder in this test's own configuration folder.
inline void reset_models_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(transcribe::download::models_dir(), ignored);
  std::filesystem::create_directories(transcribe::download::models_dir());
}

inline void install_vad(const char* fixture) {
  std::filesystem::copy_file(model_file(fixture), transcribe::download::vad_model_path(),
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace whisper_test
