// Audio buffers for transcription: loading the raw sample file, copying out a stretch
// of frames, and converting a buffer to the recogniser's sample format.
#include <cmath>
#include <limits>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "av_support.hpp"
#include "speech_program.hpp"

namespace apple_speech {

namespace {

AVSampleFormat planar_format(SampleKind kind) {
  return kind == SampleKind::float32 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
}

// The planes of a buffer as the resampler wants them.
std::vector<std::uint8_t*> planes(AudioBuffer& buffer) {
  std::vector<std::uint8_t*> out;
  if (buffer.format.kind == SampleKind::float32) {
    for (auto& channel : buffer.float_channels) out.push_back(reinterpret_cast<std::uint8_t*>(channel.data()));
  } else {
    for (auto& channel : buffer.int16_channels) out.push_back(reinterpret_cast<std::uint8_t*>(channel.data()));
  }
  return out;
}

// Whether buffers of this format carry float samples, one array per channel.
bool format_has_float_data(const AudioFormat& format) {
  return format.kind == SampleKind::float32 && format.channels > 0 && format.sample_rate > 0;
}

}  // namespace

std::optional<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t capacity) {
  if (format.channels == 0 || !(format.sample_rate > 0)) return std::nullopt;
  AudioBuffer buffer;
  buffer.format = format;
  buffer.frame_capacity = capacity;
  try {
    if (format.kind == SampleKind::float32) {
      buffer.float_channels.assign(format.channels, std::vector<float>(capacity));
    } else {
      buffer.int16_channels.assign(format.channels, std::vector<std::int16_t>(capacity));
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return buffer;
}

Result<SampleFile> TallowmereAppleSpeech::open_float32_pcm(const std::string& path, const AudioFormat& format) {
  // A device or a FIFO is refused unread, and so is more than any import can hold.
  auto file = common::files::open_regular_file(path, kMaxInputBytes);
  if (!file) return std::unexpected(HelperError::platform_error(path + ": " + file.error()));
  const std::uint64_t frames = file->size / 4;
  // A torn last sample makes the whole file suspect, so it is refused, not trimmed.
  // A frame count beyond 32 bits cannot be described by one buffer either.
  if (frames == 0 || file->size % 4 != 0 || frames > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(HelperError{HelperError::Kind::invalid_audio});
  }
  if (!format_has_float_data(format)) return std::unexpected(HelperError{HelperError::Kind::invalid_audio});
  return SampleFile(path, std::move(file->fd), format, static_cast<std::uint32_t>(frames));
}

Result<std::optional<AudioBuffer>> SampleFile::read_frames(std::uint32_t count) {
  bytes_.resize(std::size_t{count} * 4);
  auto read = common::files::read_fd(fd_.get(), bytes_);
  if (!read) return std::unexpected(HelperError::platform_error(path_ + ": " + read.error()));
  // The file shrank since it was opened: what it held then can no longer be read.
  if (*read != bytes_.size()) return std::unexpected(HelperError{HelperError::Kind::invalid_audio});
  auto buffer = AudioBuffer::make(format_, count);
  if (!buffer || !buffer->has_float_data()) return std::optional<AudioBuffer>();
  buffer->frame_length = count;
  audio::raw_samples::decode_into(bytes_, buffer->float_channels[0]);
  return std::optional<AudioBuffer>(std::move(*buffer));
}

Result<AudioBuffer> TallowmereAppleSpeech::convert_if_needed(AudioBuffer buffer, const AudioFormat& from,
                                                          const AudioFormat& to) {
  if (from == to) return buffer;

  AVChannelLayout in_layout{}, out_layout{};
  av_channel_layout_default(&in_layout, static_cast<int>(from.channels));
  av_channel_layout_default(&out_layout, static_cast<int>(to.channels));
  SwrContext* raw = nullptr;
  int made = swr_alloc_set_opts2(&raw, &out_layout, planar_format(to.kind), static_cast<int>(to.sample_rate),
                                 &in_layout, planar_format(from.kind), static_cast<int>(from.sample_rate), 0, nullptr);
  std::unique_ptr<SwrContext, SwrDeleter> converter(raw);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (made < 0 || !converter || swr_init(converter.get()) < 0) {
    return std::unexpected(HelperError{HelperError::Kind::incompatible_audio_format});
  }

  const double wanted = std::ceil(static_cast<double>(buffer.frame_length) * to.sample_rate / from.sample_rate) + 1024;
  if (wanted > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(HelperError{HelperError::Kind::invalid_audio});
  auto output = AudioBuffer::make(to, static_cast<std::uint32_t>(wanted));
  if (!output) return std::unexpected(HelperError{HelperError::Kind::invalid_audio});

  auto in_planes = planes(buffer);
  auto out_planes = planes(*output);
  std::vector<const std::uint8_t*> in_const(in_planes.begin(), in_planes.end());
  // One pass over this buffer, then a flush: no state is carried to the next chunk.
  int written = swr_convert(converter.get(), out_planes.data(), static_cast<int>(output->frame_capacity),
                            in_const.data(), static_cast<int>(buffer.frame_length));
  if (written < 0) return std::unexpected(HelperError::platform_error(av_error_text(written)));
  std::uint32_t total = static_cast<std::uint32_t>(written);
  for (auto& plane : out_planes) {
    plane += std::size_t{total} * (to.kind == SampleKind::float32 ? sizeof(float) : sizeof(std::int16_t));
  }
  int flushed = swr_convert(converter.get(), out_planes.data(), static_cast<int>(output->frame_capacity - total),
                            nullptr, 0);
  if (flushed < 0) return std::unexpected(HelperError::platform_error(av_error_text(flushed)));
  total += static_cast<std::uint32_t>(flushed);
  output->frame_length = total;
  return std::move(*output);
}

}  // namespace apple_speech
