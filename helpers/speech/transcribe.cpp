// The "transcribe" command: raw samples in, a duration line, one segment line per
// finished utterance and a result line out, recognised with PocketSphinx.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "speech_program.hpp"

namespace apple_speech {

namespace {

// Chunks fed to the recogniser: 15 s at 16 kHz.
constexpr std::uint32_t kChunkFrames = 240'000;

// Utterance boundaries. The recogniser only gives final words at the end of an
// utterance, so the stream is cut at pauses to let results (and the client's
// progress) come while a long file is being recognised.
constexpr double kMinimumUtteranceSeconds = 1.0;
constexpr double kForcedCutSeconds = 30.0;
constexpr double kForcedCutWindowSeconds = 10.0;
constexpr int kPauseFrames = 30;            // 300 ms below the threshold is a pause
constexpr double kPauseAboveFloorDb = 12.0;
constexpr double kPauseMinimumThresholdDb = 35.0;

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

// One loaded recogniser for one model.
struct Recogniser {
  std::unique_ptr<cmd_ln_t, ConfigDeleter> config;
  std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder;
  double sample_rate = 16000;
  int frame_rate = 100;

  static Result<Recogniser> load(const InstalledModel& model) {
    // The library logs to standard error by default; nothing but our own lines may
    // appear there.
    err_set_logfp(nullptr);
    Recogniser recogniser;
    // Silence removal shifts word times (frames it drops are not counted), so it stays
    // off; dither with a fixed seed keeps digital silence from being heard as words
    // and keeps runs repeatable.
    recogniser.config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_model.c_str(), "-lm",
                                        model.language_model.c_str(), "-dict", model.dictionary.c_str(),
                                        "-remove_silence", "no", "-dither", "yes", "-seed", "1", nullptr));
    if (!recogniser.config) {
      return std::unexpected(HelperError::platform_error("The speech recognition model could not be configured."));
    }
    recogniser.decoder.reset(ps_init(recogniser.config.get()));
    if (!recogniser.decoder) {
      return std::unexpected(HelperError::platform_error("The speech recognition model could not be loaded."));
    }
    recogniser.sample_rate = cmd_ln_float32_r(recogniser.config.get(), "-samprate");
    recogniser.frame_rate = static_cast<int>(cmd_ln_int32_r(recogniser.config.get(), "-frate"));
    if (!(recogniser.sample_rate > 0) || recogniser.frame_rate <= 0) {
      return std::unexpected(HelperError{HelperError::Kind::incompatible_audio_format});
    }
    return recogniser;
  }
};

// The final segments of one run, in arrival order; it only grows.
class ResultCollector {
 public:
  const TranscriptSegment& append(TranscriptSegment segment) {
    values_.push_back(std::move(segment));
    return values_.back();
  }
  std::vector<TranscriptSegment> segments() const { return values_; }

 private:
  std::vector<TranscriptSegment> values_;
};

bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// Consumes the queued chunks as one stream, cuts it into utterances and hands each
// utterance's final words on as one segment.
class Analyzer {
 public:
  Analyzer(Recogniser& recogniser, ResultCollector& collector)
      : recogniser_(recogniser),
        collector_(collector),
        frame_samples_(static_cast<std::size_t>(recogniser.sample_rate / recogniser.frame_rate)) {}

  void consume(const std::vector<std::int16_t>& samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    while (auto cut = find_cut()) recognise(*cut);
  }

  void finish() {
    if (!pending_.empty()) recognise(pending_.size());
  }

 private:
  std::size_t seconds_to_samples(double seconds) const {
    return static_cast<std::size_t>(seconds * recogniser_.sample_rate);
  }

  // Where the pending stream may be cut: in a pause, else (after a long stretch without
  // one) at the quietest moment of the last few seconds.
  std::optional<std::size_t> find_cut() const {
    const std::size_t frames = pending_.size() / frame_samples_;
    if (frames == 0) return std::nullopt;
    std::vector<double> energy(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0;
      for (std::size_t i = 0; i < frame_samples_; ++i) {
        const double value = pending_[f * frame_samples_ + i];
        sum += value * value;
      }
      energy[f] = 10.0 * std::log10(sum / static_cast<double>(frame_samples_) + 1.0);
    }
    std::vector<double> sorted = energy;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(frames / 10), sorted.end());
    const double threshold = std::max(sorted[frames / 10] + kPauseAboveFloorDb, kPauseMinimumThresholdDb);

    const std::size_t first_frame = seconds_to_samples(kMinimumUtteranceSeconds) / frame_samples_;
    int quiet_run = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      quiet_run = energy[f] < threshold ? quiet_run + 1 : 0;
      if (quiet_run >= kPauseFrames && f >= first_frame + kPauseFrames / 2) {
        return (f + 1 - kPauseFrames / 2) * frame_samples_;
      }
    }
    const std::size_t forced_frames = seconds_to_samples(kForcedCutSeconds) / frame_samples_;
    if (frames < forced_frames) return std::nullopt;
    const std::size_t window_start = forced_frames - seconds_to_samples(kForcedCutWindowSeconds) / frame_samples_;
    auto quietest = std::min_element(energy.begin() + static_cast<long>(window_start),
                                     energy.begin() + static_cast<long>(forced_frames));
    return static_cast<std::size_t>(quietest - energy.begin()) * frame_samples_;
  }

  void recognise(std::size_t samples) {
    ps_decoder_t* decoder = recogniser_.decoder.get();
    if (ps_start_utt(decoder) == 0) {
      ps_process_raw(decoder, pending_.data(), samples, FALSE, TRUE);
      ps_end_utt(decoder);
      std::int32_t score = 0;
      const char* hypothesis = ps_get_hyp(decoder, &score);
      std::optional<int> first_frame, last_frame;
      for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
        if (is_filler(ps_seg_word(seg))) continue;
        int start = 0, end = 0;
        ps_seg_frames(seg, &start, &end);
        if (!first_frame) first_frame = start;
        last_frame = end + 1;
      }
      if (hypothesis && *hypothesis && first_frame) {
        const std::size_t end_sample = std::min(samples, static_cast<std::size_t>(*last_frame) * frame_samples_);
        const std::size_t start_sample = std::min(end_sample, static_cast<std::size_t>(*first_frame) * frame_samples_);
        TranscriptSegment segment;
        segment.start_ms = to_ms(offset_ + start_sample);
        segment.end_ms = to_ms(offset_ + end_sample);
        segment.text = hypothesis;
        const TranscriptSegment& added = collector_.append(std::move(segment));
        // A segment line that cannot be written is dropped; the result line still
        // carries the segment.
        Json line = Json::object();
        line["type"] = "segment";
        line["segment"] = to_json(added);
        (void)print_json(line);
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(samples));
    offset_ += samples;
  }

  std::uint64_t to_ms(std::size_t sample) const {
    return static_cast<std::uint64_t>(static_cast<double>(sample) * 1000.0 / recogniser_.sample_rate);
  }

  Recogniser& recogniser_;
  ResultCollector& collector_;
  std::size_t frame_samples_;
  std::vector<std::int16_t> pending_;
  std::size_t offset_ = 0;  // stream position of pending_[0]
};

}  // namespace

Result<void> TallowmereAppleSpeech::transcribe(const std::string& path, const std::optional<std::string>& language,
                                               const std::vector<std::string>& contextual_strings) {
  // Every chunk allocates and frees the same large blocks. With the allocator's
  // default, freeing the first of them raises the size it hands out from the heap
  // instead of the system, and the heap then grows a little with every chunk; a fixed
  // threshold keeps the program's memory flat however long the recording is.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto model = transcriber_model(language);
  if (!model) return std::unexpected(model.error());

  // Installed models are complete, so there are no assets to fetch; the analyzer
  // format is the model's own: 16-bit integers at its rate, one channel.
  auto recogniser = Recogniser::load(*model);
  if (!recogniser) return std::unexpected(recogniser.error());
  const AudioFormat analyzer_format{SampleKind::int16, recogniser->sample_rate, 1};
  const AudioFormat input_format{SampleKind::float32, 16000, 1};

  auto input = open_float32_pcm(path, input_format);
  if (!input) return std::unexpected(input.error());
  const std::uint32_t frames = input->frame_count();

  Json duration = Json::object();
  duration["type"] = "duration";
  duration["ms"] = static_cast<std::int64_t>(frames / 16);
  if (auto written = print_json(duration); !written) return written;

  // This recogniser has no phrase biasing; the contextual strings are accepted and
  // have no effect on the result.
  (void)contextual_strings;

  // Each chunk is read, converted and recognised before the next is read, so memory
  // stays the same whatever the length of the recording. The chunks are the same as
  // when the whole file was read first, and so are the utterance cuts and the words.
  ResultCollector collector;
  Analyzer analyzer(*recogniser, collector);
  for (std::uint32_t offset = 0; offset < frames;) {
    const std::uint32_t count = std::min(kChunkFrames, frames - offset);
    offset += count;
    auto chunk = input->read_frames(count);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) continue;
    auto converted = convert_if_needed(std::move(**chunk), input_format, analyzer_format);
    if (!converted) return std::unexpected(converted.error());
    converted->int16_channels[0].resize(converted->frame_length);
    analyzer.consume(converted->int16_channels[0]);
  }
  analyzer.finish();

  const auto segments = collector.segments();
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += segments[i].text;
  }
  const std::string text = trim_whitespace(joined);

  Json result = Json::object();
  result["type"] = "result";
  result["text"] = text;
  result["segments"] = Json::array();
  for (const auto& segment : segments) result["segments"].push_back(to_json(segment));
  if (auto detected = detect_language(text)) {
    result["detectedLanguage"] = detected->identifier;
    result["detectionConfidence"] = detected->confidence;
  }
  return print_json(result);
}

}  // namespace apple_speech
