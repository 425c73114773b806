// Finding a companion program (the speech, language-model and system-audio programs):
// beside the running executable, under its plain name or its target-suffixed name.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace common::companion {

struct Program {
  std::string_view name;           // "tallowmere-apple-speech"
  std::string_view suffixed_name;  // the same with the target suffix, as bundled
  std::string_view not_found;      // the text when neither is found
};

inline constexpr Program kSpeechProgram{"tallowmere-apple-speech", "tallowmere-apple-speech-aarch64-apple-darwin",
                                        "Apple SpeechAnalyzer helper is not bundled."};
inline constexpr Program kLanguageModelProgram{"tallowmere-apple-llm", "tallowmere-apple-llm-aarch64-apple-darwin",
                                               "Apple Foundation Models helper is not bundled."};
inline constexpr Program kSystemAudioProgram{"tallowmere-system-audio", "tallowmere-system-audio-aarch64-apple-darwin",
                                             "System audio helper is not bundled."};

// In `folder`: the plain name, then the suffixed name; then the suffixed name in each
// of `extra_folders` in turn. Shipped programs pass no extra folder and so never look
// into a build or source tree; tests pass one to check the order.
std::expected<std::filesystem::path, std::string> locate_in(const Program& program, const std::filesystem::path& folder,
                                                            std::span<const std::filesystem::path> extra_folders = {});

// locate_in the running executable's folder.
std::expected<std::filesystem::path, std::string> locate(const Program& program);

}  // namespace common::companion
