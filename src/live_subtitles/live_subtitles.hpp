// Live subtitles: the system-audio program's `live` mode started and stopped, every
// JSON line it prints forwarded to the pages as "live-subtitle", and its answer on
// the state of a translation language pair.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/events.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "settings/settings.hpp"

namespace live_subtitles {

inline constexpr std::string_view kLogTarget = "tallowmere_lib::live_subtitles";
inline constexpr std::string_view kEventName = "live-subtitle";
// The language live captions are in: the system-audio program captions with its
// English model alone, whatever language is spoken or asked for, so subtitles are
// always translated from English and a pair's state is that of the pair from it.
inline constexpr std::string_view kCaptionLanguage = "en";
// How long the translation-status query may take before it is given up.
inline constexpr std::chrono::milliseconds kTranslationStatusTimeout{15000};

// What a start asks of the program.
struct LiveSubtitleOptions {
  std::optional<std::string> language;
  std::optional<std::string> translate_to;  // only when translation is on and a target is set
  bool with_capture = false;
  bool mic = true;
  bool system = true;
};

// The options for the given sources under `settings`.
LiveSubtitleOptions options_from_settings(const settings::AppSettings& settings, bool with_capture, bool mic,
                                          bool system);

// Everything after the program's name on its command line.
std::vector<std::string> live_arguments(const LiveSubtitleOptions& options, const std::filesystem::path& stop_file);

// A running session. Its reader thread borrows the program's pipes, so it is joined
// before the program's handle goes; dropping a session that was not stopped ends it
// the hard way (kill, no grace).
struct LiveSubtitleProcess {
 public:
  // See `start` and `stop` below.
  static std::expected<std::shared_ptr<LiveSubtitleProcess>, std::string> launch(
      std::shared_ptr<common::events::EventSink> events, const LiveSubtitleOptions& options,
      const std::optional<std::filesystem::path>& program);
  void stop();

  ~LiveSubtitleProcess();
  LiveSubtitleProcess(const LiveSubtitleProcess&) = delete;
  LiveSubtitleProcess& operator=(const LiveSubtitleProcess&) = delete;

  const std::filesystem::path& stop_file() const { return stop_path_; }
  bool with_capture() const { return with_capture_; }
  int pid() const { return child_.pid(); }

 private:
  LiveSubtitleProcess(common::files::TempFile stop_file, common::process::Child child, bool with_capture,
                      common::UniqueFd wake_fd);
  // Tells the reader that the program has been reaped and waits for it to finish.
  void end_reader();

  std::filesystem::path stop_path_;
  common::files::TempFile stop_file_;
  common::process::Child child_;
  bool with_capture_;
  common::UniqueFd wake_fd_;  // wakes the reader once the program is reaped
  std::thread reader_;
  bool stopped_ = false;
};

// Starts `live` on `program` (absent: the system-audio program next to the
// executable) and its reader. The stop file is created empty and ours at once, so
// nobody can plant a link under its predictable name; the program only acts on "stop".
std::expected<std::shared_ptr<LiveSubtitleProcess>, std::string> start(
    std::shared_ptr<common::events::EventSink> events, const LiveSubtitleOptions& options,
    const std::optional<std::filesystem::path>& program = std::nullopt);

// Writes "stop", grants the program about 3 s, then kills it; reaps it, waits for
// the reader's last events ("ended" is the last) and removes the stop file. Blocks
// for up to those 3 s: never call it holding a lock of the state or on the main thread.
void stop(std::shared_ptr<LiveSubtitleProcess> process);

// The reader thread's body: one "live-subtitle" per JSON line of `stdout_fd`, then
// {"type":"error"} when standard error held text, then {"type":"ended"}. Standard
// error is drained beside standard output so a chatty program never stalls. A
// readable `wake_fd` means the program is gone: what is left in the pipes is read
// without waiting for a grandchild that may hold them open.
void forward_events(common::events::EventSink& events, int stdout_fd, int stderr_fd, int wake_fd);

struct TranslationStatus {
  std::string status;
  std::string source;
  std::string target;
};

void to_json(common::json::Json& json, const TranslationStatus& status);
std::expected<TranslationStatus, std::string> read_json(const common::json::Json& json,
                                                        std::type_identity<TranslationStatus>);

std::expected<TranslationStatus, std::string> translation_status(
    const std::optional<std::string>& source, const std::string& target,
    const std::optional<std::filesystem::path>& program = std::nullopt);

// The package that would bring a pair the program reports as "needsDownload": the
// "package" text it answers beside the record. Nothing for any other status, or
// when it names none. Failures are translation_status's.
std::expected<std::optional<std::string>, std::string> missing_translation_package(
    const std::optional<std::string>& source, const std::string& target,
    const std::optional<std::filesystem::path>& program = std::nullopt);

}  // namespace live_subtitles
