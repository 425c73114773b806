// The "decode" command: every audio track of a media file mixed into one channel of
// 32-bit float samples at 16 kHz, streamed to standard output as it is decoded.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "common/files.hpp"
#include "common/media_formats.hpp"
#include "av_support.hpp"
#include "speech_program.hpp"

namespace apple_speech {

namespace {

constexpr int kOutputRate = 16000;

HelperError decode_failed(std::string detail) { return {HelperError::Kind::decode_failed, std::move(detail)}; }

struct DictionaryDeleter {
  void operator()(AVDictionary** dictionary) const { av_dict_free(dictionary); }
};
struct FormatDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct InputDeleter {
  void operator()(AVIOContext* input) const { avio_closep(&input); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// One audio track: its decoder and its converter to mono 16 kHz floats, plus the
// samples it has produced that are not mixed yet.
struct Track {
  int stream_index = -1;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec;
  std::unique_ptr<SwrContext, SwrDeleter> converter;
  std::deque<float> pending;
  bool finished = false;
};

Result<Track> open_track(AVStream* stream) {
  Track track;
  track.stream_index = stream->index;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::unexpected(decode_failed("unsupported audio configuration"));
  track.codec.reset(avcodec_alloc_context3(codec));
  if (!track.codec || avcodec_parameters_to_context(track.codec.get(), stream->codecpar) < 0 ||
      avcodec_open2(track.codec.get(), codec, nullptr) < 0) {
    return std::unexpected(decode_failed("unsupported audio configuration"));
  }
  AVChannelLayout in_layout{};
  if (track.codec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_copy(&in_layout, &track.codec->ch_layout);
  } else {
    av_channel_layout_default(&in_layout, std::max(1, track.codec->ch_layout.nb_channels));
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &in_layout, track.codec->sample_fmt,
                                 track.codec->sample_rate, 0, nullptr);
  track.converter.reset(raw);
  av_channel_layout_uninit(&in_layout);
  if (made < 0 || !track.converter || swr_init(track.converter.get()) < 0) {
    return std::unexpected(decode_failed("unsupported audio configuration"));
  }
  return track;
}

// Mixes the tracks sample by sample and writes what every track has produced.
class Mixer {
 public:
  explicit Mixer(std::vector<Track>& tracks) : tracks_(tracks) {}

  // Writes the samples that every unfinished track has reached; at the end, all.
  Result<void> flush(bool everything) {
    std::size_t ready = everything ? 0 : SIZE_MAX;
    for (const auto& track : tracks_) {
      if (everything) {
        ready = std::max(ready, track.pending.size());
      } else if (!track.finished) {
        ready = std::min(ready, track.pending.size());
      }
    }
    if (ready == SIZE_MAX || ready == 0) return {};
    std::vector<float> mixed(ready, 0.0f);
    for (auto& track : tracks_) {
      const std::size_t take = std::min(ready, track.pending.size());
      for (std::size_t i = 0; i < take; ++i) mixed[i] += track.pending[i];
      track.pending.erase(track.pending.begin(), track.pending.begin() + static_cast<long>(take));
    }
    return write_samples(mixed.data(), mixed.size());
  }

  static Result<void> write_samples(const float* samples, std::size_t count) {
    // Floats are little-endian on this machine: the bytes go out as they are.
    auto written = common::files::write_fd(
        STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(samples), count * sizeof(float)));
    if (!written) return std::unexpected(HelperError::platform_error(written.error()));
    return {};
  }

 private:
  std::vector<Track>& tracks_;
};

// Converts one decoded frame (or, with no frame, what the converter still holds) and
// hands the samples on: straight out for a single track, to the mixer otherwise.
Result<void> convert(Track& track, const AVFrame* frame, bool single, std::vector<float>& scratch) {
  const int in_samples = frame ? frame->nb_samples : 0;
  const int capacity = swr_get_out_samples(track.converter.get(), in_samples);
  if (capacity < 0) return std::unexpected(decode_failed("could not copy decoded samples"));
  scratch.resize(static_cast<std::size_t>(capacity) + 32);
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(scratch.data());
  const int produced =
      swr_convert(track.converter.get(), &out, static_cast<int>(scratch.size()),
                  frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in_samples);
  if (produced < 0) return std::unexpected(decode_failed("could not copy decoded samples"));
  if (produced == 0) return {};
  if (single) return Mixer::write_samples(scratch.data(), static_cast<std::size_t>(produced));
  track.pending.insert(track.pending.end(), scratch.begin(), scratch.begin() + produced);
  return {};
}

// Takes every frame the decoder has ready.
Result<void> drain_decoder(Track& track, AVFrame* frame, bool single, std::vector<float>& scratch) {
  while (true) {
    int received = avcodec_receive_frame(track.codec.get(), frame);
    if (received == AVERROR(EAGAIN)) return {};
    if (received == AVERROR_EOF) {
      track.finished = true;
      return convert(track, nullptr, single, scratch);
    }
    if (received < 0) return std::unexpected(decode_failed(av_error_text(received)));
    auto converted = convert(track, frame, single, scratch);
    av_frame_unref(frame);
    if (!converted) return converted;
  }
}

}  // namespace

Result<void> TallowmereAppleSpeech::decode(const std::string& path) {
  av_log_set_level(AV_LOG_QUIET);  // nothing but our own line may reach standard error

  // A relative path is taken from the current folder, as a shell means it.
  std::error_code exists_error;
  const std::filesystem::path file = std::filesystem::absolute(path, exists_error);
  if (exists_error) return std::unexpected(decode_failed("file not found"));
  if (!std::filesystem::exists(file, exists_error)) return std::unexpected(decode_failed("file not found"));
  // A device or a FIFO would be read (or waited on) for ever.
  if (!std::filesystem::is_regular_file(file, exists_error)) return std::unexpected(decode_failed("not a regular file"));

  // Opened through the file protocol alone: neither the path nor a playlist inside the
  // file can make the reader open a URL or another protocol.
  AVDictionary* raw_input_options = nullptr;
  av_dict_set(&raw_input_options, "protocol_whitelist", "file", 0);
  std::unique_ptr<AVDictionary*, DictionaryDeleter> input_options(&raw_input_options);
  const std::string url = "file:" + file.string();
  AVIOContext* raw_input = nullptr;
  if (int opened = avio_open2(&raw_input, url.c_str(), AVIO_FLAG_READ, nullptr, &raw_input_options); opened < 0) {
    return std::unexpected(HelperError::platform_error(av_error_text(opened)));
  }
  // Closed after the format context, which reads through it.
  std::unique_ptr<AVIOContext, InputDeleter> input(raw_input);
  // The format is known before the reader starts: one that opens other files the file
  // names (a playlist, a list, an image sequence) is refused before it reads anything more.
  const AVInputFormat* probed = nullptr;
  if (int found = av_probe_input_buffer2(input.get(), &probed, url.c_str(), nullptr, 0, 0); found < 0 || !probed) {
    return std::unexpected(HelperError::platform_error(av_error_text(found < 0 ? found : AVERROR_INVALIDDATA)));
  }
  if (av_match_list(probed->name, common::media_formats::kSingleFileDemuxers, ',') <= 0) {
    return std::unexpected(decode_failed(common::media_formats::refusal(probed->name)));
  }

  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  av_dict_set(&raw_options, "format_whitelist", common::media_formats::kSingleFileDemuxers, 0);
  std::unique_ptr<AVDictionary*, DictionaryDeleter> options(&raw_options);
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return std::unexpected(decode_failed("reader failed to start"));
  raw_format->pb = input.get();
  // On failure the context is freed, the input left to its owner.
  if (int opened = avformat_open_input(&raw_format, url.c_str(), probed, &raw_options); opened < 0) {
    return std::unexpected(HelperError::platform_error(av_error_text(opened)));
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
  if (int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
    return std::unexpected(HelperError::platform_error(av_error_text(found)));
  }

  std::vector<Track> tracks;
  std::vector<int> track_of_stream(format->nb_streams, -1);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      stream->discard = AVDISCARD_ALL;
      continue;
    }
    auto track = open_track(stream);
    if (!track) return std::unexpected(track.error());
    track_of_stream[i] = static_cast<int>(tracks.size());
    tracks.push_back(std::move(*track));
  }
  if (tracks.empty()) return std::unexpected(decode_failed("no audio track in file"));

  const bool single = tracks.size() == 1;
  Mixer mixer(tracks);
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(decode_failed("reader failed to start"));
  std::vector<float> scratch;

  while (true) {
    int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(decode_failed(av_error_text(read)));
    const int index = packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < format->nb_streams
                          ? track_of_stream[static_cast<std::size_t>(packet->stream_index)]
                          : -1;
    if (index < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    Track& track = tracks[static_cast<std::size_t>(index)];
    int sent = avcodec_send_packet(track.codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(decode_failed(av_error_text(sent)));
    if (auto drained = drain_decoder(track, frame.get(), single, scratch); !drained) return drained;
    if (!single) {
      if (auto flushed = mixer.flush(false); !flushed) return flushed;
    }
  }

  // The container is over: let every decoder and converter give up what it holds.
  for (auto& track : tracks) {
    avcodec_send_packet(track.codec.get(), nullptr);
    if (auto drained = drain_decoder(track, frame.get(), single, scratch); !drained) return drained;
    if (!track.finished) {
      track.finished = true;
      if (auto converted = convert(track, nullptr, single, scratch); !converted) return converted;
    }
  }
  if (!single) return mixer.flush(true);
  return {};
}

}  // namespace apple_speech
