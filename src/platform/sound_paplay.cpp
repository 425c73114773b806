// The sound player over paplay.
#include "platform/sound.hpp"

#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"

namespace platform::sound {

std::optional<std::filesystem::path> sound_file(std::string_view name) {
  auto executable = common::paths::current_executable();
  if (!executable) return std::nullopt;
  const auto folder = executable->parent_path();
  const std::string file = std::string(name) + ".wav";
  for (const auto& candidate : {folder / "sounds" / file, folder / ".." / "share" / "tallowmere" / "sounds" / file}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

void PaplaySoundPlayer::play(std::string_view name) {
  auto file = sound_file(name);
  if (!file) return;
  common::process::SpawnOptions options;
  options.stdout_mode = common::process::Stream::Inherit;
  options.stderr_mode = common::process::Stream::Inherit;
  auto child = common::process::Child::spawn({program_, file->string()}, options);
  if (!child) return;
  // Not waited for by the caller; this thread only reaps the player when it ends.
  try {
    std::thread([player = std::move(*child)]() mutable { player.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread: the Child's destructor kills and reaps it rather than leave a zombie.
  }
}

}  // namespace platform::sound
