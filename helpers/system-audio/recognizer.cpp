// Pause-cut chunking and incremental PocketSphinx recognition of each chunk.
#include "recognizer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace sysaudio::recognizer {
namespace {

constexpr std::size_t kFrameSamples = 320;     // 20 ms
constexpr std::size_t kLeadFrames = 15;        // 300 ms kept before speech starts
constexpr std::size_t kPauseFrames = 25;       // 500 ms of quiet ends a chunk
constexpr std::size_t kPartialFrames = 25;     // a new partial form every 500 ms
constexpr std::size_t kMaxChunkFrames = 750;   // 15 s: audio that never pauses is still cut
constexpr float kMinSpeechLevel = 0.004f;      // about -48 dBFS

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::unique_ptr<ChunkRecognizer>, std::string> ChunkRecognizer::create(const std::string& model_dir,
                                                                                    CaptionHandler on_caption) {
  namespace fs = std::filesystem;
  const fs::path dir(model_dir);
  const fs::path hmm = dir / "en-us", lm = dir / "en-us.lm.bin", dict = dir / "cmudict-en-us.dict";
  for (const auto& path : {hmm, lm, dict}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("speech model not found: " + path.string());
  }
  // The library logs plenty to standard error; our standard error carries only
  // our own one-line failures.
  err_set_logfp(nullptr);
  std::unique_ptr<ChunkRecognizer> recognizer(new ChunkRecognizer());
  recognizer->on_caption_ = std::move(on_caption);
  // Silence removal shifts word times and undithered silence is heard as words:
  // both settings are fixed, with a fixed seed so runs repeat.
  recognizer->config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                    dict.c_str(), "-remove_silence", "no", "-dither", "yes", "-seed", "1",
                                    "-logfn", "/dev/null", nullptr);
  if (!recognizer->config_) return std::unexpected(std::string("could not configure the speech recogniser"));
  recognizer->decoder_ = ps_init(recognizer->config_);
  if (!recognizer->decoder_) return std::unexpected(std::string("could not load the speech model"));
  return recognizer;
}

ChunkRecognizer::~ChunkRecognizer() {
  if (decoder_) ps_free(decoder_);
  if (config_) cmd_ln_free_r(config_);
}

void ChunkRecognizer::feed(std::span<const float> samples) {
  for (float sample : samples) {
    pending_.push_back(to_pcm16(sample));
    if (pending_.size() < kFrameSamples) continue;
    double energy = 0.0;
    for (auto value : pending_) energy += static_cast<double>(value) * value;
    float rms = static_cast<float>(std::sqrt(energy / static_cast<double>(pending_.size())) / 32768.0);
    handle_frame(pending_, rms);
    pending_.clear();
  }
}

void ChunkRecognizer::handle_frame(std::span<const std::int16_t> frame, float rms) {
  // The floor follows quiet at once and loud only slowly, so steady hiss is not speech.
  if (noise_floor_ < 0.0f || rms < noise_floor_) {
    noise_floor_ = rms;
  } else {
    noise_floor_ += (rms - noise_floor_) * 0.002f;
  }
  bool voiced = rms > std::max(kMinSpeechLevel, noise_floor_ * 3.0f);

  if (!in_chunk_) {
    lead_.emplace_back(frame.begin(), frame.end());
    if (lead_.size() > kLeadFrames) lead_.pop_front();
    if (!voiced) return;
    open_chunk();
    return;
  }
  process(frame);
  ++chunk_frames_;
  quiet_frames_ = voiced ? 0 : quiet_frames_ + 1;
  if (quiet_frames_ >= kPauseFrames || chunk_frames_ >= kMaxChunkFrames) {
    close_chunk();
    return;
  }
  if (++frames_since_partial_ >= kPartialFrames) {
    frames_since_partial_ = 0;
    std::string text = trimmed(ps_get_hyp(decoder_, nullptr));
    if (!text.empty() && text != last_text_) {
      last_text_ = text;
      emitted_ = true;
      on_caption_(Caption{next_id_, text, false});
    }
  }
}

void ChunkRecognizer::open_chunk() {
  ps_start_utt(decoder_);
  in_chunk_ = true;
  chunk_frames_ = 0;
  quiet_frames_ = 0;
  frames_since_partial_ = 0;
  last_text_.clear();
  emitted_ = false;
  for (const auto& frame : lead_) {
    process(frame);
    ++chunk_frames_;
  }
  lead_.clear();
}

void ChunkRecognizer::close_chunk() {
  ps_end_utt(decoder_);
  in_chunk_ = false;
  std::string text = trimmed(ps_get_hyp(decoder_, nullptr));
  // A chunk that never showed text and ends empty (a click, a cough) leaves no caption.
  if (emitted_ || !text.empty()) {
    on_caption_(Caption{next_id_, text, true});
    ++next_id_;
  }
}

void ChunkRecognizer::process(std::span<const std::int16_t> samples) {
  ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
}

void ChunkRecognizer::finish() {
  if (!pending_.empty() && in_chunk_) process(pending_);
  pending_.clear();
  if (in_chunk_) close_chunk();
}

}  // namespace sysaudio::recognizer
