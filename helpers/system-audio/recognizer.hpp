// Live captions of one audio source: the samples are cut into chunks at pauses and
// each chunk is recognised with PocketSphinx while it grows.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace sysaudio::recognizer {

// One form of a chunk's text; the last form of each chunk is final.
struct Caption {
  std::uint64_t id = 0;
  std::string text;
  bool is_final = false;
};

class ChunkRecognizer {
 public:
  using CaptionHandler = std::function<void(const Caption&)>;

  // Loads the English model from `model_dir`; the error tells what failed.
  static std::expected<std::unique_ptr<ChunkRecognizer>, std::string> create(const std::string& model_dir,
                                                                            CaptionHandler on_caption);
  ~ChunkRecognizer();
  ChunkRecognizer(const ChunkRecognizer&) = delete;
  ChunkRecognizer& operator=(const ChunkRecognizer&) = delete;

  // Mono samples at 16 kHz, in any amounts.
  void feed(std::span<const float> samples);
  // Ends a chunk that is still open, so its final form is not lost.
  void finish();

 private:
  ChunkRecognizer() = default;
  void handle_frame(std::span<const std::int16_t> frame, float rms);
  void open_chunk();
  void close_chunk();
  void process(std::span<const std::int16_t> samples);

  ps_decoder_s* decoder_ = nullptr;
  cmd_ln_s* config_ = nullptr;
  CaptionHandler on_caption_;

  std::vector<std::int16_t> pending_;          // samples not yet a whole frame
  std::deque<std::vector<std::int16_t>> lead_;  // the frames just before speech began
  bool in_chunk_ = false;
  std::uint64_t next_id_ = 1;
  std::size_t chunk_frames_ = 0;
  std::size_t quiet_frames_ = 0;
  std::size_t frames_since_partial_ = 0;
  std::string last_text_;
  bool emitted_ = false;  // this chunk has shown a form, so it owns its id
  float noise_floor_ = -1.0f;
};

}  // namespace sysaudio::recognizer
