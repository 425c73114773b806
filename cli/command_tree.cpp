// The command tree on CLI11, with our own integer check and exit statuses.
#include "command_tree.hpp"

#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace cli {
namespace {

// Builds the CLI11 tree of commands and options, runs it over the process arguments, and hands
// back either one filled command record or the exit status of a run that ends here. Options are
// bound by reference to local variables: app.parse writes into them, and the code after it checks
// which subcommand was parsed to pick the record to return. Help, version and usage errors arrive
// as exceptions and are printed before a ParseExit is returned. The history limit is the exception
// to CLI11's own checking, as it is taken as text and converted afterwards by parse_u32.
constexpr const char* kJsonHelp = "Print structured JSON instead of plain text";

// A plain decimal number that fits 32 bits: no sign, no base prefix, no spaces.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit accumulator, so the
  // loop below cannot overflow. Leading zeros count towards the length: 00000000005 is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967296 has ten digits and gets this far, yet is one above the maximum.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Flags take no value: "--json=false" is a usage error, not a way to turn one off.
void add_flag(CLI::App* command, const std::string& name, bool& target, const std::string& help) {
  // CLI11 keeps a reference to target, so the variable must outlive the parse. A refused value is
  // thrown as a CLI::ParseError and ends in status 2.
  command->add_flag(name, target, help)->disable_flag_override();
}

}  // namespace

std::variant<Command, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"Tallowmere local-first transcription CLI", "tallowmere"};
  // This replaces CLI11's default pair, so the short -h is not a help option.
  app.set_help_flag("--help", "Print help");
  app.set_version_flag("--version", "tallowmere " TALLOWMERE_VERSION, "Print version");
  // Exactly one top-level subcommand must be given; the last return of this function relies on it.
  app.require_subcommand(1);

  Transcribe transcribe;
  // Plain strings receive the option values, and they are copied into the optional fields only
  // when the option was given, so an absent option stays nullopt.
  std::string transcribe_file, language, engine, model;
  auto* transcribe_cmd = app.add_subcommand("transcribe", "Transcribe an audio/video file and save it as a session");
  transcribe_cmd->add_option("FILE", transcribe_file,
                             "Audio or video file (wav, mp3, m4a, aac, ogg, opus, flac, mp4, mov, webm, mkv)")
      ->type_name("")  // the help names a positional by its identifier alone
      ->required();
  auto* language_opt = transcribe_cmd
                           ->add_option("--language", language,
                                        "Language hint such as \"en\" or \"ja\" (default: app settings, else auto-detect)")
                           ->type_name("LANGUAGE");
  auto* engine_opt = transcribe_cmd->add_option("--engine", engine, "Transcription engine (default: app settings)")
                         ->type_name("ENGINE")
                         ->check(CLI::IsMember({"whisper", "apple"}));
  auto* model_opt = transcribe_cmd->add_option("--model", model, "Whisper model (default: app settings)")
                        ->type_name("MODEL")
                        ->check(CLI::IsMember({"tiny", "base", "small", "medium"}));
  add_flag(transcribe_cmd, "--json", transcribe.json, kJsonHelp);
  add_flag(transcribe_cmd, "--no-save", transcribe.no_save, "Skip saving the result to the session database");

  auto* capture_cmd = app.add_subcommand("capture", "Control headless capture recording (mic + system audio)");
  CaptureStart capture_start;
  CaptureStop capture_stop;
  auto* start_cmd = capture_cmd->add_subcommand("start", "Start a background capture recording");
  add_flag(start_cmd, "--json", capture_start.json, kJsonHelp);
  auto* stop_cmd = capture_cmd->add_subcommand("stop", "Stop the recording, transcribe it, and print the transcript");
  add_flag(stop_cmd, "--json", capture_stop.json, "Print the saved session as JSON instead of plain text");
  auto* run_cmd =
      capture_cmd->add_subcommand("run", "Internal: foreground recorder process spawned by `capture start`");
  run_cmd->group("");  // hidden from the help, still accepted
  // Zero is allowed so that a bare `capture` passes the parse and gets its help printed below,
  // instead of CLI11's missing-subcommand error.
  capture_cmd->require_subcommand(0, 1);

  History history;
  std::string limit_text;
  auto* history_cmd = app.add_subcommand("history", "List recent sessions, newest first");
  // default_str only feeds the help text; the limit that applies without the option is the initial
  // value of History::limit, so the two must be kept equal.
  auto* limit_opt = history_cmd->add_option("--limit", limit_text)->type_name("LIMIT")->default_str("50");
  add_flag(history_cmd, "--json", history.json, "Print structured JSON instead of a table");

  Export export_args;
  auto* export_cmd = app.add_subcommand("export", "Export a session to stdout");
  export_cmd->add_option("SESSION_ID", export_args.session_id)->type_name("")->required();
  export_cmd->add_option("--format", export_args.format)
      ->type_name("FORMAT")
      ->default_str("text")
      ->check(CLI::IsMember({"text", "markdown", "json", "html", "srt", "vtt"}));

  Summarize summarize;
  auto* summarize_cmd = app.add_subcommand(
      "summarize", "Generate an on-device summary for a saved session (macOS only; Apple Foundation Models)");
  summarize_cmd->add_option("SESSION_ID", summarize.session_id, "Session id (from `history`)")
      ->type_name("")
      ->required();
  add_flag(summarize_cmd, "--json", summarize.json, kJsonHelp);

  Status status;
  auto* status_cmd = app.add_subcommand("status", "Show recording, engine, and model status");
  add_flag(status_cmd, "--json", status.json, kJsonHelp);

  for (auto* sub : {transcribe_cmd, capture_cmd, start_cmd, stop_cmd, run_cmd, history_cmd, export_cmd,
                    summarize_cmd, status_cmd}) {
    sub->set_help_flag("--help", "Print help");
  }

  // Besides printing the full help, this guards the iterator arithmetic below, which needs at
  // least the program name in args.
  if (args.size() <= 1) {
    std::cerr << app.help();
    return ParseExit{2};
  }

  // CLI11 takes a vector of arguments in reverse order and without the program name. For
  // {"tallowmere", "history", "--limit", "5"} this yields {"5", "--limit", "history"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the innermost command that was named, its usage line with the full path.
    std::cout << app.help();
    return ParseExit{0};
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return ParseExit{0};
  } catch (const CLI::ParseError& error) {
    // The help and version exceptions also derive from CLI::ParseError, so this handler has to
    // stay after theirs, or --help would exit with 2.
    std::cerr << "error: " << error.what() << "\n\nFor more information, try '--help'.\n";
    return ParseExit{2};
  }

  if (transcribe_cmd->parsed()) {
    transcribe.file = transcribe_file;
    if (*language_opt) transcribe.language = language;
    if (*engine_opt) transcribe.engine = engine;
    if (*model_opt) transcribe.model = model;
    return Command{transcribe};
  }
  if (capture_cmd->parsed()) {
    if (start_cmd->parsed()) return Command{capture_start};
    if (stop_cmd->parsed()) return Command{capture_stop};
    if (run_cmd->parsed()) return Command{CaptureRun{}};
    std::cerr << app.help();  // the capture help, as "tallowmere capture"
    return ParseExit{2};
  }
  if (history_cmd->parsed()) {
    // True only when --limit was given. A limit of 0 is accepted and passed on.
    if (*limit_opt) {
      auto limit = parse_u32(limit_text);
      if (!limit) {
        std::cerr << fmt::format(
            "error: invalid value '{}' for '--limit <LIMIT>': expected an integer from 0 to 4294967295\n\n"
            "For more information, try '--help'.\n",
            limit_text);
        return ParseExit{2};
      }
      history.limit = *limit;
    }
    return Command{history};
  }
  if (export_cmd->parsed()) return Command{export_args};
  if (summarize_cmd->parsed()) return Command{summarize};
  return Command{status};
}

}  // namespace cli
