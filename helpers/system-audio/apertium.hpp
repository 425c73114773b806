// Apertium, the engine that translates live captions: which language pairs are
// installed (its modes) or come in a Debian package, a mode's programs as command
// lines, and one warm pipeline of them that translates text after text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/unique_fd.hpp"

namespace sysaudio::apertium {

// The statuses of a pair, as the caller reads them.
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kNeedsDownload = "needsDownload";
inline constexpr std::string_view kUnsupported = "unsupported";

// The folder of installed modes, found the way apertium finds it:
// $APERTIUM_DATADIR/modes, else /usr/share/apertium/modes. Tests point
// APERTIUM_DATADIR at a folder of their own making.
std::filesystem::path modes_dir();

// The mode translating `source` into `target`, if one is installed in `dir`. Codes
// are taken as callers give them ("en", "eng", "pt-BR": the part before '-' or '_'
// counts); modes are named with two- or three-letter codes, so both are tried. A
// code that is not a few ASCII letters has no mode.
std::optional<std::filesystem::path> find_mode(const std::filesystem::path& dir, std::string_view source,
                                               std::string_view target);

// The Debian package whose installation brings the pair, among the pairs into the
// languages live subtitles translate to.
std::optional<std::string_view> package_for(std::string_view source, std::string_view target);

// kInstalled when a mode exists, kNeedsDownload when a package would bring one,
// else kUnsupported.
std::string_view pair_status(const std::filesystem::path& dir, std::string_view source, std::string_view target);

// A mode file's pipeline as one command line per program, made to answer at every
// NUL (each program gets -z, as `apertium -z` gives it) with unknown words left
// unmarked (the mode's $1) and no tagger option ($2). Mode files are shell
// pipelines, but only their plain form is taken: words, single-quoted words, `|`,
// and $1 and $2 as whole words. Anything else a shell would interpret is refused,
// since the programs are started without a shell.
std::expected<std::vector<std::vector<std::string>>, std::string> pipeline_of(std::string_view mode_text);

// One caption as the engine's text stream: its special characters escaped, line
// breaks and control characters as spaces, then a blank and the NUL that makes the
// pipeline answer. (Debian 12's lt-proc in bilingual mode holds a unit that ends
// right at the NUL until more input comes; the blank lets it go.)
std::string to_stream(std::string_view text);
// The translated text out of the engine's answer: escapes undone, the marks the
// engine sets on words its dictionaries lack (@, #) dropped, blanks tidied.
std::string from_stream(std::string_view answer);

// The programs of one mode, started once and fed one text at a time.
class Pipeline {
 public:
  // Starts every program, each reading the one before it; their standard error is
  // dropped. Fails when a program cannot be started.
  static std::expected<std::unique_ptr<Pipeline>, std::string> start(
      const std::vector<std::vector<std::string>>& programs);
  // Closes the input, gives the programs a moment to end, kills those that did not.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // One text through the engine. Fails when the programs have ended, when no answer
  // came by `deadline`, or when `wake_fd` became readable (the owner wants to stop);
  // a failed pipeline is not to be used again.
  std::expected<std::string, std::string> translate(std::string_view text,
                                                    std::chrono::steady_clock::time_point deadline, int wake_fd);

 private:
  Pipeline() = default;

  std::vector<common::process::Child> programs_;
  common::UniqueFd input_;   // the first program's standard input
  int output_ = -1;          // the last program's standard output, owned by its Child
  std::string received_;     // what came after the last answer's NUL
};

}  // namespace sysaudio::apertium
