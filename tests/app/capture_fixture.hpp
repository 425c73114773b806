// A real application state (fresh session database, the default settings) with a
// waiting event sink and the display-less shell, for the capture and live-subtitle
// commands; plus the scripted programs and microphone those tests use.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture_context.hpp"
#include "audio/fake_audio_input.hpp"
#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "platform/fake/fake_shell.hpp"
#include "recovery/recovery_store.hpp"
#include "support/fake_program.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "support/waiting_sink.hpp"

namespace capture_test {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using test_support::MicrophoneRestorer;

inline fs::path real_program() { return test_support::bin_dir() / "tallowmere-system-audio"; }

// Blocks a fake program until its stop file ($5 for record, $3 for live) says "stop".
inline std::string wait_for_stop(const char* argument) {
  return std::string("while [ \"$(cat \"") + argument + "\" 2>/dev/null)\" != stop ]; do sleep 0.02; done";
}

// A system-audio program for both uses: `record` writes its start time and `samples`
// seconds of a quiet tone to $3, runs `record_tail` (default: wait for the stop
// file); `live` prints one caption and runs `live_tail` (default: wait for stop).
inline fs::path fake_system_audio(const std::string& name, double seconds = 1.0, std::string record_tail = "",
                                  std::string live_tail = "") {
  if (record_tail.empty()) record_tail = wait_for_stop("$5");
  if (live_tail.empty()) live_tail = wait_for_stop("$3");
  // 0x3c23d70a is 0.01 as a little-endian float.
  const std::string samples = std::to_string(static_cast<int>(seconds * 16000));
  const std::string body =
      "case \"$1\" in\n"
      "record)\n"
      "  date +%s.%N > \"$7\"\n"
      "  i=0; while [ $i -lt " + samples + " ]; do printf '\\012\\327\\043\\074'; i=$((i+1)); done >> \"$3\"\n"
      "  " + record_tail + "\n"
      "  ;;\n"
      "live)\n"
      "  echo '{\"type\":\"segment\",\"source\":\"mic\",\"id\":1,\"text\":\"hi\",\"isFinal\":true}'\n"
      "  " + live_tail + "\n"
      "  ;;\n"
      "esac\n";
  return test_support::write_fake_program(name, body);
}

inline std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Waits until `path` holds at least `bytes`.
inline bool wait_for_size(const fs::path& path, std::uint64_t bytes, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (file_size_or_zero(path) < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The speech sample as a raw ".f32" microphone spool.
inline std::string speech_as_f32() {
  return audio::raw_samples::encode(test_support::read_s16(test_support::kGoForwardRaw));
}

// What a stored capture session holds: the speakers of its segments and the text of
// each side.
struct StoredSession {
  std::set<std::string> speakers;
  std::string you_text;
  std::string others_text;
};

class CaptureFixture : public testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(recovery::recovery_root(), ec);
    static std::atomic<int> counter{0};
    auto store = history::HistoryStore::open_at(test_support::test_root() / ("history-" + std::to_string(counter++) + ".db"));
    ASSERT_TRUE(store) << store.error();
    sink = std::make_shared<test_support::WaitingSink>();
    app = {std::make_shared<state::AppState>(std::nullopt, std::move(*store), settings::AppSettings::defaults()), sink};
  }

  void TearDown() override {
    // Let the level monitor, job and summary threads let go of the state.
    for (int i = 0; i < 3000 && app.state.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(app.state.use_count(), 1) << "a thread still holds the state";
  }

  app::CaptureContext context() { return {app, shell, services}; }

  // A microphone on a scripted device: 16 kHz mono floats the test delivers.
  void use_fake_microphone() {
    mic_backend = std::make_shared<test_support::FakeAudioBackend>();
    mic_backend->devices.push_back({"Fake Mic", {1, 16000, platform::audio_input::SampleFormat::F32}});
    services.make_microphone = [backend = mic_backend] {
      return audio::capture::MicCapture(backend->factory(), audio::resample::make_fft_resampler);
    };
  }
  // Delivers `seconds` of a quiet tone to the fake microphone.
  void speak(double seconds) {
    std::vector<float> buffer(1600, 0.01f);
    for (int i = 0; i < static_cast<int>(seconds * 10); ++i) ASSERT_TRUE(mic_backend->deliver(buffer));
  }

  // Waits for the job's last event and answers its type.
  std::string wait_for_job_end(const std::string& job_id, std::chrono::milliseconds timeout = 120s) {
    auto ended = [&](const json::Json& value) {
      return value.value("jobId", "") == job_id &&
             (value["type"] == "completed" || value["type"] == "failed" || value["type"] == "cancelled");
    };
    if (!sink->wait_for("transcription-job", ended, timeout)) return "timeout";
    // The job sends its last event before it lets go of its slot: wait for that too,
    // so that what the test starts next is not refused as a second job.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        auto slot = app.state->active_job.lock();
        if (!*slot || (*slot)->id != job_id) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& event : sink->named("transcription-job")) {
      if (ended(event.payload)) return event.payload["type"];
    }
    return "";
  }
  std::optional<json::Json> job_event(const std::string& job_id, const std::string& type) {
    for (auto& event : sink->named("transcription-job")) {
      if (event.payload.value("jobId", "") == job_id && event.payload["type"] == type) return event.payload;
    }
    return std::nullopt;
  }

  // The session a completed job stored.
  StoredSession stored_session(const std::string& job_id) {
    StoredSession out;
    auto completed = job_event(job_id, "completed");
    EXPECT_TRUE(completed);
    if (!completed) return out;
    auto detail = app.state->history.lock()->get_session_detail((*completed)["sessionId"].get<std::string>());
    EXPECT_TRUE(detail && *detail);
    if (!detail || !*detail) return out;
    EXPECT_EQ((*detail)->session.mode, records::SessionMode::Capture);
    for (const auto& segment : (*detail)->segments) {
      out.speakers.insert(segment.speaker_label.value_or("?"));
      (segment.source == audio::contract::AudioSource::System ? out.others_text : out.you_text) += segment.text + " ";
    }
    return out;
  }

  platform::fake::FakeShell shell;
  std::shared_ptr<test_support::WaitingSink> sink;
  state::AppHandle app;
  app::CaptureServices services;
  std::shared_ptr<test_support::FakeAudioBackend> mic_backend;
};

// The same beside a private sound server that the suite's tests share.
class PulseCaptureFixture : public CaptureFixture {
 protected:
  static void SetUpTestSuite() {
    auto started = test_support::PulseServer::start();
    if (started) {
      server_ = std::move(*started);
    } else {
      server_error_ = started.error();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // The suite starts that server itself: a server that does not start fails the test.
    if (!server_) FAIL() << "the private sound server did not start: " << server_error_;
    CaptureFixture::SetUp();
  }
  static test_support::PulseServer& server() { return *server_; }

 private:
  static inline std::unique_ptr<test_support::PulseServer> server_;
  static inline std::string server_error_;
};

}  // namespace capture_test
