// Short sounds of the program ("Tink" when a dictation starts recording, "Pop" when
// it stops), played without waiting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sound {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing and returns at once; failures are ignored.
  virtual void play(std::string_view name) = 0;
};

// The sound file "<name>.wav": in "sounds" beside the running program (the build
// folder), else in "../share/tallowmere/sounds" from it (an install prefix).
std::optional<std::filesystem::path> sound_file(std::string_view name);

// Plays with `paplay`; every player process is reaped by a thread of its own.
class PaplaySoundPlayer final : public SoundPlayer {
 public:
  explicit PaplaySoundPlayer(std::string program = "paplay") : program_(std::move(program)) {}
  void play(std::string_view name) override;

 private:
  std::string program_;
};

}  // namespace platform::sound
