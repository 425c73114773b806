// The rows of the capture-recording and live-subtitle commands (kCaptureCommandSlot):
// their arguments read here, their bodies in capture_commands and live_subtitle_commands.
#include "app/capture_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/live_subtitle_commands.hpp"

namespace app::commands {

// Fills the command table with the capture, recovery and subtitle commands, pairing a name and a
// place to run with a lambda that makes the call. Lambdas with arguments read them first and
// return fail() for the first one that cannot be read, so a command is not entered with partial
// input. The capture context is built anew from the app at each call.
void register_capture_commands(CommandTable& table) {
  namespace capture = capture_commands;
  namespace subtitles = live_subtitle_commands;

  // On the pool, not the main thread: the start waits for the sound server (up to its
  // time-out when the server is stopped) and for the system-audio program to spawn,
  // and no window may freeze meanwhile.
  table.add({"start_capture_recording", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               // Both arguments are read before anything starts, so a bad showSubtitles is refused
               // while no recording has begun.
               auto mode = args.required<std::string>("mode");
               if (!mode) return fail(mode.error());
               auto show = args.required<bool>("showSubtitles");
               if (!show) return fail(show.error());
               return capture::start_capture_recording(app.capture_context(), {std::move(*mode), *show});
             }});
  // The last field is this row's failure text. stop_capture_recording() catches std::exception
  // itself and builds the same words, so a change to one text needs the same change in the other.
  // recover_capture has such a pair too.
  table.add({"stop_capture_recording", Runs::Pool,
             [](App& app, Args&) { return capture::stop_capture_recording(app.capture_context()); },
             {}, "capture stop task failed: {}"});
  table.add({"get_capture_recording_status", Runs::Pool,
             [](App& app, Args&) { return capture::get_capture_recording_status(app.capture_context()); }});
  table.add({"get_recoverable_captures", Runs::Pool,
             [](App& app, Args&) { return capture::get_recoverable_captures(app.capture_context()); }});
  table.add({"recover_capture", Runs::Pool,
             [](App& app, Args& args) -> InvokeResult {
               auto id = args.required<std::string>("id");
               if (!id) return fail(id.error());
               return capture::recover_capture(app.capture_context(), {std::move(*id)});
             },
             {}, "recovery task failed: {}"});
  table.add({"discard_recoverable_capture", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto id = args.required<std::string>("id");
               if (!id) return fail(id.error());
               return capture::discard_recoverable_capture(app.capture_context(), {std::move(*id)});
             }});

  // The only row marked Runs::Here instead of Runs::Pool, so a slow step added to this command
  // would not be moved to a pool thread.
  table.add({"start_live_subtitles", Runs::Here, [](App& app, Args& args) -> InvokeResult {
               auto mode = args.required<std::string>("mode");
               if (!mode) return fail(mode.error());
               return subtitles::start_live_subtitles(app.capture_context(), {std::move(*mode)});
             }});
  table.add({"stop_live_subtitles", Runs::Pool,
             [](App& app, Args&) { return subtitles::stop_live_subtitles(app.capture_context()); }});
  table.add({"get_live_subtitle_status", Runs::Pool,
             [](App& app, Args&) { return subtitles::get_live_subtitle_status(app.capture_context()); }});
  table.add({"get_translation_status", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto target = args.required<std::string>("target");
               if (!target) return fail(target.error());
               // Reading an optional argument can fail as well, so it is checked like the others;
               // on success the value goes on as it was read, and the command deals with a source
               // that was not given.
               auto source = args.optional<std::string>("source");
               if (!source) return fail(source.error());
               return subtitles::get_translation_status(app.capture_context(), {std::move(*target), std::move(*source)});
             }});
}

}  // namespace app::commands
