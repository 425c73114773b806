// Microphone capture on the scripted audio host: formats, mixing, the streaming
// tail, the spool, and every failure of start and stop.
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.hpp"
#include "audio/fake_audio_input.hpp"
#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using audio::capture::CaptureError;
using audio::capture::MicCapture;
using platform::audio_input::InputConfig;
using platform::audio_input::SampleFormat;
using test_support::FakeAudioBackend;
using test_support::FakeDevice;
using CaptureKind = CaptureError::Kind;

// Linux lists one entry per thread of the process in this folder, and the iterator skips "." and
// "..". The calling thread is counted too.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A joined thread's task entry can outlive the join by a moment (the kernel finishes
// its exit after clearing the id the join waits for), so the count is given up to a
// few seconds to settle; a thread that was never joined keeps it high.
std::size_t settled_thread_count(std::size_t expected) {
  // At most 1000 pauses of 10 ms, about ten seconds; a count that already fits returns without a
  // pause.
  for (int i = 0; i < 1000 && thread_count() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Counts once more instead of answering true or false, so a failed comparison in a test shows
  // the number of threads that were left.
  return thread_count();
}

// Waits (up to a generous minute) until `done` holds; false when it never did.
template <class Predicate>
bool wait_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so one that already holds returns at once, and it
  // gets tested once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Answers one output sample per three inputs and keeps every chunk.
struct CountingResampler final : audio::resample::ChunkResampler {
  // Shared with the test: the resampler belongs to the capture, but the chunks must still be
  // readable after the capture has finished with it.
  std::shared_ptr<std::vector<std::vector<float>>> chunks;
  std::size_t chunk_frames() const override { return 1024; }
  std::expected<void, std::string> process(std::span<const float> chunk, std::vector<float>& out) override {
    chunks->emplace_back(chunk.begin(), chunk.end());
    // Takes inputs 0, 3, 6 and so on up to 1023, so a full chunk of 1024 gives 342 outputs. They
    // are appended, so what is already in the output stays.
    for (std::size_t i = 0; i < chunk.size(); i += 3) out.push_back(chunk[i]);
    return {};
  }
};

// Each test gets a fresh fixture, so devices, defaults and scripted errors do not carry over. A
// test describes its device first, then makes a capture, starts it, and plays the part of the
// sound server by delivering buffers or failures.
class Capture : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<std::vector<std::vector<float>>> chunks = std::make_shared<std::vector<std::vector<float>>>();

  // Replaces the whole device list with one device and makes it the default, so it must come
  // before start, which looks the device up.
  void use(InputConfig config, std::string name = "Built-in Microphone") {
    backend->devices = {FakeDevice{std::move(name), config}};
    backend->default_device = 0;
  }
  // Uses the real resampler; it matters only in tests whose device does not already run at 16 kHz.
  MicCapture capture() { return MicCapture(backend->factory(), audio::resample::make_fft_resampler); }
  // The resampler factory ignores the rates it is given, so the test sees exactly how the capture
  // cuts and pads its chunks. The lambda holds its own reference to the chunk list.
  MicCapture counting_capture() {
    return MicCapture(backend->factory(), [c = chunks](std::uint32_t, std::uint32_t, std::size_t, std::size_t)
                                              -> std::expected<std::unique_ptr<audio::resample::ChunkResampler>, std::string> {
      auto r = std::make_unique<CountingResampler>();
      r->chunks = c;
      return r;
    });
  }
};

TEST_F(Capture, MonoFloatAt16kPassesThroughAndSpoolsTheSameBytes) {
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  mic.spool_path = test_support::test_root() / "mic.f32";
  ASSERT_TRUE(mic.start());
  std::vector<float> delivered;
  for (int buffer = 0; buffer < 5; ++buffer) {
    std::vector<float> samples(480);
    // The number of samples already delivered is the phase offset, so the sine runs on across
    // buffers, and a lost, repeated or swapped buffer breaks the comparison below.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * static_cast<float>(delivered.size() + i));
    ASSERT_TRUE(backend->deliver(samples));
    delivered.insert(delivered.end(), samples.begin(), samples.end());
    // The pause gives the drain thread time to work between buffers, so the data tends to pass in
    // several portions and not as one block at stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  auto samples = mic.stop();
  ASSERT_TRUE(samples) << samples.error().to_string();
  // Exact equality is right here: mono float at 16 kHz needs neither mixing nor resampling, so no
  // rounding may creep in.
  EXPECT_EQ(*samples, delivered);
  EXPECT_EQ(*common::files::read_all(*mic.spool_path), audio::raw_samples::encode(delivered));
}

TEST_F(Capture, ConvertsIntegerFormats) {
  struct Case {
    SampleFormat format;
    std::vector<std::int16_t> signed_samples;
    std::vector<std::uint16_t> unsigned_samples;
    std::vector<float> expected;
  };
  // Signed samples are divided by 32767. That would put -32768 slightly below -1, so it is held at
  // -1.0, and -16384 becomes about -0.50002. Unsigned samples map 0 to -1.0 and 65535 to 1.0.
  const Case cases[] = {
      {SampleFormat::I16, {-32768, 32767, 0, -16384}, {}, {-1.0f, 1.0f, 0.0f, -16384.0f / 32767.0f}},
      {SampleFormat::U16, {}, {0, 65535}, {-1.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::audio_input::short_name(c.format)));
    use({1, 16000, c.format});
    auto mic = capture();
    ASSERT_TRUE(mic.start());
    // The type of the delivered vector has to match the device's format, and only the vector for
    // that format is filled in each case.
    if (c.format == SampleFormat::I16) {
      ASSERT_TRUE(backend->deliver(c.signed_samples));
    } else {
      ASSERT_TRUE(backend->deliver(c.unsigned_samples));
    }
    // The level is already set when deliver returns, without waiting for the drain thread. It is
    // measured on converted samples, so both formats peak at 1.0.
    EXPECT_FLOAT_EQ(mic.level(), 1.0f);
    auto samples = mic.stop();
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ((*samples)[i], c.expected[i]);
  }
}

TEST_F(Capture, LevelIsThePeakOfTheLastBuffer) {
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  EXPECT_EQ(mic.level(), 0.0f);
  ASSERT_TRUE(mic.start());
  // The peak is taken from absolute values, so -0.7 beats 0.3, and the NaN is passed over; it must
  // not become the level or wipe out the peak.
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f, -0.7f, std::numeric_limits<float>::quiet_NaN(), 0.3f}));
  EXPECT_FLOAT_EQ(mic.level(), 0.7f);
  // A quieter buffer lowers the level at once: it is the peak of one buffer, not of the recording
  // so far.
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.2f}));
  EXPECT_FLOAT_EQ(mic.level(), 0.2f);
  ASSERT_TRUE(mic.stop());
  ASSERT_TRUE(mic.start());
  // A new start resets the level, so a meter does not show 0.2 from the recording before.
  EXPECT_EQ(mic.level(), 0.0f);
  // Nothing was delivered after the second start, so stop reports an error for lack of audio.
  ASSERT_FALSE(mic.stop());
}

TEST_F(Capture, StereoFramesAreAveragedAndAnOddSampleWaitsForItsPartner) {
  std::vector<float> pending{0.2f, 0.4f, 0.6f};
  std::vector<float> mono;
  // Takes complete frames from the front of the pending samples and leaves the rest there: 0.2 and
  // 0.4 average to 0.3, and the lone 0.6 stays for the next call.
  audio::capture::mix_complete_frames(pending, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.3f}));
  EXPECT_EQ(pending, (std::vector<float>{0.6f}));

  use({2, 16000, SampleFormat::F32});
  auto mic = capture();
  mic.spool_path = test_support::test_root() / "stereo.f32";
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.2f, 0.4f, 0.6f}));
  // The drain thread has taken the first buffer once its one frame is spooled; the
  // odd 0.6 must then wait for its partner in the next buffer (dropping it would
  // pair 0.8 with -1.0 and give -0.1, 0.25).
  std::error_code ec;
  // Four bytes are one float, the first mixed frame. The size is asked for before the error code
  // is looked at, because that call sets it; a spool not made yet just keeps the wait going.
  ASSERT_TRUE(wait_until([&] { return fs::file_size(*mic.spool_path, ec) == 4 && !ec; }));
  // The waiting 0.6 pairs with 0.8 to give 0.7, then -1.0 and 0.0 give -0.5.
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.8f, -1.0f, 0.0f, 0.5f}));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 3u);  // the last lone 0.5 is dropped at stop
  EXPECT_FLOAT_EQ((*samples)[0], 0.3f);
  EXPECT_FLOAT_EQ((*samples)[1], 0.7f);
  EXPECT_FLOAT_EQ((*samples)[2], -0.5f);
}

TEST_F(Capture, StreamingTailAt44100IsPaddedAndTrimmed) {
  use({1, 44100, SampleFormat::F32});
  auto mic = counting_capture();
  ASSERT_TRUE(mic.start());
  // Two full chunks and a tail of 700, so the remainder can go through the resampler only when the
  // recording ends.
  std::vector<float> delivered(2 * 1024 + 700);
  // The values fall steadily and are never zero, so a misplaced sample is noticed and the zeros of
  // the padding cannot be mistaken for audio.
  for (std::size_t i = 0; i < delivered.size(); ++i) delivered[i] = 1.0f / (1.0f + static_cast<float>(i));
  ASSERT_TRUE(backend->deliver(delivered));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  // The third chunk is the tail: the resampler takes chunks of 1024 frames, so the 700 samples are
  // filled up with 324 zeros.
  ASSERT_EQ(chunks->size(), 3u);
  const auto& last = chunks->back();
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(last[i], i < 700 ? delivered[2048 + i] : 0.0f) << i;
  // Two full chunks of 342 outputs, then floor(700 x 16000 / 44100) = 253 of the last one's 342.
  EXPECT_EQ(samples->size(), 2 * 342u + 253u);
}

TEST_F(Capture, RealStreamingResamplerConvertsWhileRecording) {
  use({2, 48000, SampleFormat::F32});
  auto mic = capture();
  mic.spool_path = test_support::test_root() / "stereo48.f32";
  ASSERT_TRUE(mic.start());
  // One second of stereo: 48000 frames with two values each.
  std::vector<float> second(96000);
  // Both channels carry the same 440 Hz tone, so averaging them leaves it unchanged and does not
  // cancel it.
  for (std::size_t i = 0; i < 48000; ++i) second[2 * i] = second[2 * i + 1] = 0.5f * std::sin(2 * 3.14159265f * 440 * i / 48000.0f);
  // 960 values are 480 frames, or 10 ms, so the second arrives in 100 deliveries, none of which
  // fills a chunk by itself in the way one large buffer would.
  for (std::size_t i = 0; i < 96000; i += 960) {
    ASSERT_TRUE(backend->deliver(std::vector<float>(second.begin() + i, second.begin() + i + 960)));
  }
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  // A third of 48000 is 16000, which the result may not exceed. The lower bound allows up to a
  // thousand samples to be missing, so the test does not depend on the filter's exact output.
  EXPECT_GT(samples->size(), 15000u);
  EXPECT_LE(samples->size(), 16000u);
  EXPECT_EQ(*common::files::read_all(*mic.spool_path), audio::raw_samples::encode(*samples));
}

TEST_F(Capture, DeferredModeWhenTheStreamingResamplerCannotBeMade) {
  test_support::LogCapture logs;
  use({1, 48000, SampleFormat::F32});
  // The factory fails each time it is asked: at start, which makes the capture keep the audio at
  // its own rate, and at stop, which leaves plain decimation as the last resort.
  MicCapture mic(backend->factory(), [](std::uint32_t, std::uint32_t, std::size_t, std::size_t)
                                         -> std::expected<std::unique_ptr<audio::resample::ChunkResampler>, std::string> {
    return std::unexpected(std::string("boom"));
  });
  mic.spool_path = test_support::test_root() / "deferred.f32";
  ASSERT_TRUE(mic.start());
  // At three times the target rate, 9600 samples become 3200.
  std::vector<float> delivered(9600);
  for (std::size_t i = 0; i < delivered.size(); ++i) delivered[i] = static_cast<float>(i) / 9600.0f;
  ASSERT_TRUE(backend->deliver(delivered));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 3200u);
  // Decimation keeps samples 0, 3, 6 and so on without filtering, so the values can be compared
  // exactly.
  for (std::size_t i = 0; i < samples->size(); ++i) ASSERT_EQ((*samples)[i], delivered[3 * i]);
  // The spool ends up with the converted 16 kHz samples, the same as those returned, and not with
  // the 48 kHz audio that was held back.
  EXPECT_EQ(*common::files::read_all(*mic.spool_path), audio::raw_samples::encode(*samples));
  std::vector<std::string> messages;
  for (const auto& line : logs.lines()) messages.push_back(line.message);
  // The order matters: the first message comes from start, the second from stop. Both failures are
  // survivable, and nothing else may be logged.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "streaming resampler unavailable, deferring: boom",
                          "resampling failed, falling back to decimation: failed to create resampler: boom"}));
}

TEST_F(Capture, StartFailuresLeaveNoThreadBehind) {
  // Counted before the first capture is made, so each case is measured against the same baseline.
  const std::size_t threads_before = thread_count();
  struct Case {
    const char* name;
    FakeDevice device;
    bool has_default;
    std::string expected;
  };
  // The rows stop start at different stages: an unsupported format, no default device, no
  // configuration, a stream that cannot be built and one that cannot be played. In FakeDevice the
  // texts after the configuration are the errors of those last three stages, in that order.
  const Case cases[] = {
      {"I32", {"Mic", {1, 48000, SampleFormat::I32}}, true, "pulseaudio error: unsupported sample format: I32"},
      {"F64", {"Mic", {2, 44100, SampleFormat::F64}}, true, "pulseaudio error: unsupported sample format: F64"},
      {"no default", {"Mic", {1, 16000, SampleFormat::F32}}, false, "no default input device found"},
      {"config", {"Mic", {}, "no configuration"}, true, "pulseaudio error: no configuration"},
      {"build", {"Mic", {1, 16000, SampleFormat::F32}, {}, "stream refused"}, true, "pulseaudio error: stream refused"},
      {"play", {"Mic", {1, 16000, SampleFormat::F32}, {}, {}, "cannot play"}, true, "pulseaudio error: cannot play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->devices = {c.device};
    backend->default_device = c.has_default ? std::optional<std::size_t>(0) : std::nullopt;
    auto mic = capture();
    mic.spool_path = test_support::test_root() / (std::string(c.name) + ".f32");
    auto started = mic.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.expected);
    EXPECT_FALSE(mic.is_running());
    // A failed start must end and join the drain thread it may already have launched; otherwise
    // the count stays one too high.
    EXPECT_EQ(settled_thread_count(threads_before), threads_before);
    EXPECT_FALSE(backend->playing());
    // A failed start leaves the capture as if it had never been started, so stop has nothing to
    // finish.
    EXPECT_EQ(mic.stop().error().kind, CaptureKind::NotStarted);
  }
  // The drain thread made the spool before it learnt to stop.
  EXPECT_EQ(fs::file_size(test_support::test_root() / "I32.f32"), 0u);
  // Without a device start gives up before the drain thread exists, and it is that thread which
  // makes the spool.
  EXPECT_FALSE(fs::exists(test_support::test_root() / "no default.f32"));

  // Here the audio host itself cannot be reached, so the error comes before a device is looked up.
  backend->host_error = "Connection refused";
  auto mic = capture();
  EXPECT_EQ(mic.start().error().to_string(), "pulseaudio error: Connection refused");
}

TEST_F(Capture, StopWithoutStartAndTwice) {
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  EXPECT_EQ(mic.stop().error().to_string(), "capture not started");
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.5f}));
  ASSERT_TRUE(mic.stop());
  // The first stop hands over the samples and ends the recording; a second one gets an error, not
  // the same audio again.
  EXPECT_EQ(mic.stop().error().kind, CaptureKind::NotStarted);
}

TEST_F(Capture, StartOnARunningCaptureIsRefused) {
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.25f}));
  // The refused start must not touch the running stream or its samples, which is why audio is
  // delivered before and after it and both values are expected at the end.
  EXPECT_EQ(mic.start().error().to_string(), "capture already running");
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.5f}));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.25f, 0.5f}));
}

TEST_F(Capture, StopBeforeAnyAudioReportsNoAudioOrTheStreamError) {
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  ASSERT_TRUE(mic.start());
  // The start did succeed, so this is a different error from the "capture not started" of a stop
  // without a start.
  EXPECT_EQ(mic.stop().error().to_string(), "no audio was captured");

  std::vector<std::string> handled;
  mic.set_error_handler([&](const std::string& text) { handled.push_back(text); });
  ASSERT_TRUE(mic.start());
  // With no samples to return, the stream's own failure explains more than "no audio was
  // captured", so stop reports it instead.
  ASSERT_TRUE(backend->fail("The requested device is no longer available."));
  auto stopped = mic.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(),
            "pulseaudio error: microphone stream stopped: The requested device is no longer available.");
  // One failure means one call of the handler; stop returning the same error does not call it
  // again.
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(Capture, StreamErrorDuringARecordingReachesOnlyTheHandlerAndTheLog) {
  test_support::LogCapture logs;
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  std::vector<std::string> handled;
  mic.set_error_handler([&](const std::string& text) { handled.push_back(text); });
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f, 0.2f}));
  ASSERT_TRUE(backend->fail("overrun"));
  ASSERT_TRUE(backend->fail("gone"));
  // The later failure replaces the earlier one, while the handler and the log have seen both.
  EXPECT_EQ(mic.last_error(), "microphone stream stopped: gone");
  // Two samples arrived before the failures, so stop succeeds and returns them; a broken stream
  // does not cost the user what was already recorded.
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 2u);
  EXPECT_EQ(handled, (std::vector<std::string>{"microphone stream stopped: overrun", "microphone stream stopped: gone"}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, common::log::Level::Error);
  EXPECT_EQ(lines[0].target, "tallowmere_lib::audio::capture");
  // The next start empties the old error.
  ASSERT_TRUE(mic.start());
  EXPECT_EQ(mic.last_error(), std::nullopt);
  ASSERT_FALSE(mic.stop());
}

// The back end calls from C on its own thread: a handler that throws must end in the
// capture's own error, never unwind into the back end or end the process.
TEST_F(Capture, AThrowingErrorHandlerStaysInsideTheCapture) {
  test_support::LogCapture logs;
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  mic.set_error_handler([](const std::string&) { throw std::runtime_error("handler exploded"); });
  ASSERT_TRUE(mic.start());
  // Both checks are needed: the exception stays inside, and the failure was really passed to a
  // stream.
  EXPECT_NO_THROW(EXPECT_TRUE(backend->fail("gone")));
  // The stream's failure is recorded in spite of the handler, and the handler's own text does not
  // replace it.
  EXPECT_EQ(mic.last_error(), "microphone stream stopped: gone");
  auto stopped = mic.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "pulseaudio error: microphone stream stopped: gone");
  auto lines = logs.lines();
  // First the stream error, then the handler's failure as a line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, common::log::Level::Error);
  EXPECT_EQ(lines[1].message, "microphone error handler failed: handler exploded");
}

TEST_F(Capture, PreferredDeviceMatchesByteForByte) {
  test_support::LogCapture logs;
  // The two devices differ only in name, so built_device is what tells which one was opened.
  backend->devices = {FakeDevice{"Default Mic", {1, 16000, SampleFormat::F32}},
                      FakeDevice{"USB Headset", {1, 16000, SampleFormat::F32}}};
  backend->default_device = 0;
  auto mic = capture();
  mic.preferred_device = "USB Headset";
  ASSERT_TRUE(mic.start());
  EXPECT_EQ(backend->built_device, "USB Headset");
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f}));
  ASSERT_TRUE(mic.stop());
  // Finding the preferred device is the normal case and logs nothing.
  EXPECT_TRUE(logs.lines().empty());

  // Another spelling in upper and lower case is another name, so the system default is opened; a
  // missing preference does not make start fail.
  mic.preferred_device = "usb headset";
  ASSERT_TRUE(mic.start());
  EXPECT_EQ(backend->built_device, "Default Mic");
  ASSERT_FALSE(mic.stop());
  // When the devices cannot be listed, the preferred one cannot be found either, and the default
  // is used again.
  backend->devices_error = "cannot list";
  mic.preferred_device = "USB Headset";
  ASSERT_TRUE(mic.start());
  EXPECT_EQ(backend->built_device, "Default Mic");
  ASSERT_FALSE(mic.stop());
  auto lines = logs.lines();
  // One warning for the unknown name and one for the failed listing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, common::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "input device \"usb headset\" not found; using system default");
}

TEST_F(Capture, SpoolInAMissingFolderOnlyWarns) {
  test_support::LogCapture logs;
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  // The folder is deliberately not created, and the capture must not create it either.
  const auto path = test_support::test_root() / "missing" / "mic.f32";
  mic.spool_path = path;
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f, 0.2f}));
  // The spool is an extra copy: the samples are kept in memory as well, so the recording is
  // complete without it.
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 2u);
  EXPECT_FALSE(fs::exists(path));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "could not open recording spool \"" + path.string() + "\": No such file or directory");
}

TEST_F(Capture, SpoolWriteFailureDisablesTheSpoolOnly) {
  test_support::LogCapture logs;
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  // On Linux this device opens normally but refuses each write with "No space left on device", so
  // the failure comes during the recording and not when the spool is opened.
  mic.spool_path = "/dev/full";
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f, 0.2f}));
  // The first write has failed; the second buffer must find the spool disabled.
  ASSERT_TRUE(wait_until([&] { return !logs.lines().empty(); }));
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.3f}));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  // All three samples are there, including the one delivered after the spool was given up.
  EXPECT_EQ(samples->size(), 3u);
  auto lines = logs.lines();
  // A single line shows that the second buffer was not written to the failed spool again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "recording spool write failed; disabling spool: No space left on device");
}

TEST_F(Capture, RingOverflowIsCountedAndReportedOnceAtStop) {
  test_support::LogCapture logs;
  use({1, 16000, SampleFormat::F32});
  auto mic = capture();
  ASSERT_TRUE(mic.start());
  // One buffer larger than the ring (16,000 x 1 x 4 is below the 65,536 floor).
  std::vector<float> big(70000);
  // A rising ramp makes neighbouring values different, so the prefix check below would notice a
  // gap in the middle.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) / 70000.0f;
  ASSERT_TRUE(backend->deliver(big));
  auto samples = mic.stop();
  ASSERT_TRUE(samples);
  // The drain thread may free a little room while the buffer goes in; what fits
  // is always a prefix of the buffer, and the rest is counted.
  ASSERT_GE(samples->size(), 65536u);
  // At least one sample has to be lost, or there would be no warning to look at. With 65536 or
  // more kept, at most 4464 of the 70000 are missing.
  ASSERT_LT(samples->size(), big.size());
  EXPECT_TRUE(std::equal(samples->begin(), samples->end(), big.begin()));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, common::log::Level::Warn);
  // Kept and dropped samples must add up to what was delivered, so the expected number is worked
  // out from the result.
  EXPECT_EQ(lines[0].message, fmt::format("ring buffer overflow dropped {} samples", big.size() - samples->size()));

  // The count of dropped samples starts afresh with each recording: this one loses nothing, so the
  // log still has its single line.
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(backend->deliver(std::vector<float>{0.1f}));
  ASSERT_TRUE(mic.stop());
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(Capture, DroppingARunningCaptureStopsIt) {
  use({1, 16000, SampleFormat::F32});
  const std::size_t threads_before = thread_count();
  {
    auto mic = capture();
    ASSERT_TRUE(mic.start());
    // A running capture has exactly one thread of its own, the drain thread. The fake audio host
    // adds none, so deliveries run on the test's thread.
    EXPECT_EQ(thread_count(), threads_before + 1);
  }
  // Leaving the block destroyed the capture without a call to stop; its destructor has to end and
  // join the drain thread itself.
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  EXPECT_FALSE(backend->playing());
}

}  // namespace
