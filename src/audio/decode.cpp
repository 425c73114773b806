// Media import: extension routing, the WAV reader and the two decoding programs.
#include "audio/decode.hpp"

#include "audio/resample.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "audio/raw_samples.hpp"
#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/media_formats.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace audio::file_source {

using audio::contract::AudioInput;

namespace {

FileAudioError error_of(FileAudioError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

std::unexpected<FileAudioError> fail(FileAudioError::Kind kind, std::string detail = {}) {
  return std::unexpected(error_of(kind, std::move(detail)));
}

enum class Route { Wav, SpeechProgram, Ffmpeg, Unsupported };

Route route_of(std::string_view extension) {
  if (extension == "wav") return Route::Wav;
  for (std::string_view known : {"mp3", "m4a", "aac", "caf", "mp4", "mov", "flac", "aiff"}) {
    if (extension == known) return Route::SpeechProgram;
  }
  for (std::string_view known : {"ogg", "mkv", "opus", "webm"}) {
    if (extension == known) return Route::Ffmpeg;
  }
  return Route::Unsupported;
}

// The lower-cased extension, or nothing when there is none or it is not UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2 || !common::utf8::is_valid(extension)) return std::nullopt;
  return common::strings::ascii_lower(std::string_view(extension).substr(1));
}

std::uint16_t u16_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                    (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(u16_at(bytes, offset)) | (static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16);
}

AudioInput input_of(std::vector<float> samples) {
  AudioInput input;
  input.duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / 16000;
  input.samples = std::move(samples);
  return input;
}

// Only local files are decoded. A text that is not an absolute path may be a URL or one
// of ffmpeg's protocols ("http://host/a.ogg", "concat:a.ogg|b.ogg"), which the decoders
// would follow; a FIFO or a device would keep them waiting. stat, unlike an open, never
// waits on a FIFO; a missing file is left to each decoder's own text.
std::optional<FileAudioError> not_a_local_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return error_of(FileAudioError::Kind::DecodeFailed, "not an absolute path to a local file");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return error_of(FileAudioError::Kind::DecodeFailed, "not a regular file");
  }
  return std::nullopt;
}

// The path as ffmpeg's file protocol names it, so no part of it reads as a protocol; the
// programs are also limited to that protocol, so no playlist in a file opens a URL, and
// to the formats that read only the file itself, so none opens another local file.
std::string file_url(const std::filesystem::path& path) { return "file:" + common::utf8::sanitize(path.string()); }

// The duration a container declares, in seconds, as ffprobe reads it; nothing when
// it declares none or ffprobe is not there. Only a quick early refusal: the decoded
// length is what counts.
std::optional<double> declared_seconds(const std::filesystem::path& path) {
  auto out = common::process::run({"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                   common::media_formats::kSingleFileDemuxers, "-show_entries",
                                   "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file_url(path)},
                                  {.timeout = std::chrono::seconds(30), .max_output_bytes = 4096});
  if (!out || !out->status.success()) return std::nullopt;
  double seconds = 0.0;
  auto text = out->stdout_text;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || !(seconds >= 0.0)) return std::nullopt;
  return seconds;
}

struct ProgramErrors {
  FileAudioError::Kind missing;  // the program is not installed
  FileAudioError::Kind failed;
  std::string_view fallback;     // when it says nothing
};

// Runs a decoding program and takes its standard output as samples while they come,
// so neither the bytes nor a second copy of them pile up, and so a stream longer than
// `max_samples` ends the program at once.
Decoded<AudioInput> decode_with_program(const std::vector<std::string>& argv, const ProgramErrors& errors,
                                        std::uint64_t max_samples, std::optional<double> declared) {
  common::process::SpawnOptions options;
  options.stdout_mode = common::process::Stream::Pipe;
  options.stderr_mode = common::process::Stream::Pipe;
  auto child = common::process::Child::spawn(argv, options);
  if (!child) {
    if (child.error().kind == common::process::SpawnErrorKind::NotFound) return fail(errors.missing);
    return fail(errors.failed, child.error().message);
  }
  std::vector<float> samples;
  // Room for the declared length at once (a little over it), so the samples are not
  // moved, twice the memory, each time the vector grows.
  if (declared) {
    samples.reserve(static_cast<std::size_t>(std::min(*declared * 16000.0 * 1.01 + 16000.0,
                                                      static_cast<double>(max_samples))));
  }
  std::string partial;  // a sample split between two reads
  std::string error_text;
  bool too_long = false;
  auto on_stdout = [&](std::string_view chunk) {
    if (too_long) return;
    partial.append(chunk);
    const std::size_t whole = partial.size() / 4 * 4;
    if (samples.size() + whole / 4 > max_samples) {
      too_long = true;
      child->kill();
      child->stop_draining();
      return;
    }
    const std::size_t old_size = samples.size();
    samples.resize(old_size + whole / 4);
    audio::raw_samples::decode_into(std::string_view(partial).substr(0, whole),
                                    std::span<float>(samples).subspan(old_size));
    partial.erase(0, whole);
  };
  auto on_stderr = [&](std::string_view chunk) {
    if (error_text.size() < common::process::kDefaultMaxOutputBytes) error_text.append(chunk);
  };
  auto drained = child->drain(on_stdout, on_stderr, std::chrono::steady_clock::now() + kDecodeTimeLimit);
  if (too_long) return fail(FileAudioError::Kind::TooLong);
  if (drained.timed_out) {
    return fail(errors.failed, fmt::format("decoding took longer than {} minutes", kDecodeTimeLimit.count()));
  }
  if (!drained.status.success()) {
    // A file of a format that would read other files: refused as the decoding failing.
    if (auto refused = common::media_formats::refused_in(error_text)) {
      return fail(FileAudioError::Kind::DecodeFailed, common::media_formats::refusal(*refused));
    }
    return fail(errors.failed, common::process::failure_text(error_text, errors.fallback));
  }
  if (samples.empty()) return fail(errors.failed, "decoded audio has no samples");
  return input_of(std::move(samples));
}

// Appends the interleaved samples of whole WAV samples in `data`; false when the
// format is not one we read.
bool append_samples(std::string_view data, std::uint16_t format_tag, std::uint16_t bits_per_sample,
                    std::vector<float>& out) {
  if (format_tag == 3 && bits_per_sample == 32) {
    const std::size_t old_size = out.size();
    out.resize(old_size + data.size() / 4);
    audio::raw_samples::decode_into(data, std::span<float>(out).subspan(old_size));
  } else if (format_tag == 3 && bits_per_sample == 64) {
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      double value = 0.0;
      std::memcpy(&value, data.data() + i, sizeof value);  // little-endian, as on this machine
      out.push_back(std::clamp(static_cast<float>(value), -1.0f, 1.0f));
    }
  } else if (format_tag == 1 && bits_per_sample == 16) {
    for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
      out.push_back(static_cast<float>(static_cast<std::int16_t>(u16_at(data, i))) / 32767.0f);
    }
  } else if (format_tag == 1 && bits_per_sample == 24) {
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
      std::uint32_t value = static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i + 1])) << 8) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i + 2])) << 16);
      if (value & 0x800000u) value |= 0xFF000000u;  // sign of the 24-bit value
      out.push_back(static_cast<float>(static_cast<std::int32_t>(value)) / 8388607.0f);
    }
  } else if (format_tag == 1 && bits_per_sample == 32) {
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      out.push_back(static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32_at(data, i))) / 2147483648.0));
    }
  } else {
    return false;
  }
  return true;
}

// Where a WAV file's bytes come from: bytes already in memory (an upload), or a file
// read piece by piece, so a long recording is never held as bytes and samples at once.
class WavBytes {
 public:
  virtual ~WavBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly out.size() bytes from `offset`, which lie within size().
  virtual std::expected<void, std::string> read(std::uint64_t offset, std::span<char> out) = 0;
};

class ViewBytes final : public WavBytes {
 public:
  explicit ViewBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<char> out) override {
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::string_view bytes_;
};

class FileBytes final : public WavBytes {
 public:
  explicit FileBytes(common::files::OpenedFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size; }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<char> out) override {
    auto filled = common::files::read_fd_at(file_.fd.get(), offset, out);
    if (!filled) return std::unexpected(filled.error());
    // Shorter than it was when opened: it changed while being read.
    if (*filled < out.size()) return std::unexpected(std::string("the file became shorter while it was read"));
    return {};
  }

 private:
  common::files::OpenedFile file_;
};

// Bytes of the data chunk decoded per read: whole frames, about a megabyte.
constexpr std::size_t kWavBlockBytes = std::size_t{1} << 20;

Decoded<AudioInput> decode_wav(WavBytes& source) {
  const std::uint64_t total = source.size();
  if (total == 0) return fail(FileAudioError::Kind::Empty);
  if (total > kMaxFileBytes) return fail(FileAudioError::Kind::TooLarge);
  const auto read = [&](std::uint64_t offset, std::span<char> out) -> Decoded<void> {
    if (auto done = source.read(offset, out); !done) return fail(FileAudioError::Kind::DecodeFailed, done.error());
    return {};
  };
  std::array<char, 12> head{};
  if (total < head.size()) return fail(FileAudioError::Kind::Unsupported);
  if (auto done = read(0, head); !done) return std::unexpected(done.error());
  const std::string_view head_view(head.data(), head.size());
  if (head_view.substr(0, 4) != "RIFF" || head_view.substr(8, 4) != "WAVE") {
    return fail(FileAudioError::Kind::Unsupported);
  }
  if (total < 20) return fail(FileAudioError::Kind::InvalidWav, "missing fmt chunk");

  struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
  };
  struct Span {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::optional<Format> format;
  std::optional<Span> data;
  std::uint64_t position = 12;
  while (total - position >= 8) {
    std::array<char, 8> header{};
    if (auto done = read(position, header); !done) return std::unexpected(done.error());
    const std::string_view header_view(header.data(), header.size());
    const std::string_view id = header_view.substr(0, 4);
    const std::uint64_t size = u32_at(header_view, 4);
    const std::uint64_t content = position + 8;
    if (size > total - content) return fail(FileAudioError::Kind::InvalidWav, "chunk exceeds file size");
    if (id == "data") {
      data = Span{content, size};
    } else if (id == "fmt ") {
      if (size < 16) return fail(FileAudioError::Kind::InvalidWav, "fmt chunk is too short");
      std::array<char, 16> fields{};
      if (auto done = read(content, fields); !done) return std::unexpected(done.error());
      const std::string_view body(fields.data(), fields.size());
      Format parsed{u16_at(body, 0), u16_at(body, 2), u32_at(body, 4), u16_at(body, 14)};
      if (parsed.channels == 0) return fail(FileAudioError::Kind::InvalidWav, "channel count is zero");
      if (parsed.rate == 0) return fail(FileAudioError::Kind::InvalidWav, "sample rate is zero");
      if (parsed.rate < kMinWavSampleRate || parsed.rate > kMaxWavSampleRate) {
        return fail(FileAudioError::Kind::InvalidWav,
                    fmt::format("sample rate {} Hz is outside the supported range of {} to {} Hz", parsed.rate,
                                kMinWavSampleRate, kMaxWavSampleRate));
      }
      // Checked, though the decoding itself never uses it.
      if (u16_at(body, 12) == 0) return fail(FileAudioError::Kind::InvalidWav, "block alignment is zero");
      if (parsed.tag != 1 && parsed.tag != 3) return fail(FileAudioError::Kind::Unsupported);
      format = parsed;
    }
    // Chunks are padded to an even size.
    const std::uint64_t next = content + size + (size & 1);
    if (next >= total) break;
    position = next;
  }
  if (!format) return fail(FileAudioError::Kind::InvalidWav, "missing fmt chunk");
  if (!data) return fail(FileAudioError::Kind::InvalidWav, "missing data chunk");

  // The length is known before anything is decoded.
  const std::uint64_t frames = format->bits >= 8 ? data->size / (format->bits / 8) / format->channels : 0;
  if (static_cast<double>(frames) * 16000.0 / format->rate > static_cast<double>(kMaxImportSamples)) {
    return fail(FileAudioError::Kind::TooLong);
  }
  std::vector<float> probe;
  if (!append_samples({}, format->tag, format->bits, probe)) return fail(FileAudioError::Kind::Unsupported);

  // The data chunk in blocks of whole frames, each down-mixed as it comes, so what is
  // held is the mono samples at the file's rate and one block. Frames never straddle
  // two blocks, so only the last block can end in a torn frame or sample, exactly as
  // when the chunk is decoded at once.
  const std::size_t frame_bytes = std::size_t{format->bits} / 8 * format->channels;
  const std::size_t block_bytes = std::max<std::size_t>(1, kWavBlockBytes / frame_bytes) * frame_bytes;
  std::vector<float> mono;
  mono.reserve(static_cast<std::size_t>(frames));
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, data->size)));
  std::vector<float> interleaved;
  std::uint64_t decoded = 0;  // samples of every channel
  for (std::uint64_t done = 0; done < data->size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), data->size - done));
    if (auto got = read(data->offset + done, std::span<char>(block.data(), n)); !got) {
      return std::unexpected(got.error());
    }
    const std::string_view bytes(block.data(), n);
    if (format->channels == 1) {
      const std::size_t before = mono.size();
      append_samples(bytes, format->tag, format->bits, mono);
      decoded += mono.size() - before;
    } else {
      interleaved.clear();
      append_samples(bytes, format->tag, format->bits, interleaved);
      decoded += interleaved.size();
      const auto mixed = audio::resample::down_mix(interleaved, format->channels);
      mono.insert(mono.end(), mixed.begin(), mixed.end());
    }
    done += n;
  }
  if (decoded == 0) return fail(FileAudioError::Kind::Empty);
  // At 16 kHz the mono samples are already what the contract carries; they are taken
  // as they are, not copied once more.
  mono = audio::resample::resample_mono(std::move(mono), format->rate, 16000);
  if (mono.empty()) return fail(FileAudioError::Kind::InvalidWav, "decoded audio has no samples");
  return input_of(std::move(mono));
}

}  // namespace

std::string FileAudioError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "audio file is empty";
    case Kind::TooLarge: return "audio file is too large";
    case Kind::Unsupported: return "unsupported audio file type";
    case Kind::InvalidWav: return "invalid WAV file: " + detail;
    case Kind::FfmpegMissing: return "Importing this file type requires ffmpeg to be installed";
    case Kind::FfmpegFailed: return "ffmpeg audio extraction failed: " + detail;
    case Kind::DecodeFailed: return "media decoding failed: " + detail;
    case Kind::TooLong: return fmt::format("audio is longer than the import limit of {} hours", kMaxImportHours);
  }
  return {};
}

Decoded<AudioInput> decode_media_path(const std::filesystem::path& path) {
  if (auto refused = not_a_local_file(path)) return std::unexpected(std::move(*refused));
  auto extension = extension_of(path);
  if (!extension) return fail(FileAudioError::Kind::Unsupported);
  if (*extension != "wav") return decode_compressed_path(path, *extension);

  // The size limit is decode_wav's, so the opening sets none of its own.
  auto file = common::files::open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return fail(FileAudioError::Kind::DecodeFailed, file.error());
  FileBytes source(std::move(*file));
  return decode_wav(source);
}

Decoded<AudioInput> decode_media_bytes(std::string_view file_name, std::string_view bytes) {
  if (bytes.empty()) return fail(FileAudioError::Kind::Empty);
  if (bytes.size() > kMaxFileBytes) return fail(FileAudioError::Kind::TooLarge);
  auto extension = extension_of(std::filesystem::path(file_name));
  if (!extension) return fail(FileAudioError::Kind::Unsupported);
  const Route route = route_of(*extension);
  if (route == Route::Wav) return decode_wav_bytes(bytes);
  if (route == Route::Unsupported) return fail(FileAudioError::Kind::Unsupported);

  // Exclusive and owner-only (the temporary folder is shared between users); the
  // owner removes the file whatever the decoding gave.
  auto upload = common::files::TempFile::create_named("import-", "." + *extension);
  if (!upload) return fail(FileAudioError::Kind::DecodeFailed, upload.error());
  if (auto written = upload->write_all(bytes); !written) return fail(FileAudioError::Kind::DecodeFailed, written.error());
  if (auto closed = upload->close(); !closed) return fail(FileAudioError::Kind::DecodeFailed, closed.error());
  return decode_compressed_path(upload->path(), *extension);
}

Decoded<std::vector<float>> decode_samples(std::string_view data, std::uint16_t format_tag,
                                           std::uint16_t bits_per_sample) {
  std::vector<float> samples;
  if (!append_samples(data, format_tag, bits_per_sample, samples)) return fail(FileAudioError::Kind::Unsupported);
  return samples;
}

Decoded<AudioInput> decode_wav_bytes(std::string_view bytes) {
  ViewBytes source(bytes);
  return decode_wav(source);
}

Decoded<AudioInput> decode_compressed_path(const std::filesystem::path& path, std::string_view extension,
                                           std::uint64_t max_samples) {
  const Route route = route_of(extension);
  if (route != Route::Ffmpeg && route != Route::SpeechProgram) return fail(FileAudioError::Kind::Unsupported);
  if (auto refused = not_a_local_file(path)) return std::unexpected(std::move(*refused));
  const auto seconds = declared_seconds(path);
  if (seconds && *seconds * 16000.0 > static_cast<double>(max_samples)) return fail(FileAudioError::Kind::TooLong);
  if (route == Route::Ffmpeg) {
    return decode_with_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist",
                                "file", "-format_whitelist", common::media_formats::kSingleFileDemuxers, "-i",
                                file_url(path), "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le",
                                "-acodec", "pcm_f32le", "pipe:1"},
                               {FileAudioError::Kind::FfmpegMissing, FileAudioError::Kind::FfmpegFailed,
                                "unknown ffmpeg error"},
                               max_samples, seconds);
  }
  auto program = common::companion::locate(common::companion::kSpeechProgram);
  if (!program) return fail(FileAudioError::Kind::DecodeFailed, program.error());
  return decode_with_program({program->string(), "decode", path.string()},
                             {FileAudioError::Kind::DecodeFailed, FileAudioError::Kind::DecodeFailed,
                              "unknown decoder error"},
                             max_samples, seconds);
}

}  // namespace audio::file_source
