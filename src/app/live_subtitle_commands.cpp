// Starting and stopping the one live-subtitle session, and its commands.
#include "app/live_subtitle_commands.hpp"

#include <atomic>
#include <cstdint>

#include "common/log.hpp"
#include "live_subtitles/live_subtitles.hpp"
#include "live_subtitles/subtitle_window.hpp"

namespace app::live_subtitle_commands {

namespace {

// Counts registered sessions, so a window close posted by one stop never closes the
// window that a start right after it has opened.
std::atomic<std::uint64_t> g_session_generation{0};

}  // namespace

std::expected<void, std::string> start_live_subtitles_internal(const CaptureContext& context, bool with_capture,
                                                               bool mic, bool system) {
  auto& state = *context.app.state;
  std::string position;
  {
    // Held from the check until the new session is stored, so two starts at once cannot both
    // launch a program. It is released before the window is opened, because that work runs through
    // the shell.
    auto slot = state.live_subtitles.lock();
    if (*slot) return std::unexpected(std::string("live subtitles are already active"));
    // Order: live_subtitles, then settings.
    settings::AppSettings settings = *state.settings.lock();
    // Copied out because the window is opened after `settings` has gone out of scope.
    position = settings.subtitle_position;
    auto options = live_subtitles::options_from_settings(settings, with_capture, mic, system);
    auto process = live_subtitles::start(context.app.events, options, context.services.system_audio_program);
    // A failed launch leaves the slot empty and the count unchanged, so the next start is free to
    // try again.
    if (!process) return std::unexpected(process.error());
    *slot = std::move(*process);
    ++g_session_generation;
  }
  platform::shell::Shell& shell = context.shell;
  // Capturing the local `position` by reference relies on `call` waiting for the lambda's result,
  // which is returned from here.
  return platform::shell::call(shell, [&shell, &position] { return live_subtitles::open_subtitle_window(shell, position); });
}

void stop_live_subtitles_internal(const CaptureContext& context, bool only_if_with_capture) {
  std::shared_ptr<live_subtitles::LiveSubtitleProcess> process;
  std::uint64_t generation = 0;
  {
    auto slot = context.app.state->live_subtitles.lock();
    // With `only_if_with_capture`, a session the user started by hand is left running.
    if (!*slot || (only_if_with_capture && !(*slot)->with_capture())) return;
    // Moved out so that the slow stop below runs without the lock. The slot reads as empty from
    // here on, even while the old program is still ending.
    process = std::move(*slot);
    slot->reset();
    // Read under the same lock that start holds when it counts up, so the number belongs to the
    // session just removed.
    generation = g_session_generation.load();
  }
  live_subtitles::stop(std::move(process));
  platform::shell::Shell& shell = context.shell;
  // The lambda may run after this function has returned, so the number is captured by value.
  platform::shell::run_or_post(shell, [&shell, generation] {
    // If session 4 is stopped and a start makes it 5 before this runs, 4 no longer matches and the
    // new window stays open.
    if (g_session_generation.load() == generation) live_subtitles::close_subtitle_window(shell);
  });
}

CommandResult start_live_subtitles(const CaptureContext& context, const StartLiveSubtitlesArgs& args) {
  // Passing false marks the session as not started by a capture.
  auto started = start_live_subtitles_internal(context, false, wants_mic(args.mode), wants_system(args.mode));
  if (!started) return std::unexpected(started.error());
  return common::json::Json(nullptr);
}

CommandResult stop_live_subtitles(const CaptureContext& context) {
  stop_live_subtitles_internal(context, false);
  return common::json::Json(nullptr);
}

CommandResult get_live_subtitle_status(const CaptureContext& context) {
  // True means a session is registered in the slot; its program is not asked.
  return common::json::Json(static_cast<bool>(*context.app.state->live_subtitles.lock()));
}

CommandResult get_translation_status(const CaptureContext& context, const GetTranslationStatusArgs& args) {
  // The page names the dictation language as the source; what is translated is the
  // captions, in their own language.
  auto status = live_subtitles::translation_status(std::string(live_subtitles::kCaptionLanguage), args.target,
                                                   context.services.system_audio_program);
  if (!status) return std::unexpected(status.error());
  return common::json::Json(*status);
}

}  // namespace app::live_subtitle_commands
