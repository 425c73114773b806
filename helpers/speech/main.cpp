// Entry and command dispatch of the speech-recognition program, its error texts and
// the one way answers are written.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/files.hpp"
#include "speech_program.hpp"

namespace apple_speech {

// Only the kinds with something specific to report use detail; the others return fixed text and
// ignore it. A platform error is passed on without a prefix.
std::string HelperError::description() const {
  switch (kind) {
    case Kind::unsupported_locale: return "Apple SpeechTranscriber does not support locale " + detail + ".";
    case Kind::decode_failed: return "Could not decode the media file: " + detail;
    case Kind::unsupported_os: return "Apple SpeechAnalyzer requires macOS 26.0 or later.";
    case Kind::unavailable: return "Apple SpeechTranscriber is not available on this device.";
    case Kind::invalid_arguments: return "Invalid helper arguments.";
    case Kind::invalid_audio: return "Invalid audio input.";
    case Kind::incompatible_audio_format: return "No compatible SpeechAnalyzer audio format is installed.";
    case Kind::platform: return detail;
  }
  // Reached only if kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind lacks its text.
  return detail;
}

// Keys are printed in the order they are assigned, because Json is the ordered variant. An unset
// locale or reason leaves its key out instead of writing null.
Json to_json(const StatusResponse& response) {
  Json out = Json::object();
  out["available"] = response.available;
  out["status"] = response.status;
  if (response.locale) out["locale"] = *response.locale;
  if (response.reason) out["reason"] = *response.reason;
  return out;
}

Json to_json(const TranscriptSegment& segment) {
  Json out = Json::object();
  out["startMs"] = segment.start_ms;
  out["endMs"] = segment.end_ms;
  out["text"] = segment.text;
  if (segment.confidence) out["confidence"] = *segment.confidence;
  return out;
}

// Encoding finishes before the first write, so a value that cannot be encoded leaves standard
// output untouched. If the second write fails, the text may already be out without its line feed.
Result<void> print_json(const Json& value) {
  std::string encoded;
  try {
    // nlohmann never escapes "/"; invalid UTF-8 is an encoding failure, as it is for
    // the platform's encoder, so nothing of the answer is written then.
    encoded = value.dump();
  } catch (const std::exception& error) {
    return std::unexpected(HelperError::platform_error(error.what()));
  }
  if (auto written = common::files::write_fd(STDOUT_FILENO, encoded); !written) {
    return std::unexpected(HelperError::platform_error(written.error()));
  }
  if (auto written = common::files::write_fd(STDOUT_FILENO, "\n"); !written) {
    return std::unexpected(HelperError::platform_error(written.error()));
  }
  return {};
}

// The first match wins, and the next argument is its value even if that starts with "--". A flag
// in last place gives nothing, just like an absent one.
std::optional<std::string> TallowmereAppleSpeech::flag_value(std::string_view flag,
                                                            const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == flag) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// Empty pieces are dropped: "a\n\nb" gives "a" from 0 to 1, skips the empty stretch at 2, then
// takes "b" from 3 to 4. An empty value gives an empty list.
std::vector<std::string> split_contextual_strings(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('\n', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) pieces.push_back(value.substr(start, end - start));
    // After the last piece, end equals the size, so start moves one past it and the loop ends.
    start = end + 1;
  }
  return pieces;
}

Json to_json_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list print as [] and not null.
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

}  // namespace

// The first argument selects the command. Surplus arguments are ignored, while an unknown command
// or a missing path gives invalid_arguments.
Result<void> TallowmereAppleSpeech::run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::unexpected(HelperError{HelperError::Kind::invalid_arguments});
  const std::string& command = arguments[0];

  if (command == "decode") {
    if (arguments.size() < 2) return std::unexpected(HelperError{HelperError::Kind::invalid_arguments});
    return decode(arguments[1]);
  }

  // Every other command needs the newer speech interfaces; this system always has
  // the recogniser library linked in, so the version gate always passes here.

  if (command == "status") {
    std::optional<std::string> language;
    if (arguments.size() >= 2) language = arguments[1];
    auto answer = status(language);
    if (!answer) return std::unexpected(answer.error());
    // A missing model is a normal answer with available set to false, so the process still exits
    // with 0.
    return print_json(to_json(*answer));
  }
  if (command == "transcribe") {
    if (arguments.size() < 2) return std::unexpected(HelperError{HelperError::Kind::invalid_arguments});
    std::optional<std::string> language;
    // The language is optional, so a third argument starting with "--" is taken as a flag: in
    // "transcribe a.raw --contextual-strings x" the language stays unset.
    if (arguments.size() >= 3 && !arguments[2].starts_with("--")) language = arguments[2];
    std::vector<std::string> contextual;
    if (auto value = flag_value("--contextual-strings", arguments)) contextual = split_contextual_strings(*value);
    return transcribe(arguments[1], language, contextual);
  }
  if (command == "preferred-languages") return print_json(to_json_array(preferred_languages()));
  if (command == "supported-locales") return print_json(to_json_array(supported_locales()));
  return std::unexpected(HelperError{HelperError::Kind::invalid_arguments});
}

// Exceptions thrown by a command become platform errors, so they leave by the same path as
// returned ones: one message on standard error and exit status 1.
int TallowmereAppleSpeech::main(const std::vector<std::string>& arguments) {
  Result<void> outcome;
  try {
    outcome = run(arguments);
  } catch (const std::exception& error) {
    outcome = std::unexpected(HelperError::platform_error(error.what()));
  }
  if (outcome) return 0;
  std::string line = outcome.error().description() + "\n";
  (void)common::files::write_fd(STDERR_FILENO, line);
  return 1;
}

}  // namespace apple_speech

int main(int argc, char** argv) {
  // A reader that goes away must show up as a failed write, not end us silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Skips the program name, so that run finds the command at index 0.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return apple_speech::TallowmereAppleSpeech::main(arguments);
}
