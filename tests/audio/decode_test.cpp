// Media import: the WAV reader, extension routing and both decoding programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "audio/resample.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "support/referring_media.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace fsrc = audio::file_source;
using Kind = fsrc::FileAudioError::Kind;

namespace {

// Low byte first, by shifting, so the result does not depend on the host's byte order: 0x3E80
// (16000) gives 80 3E.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The low half goes first, then the high half, so 16000 becomes 80 3E 00 00.
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// A RIFF chunk is a four-character id, a little-endian length and the body. An odd body gets a pad
// byte that the length does not count: "odd" declares 3 and takes up 4. Passing `declared` writes
// a length that need not match the body, and then no pad byte is added either.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> declared = std::nullopt) {
  std::string out(id);
  out += le32(declared.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2 == 1 && !declared) out += '\0';
  return out;
}

// The 16 bytes of a plain fmt chunk. The alignment follows from channels and bits, for example 2 *
// 16 / 8 = 4, unless a test passes its own; the byte rate is computed from whichever alignment is
// used.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     std::optional<std::uint16_t> block_align = std::nullopt) {
  const std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// The size field counts what follows it: the 4 bytes of "WAVE" plus the chunks. With no chunks it
// is 4 and the file is the bare 12-byte header.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

// The cast to unsigned keeps the two's complement bits, so -32768 becomes 0x8000 and is written as
// 00 80.
std::string pcm16(const std::vector<std::int16_t>& values) {
  std::string out;
  for (auto v : values) out += le16(static_cast<std::uint16_t>(v));
  return out;
}

// The tests here share this folder, and creating it again is harmless. Files of the same name
// replace one another, so a test must finish with a path before it reuses the name.
fs::path work_dir() {
  auto dir = test_support::test_root() / "decode";
  fs::create_directories(dir);
  return dir;
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// path is handed to a decoder. Existing content is truncated.
fs::path write_file(const std::string& name, const std::string& bytes) {
  auto path = work_dir() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// `arguments` holds the inputs and the output options; the output path is appended last, as ffmpeg
// expects, and its extension picks the format unless `-f` is given. EXPECT is used since a fatal
// ASSERT cannot return from a function with a result, so on failure the caller still gets the path
// and its own decoding check fails next.
fs::path make_with_ffmpeg(const std::string& name, std::vector<std::string> arguments) {
  auto path = work_dir() / name;
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(path.string());
  auto out = common::process::run(argv);
  EXPECT_TRUE(out && out->status.success()) << name;
  return path;
}

const std::vector<std::string> kOneSecondTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100"};

// Lists import files still lying in the temporary directory. The prefix has to stay equal to the
// one the importer gives its temporary files, or the emptiness checks in the tests below would
// hold without proving anything.
std::vector<fs::path> leftover_uploads() {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(common::paths::temp_dir())) {
    if (entry.path().filename().string().starts_with("tallowmere-import-")) left.push_back(entry.path());
  }
  return left;
}

}  // namespace

// Pins the exact text of each error kind. Kinds built without a detail have a fixed sentence; the
// others append the detail after a colon.
TEST(MediaDecode, ErrorTexts) {
  EXPECT_EQ((fsrc::FileAudioError{Kind::Empty}).to_string(), "audio file is empty");
  EXPECT_EQ((fsrc::FileAudioError{Kind::TooLarge}).to_string(), "audio file is too large");
  EXPECT_EQ((fsrc::FileAudioError{Kind::Unsupported}).to_string(), "unsupported audio file type");
  EXPECT_EQ((fsrc::FileAudioError{Kind::InvalidWav, "x"}).to_string(), "invalid WAV file: x");
  EXPECT_EQ((fsrc::FileAudioError{Kind::FfmpegMissing}).to_string(),
            "Importing this file type requires ffmpeg to be installed");
  EXPECT_EQ((fsrc::FileAudioError{Kind::FfmpegFailed, "x"}).to_string(), "ffmpeg audio extraction failed: x");
  EXPECT_EQ((fsrc::FileAudioError{Kind::DecodeFailed, "x"}).to_string(), "media decoding failed: x");
  EXPECT_EQ((fsrc::FileAudioError{Kind::TooLong}).to_string(), "audio is longer than the import limit of 4 hours");
}

TEST(MediaDecode, WavStructureFaults) {
  // A valid mono 16-bit format, so that the cases using it fail for the one thing they change.
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  struct Case {
    std::string name;
    std::string bytes;
    fsrc::FileAudioError error;
  };
  // Most rows break a single field and leave the rest valid. "no channels" passes an alignment of
  // 2 by hand, because the computed one would be 0 and add a second fault. A rate of 0 has its own
  // message while 1 Hz gets the range message, so the zero check has to come before the range
  // check. An empty data chunk counts as an empty file, not as an invalid one.
  const std::vector<Case> cases = {
      {"no bytes", "", {Kind::Empty}},
      {"shorter than a RIFF header", "RIFF\0\0\0\0WAV", {Kind::Unsupported}},
      {"not RIFF", "RIFX" + le32(4) + "WAVE" + fmt16, {Kind::Unsupported}},
      {"not WAVE", "RIFF" + le32(4) + "AVI " + fmt16, {Kind::Unsupported}},
      {"header only", riff(""), {Kind::InvalidWav, "missing fmt chunk"}},
      {"empty data chunk", riff(fmt16 + chunk("data", "")), {Kind::Empty}},
      {"data larger than the file", riff(fmt16 + chunk("data", pcm16({1, 2}), 1000)),
       {Kind::InvalidWav, "chunk exceeds file size"}},
      {"extensible format", riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16)) + chunk("data", pcm16({1}))),
       {Kind::Unsupported}},
      {"a rate of 1 Hz", riff(chunk("fmt ", fmt_body(1, 1, 1, 16)) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "sample rate 1 Hz is outside the supported range of 1000 to 384000 Hz"}},
      {"a rate above 384 kHz", riff(chunk("fmt ", fmt_body(1, 1, 384001, 16)) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "sample rate 384001 Hz is outside the supported range of 1000 to 384000 Hz"}},
      // The length counts, not the size: at the lowest rate, 4 hours and a frame is 29 MB.
      {"longer than the import limit",
       riff(chunk("fmt ", fmt_body(1, 1, 1000, 16)) + chunk("data", std::string(4 * 3600 * 1000 * 2 + 2, '\0'))),
       {Kind::TooLong}},
      {"8-bit integers", riff(chunk("fmt ", fmt_body(1, 1, 16000, 8)) + chunk("data", std::string(8, '\0'))),
       {Kind::Unsupported}},
      {"short fmt chunk", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "fmt chunk is too short"}},
      {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 16000, 16, 2)) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "channel count is zero"}},
      {"no rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "sample rate is zero"}},
      {"no block alignment", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16, 0)) + chunk("data", pcm16({1}))),
       {Kind::InvalidWav, "block alignment is zero"}},
      {"no fmt chunk", riff(chunk("data", pcm16({1, 2}))), {Kind::InvalidWav, "missing fmt chunk"}},
      {"no data chunk", riff(fmt16 + chunk("LIST", "abcd")), {Kind::InvalidWav, "missing data chunk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = fsrc::decode_wav_bytes(c.bytes);
    ASSERT_FALSE(decoded);
    // Compares the whole error, so the detail text has to match as well as the kind.
    EXPECT_EQ(decoded.error(), c.error);
    // A file on disk is read piece by piece, and refused alike.
    auto from_file = fsrc::decode_media_path(write_file("fault.wav", c.bytes));
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), c.error);
  }
}

TEST(MediaDecode, WavFilesReadInPiecesGiveTheSamplesOfTheWholeChunk) {
  // Each data chunk spans several of the reader's megabyte pieces, with frame sizes
  // that do not divide a megabyte and a torn frame at the end; the samples must be
  // exactly those of decoding the chunk at once.
  struct Case {
    std::string name;
    std::uint16_t tag, channels;
    std::uint32_t rate;
    std::uint16_t bits;
    std::size_t frames;
    // Extra bytes after the last whole frame. They need not be less than a sample: 7 bytes of a
    // 9-byte frame (three 24-bit channels) hold two whole samples and one stray byte.
    std::size_t torn_bytes;
  };
  const std::vector<Case> cases = {
      {"16-bit mono at 16 kHz", 1, 1, 16000, 16, 1'100'000, 1},
      {"24-bit, three channels, 44.1 kHz", 1, 3, 44100, 24, 300'000, 7},
      {"float stereo at 48 kHz", 3, 2, 48000, 32, 200'000, 5},
      {"64-bit float mono at 8 kHz", 3, 1, 8000, 64, 150'000, 3},
      {"32-bit integer stereo at 22.05 kHz", 1, 2, 22050, 32, 150'000, 0},
  };
  // A fixed seed makes the data the same on each run. It is not reset between cases, so every case
  // gets different samples.
  std::uint32_t seed = 12345;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t width = c.bits / 8;
    std::string data;
    data.reserve(c.frames * c.channels * width + c.torn_bytes);
    for (std::size_t i = 0; i < c.frames * c.channels; ++i) {
      // A linear congruential step; the unsigned arithmetic wraps modulo 2^32 by definition.
      seed = seed * 1664525u + 1013904223u;
      // Maps the 32-bit state to -0.8 up to just under 0.8. Staying inside full scale keeps
      // clamping out of the comparison and the integer scaling below free of overflow.
      const double value = static_cast<double>(seed) / 4294967296.0 * 1.6 - 0.8;
      if (c.tag == 3 && c.bits == 32) {
        const auto f = static_cast<float>(value);
        data.append(reinterpret_cast<const char*>(&f), 4);
      } else if (c.tag == 3) {
        data.append(reinterpret_cast<const char*>(&value), 8);
      } else {
        // Full scale is 2^(bits - 1): at 24 bits a value of 0.5 becomes 4194304. The 64-bit type
        // leaves room for the 32-bit case.
        const auto scaled = static_cast<std::int64_t>(value * static_cast<double>(1LL << (c.bits - 1)));
        // Writes the low `width` bytes, least significant first. The shift keeps the sign, so
        // negative values come out in two's complement at 16, 24 and 32 bits alike.
        for (std::size_t b = 0; b < width; ++b) data += static_cast<char>((scaled >> (8 * b)) & 0xFF);
      }
    }
    data.append(c.torn_bytes, '\x11');
    // The order of chunks is deliberately awkward. The odd "LIST" chunk brings a pad byte that has
    // to be skipped, and fmt comes after the data, so the reader cannot interpret the samples
    // until it has gone past them and must then return to them.
    const std::string bytes =
        riff(chunk("LIST", "odd") + chunk("data", data) + chunk("fmt ", fmt_body(c.tag, c.channels, c.rate, c.bits)));
    // Guards the premise of the test: a data chunk of a megabyte or less could be read in one
    // piece. The smallest case has 150,000 * 8 = 1,200,000 bytes, above 1,048,576.
    ASSERT_GT(data.size(), std::size_t{1} << 20);

    // The expected result is built from the two underlying steps, decoding the entire chunk and
    // then converting it to 16 kHz mono, without the piecewise reader.
    auto whole = fsrc::decode_samples(data, c.tag, c.bits);
    ASSERT_TRUE(whole);
    const auto expected = audio::resample::to_16khz_mono(*whole, c.channels, c.rate, 16000);
    auto from_file = fsrc::decode_media_path(write_file("pieces.wav", bytes));
    ASSERT_TRUE(from_file) << from_file.error().to_string();
    // Exact equality, with no tolerance: a filter restarted or a frame split at a piece boundary
    // would show up here. EXPECT_TRUE on the comparison prints the two sizes on failure instead of
    // over a hundred thousand floats.
    EXPECT_TRUE(from_file->samples == expected) << from_file->samples.size() << " against " << expected.size();
    auto from_bytes = fsrc::decode_wav_bytes(bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error().to_string();
    EXPECT_TRUE(from_bytes->samples == expected);
  }
}

TEST(MediaDecode, WavSamples) {
  // A stereo frame (16384, 0) at 16 kHz: one mono sample, the mean of the two.
  auto stereo = fsrc::decode_wav_bytes(riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("data", pcm16({16384, 0}))));
  // 16-bit samples are divided by 32767, so the expected mean is 16384 / 32767 / 2, about 0.25.
  ASSERT_TRUE(stereo) << stereo.error().to_string();
  ASSERT_EQ(stereo->samples.size(), 1u);
  EXPECT_FLOAT_EQ(stereo->samples[0], 16384.0f / 32767.0f / 2.0f);

  // An odd-sized chunk before the data: its pad byte is skipped; a later data chunk
  // replaces an earlier one; a torn last sample is dropped.
  const std::vector<std::int16_t> second(16000, 32767);
  auto padded = fsrc::decode_wav_bytes(riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16({5})) +
                                            chunk("junk", "odd") + chunk("data", pcm16(second) + "\x01")));
  ASSERT_TRUE(padded) << padded.error().to_string();
  EXPECT_EQ(padded->samples.size(), 16000u);
  EXPECT_EQ(padded->duration_ms, 1000u);
  EXPECT_FLOAT_EQ(padded->samples[0], 1.0f);

  struct Case {
    std::string name;
    std::string data;
    std::uint16_t tag, bits;
    std::vector<float> samples;
  };
  float big = 2.5f, small = -3.0f, half = 0.5f;
  // Copies the bytes of the value as they lie in memory, which on a little-endian host is the
  // layout a WAV file has.
  auto f32 = [](float v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto f64 = [](double v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  // Integers are divided by the largest positive value, so the most negative 16-bit sample lands
  // slightly below -1 (-32768 / 32767) and is expected unclamped, while floats are limited to -1
  // to 1. The 24-bit string is built with an explicit length of 6, since its zero bytes would
  // otherwise end it early. Trailing bytes that do not fill a sample are dropped: the 32-bit float
  // row has 14 bytes and gives 3 samples.
  const std::vector<Case> cases = {
      {"16-bit extremes", pcm16({-32768, 32767}), 1, 16, {-32768.0f / 32767.0f, 1.0f}},
      {"24-bit negative and positive", std::string("\xFF\xFF\x7F\x00\x00\x80", 6), 1, 24,
       {1.0f, -8388608.0f / 8388607.0f}},
      {"32-bit integers", le32(0x80000000u) + le32(0x40000000u), 1, 32, {-1.0f, 0.5f}},
      {"floats are clamped", f32(big) + f32(small) + f32(half) + "\x01\x02", 3, 32, {1.0f, -1.0f, 0.5f}},
      {"64-bit floats, clamped", f64(2.0) + f64(-0.25) + f64(0.5) + "\x01", 3, 64, {1.0f, -0.25f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = fsrc::decode_samples(c.data, c.tag, c.bits);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) EXPECT_FLOAT_EQ((*samples)[i], c.samples[i]);
  }
  // Float samples exist at 32 and 64 bits here; tag 3 with 16 bits is refused instead of being
  // read as integers.
  EXPECT_FALSE(fsrc::decode_samples("abcd", 3, 16));
}

TEST(MediaDecode, RoutesByTheExtensionInAnyCase) {
  const std::string wav = riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16(std::vector<std::int16_t>(1600, 100))));
  auto upper = fsrc::decode_media_path(write_file("Talk.WAV", wav));
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_EQ(upper->samples.size(), 1600u);
  EXPECT_EQ(upper->duration_ms, 100u);

  // `-f mp3` names the format outright, so the odd capitals in the extension matter to the decoder
  // under test and not to ffmpeg.
  auto mp3 = make_with_ffmpeg("talk.Mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                           "-f", "mp3"});
  auto decoded = fsrc::decode_media_path(mp3);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // MP3 encoding adds padding around the sound, so the length is checked to within 320 samples, or
  // 20 ms at 16 kHz.
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 16000.0, 320.0);
  // 16 samples make a millisecond, and the integer division drops any remainder.
  EXPECT_EQ(decoded->duration_ms, decoded->samples.size() / 16);

  // The content is a valid WAV file, so the refusal can come from the name alone: an extension not
  // on the list, none at all, and an empty one after the dot.
  for (std::string name : {"talk.wma", "talk", "talk."}) {
    SCOPED_TRACE(name);
    auto path = write_file(name, wav);
    auto refused = fsrc::decode_media_path(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Unsupported);
    auto bytes = fsrc::decode_media_bytes(name, wav);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, Kind::Unsupported);
  }
}

TEST(MediaDecode, PathFailures) {
  // The extension is accepted, so the error comes from opening the file and carries the system's
  // message as its detail.
  auto missing = fsrc::decode_media_path(work_dir() / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "media decoding failed: No such file or directory");

  auto empty = fsrc::decode_media_path(write_file("empty.wav", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::Empty);

  // One byte over the limit, as a sparse file: refused before it is read.
  auto huge_path = work_dir() / "huge.wav";
  { std::ofstream(huge_path, std::ios::binary) << "RIFF"; }
  // The block above closes the stream first, so the 4 bytes are written before the file is
  // extended. Growing it this way adds a hole rather than real data on file systems that support
  // sparse files.
  fs::resize_file(huge_path, fsrc::kMaxFileBytes + 1);
  auto huge = fsrc::decode_media_path(huge_path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::TooLarge);
  fs::remove(huge_path);

  // A valid movie whose one stream is video: the container opens, and the error has to say that
  // the audio is what is lacking.
  auto silent = make_with_ffmpeg("silent.mov", {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "libx264"});
  auto no_audio = fsrc::decode_media_path(silent);
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().to_string(),
            "media decoding failed: Could not decode the media file: no audio track in file");
}

TEST(MediaDecode, FfmpegRoute) {
  // Stereo at 48 kHz, so the result has to be both mixed down and resampled to reach about 16,000
  // samples for the second.
  auto ogg = make_with_ffmpeg("tone.ogg", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000",
                                           "-ac", "2", "-c:a", "libopus"});
  auto decoded = fsrc::decode_media_path(ogg);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 16000.0, 320.0);

  auto garbage = fsrc::decode_media_path(write_file("garbage.mkv", "this is not a video"));
  ASSERT_FALSE(garbage);
  // A broken .mkv is reported as a failure of ffmpeg, while the broken .m4a further down gives
  // DecodeFailed: the kind tells which of the two decoders had the file.
  EXPECT_EQ(garbage.error().kind, Kind::FfmpegFailed);
  EXPECT_FALSE(garbage.error().detail.empty());
}

// An import reads only the file it is given: a playlist, manifest or list under a media
// extension names other files, which no decoder opens (the watch sees every open of
// them), whether the file comes as a path or as uploaded bytes; an image is no media
// either. Each is a decoding failure that names the format.
TEST(MediaDecode, FilesThatNameOtherFilesAreRefusedUnread) {
  const auto folder = work_dir() / "referring";
  const auto files = test_support::make_referring_files(folder);
  // The watch is created after the files, so opens made while writing them are not counted.
  test_support::OpenWatch watch(folder / "elsewhere");
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    auto decoded = fsrc::decode_media_path(file.path);
    ASSERT_FALSE(decoded) << decoded->samples.size() << " samples";
    EXPECT_EQ(decoded.error().kind, Kind::DecodeFailed);
    const auto text = decoded.error().to_string();
    EXPECT_TRUE(text.starts_with("media decoding failed: ")) << text;
    EXPECT_NE(text.find("unsupported media format: "), std::string::npos) << text;
    // Comparing with an empty list, rather than testing for emptiness, prints the names of any
    // opened files on failure.
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});

    auto uploaded = fsrc::decode_media_bytes(file.path.filename().string(), *common::files::read_all(file.path));
    ASSERT_FALSE(uploaded) << uploaded->samples.size() << " samples";
    // The upload has to fail with the very same text as the path, so the message cannot carry the
    // location of the file, which differs between the two.
    EXPECT_EQ(uploaded.error().to_string(), text);
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  }
  EXPECT_TRUE(leftover_uploads().empty());
}

// Ordinary media of every extension an import takes, made by ffmpeg, still decode.
TEST(MediaDecode, OrdinaryMediaOfEveryExtensionDecodes) {
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000"};
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10"};
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
  };
  // Takes `head` by value and returns the extended copy, leaving `tone` and `video` unchanged for
  // the next row. In the clips both inputs are joined before the codec options, because ffmpeg
  // applies options to the next file named and these belong to the output.
  auto with = [](std::vector<std::string> head, std::vector<std::string> more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
  };
  const std::vector<Case> cases{
      {"tone.wav", tone},
      {"tone.mp3", tone},
      {"tone.ogg", tone},
      {"tone.opus", with(tone, {"-c:a", "libopus"})},
      {"tone.m4a", with(tone, {"-c:a", "aac"})},
      {"tone.aac", with(tone, {"-c:a", "aac"})},
      {"tone.flac", tone},
      {"tone.aiff", tone},
      {"tone.caf", tone},
      {"clip.mp4", with(with(video, tone), {"-c:v", "libx264", "-c:a", "aac", "-shortest"})},
      {"clip.mov", with(with(video, tone), {"-c:v", "libx264", "-c:a", "aac", "-shortest"})},
      {"clip.mkv", with(with(video, tone), {"-c:v", "libx264", "-c:a", "libopus", "-shortest"})},
      {"clip.webm", with(with(video, tone), {"-c:v", "libvpx", "-c:a", "libopus", "-shortest"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = make_with_ffmpeg(c.name, c.arguments);
    auto decoded = fsrc::decode_media_path(path);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // Ten percent is 1600 samples, or 100 ms. That leaves room for the differing padding and frame
    // sizes of all these codecs.
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 16000.0, 16000.0 * 0.1);
  }
}

// Three minutes against a limit of one: refused from the declared duration, and,
// where the file declares none (FLAC written to a pipe), while the samples come.
TEST(MediaDecode, ImportsLongerThanTheLimitAreRefused) {
  // The limit is counted in samples at the 16 kHz output rate: 960,000 for a minute. The three
  // minutes of silence come to 2,880,000, whatever their own rate of 8 kHz.
  const std::uint64_t one_minute = 60 * 16000;
  const std::vector<std::string> silence = {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "180"};
  auto with = [&](std::vector<std::string> more) {
    auto args = silence;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto declared = make_with_ffmpeg("long.mkv", with({"-c:a", "flac"}));
  auto streamed = work_dir() / "long.flac";
  {
    // A pipe cannot be rewound, so ffmpeg has no way to go back and fill in the total length in
    // the FLAC header once it is known.
    auto argv = with({"-c:a", "flac", "-f", "flac", "pipe:1"});
    argv.insert(argv.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"});
    // The captured standard output is the media file itself, hence the explicit limit of 64 MiB.
    auto out = common::process::run(argv, {.max_output_bytes = 64 * 1024 * 1024});
    ASSERT_TRUE(out && out->status.success());
    ASSERT_TRUE(common::files::write_atomically(streamed, out->stdout_text));
  }
  for (const auto& [path, extension] : {std::pair{declared, "mkv"}, std::pair{streamed, "flac"}}) {
    SCOPED_TRACE(path.string());
    auto refused = fsrc::decode_compressed_path(path, extension, one_minute);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::TooLong);
    // The same file under a limit of four minutes decodes, which shows that the refusal above came
    // from the length and not from the file.
    auto taken = fsrc::decode_compressed_path(path, extension, 4 * one_minute);
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_NEAR(static_cast<double>(taken->samples.size()), 180.0 * 16000, 16000.0);
  }
}

TEST(MediaDecode, UploadsGoThroughATemporaryFileThatIsAlwaysRemoved) {
  auto mp3 = make_with_ffmpeg("upload.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100"});
  auto bytes = common::files::read_all(mp3);
  ASSERT_TRUE(bytes);
  // The name given with the bytes need not be that of a real file; its extension, in any case,
  // selects the decoder.
  auto decoded = fsrc::decode_media_bytes("Meeting.MP3", *bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 16000.0, 320.0);
  EXPECT_TRUE(leftover_uploads().empty());

  // An accepted extension over unusable content: the decoder fails after the temporary file was
  // written, and the check below wants it removed on this route too.
  auto broken = fsrc::decode_media_bytes("broken.m4a", "not really audio");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::DecodeFailed);
  EXPECT_TRUE(leftover_uploads().empty());

  auto empty = fsrc::decode_media_bytes("empty.mp3", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::Empty);

  // Without ffmpeg on the search path.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto no_programs = work_dir() / "empty-bin";
  fs::create_directories(no_programs);
  ::setenv("PATH", no_programs.c_str(), 1);
  // The search path now holds one empty folder, so no ffmpeg can be found. The old value is put
  // back before the assertions, because a failing ASSERT leaves the test at once and later tests
  // would inherit the empty path.
  auto missing = fsrc::decode_media_bytes("clip.webm", "webm bytes");
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Importing this file type requires ffmpeg to be installed");
  EXPECT_TRUE(leftover_uploads().empty());
}

namespace {

// An `ffmpeg` of our own on the search path: it records its arguments (one a line)
// and then plays `body`.
struct FakeFfmpeg {
  // Holds the script and, after a run, the `args` file it writes beside itself.
  fs::path dir;
  // PATH as it was at construction, restored by the destructor. Overlapping instances must
  // therefore end in reverse order of creation.
  std::string saved_path;

  // Puts the script's folder in front of PATH instead of replacing it, since the script itself
  // still needs `dirname` from the system. The folder is named after the case and may contain
  // spaces, which is why the script quotes its paths. PATH belongs to the whole process, so
  // nothing else may start programs by name meanwhile.
  explicit FakeFfmpeg(const std::string& name, const std::string& body) : dir(work_dir() / "fake-ffmpeg" / name) {
    fs::create_directories(dir);
    std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n"
                                  << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                                  << body << "\n";
    // A newly written file is not executable, and the search along PATH would pass over it.
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }
  ~FakeFfmpeg() { ::setenv("PATH", saved_path.c_str(), 1); }

  // Reads back what the script recorded at its last run; the list is empty if it has not run. An
  // argument containing a line break would come back as two.
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace

TEST(MediaDecode, FfmpegArgumentsAndAnswers) {
  // The space in the name checks that the path reaches ffmpeg as one argument. The content does
  // not matter, as the fake script does not read it.
  const auto input = write_file("fake input.opus", "opus bytes");
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;  // the display text, or success
    std::vector<float> samples;
  };
  // 2.0 and -3.0 are clamped; the trailing two bytes are not a whole sample.
  const std::string samples_out = "printf '\\000\\000\\000\\100\\000\\000\\100\\300\\000\\000\\000\\077\\001\\002'";
  // Error text is expected trimmed, Unicode spaces included, and replaced by "unknown ffmpeg
  // error" when nothing remains or nothing was written. A clean exit is not enough for success:
  // 'abc' is 3 bytes, less than one 4-byte float, and counts as having no samples.
  const std::vector<Case> cases = {
      {"samples", samples_out, std::nullopt, {1.0f, -1.0f, 0.5f}},
      {"failure with Unicode-padded text",
       "printf '\\302\\240 Invalid data found when processing input\\342\\200\\250\\n' >&2; exit 1",
       "ffmpeg audio extraction failed: Invalid data found when processing input", {}},
      {"failure with a blank standard error", "printf ' \\n' >&2; exit 183",
       "ffmpeg audio extraction failed: unknown ffmpeg error", {}},
      {"killed by a signal", "kill -9 $$", "ffmpeg audio extraction failed: unknown ffmpeg error", {}},
      {"no whole sample", "printf 'abc'", "ffmpeg audio extraction failed: decoded audio has no samples", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so PATH is restored before the next case puts its own
    // script in front.
    FakeFfmpeg ffmpeg(c.name, c.body);
    auto decoded = fsrc::decode_media_path(input);
    // Checked for failing cases too, as the script records its arguments before it runs the body.
    // The order matters: both whitelists stand before `-i` and so apply to the input, while the
    // options after it describe the output. The `file:` prefix keeps ffmpeg from taking part of
    // the path for a protocol name.
    EXPECT_EQ(ffmpeg.args(), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin",
                                                       "-protocol_whitelist", "file", "-format_whitelist",
                                                       "mov,mp3,aac,caf,flac,aiff,ogg,matroska,wav", "-i",
                                                       "file:" + input.string(),
                                                       "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-acodec",
                                                       "pcm_f32le", "pipe:1"}));
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(decoded->samples, c.samples);
      // Three samples at 16 per millisecond make 3 / 16, which integer division turns into 0.
      EXPECT_EQ(decoded->duration_ms, 0u);
    }
  }
}
