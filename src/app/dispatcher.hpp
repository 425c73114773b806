// The command layer: the table of the pages' commands, exact lookup by name, where
// each runs (the main thread, or the worker pool with its arguments read inside the
// task) and the answer of every call.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "app/command_args.hpp"
#include "app/serial_lane.hpp"
#include "platform/shell.hpp"

namespace app::commands {

using platform::shell::InvokeResult;

// Here: to completion on the thread that delivers the call (the main thread); only
// for bodies that neither wait for a lock of the state nor for a child program.
// Pool: one task on the worker pool, which reads the arguments, runs the body and answers.
enum class Runs { Here, Pool };

using Body = std::function<InvokeResult(App& app, Args& args)>;

struct Command {
  std::string name;
  Runs runs = Runs::Here;
  Body body;
  // Argument keys whose values are byte arrays (read without a document).
  std::vector<std::string_view> byte_keys;
  // The frame of a pool task that failed with an exception: "import task failed: {}".
  std::string task_failure = "command task failed: {}";
  // Pool only: calls of this command run one at a time, in the order they arrived.
  bool in_order = false;
  // Waits long (another program, the network, long work): its pool task holds one of
  // the pool's few waiting places, and the call is refused as busy when none is free.
  bool waits = false;
};

class CommandTable {
 public:
  // A later command of the same name replaces the earlier one.
  void add(Command command);
  // Exact, case-sensitive; names outside 8 to 31 characters are unknown at once.
  const Command* find(std::string_view name) const;
  Command* find(std::string_view name);
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> commands_;
};

// The commands of the capture recording and of live subtitles, registered by
// register_capture_commands (capture_command_slot.cpp) over their own module.
inline constexpr std::array<std::string_view, 10> kCaptureCommandSlot{
    "start_capture_recording", "stop_capture_recording",    "get_capture_recording_status",
    "get_recoverable_captures", "recover_capture",           "discard_recoverable_capture",
    "start_live_subtitles",     "stop_live_subtitles",       "get_live_subtitle_status",
    "get_translation_status",
};

// The pool commands that wait long (marked by build_command_table). Stopping a
// capture or live subtitles is not among them, though it waits for a program: a stop
// must always find a thread.
inline constexpr std::array<std::string_view, 20> kWaitingCommands{
    "download_model_cmd",
    "get_apple_supported_languages",
    "check_mic_permission",
    "check_accessibility",
    "request_accessibility",
    "is_ffmpeg_available",
    "get_input_devices",
    "probe_system_audio_capture",
    "record_system_audio_capture",
    "get_system_audio_capture_status",
    "get_transcription_engines",
    "get_summary_availability",
    "get_translation_status",
    "open_translation_settings",
    "recover_capture",
    "import_media_file_path",
    "import_audio_file",
    "export_subtitled_video",
    "export_subtitled_video_path",
    "export_subtitled_video_to_path",
};

// Arguments longer than this make any pool call long work (their reading alone takes
// a while): it needs a waiting place like the commands above.
inline constexpr std::size_t kLargeArgumentBytes = 1u << 20;
// Commands that run on the main thread take a few names, flags and paths: longer
// arguments are refused before they are read.
inline constexpr std::size_t kMaxArgumentBytesHere = 64u << 10;

// The capture and live-subtitle rows.
void register_capture_commands(CommandTable& table);

// Our own groups of rows.
void add_settings_commands(CommandTable& table);
void add_library_commands(CommandTable& table);
void add_job_commands(CommandTable& table);
void add_system_commands(CommandTable& table);

// Every command: our own rows and the capture slot.
CommandTable build_command_table();

// What the shell calls for every page call, on the main thread and in the order the
// pages sent them; calls are started in that order (the pool runs its queue in order).
class Dispatcher final : public platform::shell::CommandHandler {
 public:
  Dispatcher(std::shared_ptr<App> app, CommandTable table);
  void invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) override;

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<const CommandTable> table_;
  // One lane per command that runs in order, made with the dispatcher.
  std::unordered_map<std::string, std::shared_ptr<SerialLane>> lanes_;
};

// Answers for bodies.
inline InvokeResult null_result() { return common::json::Json(nullptr); }
inline InvokeResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace app::commands
