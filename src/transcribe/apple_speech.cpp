// The speech-recognition program's client: runs, stream reading, status and languages.
#include "transcribe/apple_speech.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "settings/settings.hpp"

namespace transcribe::apple {

namespace json = common::json;
using records::TranscribeError;
using records::TranscriptionRequest;
using records::TranscriptionResult;

namespace {

using common::files::metadata_readable;


// Trimming takes every Unicode white space, not only ASCII, off both ends.
using common::utf8::trim;

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::expected<AppleSpeechStatus, std::string> read_json(const json::Json& value,
                                                        std::type_identity<AppleSpeechStatus>) {
  // The fields are read one at a time, and the first that fails ends the read with its error.
  // available and status must be present, while locale and reason may be missing.
  auto reader = json::RecordReader::open(value, "struct AppleSpeechStatus", {"available", "status", "locale", "reason"});
  if (!reader) return std::unexpected(reader.error());
  AppleSpeechStatus status;
  auto available = reader->required<bool>("available");
  if (!available) return std::unexpected(available.error());
  status.available = *available;
  auto text = reader->required<std::string>("status");
  if (!text) return std::unexpected(text.error());
  status.status = std::move(*text);
  auto locale = reader->optional<std::string>("locale");
  if (!locale) return std::unexpected(locale.error());
  status.locale = std::move(*locale);
  auto reason = reader->optional<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  status.reason = std::move(*reason);
  return status;
}

std::expected<AppleTranscriptSegment, std::string> read_json(const json::Json& value,
                                                             std::type_identity<AppleTranscriptSegment>) {
  // Only confidence may be missing. The two times are not compared with each other, so a segment
  // that ends before it starts is accepted here.
  auto reader =
      json::RecordReader::open(value, "struct AppleTranscriptSegment", {"startMs", "endMs", "text", "confidence"});
  if (!reader) return std::unexpected(reader.error());
  AppleTranscriptSegment segment;
  auto start = reader->required<std::uint64_t>("startMs");
  if (!start) return std::unexpected(start.error());
  segment.start_ms = *start;
  auto end = reader->required<std::uint64_t>("endMs");
  if (!end) return std::unexpected(end.error());
  segment.end_ms = *end;
  auto text = reader->required<std::string>("text");
  if (!text) return std::unexpected(text.error());
  segment.text = std::move(*text);
  auto confidence = reader->optional<float>("confidence");
  if (!confidence) return std::unexpected(confidence.error());
  segment.confidence = *confidence;
  return segment;
}

std::expected<AppleTranscriptionResponse, std::string> read_json(const json::Json& value,
                                                                 std::type_identity<AppleTranscriptionResponse>) {
  auto reader = json::RecordReader::open(value, "struct AppleTranscriptionResponse",
                                         {"text", "segments", "detectedLanguage", "detectionConfidence"});
  if (!reader) return std::unexpected(reader.error());
  AppleTranscriptionResponse response;
  auto text = reader->required<std::string>("text");
  if (!text) return std::unexpected(text.error());
  response.text = std::move(*text);
  // Each element goes through the AppleTranscriptSegment reader above, and one bad element fails
  // the whole response. The key is required, so a recording without speech needs an empty list.
  auto segments = reader->required<std::vector<AppleTranscriptSegment>>("segments");
  if (!segments) return std::unexpected(segments.error());
  response.segments = std::move(*segments);
  auto language = reader->optional<std::string>("detectedLanguage");
  if (!language) return std::unexpected(language.error());
  response.detected_language = std::move(*language);
  auto confidence = reader->optional<float>("detectionConfidence");
  if (!confidence) return std::unexpected(confidence.error());
  response.detection_confidence = *confidence;
  return response;
}

// Decodes one event of the transcription stream. The "type" value picks the record, which is then
// read from the same object, so the tag sits beside the record's own keys. An unknown type is an
// error, and transcribe_with answers it by skipping the line.
std::expected<AppleStreamEvent, std::string> read_json(const json::Json& value, std::type_identity<AppleStreamEvent>) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "internally tagged enum AppleStreamEvent"));
  auto tag = value.find("type");
  if (tag == value.end()) return std::unexpected(std::string("missing field `type`"));
  auto type = json::decode<std::string>(*tag);
  if (!type) return std::unexpected(type.error());
  if (*type == "duration") {
    auto reader = json::RecordReader::open(value, "struct AppleDurationEvent", {"ms"}, json::RecordReader::Positional::Refused);
    if (!reader) return std::unexpected(reader.error());
    auto ms = reader->required<std::uint64_t>("ms");
    if (!ms) return std::unexpected(ms.error());
    return AppleDurationEvent{*ms};
  }
  if (*type == "segment") {
    auto reader =
        json::RecordReader::open(value, "struct AppleSegmentEvent", {"segment"}, json::RecordReader::Positional::Refused);
    if (!reader) return std::unexpected(reader.error());
    auto segment = reader->required<AppleTranscriptSegment>("segment");
    if (!segment) return std::unexpected(segment.error());
    return AppleSegmentEvent{std::move(*segment)};
  }
  if (*type == "result") {
    // A result has its fields at the top level next to "type", unlike a segment event, which nests
    // them under "segment". That is why the whole value is decoded here.
    auto response = json::decode<AppleTranscriptionResponse>(value);
    if (!response) return std::unexpected(response.error());
    return std::move(*response);
  }
  return std::unexpected(json::unknown_variant(*type, {"duration", "segment", "result"}));
}

// ---------------------------------------------------------------------------
// Locating the program and reading its failures

std::expected<std::filesystem::path, std::string> helper_path() {
  return common::companion::locate(common::companion::kSpeechProgram);
}

// Used for both transcription and status runs, so their failures read alike to the user.
std::string helper_stderr(std::string_view bytes) {
  return common::process::failure_text(bytes, "Apple SpeechAnalyzer helper failed.");
}

// ---------------------------------------------------------------------------
// Transcription

std::expected<TranscriptionResult, TranscribeError> AppleSpeechEngine::transcribe(TranscriptionRequest request) {
  // The program is located anew for each request, and only a failure to locate it is reported as
  // engine_not_available. Later failures come from transcribe_with, as cancelled or
  // transcription_failed.
  auto program = helper_path();
  if (!program) return std::unexpected(TranscribeError::engine_not_available(program.error()));
  return transcribe_with(*program, request);
}

// Carries out one request: samples into a temporary file, program started with its path, events
// read as they arrive, result converted. The hooks run while output is still coming in, before the
// outcome is known, so a run may report progress and partial text and still end in an error.
std::expected<TranscriptionResult, TranscribeError> AppleSpeechEngine::transcribe_with(
    const std::filesystem::path& program, const TranscriptionRequest& request) const {
  // Asked before anything is created, so a request that is already cancelled costs neither a file
  // nor a process. The function itself may be empty, hence the first test.
  if (abort && abort()) return std::unexpected(TranscribeError::cancelled());
  // Created exclusively with owner-only permissions, since the temporary folder is
  // shared between users; the owner removes it on every way out of this function,
  // a failed write included.
  auto input = common::files::TempFile::create_named("apple-speech-", ".f32");
  if (!input) return std::unexpected(TranscribeError::transcription_failed(input.error()));
  // The view below covers the request's own memory without a copy, and its length is in bytes:
  // with four-byte floats, 16,000 samples are 64,000 bytes.
  const auto& samples = request.audio.samples;
  // Raw sample files are little-endian floats, this machine's own layout.
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  if (auto written = input->write_all(bytes); !written) {
    return std::unexpected(TranscribeError::transcription_failed(written.error()));
  }
  // The file is closed before the program opens it, and an error that only shows up on closing
  // still stops the run here.
  if (auto closed = input->close(); !closed) {
    return std::unexpected(TranscribeError::transcription_failed(closed.error()));
  }

  // The order of arguments is fixed: command, input path, then the language, which is recognised
  // by its place and has no flag. It therefore has to come before the option added below.
  std::vector<std::string> argv{program.string(), "transcribe", input->path().string()};
  if (request.language) argv.push_back(*request.language);
  if (!bias_terms.empty()) {
    argv.push_back("--contextual-strings");
    // All terms travel in one argument, separated by newlines, with none after the last. A term
    // that itself contained a newline could not be told from two terms.
    std::string joined;
    for (std::size_t i = 0; i < bias_terms.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += bias_terms[i];
    }
    argv.push_back(std::move(joined));
  }

  // These copies share ownership, so the functions stay alive for the whole run even if the
  // engine's own pointers are replaced meanwhile. With observers muted both stay null, and the
  // tests in the line callback skip them.
  std::shared_ptr<std::function<void(float)>> progress;
  std::shared_ptr<std::function<void(const std::string&)>> partial;
  if (!observers_muted) {
    progress = hooks.progress;
    partial = hooks.partial;
  }

  auto child = common::process::Child::spawn(argv);
  if (!child) {
    return std::unexpected(
        TranscribeError::transcription_failed("failed to run Apple Speech helper: " + child.error().message));
  }
  if (child->stdout_fd() < 0) return std::unexpected(TranscribeError::transcription_failed("helper stdout unavailable"));

  // Empty until a duration event arrives. Segment events that come before it still deliver partial
  // text but no progress, as there is nothing to measure against.
  std::optional<std::uint64_t> duration_ms;
  std::optional<AppleTranscriptionResponse> result;
  bool reading = true;  // an undecodable line ends the reading; the rest is drained unread
  // Called for each line of standard output. It writes to reading, duration_ms and result by
  // reference, which is why they are declared ahead of it.
  common::process::LineSplitter lines([&](std::string_view line) {
    if (!reading) return;
    if (!common::utf8::is_valid(line)) {
      // Invalid UTF-8 ends the reading for good, whereas a valid line that makes no sense is
      // merely skipped. A result read before this point is kept and can still be returned.
      reading = false;
      return;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return;
    auto parsed = json::parse(trimmed);
    // A line that is not JSON, like an unknown event below, is passed over without an error, so
    // stray output does not fail the run. If the result line itself cannot be decoded, the run
    // ends with the "produced no result" error.
    if (!parsed) return;
    auto event = json::decode<AppleStreamEvent>(*parsed);
    if (!event) return;
    if (auto* duration = std::get_if<AppleDurationEvent>(&*event)) {
      // At least 1, because progress divides by this value and a reported duration of 0 would
      // otherwise be the divisor.
      duration_ms = std::max<std::uint64_t>(duration->ms, 1);
    } else if (auto* segment = std::get_if<AppleSegmentEvent>(&*event)) {
      if (progress && *progress && duration_ms) {
        // Progress is how far the segment's end lies into the recording: 30,000 of 120,000 ms
        // gives 0.25. The cap at 1 covers a segment that ends a little after the stated duration.
        const float fraction = static_cast<float>(segment->segment.end_ms) / static_cast<float>(*duration_ms);
        (*progress)(std::min(fraction, 1.0f));
      }
      if (partial && *partial) {
        // Segment events feed the hooks and nothing else; the segments returned at the end come
        // from the result event. The trimmed text is for display, so a blank segment is not
        // announced.
        const std::string text(trim(segment->segment.text));
        if (!text.empty()) (*partial)(text);
      }
    } else if (auto* response = std::get_if<AppleTranscriptionResponse>(&*event)) {
      result = std::move(*response);  // the last result wins
    }
  });
  std::string stderr_text;
  // Both pipes are read together, so a program that floods standard error cannot
  // stall on a full pipe while we wait for its standard output.
  auto drained = child->drain([&](std::string_view chunk) { lines.feed(chunk); },
                              [&](std::string_view chunk) { stderr_text.append(chunk); }, std::nullopt, abort);
  // Hands over a last line that has no newline at its end. It has to run before result is tested,
  // or a result printed that way would be missed.
  lines.finish();

  // Cancellation is tested first, because a stopped program can also have an unsuccessful status
  // and the user's own cancel should not appear as a failure. The status comes next, so a result
  // followed by an unsuccessful exit is not used.
  if (drained.stopped) return std::unexpected(TranscribeError::cancelled());
  if (!drained.status.success()) {
    return std::unexpected(TranscribeError::transcription_failed(helper_stderr(stderr_text)));
  }
  if (!result) return std::unexpected(TranscribeError::transcription_failed("Apple Speech helper produced no result"));

  TranscriptionResult out;
  out.text = result->text;
  for (const auto& segment : result->segments) {
    records::TranscriptSegment converted;
    converted.start_ms = segment.start_ms;
    converted.end_ms = segment.end_ms;
    converted.text = segment.text;
    // The program's output does not say where the audio came from, so every segment takes the
    // source of the request.
    converted.source = request.source;
    converted.confidence = segment.confidence;
    out.segments.push_back(std::move(converted));
  }
  out.detected_language = result->detected_language;
  out.detection_confidence = result->detection_confidence;
  out.engine = records::EngineKind::AppleSpeech;
  return out;
}

bool AppleSpeechEngine::is_available() { return is_apple_speech_available(); }

// ---------------------------------------------------------------------------
// Status and languages

namespace {

constexpr const char* kDefaultSpeechModelRoot = "/usr/share/pocketsphinx/model";

// One line per file the answer depends on: its identity, size and change time. Two equal texts mean
// the program would answer as it did.
void add_stamp(std::string& out, const std::filesystem::path& path) {
  struct stat info{};
  // stat follows symbolic links, so for a linked program or model folder it is the target's data
  // that goes into the stamp.
  if (::stat(path.c_str(), &info) != 0) {
    // A path that cannot be read gets a line too, marked with "-". A model folder that appears
    // later then changes the stamp instead of going unnoticed.
    out += fmt::format("{} -\n", path.string());
    return;
  }
  // The inode shows a file swapped for another of the same name. The change time is there beside
  // the modification time because programs can set the latter back to an old value, while the
  // system updates the former itself.
  out += fmt::format("{} {}:{} {} {}.{} {}.{}\n", path.string(), info.st_dev, info.st_ino, info.st_size,
                     info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

// The program's file, the models folder, each model folder in it and the folders one level below
// those (the acoustic model): installing, removing or replacing a model changes one of them.
std::string dependency_stamp(const std::filesystem::path& program) {
  std::string stamp;
  add_stamp(stamp, program);
  const auto root = speech_model_root();
  add_stamp(stamp, root);
  std::vector<std::filesystem::path> folders;
  // With an error code the iterators report trouble instead of throwing. If the models folder is
  // missing or unreadable, the stamp simply ends after the lines for the program and the root.
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // An entry whose type cannot be read is skipped like a plain file. The increment sets the
    // error anew, so one such entry does not end the walk.
    if (!it->is_directory(error)) continue;
    folders.push_back(it->path());
    std::error_code inner_error;
    // This walk has an error code of its own, so an unreadable model folder cuts short only its
    // own listing and the outer loop goes on to the next model.
    for (std::filesystem::directory_iterator inner(it->path(), inner_error); !inner_error && inner != end;
         inner.increment(inner_error)) {
      if (inner->is_directory(inner_error)) folders.push_back(inner->path());
    }
  }
  // Directory iteration has no guaranteed order. Unsorted, the same folders could give two
  // different texts, and the program would be asked again for nothing.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) add_stamp(stamp, folder);
  return stamp;
}

// A status together with the stamp taken before it was asked for. It may be reused only while a
// freshly taken stamp is equal.
struct KeptStatus {
  std::string stamp;
  AppleSpeechStatus status;
};

// Guards kept_statuses. It is held for the lookup and for the insert but not during the query
// between them, so a slow program does not block other callers. Two threads may therefore ask
// about the same key at once, and the later insert stays.
std::mutex kept_statuses_mutex;
// Keyed by program path and locale, where "no locale" is a key of its own. The stamp is part of
// the value, not of the key, so a changed model replaces the entry instead of adding a second one.
std::map<std::pair<std::string, std::optional<std::string>>, KeptStatus> kept_statuses;

// Always runs the program and leaves the kept statuses alone. "Not available" is a normal answer
// here; an error means that the run failed or its output could not be decoded.
std::expected<AppleSpeechStatus, std::string> query_status(const std::filesystem::path& program,
                                                           const std::optional<std::string>& locale) {
  std::vector<std::string> argv{program.string(), "status"};
  if (locale) argv.push_back(*locale);
  auto out = common::process::run(argv);
  if (!out) return std::unexpected("failed to run Apple Speech helper: " + out.error().message);
  if (!out->status.success()) return std::unexpected(helper_stderr(out->stderr_text));
  auto parsed = json::parse(out->stdout_text);
  if (!parsed) return std::unexpected("invalid Apple Speech status response: " + parsed.error());
  auto status = json::decode<AppleSpeechStatus>(*parsed);
  if (!status) return std::unexpected("invalid Apple Speech status response: " + status.error());
  return status;
}

}  // namespace

std::filesystem::path speech_model_root() {
  // Read on every call, and an empty value counts as unset. The root's path is written into the
  // stamp, so pointing the variable at another folder also makes the kept statuses stale.
  const char* value = std::getenv("TALLOWMERE_SPEECH_MODEL_DIR");
  if (value && *value) return value;
  return kDefaultSpeechModelRoot;
}

std::expected<AppleSpeechStatus, std::string> apple_speech_status_with(const std::filesystem::path& program,
                                                                       const std::optional<std::string>& locale) {
  auto key = std::make_pair(program.string(), locale);
  // The stamp is taken before the query: a change during the query makes the next call ask again.
  std::string stamp = dependency_stamp(program);
  {
    std::lock_guard lock(kept_statuses_mutex);
    auto kept = kept_statuses.find(key);
    // The status is copied into the return value while the lock is still held, since another
    // thread may replace the entry as soon as it is released.
    if (kept != kept_statuses.end() && kept->second.stamp == stamp) return kept->second.status;
  }
  auto status = query_status(program, locale);
  // Only a decoded answer is kept. An error goes back to the caller without being stored, so the
  // next call tries the program again. The status is copied into the map because it is still
  // returned below.
  if (status) {
    std::lock_guard lock(kept_statuses_mutex);
    kept_statuses.insert_or_assign(std::move(key), KeptStatus{std::move(stamp), *status});
  }
  return status;
}

std::expected<AppleSpeechStatus, std::string> apple_speech_status(const std::optional<std::string>& locale) {
  auto program = helper_path();
  if (!program) return std::unexpected(program.error());
  return apple_speech_status_with(*program, locale);
}

bool is_apple_speech_available() {
  // Asks without a locale. An error counts as unavailable just like a negative answer; the text
  // for either comes from apple_speech_unavailable_reason.
  auto status = apple_speech_status(std::nullopt);
  return status && status->available;
}

std::string unavailable_reason(const std::expected<AppleSpeechStatus, std::string>& status) {
  // Takes the most specific text there is: the error of the query, then the program's own reason,
  // then a sentence around the status word. The available flag is not checked, so the result makes
  // sense only for a status already known to be negative.
  if (!status) return status.error();
  if (status->reason) return *status->reason;
  return fmt::format("Apple SpeechAnalyzer status is {}.", status->status);
}

// Uses the same key as is_apple_speech_available, so right after that check a successful answer is
// normally found among the kept statuses and the program is not run twice.
std::string apple_speech_unavailable_reason() { return unavailable_reason(apple_speech_status(std::nullopt)); }

// Any failure gives an empty list, so a caller cannot tell a failed run from a program without
// languages. Unlike the status, the list is not kept, and each call starts the program.
std::vector<std::string> supported_languages_with(const std::filesystem::path& program) {
  auto out = common::process::run({program.string(), "supported-locales"});
  if (!out || !out->status.success()) return {};
  auto parsed = json::parse(out->stdout_text);
  if (!parsed) return {};
  auto identifiers = json::decode<std::vector<std::string>>(*parsed);
  if (!identifiers) return {};
  std::vector<std::string> codes;
  for (const auto& identifier : *identifiers) {
    // Several locales can reduce to one code, for example if "en-US" and "en-GB" both become "en".
    // The linear search drops the repeats while the codes stay in the order in which the program
    // first named them, which sorting would lose.
    std::string code = settings::base_language_code(identifier);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
  }
  return codes;
}

std::vector<std::string> supported_languages() {
  auto program = helper_path();
  if (!program) return {};
  return supported_languages_with(*program);
}

}  // namespace transcribe::apple
