// The headless recorder (`capture run`): both recordings, the stop file, then one
// capture session, published through the coordination folder.
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/synchronizer.hpp"
#include "audio/system.hpp"
#include "capture.hpp"
#include "common/files.hpp"
#include "common/time.hpp"
#include "engine.hpp"
#include "history/history_store.hpp"
#include "pipeline/merge.hpp"
#include "pipeline/vocabulary.hpp"
#include "recovery/recovery_store.hpp"
#include "settings/settings.hpp"

namespace cli::capture {

namespace fs = std::filesystem;
namespace json = common::json;
using audio::contract::AudioInput;
using audio::contract::AudioSource;
using common::time::TimePoint;

namespace {

std::expected<records::TranscriptionResult, std::string> transcribe_source(
    records::TranscribeEngine& engine, AudioInput audio, const std::optional<std::string>& language,
    AudioSource source, const std::vector<settings::VocabularyEntry>& vocabulary) {
  engine.set_bias_terms(pipeline::vocabulary::bias_terms(vocabulary));
  auto result = engine.transcribe({std::move(audio), language, source});
  if (!result) return std::unexpected(result.error().to_string());
  pipeline::vocabulary::apply_vocabulary(*result, vocabulary);
  return std::move(*result);
}

struct AlignedCapture {
  std::optional<AudioInput> mic;
  std::optional<AudioInput> system;
};

// Aligns the tracks there are; at least one is.
std::expected<AlignedCapture, std::string> synchronize_capture(std::optional<AudioInput> mic, TimePoint mic_start,
                                                               std::optional<AudioInput> system,
                                                               TimePoint system_start) {
  const bool had_mic = mic.has_value();
  const bool had_system = system.has_value();
  std::vector<audio::synchronizer::CapturedSourceAudio> sources;
  if (mic) sources.push_back({std::move(*mic), mic_start, AudioSource::Mic});
  if (system) sources.push_back({std::move(*system), system_start, AudioSource::System});
  auto aligned = audio::synchronizer::synchronize_sources(std::move(sources));
  if (!aligned) return std::unexpected(aligned.error().to_string());
  AlignedCapture out;
  for (auto& entry : *aligned) {
    if (entry.source == AudioSource::Mic && !out.mic) out.mic = std::move(entry.audio);
    if (entry.source == AudioSource::System && !out.system) out.system = std::move(entry.audio);
  }
  if (had_mic && !out.mic) return std::unexpected("Mic capture is missing after synchronization");
  if (had_system && !out.system) return std::unexpected("System capture is missing after synchronization");
  return out;
}

// The seconds of a track, as the user reads them.
std::string seconds_of(const AudioInput& audio) {
  return fmt::format("{:.1f}", static_cast<double>(audio.samples.size()) / audio::contract::kSampleRate);
}

// What the session holds when it is not both whole tracks; the stop command says it.
struct Recorded {
  std::string session_id;
  std::optional<std::string> note;
};

// Steps after both recordings run: wait, stop, align, transcribe, merge, store.
// The recovery folder goes only once the session is stored. A capture is kept when
// either source holds audio: a microphone that heard nothing (muted, held by another
// program, gone before its first sample) leaves the system audio to be stored alone,
// and the other way round; one that went away during the recording gives what it
// heard until then.
std::expected<Recorded, std::string> finish_capture(const fs::path& folder, const Timings& timings,
                                                    audio::capture::MicCapture& mic,
                                                    audio::system::SystemAudioCapture& system, TimePoint mic_start,
                                                    TimePoint system_start, recovery::Claim& recovery_dir) {
  auto waited_since = std::chrono::steady_clock::now();
  std::error_code ec;
  while (!fs::exists(folder / "stop", ec) && std::chrono::steady_clock::now() - waited_since < timings.recording_limit) {
    std::this_thread::sleep_for(timings.poll);
  }

  std::optional<AudioInput> mic_audio;
  std::optional<std::string> mic_failure;
  if (auto mic_samples = mic.stop(); !mic_samples) {
    mic_failure = mic_samples.error().to_string();
  } else if (auto wrapped = AudioInput::from_16khz_mono(std::move(*mic_samples)); !wrapped) {
    mic_failure = wrapped.error().to_string();
  } else {
    mic_audio = std::move(*wrapped);
  }

  if (auto actual = system.actual_start_time()) system_start = *actual;
  std::optional<AudioInput> system_audio;
  std::optional<std::string> system_failure;
  if (auto stopped = system.stop()) {
    system_audio = std::move(*stopped);
  } else {
    system_failure = stopped.error().to_string();
  }

  std::optional<std::string> note;
  if (mic_failure) {
    if (!system_audio) return std::unexpected(*mic_failure);
    note = fmt::format("the microphone recorded nothing ({}); the session holds the system audio alone", *mic_failure);
  } else if (system_failure) {
    note = fmt::format("the system audio recorded nothing ({}); the session holds the microphone alone",
                       *system_failure);
  } else if (auto lost = mic.last_error()) {
    note = fmt::format("the microphone went away after recording {} s ({}); the session holds what it heard until then",
                       seconds_of(*mic_audio), *lost);
  }
  if (note) std::cerr << note.value() << "\n";

  auto earliest = mic_audio ? (system_audio ? std::min(mic_start, system_start) : mic_start) : system_start;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(common::time::now() - earliest).count();
  std::uint64_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);

  auto aligned = synchronize_capture(std::move(mic_audio), mic_start, std::move(system_audio), system_start);
  if (!aligned) return std::unexpected(aligned.error());

  // Read only now, so changes made in the app during the recording apply to it.
  auto settings = settings::load();
  auto engine = engine::create(settings.engine, settings.model);
  if (!engine) return std::unexpected(engine.error());

  std::uint64_t duration_ms = elapsed_ms;
  for (const auto* track : {&aligned->mic, &aligned->system}) {
    if (*track && (*track)->duration_ms) duration_ms = std::max(duration_ms, *(*track)->duration_ms);
  }
  std::optional<records::TranscriptionResult> results[2];
  const AudioSource sources[2] = {AudioSource::Mic, AudioSource::System};
  std::optional<AudioInput>* tracks[2] = {&aligned->mic, &aligned->system};
  for (int i = 0; i < 2; ++i) {
    if (!*tracks[i]) continue;
    auto result = transcribe_source(**engine, std::move(**tracks[i]), settings.language, sources[i], settings.vocabulary);
    if (!result) return std::unexpected(result.error());
    results[i] = pipeline::merge::label_capture_result(std::move(*result), sources[i]);
  }
  records::TranscriptionResult merged =
      results[0] && results[1] ? pipeline::merge::merge_capture_results(std::move(*results[0]), std::move(*results[1]))
                               : std::move(results[0] ? *results[0] : *results[1]);

  auto store = history::HistoryStore::open();
  if (!store) return std::unexpected(store.error());
  auto saved = store->save_transcription_result(merged, records::SessionMode::Capture, duration_ms,
                                                std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  (void)recovery_dir.remove();
  return Recorded{saved->id, std::move(note)};
}

std::expected<Recorded, std::string> publish_state_and_finish(const fs::path& folder, const Timings& timings,
                                                                audio::capture::MicCapture& mic,
                                                                audio::system::SystemAudioCapture& system,
                                                                TimePoint mic_start, TimePoint system_start,
                                                                recovery::Claim& recovery_dir) {
  CaptureState state{static_cast<std::uint32_t>(::getpid()), common::time::format_rfc3339(mic_start)};
  std::string state_text;
  try {
    state_text = common::json::dump_pretty(json::Json(state));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("could not serialize recorder state: {}", error.what()));
  }
  if (auto written = common::files::write_atomically(folder / "capture.json", state_text); !written) {
    return std::unexpected(fmt::format("could not write recorder state: {}", written.error()));
  }
  return finish_capture(folder, timings, mic, system, mic_start, system_start, recovery_dir);
}

std::expected<Recorded, std::string> record_and_transcribe(const fs::path& folder, const Timings& timings) {
  // Both sources are spooled into a crash-recovery folder, as a capture in the app
  // is: a recorder that is killed leaves a recording the app can recover. The recorder
  // holds the folder until it ends, so the app does not offer it while it records or
  // transcribes. Without the folder the recording goes on, unprotected.
  auto mic_start = common::time::now();
  recovery::Claim recovery_dir;
  if (auto created = recovery::create_session(mic_start)) {
    recovery_dir = std::move(*created);
  } else {
    std::cerr << "crash recovery is off for this recording: " << created.error() << "\n";
  }
  auto drop_recovery = [&] { (void)recovery_dir.remove(); };

  audio::capture::MicCapture mic;
  if (recovery_dir) mic.spool_path = recovery_dir.path() / recovery::kMicFile;
  if (auto started = mic.start(); !started) {
    drop_recovery();
    return std::unexpected(started.error().to_string());
  }

  audio::system::SystemAudioCapture system;
  // Its recording stays in the recovery folder until the session is stored.
  system.keep_output = static_cast<bool>(recovery_dir);
  auto system_started = recovery_dir ? system.start_to(recovery_dir.path() / recovery::kSystemFile) : system.start();
  if (!system_started) {
    (void)mic.stop();
    drop_recovery();
    return std::unexpected(system_started.error().to_string());
  }
  auto system_start = common::time::now();
  if (recovery_dir) recovery::set_system_started_at(recovery_dir.path(), system_start);

  auto recorded = publish_state_and_finish(folder, timings, mic, system, mic_start, system_start, recovery_dir);
  // A failure before the system capture was stopped (the state file, the microphone)
  // must still end the system-audio program and remove its recording: dropping the
  // capture would only kill the program and leave its files behind.
  if (system.is_recording()) (void)system.stop();
  // A recording that was not stored (a library that cannot be written, say) stays in
  // its folder for the app to recover once this recorder has let go; the user is told.
  if (!recorded && recovery_dir && recovery::holds_audio(recovery_dir.path())) {
    return std::unexpected(fmt::format("{}; the recording is kept for recovery in the app: {}", recorded.error(),
                                       recovery_dir.path().string()));
  }
  return recorded;
}

}  // namespace

std::expected<void, std::string> run_recorder(const Timings& timings) {
  auto folder = capture_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), ec.message()));

  CaptureOutcome outcome;
  auto recorded = record_and_transcribe(folder, timings);
  if (recorded) {
    outcome = {true, recorded->session_id, std::nullopt, recorded->note};
  } else {
    std::cerr << "capture failed: " << recorded.error() << "\n";
    outcome = {false, std::nullopt, recorded.error()};
  }
  fs::remove(folder / "capture.json", ec);
  fs::remove(folder / "stop", ec);

  std::string text;
  try {
    text = common::json::dump_pretty(json::Json(outcome));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("could not serialize recorder result: {}", error.what()));
  }
  auto temporary = folder / "result.json.tmp";
  if (auto written = common::files::write_atomically(temporary, text); !written) {
    return std::unexpected(fmt::format("could not write result: {}", written.error()));
  }
  fs::rename(temporary, folder / "result.json", ec);
  if (ec) return std::unexpected(fmt::format("could not finalize result: {}", ec.message()));
  return {};
}

}  // namespace cli::capture
