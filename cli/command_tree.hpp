// The command tree of tallowmere-cli and the parsed command it yields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

struct Transcribe {
  std::filesystem::path file;
  std::optional<std::string> language;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  bool json = false;
  bool no_save = false;
};

struct CaptureStart {
  bool json = false;
};
struct CaptureStop {
  bool json = false;
};
struct CaptureRun {};

struct History {
  std::uint32_t limit = 50;
  bool json = false;
};

struct Export {
  std::string session_id;
  std::string format = "text";
};

struct Summarize {
  std::string session_id;
  bool json = false;
};

struct Status {
  bool json = false;
};

using Command = std::variant<Transcribe, CaptureStart, CaptureStop, CaptureRun, History, Export, Summarize, Status>;

// Parsing ended the program's work: help, version or a usage error was printed.
struct ParseExit {
  int status = 0;
};

// Parses the process arguments. Help and version go to standard output (status 0);
// no arguments, `capture` alone and usage errors print to standard error (status 2).
std::variant<Command, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace cli
