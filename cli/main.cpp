// tallowmere-cli: parse the command line, run the command, report its outcome.
#include <iostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "capture.hpp"
#include "command_tree.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "session_commands.hpp"
#include "transcribe_command.hpp"

namespace {

// whisper.cpp and ggml print to the terminal by default; their lines go into the
// logging facade instead, which this program leaves without sinks.
void forward_library_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  auto facade_level = level == GGML_LOG_LEVEL_ERROR  ? common::log::Level::Error
                      : level == GGML_LOG_LEVEL_WARN ? common::log::Level::Warn
                                                     : common::log::Level::Info;
  common::log::write(facade_level, "whisper", text);
}

std::expected<void, std::string> dispatch(const cli::Command& command) {
  return std::visit(
      [](const auto& args) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::Transcribe>) return cli::run_transcribe(args);
        if constexpr (std::is_same_v<T, cli::CaptureStart>) return cli::capture::start(args.json);
        if constexpr (std::is_same_v<T, cli::CaptureStop>) return cli::capture::stop(args.json);
        if constexpr (std::is_same_v<T, cli::CaptureRun>) return cli::capture::run_recorder();
        if constexpr (std::is_same_v<T, cli::History>) return cli::run_history(args);
        if constexpr (std::is_same_v<T, cli::Export>) return cli::run_export(args);
        if constexpr (std::is_same_v<T, cli::Summarize>) return cli::run_summarize(args);
        if constexpr (std::is_same_v<T, cli::Status>) return cli::run_status(args);
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C, a closed terminal or a kill must not leave our temporary files behind.
  common::files::remove_temp_files_on_signals();
  // What a killed run of ours left behind goes now; this run's files are recorded so
  // that the next one can do the same.
  (void)common::files::remove_temp_files_of_ended_runs(common::paths::temp_record_dir());
  common::files::keep_record_of_temp_files(common::paths::temp_record_dir());
  whisper_log_set(forward_library_log, nullptr);
  ggml_log_set(forward_library_log, nullptr);

  auto parsed = cli::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) return exit->status;

  std::expected<void, std::string> outcome;
  try {
    outcome = dispatch(std::get<cli::Command>(parsed));
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(error.what()));
  }
  if (!outcome) {
    std::cerr << "error: " << outcome.error() << "\n";
    return 1;
  }
  return 0;
}
