// The live-subtitle commands and the start and stop that the capture recording
// shares with them: one session at a time in the state's `live_subtitles` slot.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/capture_context.hpp"

namespace app::live_subtitle_commands {

struct StartLiveSubtitlesArgs {
  std::string mode;  // "mic", "system", anything else both
};

struct GetTranslationStatusArgs {
  std::string target;
  std::optional<std::string> source;  // the page's dictation language; the captions' own is asked
};

// Registers a new session and opens (or shows) the subtitle window: "live subtitles
// are already active" while one is registered; "could not open subtitle window: {}"
// leaves the session running. Runs on any thread holding no lock of the state.
std::expected<void, std::string> start_live_subtitles_internal(const CaptureContext& context, bool with_capture,
                                                               bool mic, bool system);
// Takes the session out of the slot (when there is one and, with
// `only_if_with_capture`, a capture started it), ends its program (up to about 3 s)
// and closes the window on the main thread. Never on the main thread itself.
void stop_live_subtitles_internal(const CaptureContext& context, bool only_if_with_capture);

// -> null. Main thread.
CommandResult start_live_subtitles(const CaptureContext& context, const StartLiveSubtitlesArgs& args);
// -> null. Blocks up to about 3 s: run it on the worker pool.
CommandResult stop_live_subtitles(const CaptureContext& context);
// -> bool. Any thread.
CommandResult get_live_subtitle_status(const CaptureContext& context);
// -> {"status","source","target"} of the pair from the captions' language into
// `target`. Waits for the program: run it on the worker pool.
CommandResult get_translation_status(const CaptureContext& context, const GetTranslationStatusArgs& args);

}  // namespace app::live_subtitle_commands
