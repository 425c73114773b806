// The command host as the page tests use it: JSON lines in and out over pipes, with
// the real speech program transcribing an imported recording.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/proc_stat.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "support/wav.hpp"
#include "whisper/model_server.hpp"
#include "whisper/whisper_fixtures.hpp"

namespace {

using common::json::Json;

class Host {
 public:
  // `prepare` runs on the configuration folder before the host starts.
  // `env` adds to the host's environment.
  explicit Host(std::string folder = "cmdhost", const std::function<void(const std::filesystem::path&)>& prepare = {},
                std::vector<std::string> env = {}) {
    auto home = test_support::test_root() / folder;
    std::filesystem::create_directories(home / "config");
    if (prepare) prepare(home / "config");
    auto child = common::process::Child::spawn(
        {(test_support::bin_dir() / "tallowmere-cmdhost").string()},
        {.stdin_mode = common::process::Stream::Pipe, .stderr_mode = common::process::Stream::Null,
         .extra_env = with_home(home, std::move(env))});
    EXPECT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          auto line = common::json::parse(std::string_view(pending).substr(0, end));
          pending.erase(0, end + 1);
          std::lock_guard lock(mutex_);
          if (line) lines_.push_back(std::move(*line));
          else ADD_FAILURE() << "not a JSON line: " << line.error();
          arrived_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
      arrived_.notify_all();
    });
  }

  static std::vector<std::string> with_home(const std::filesystem::path& home, std::vector<std::string> env) {
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    return env;
  }

  ~Host() {
    if (child_) {
      child_->close_stdin();
      // A host stuck in a call would keep its output open for ever.
      if (!child_->wait_for(std::chrono::seconds(60))) {
        ADD_FAILURE() << "the command host did not end";
        child_->kill();
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  void send(const Json& call) {
    auto text = common::json::dump_compact(call) + "\n";
    ASSERT_TRUE(common::files::write_fd(child_->stdin_fd(), text));
  }

  // The first line that `match` accepts, waiting for it (a generous limit).
  Json wait_for(const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) return lines_[seen];
      }
      if (closed_ || arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "no such line";
        return Json();
      }
    }
  }

  Json answer(int id) { return wait_for(answer_to(id)); }

  static std::function<bool(const Json&)> answer_to(int id) {
    return [id](const Json& line) { return line.contains("id") && line["id"] == id; };
  }

  // Where the first line that `match` accepts stands among the lines so far.
  std::optional<std::size_t> position(const std::function<bool(const Json&)>& match) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (match(lines_[i])) return i;
    }
    return std::nullopt;
  }

  std::optional<common::process::Child> child_;

 private:
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> lines_;
  bool closed_ = false;
};

std::string go_forward_wav(int repeats = 1) {
  auto raw = common::files::read_all(test_support::kGoForwardRaw);
  EXPECT_TRUE(raw) << "pocketsphinx-testdata is not installed";
  if (!raw) return {};
  std::string data;
  for (int i = 0; i < repeats; ++i) data += *raw;
  return test_support::wav(1, 1, 16000, 16, data);
}

std::string write_wav(const std::string& name, const std::string& bytes) {
  auto path = test_support::test_root() / name;
  EXPECT_TRUE(common::files::write_atomically(path, bytes));
  return path.string();
}

// Continues a process that a test stopped, however the test ends.
struct ContinuedAtExit {
  int pid = -1;
  ~ContinuedAtExit() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

// The child of `parent` whose first argument is `command`, waited for (a generous limit).
std::optional<long> wait_for_child(long parent, std::string_view command) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (long pid : test_support::child_processes(parent)) {
      auto cmdline = common::files::read_all("/proc/" + std::to_string(pid) + "/cmdline");
      if (!cmdline) continue;
      std::string_view rest = *cmdline;
      rest.remove_prefix(std::min(rest.size(), rest.find('\0') + 1));
      if (rest.substr(0, rest.find('\0')) == command) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(CommandHost, SettingsPreviewsAndAnImportWithItsJobEvents) {
  Host host;
  host.send({{"id", 1}, {"cmd", "get_settings"}, {"args", Json::object()}});
  auto settings = host.answer(1);
  EXPECT_EQ(settings["ok"], true);
  EXPECT_EQ(settings["value"]["hotkey"], "alt+d");

  host.send({{"id", 2}, {"cmd", "get_session_previews"}, {"args", Json::object()}});
  EXPECT_EQ(host.answer(2), (Json{{"id", 2}, {"ok", true}, {"value", Json::array()}}));

  host.send({{"id", 3}, {"cmd", "Get_settings"}});
  EXPECT_EQ(host.answer(3), (Json{{"id", 3}, {"ok", false}, {"error", "Command Get_settings not found"}}));

  Json bytes = Json::array();
  for (unsigned char c : go_forward_wav()) bytes.push_back(c);
  host.send({{"id", 4}, {"cmd", "import_audio_file"}, {"args", {{"fileName", "goforward.wav"}, {"bytes", bytes}}}});
  auto started = host.answer(4);
  ASSERT_EQ(started["ok"], true) << started;
  const auto job_id = started["value"];
  auto job_event = [&](const char* type) {
    return host.wait_for([&](const Json& line) {
      return line.contains("event") && line["event"] == "transcription-job" && line["payload"]["type"] == type &&
             line["payload"]["jobId"] == job_id;
    });
  };
  EXPECT_FALSE(job_event("started").is_null());
  auto completed = job_event("completed");
  ASSERT_FALSE(completed.is_null());

  host.send({{"id", 5}, {"cmd", "get_session_previews"}, {"args", {{"limit", 10}}}});
  auto previews = host.answer(5);
  ASSERT_EQ(previews["value"].size(), 1u) << previews;
  EXPECT_EQ(previews["value"][0]["session"]["id"], completed["payload"]["sessionId"]);
  EXPECT_EQ(previews["value"][0]["session"]["mode"], "file_import");
  EXPECT_EQ(previews["value"][0]["preview"], "go forward ten meters");

  host.send({{"id", 6}, {"cmd", "quit_app"}});
  auto status = host.child_->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(CommandHost, AStoppedSoundServerFreezesNoCallAndTheCaptureStartEndsInTime) {
  auto server = test_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  Host host;  // reaches the server through PULSE_SERVER
  host.send({{"id", 1}, {"cmd", "get_app_status"}});
  ASSERT_EQ(host.answer(1)["ok"], true);

  ASSERT_EQ(::kill((*server)->pid(), SIGSTOP), 0);
  ContinuedAtExit server_continued{(*server)->pid()};
  host.send({{"id", 2}, {"cmd", "start_capture_recording"}, {"args", {{"mode", "mic"}, {"showSubtitles", false}}}});
  host.send({{"id", 3}, {"cmd", "get_app_status"}});
  EXPECT_EQ(host.answer(3)["ok"], true);
  // The start cannot end before the server's time-out, the status answers at once.
  auto start = host.answer(2);
  EXPECT_LT(host.position(Host::answer_to(3)), host.position(Host::answer_to(2))) << "the status waited for the start";
  // The program's own time-out, not the library's 30 s "Timeout".
  EXPECT_EQ(start, (Json{{"id", 2},
                         {"ok", false},
                         {"error", "pulseaudio error: the sound server did not answer within 5 seconds"}}));
  host.send({{"id", 4}, {"cmd", "get_capture_recording_status"}});
  EXPECT_EQ(host.answer(4)["value"], (Json{{"isRecording", false}, {"micStartedAt", nullptr}}));
}

TEST(CommandHost, CancelEndsAStuckSpeechProgramAndItsJobBeforeTheNextJobStarts) {
  Host host;
  const auto long_file = write_wav("long-import.wav", go_forward_wav(20));
  const auto short_file = write_wav("short-import.wav", go_forward_wav());
  host.send({{"id", 1}, {"cmd", "import_media_file_path"}, {"args", {{"path", long_file}}}});
  auto started = host.answer(1);
  ASSERT_EQ(started["ok"], true) << started;
  const auto job_id = started["value"];

  auto program = wait_for_child(host.child_->pid(), "transcribe");
  ASSERT_TRUE(program) << "the speech program never ran";
  ASSERT_EQ(::kill(static_cast<pid_t>(*program), SIGSTOP), 0);
  ContinuedAtExit program_continued{static_cast<int>(*program)};

  // While it is stuck the job runs: the next import is refused.
  host.send({{"id", 2}, {"cmd", "import_media_file_path"}, {"args", {{"path", short_file}}}});
  EXPECT_EQ(host.answer(2), (Json{{"id", 2}, {"ok", false}, {"error", "another transcription job is already running"}}));

  // A cancel, and an import right behind it.
  host.send({{"id", 3}, {"cmd", "cancel_transcription_job"}});
  host.send({{"id", 4}, {"cmd", "import_media_file_path"}, {"args", {{"path", short_file}}}});
  EXPECT_EQ(host.answer(3)["value"], true);
  auto end_of = [&](const Json& id) {
    return [id](const Json& line) {
      return line.contains("event") && line["event"] == "transcription-job" && line["payload"]["jobId"] == id &&
             line["payload"]["type"] != "started" && line["payload"]["type"] != "progress" &&
             line["payload"]["type"] != "segment";
    };
  };
  auto ended = host.wait_for(end_of(job_id));
  EXPECT_EQ(ended["payload"], (Json{{"type", "cancelled"}, {"jobId", job_id}, {"reason", "Cancelled"}}));
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(*program), 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the speech program is still there";

  // The import behind the cancel never ran beside the cancelled job: refused while
  // that job was winding down, or accepted only after its end.
  auto next = host.answer(4);
  if (next["ok"] == true) {
    EXPECT_LT(host.position(end_of(job_id)), host.position(Host::answer_to(4)));
  } else {
    EXPECT_EQ(next["error"], "another transcription job is already running");
    // The slot is let go just after the end event is sent: an import sent on seeing the
    // event may still find it taken, so ask again until one is accepted.
    for (int id = 5; id < 5 + 200; ++id) {
      host.send({{"id", id}, {"cmd", "import_media_file_path"}, {"args", {{"path", short_file}}}});
      next = host.answer(id);
      if (next["ok"] == true) break;
      EXPECT_EQ(next["error"], "another transcription job is already running");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(next["ok"], true) << next;
  }
  // The job after it runs its own program to the end.
  auto completed = host.wait_for(end_of(next["value"]));
  EXPECT_EQ(completed["payload"]["type"], "completed") << completed;
}

}  // namespace

namespace {

// A FIFO where settings.json belongs: start-up reads nothing from it and goes on with
// the defaults, an update is refused at once without replacing it, and other calls
// answer all the while.
TEST(CommandHost, AFifoInPlaceOfTheSettingsFileIsRefusedWithoutWaiting) {
  std::filesystem::path fifo;
  Host host("fifo-settings", [&](const std::filesystem::path& config) {
    fifo = config / "Tallowmere" / "settings.json";
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  });
  host.send({{"id", 1}, {"cmd", "get_app_status"}});
  EXPECT_EQ(host.answer(1)["ok"], true) << "start-up finished";
  host.send({{"id", 2}, {"cmd", "get_settings"}});
  auto settings = host.answer(2)["value"];
  EXPECT_EQ(settings["subtitleFontSize"], 20);

  settings["subtitleFontSize"] = 30;
  host.send({{"id", 3}, {"cmd", "update_settings"}, {"args", {{"newSettings", settings}}}});
  host.send({{"id", 4}, {"cmd", "get_app_status"}});
  EXPECT_EQ(host.answer(3), (Json{{"id", 3}, {"ok", false},
                                  {"error", fmt::format("failed to write settings: {} is not a regular file",
                                                        fifo.string())}}));
  EXPECT_EQ(host.answer(4)["ok"], true);
  host.send({{"id", 5}, {"cmd", "get_settings"}});
  EXPECT_EQ(host.answer(5)["value"]["subtitleFontSize"], 20) << "memory keeps what is in force";

  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO is left as it is";
  for (const auto& entry : std::filesystem::directory_iterator(fifo.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.")) << "nothing kept aside or left over";
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Half an hour of a tone to import: a Whisper job that runs for a long while.
fs::path long_tone() {
  auto path = test_support::fixture_dir() / "settings-long-tone.ogg";
  if (fs::exists(path)) return path;
  auto part = test_support::fixture_dir() / fmt::format("{}-settings-long-tone.ogg", ::getpid());
  auto run = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:duration=1800:sample_rate=16000", "-ac", "1", "-c:a",
                                   "libvorbis", "-q:a", "0", part.string()});
  EXPECT_TRUE(run && run->status.success());
  fs::rename(part, path);
  return path;
}

// While a Whisper import runs, a language change, a theme change and a model change
// are answered without waiting for it; the status names the model in use until the
// job lets go, then the new one.
TEST(CommandHost, SettingsCallsDuringAWhisperImportAnswerAtOnce) {
  Host host("cmdhost-whisper", [](const fs::path& config) {
    const auto models = config / "Tallowmere" / "models";
    fs::create_directories(models);
    for (const char* name : {"ggml-base.bin", "ggml-tiny.bin"}) {
      fs::copy_file(test_support::fixture_dir() / "whisper" / "scripted.bin", models / name);
    }
  });
  int id = 0;
  auto call = [&](const std::string& command, const Json& args) {
    host.send({{"id", ++id}, {"cmd", command}, {"args", args}});
    return host.answer(id);
  };
  auto settings = call("get_settings", Json::object())["value"];
  settings["engine"] = "whisper";
  settings["autoLanguageDetection"] = false;
  ASSERT_EQ(call("update_settings", {{"newSettings", settings}})["ok"], true);
  ASSERT_EQ(call("get_app_status", Json::object())["value"]["modelLoaded"], true);

  auto started = call("import_media_file_path", {{"path", long_tone().string()}});
  ASSERT_EQ(started["ok"], true) << started;
  const auto job = started["value"];
  // Past the first progress step the job is inside its Whisper run.
  host.wait_for([&](const Json& line) {
    return line.contains("event") && line["event"] == "transcription-job" && line["payload"]["jobId"] == job &&
           line["payload"]["type"] == "progress" && line["payload"]["ratio"].is_number() &&
           line["payload"]["ratio"].get<double>() > 0.1;
  });

  using Clock = std::chrono::steady_clock;
  auto timed_update = [&] {
    const auto start = Clock::now();
    auto answer = call("update_settings", {{"newSettings", settings}});
    EXPECT_EQ(answer["ok"], true) << answer;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  settings["language"] = "de";
  const double language_ms = timed_update();
  settings["theme"] = "dark";
  const double theme_ms = timed_update();
  settings["model"] = "tiny";
  const double model_ms = timed_update();
  EXPECT_EQ(call("get_app_status", Json::object())["value"]["modelName"], "base");
  const auto answered = id;
  auto end_of_job = [&](const Json& line) {
    return line.contains("event") && line["event"] == "transcription-job" && line["payload"]["jobId"] == job &&
           line["payload"]["type"] != "started" && line["payload"]["type"] != "progress" &&
           line["payload"]["type"] != "segment";
  };
  EXPECT_FALSE(host.position(end_of_job)) << "the job ended before the calls were answered";
  std::printf("tallowmere-cmdhost, answered during a Whisper import: language %.1f ms, theme %.1f ms, "
              "model (with its load) %.1f ms\n",
              language_ms, theme_ms, model_ms);

  ASSERT_EQ(call("cancel_transcription_job", Json::object())["value"], true);
  host.wait_for(end_of_job);
  EXPECT_LT(host.position(Host::answer_to(answered)), host.position(end_of_job));
  Json status;
  for (int round = 0; round < 2000; ++round) {
    status = call("get_app_status", Json::object())["value"];
    if (status["modelName"] == "tiny") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status["modelName"], "tiny");
  EXPECT_EQ(status["modelLoaded"], true);
}

// A model file in the models folder that whisper.cpp would abort on: the program starts
// without it and says the model is not loaded; a download from the model server then
// replaces it with the generated model, which is loaded and transcribes an import.
TEST(CommandHost, ASpoiltModelIsNotLoadedAndADownloadReplacesIt) {
  const std::string route = whisper_test::ModelServer::model_route("ggml-base.bin");
  whisper_test::ModelServer server(Json{{route, Json{{"file", whisper_test::scripted_model().string()}}}});
  int folder = 0;
  for (const auto& spoilt : whisper_test::spoilt_models()) {
    SCOPED_TRACE(spoilt.what);
    Host host(
        "spoilt-model-" + std::to_string(folder++),
        [&](const std::filesystem::path& config) {
          const auto models = config / "Tallowmere" / "models";
          std::filesystem::create_directories(models);
          ASSERT_TRUE(common::files::write_atomically(models / "ggml-base.bin", spoilt.bytes));
        },
        {"TALLOWMERE_MODEL_BASE_URL=" + server.base_url(), "TALLOWMERE_MODEL_OWNER=owner"});
    // The status speaks of the Whisper model once it is the engine chosen.
    host.send({{"id", 1}, {"cmd", "get_settings"}});
    auto settings = host.answer(1)["value"];
    EXPECT_EQ(settings["model"], "base");
    settings["engine"] = "whisper";
    settings["language"] = "en";
    settings["autoLanguageDetection"] = false;
    host.send({{"id", 2}, {"cmd", "update_settings"}, {"args", {{"newSettings", settings}}}});
    ASSERT_EQ(host.answer(2)["ok"], true);
    host.send({{"id", 3}, {"cmd", "get_app_status"}});
    auto status = host.answer(3);
    EXPECT_EQ(status["value"], (Json{{"accessibilityGranted", false}, {"modelLoaded", false}, {"modelName", "base"}}));
    host.send({{"id", 8}, {"cmd", "get_model_statuses"}});
    EXPECT_EQ(host.answer(8)["value"][1], (Json{{"model", "base"}, {"isDownloaded", true}}));

    host.send({{"id", 4}, {"cmd", "download_model_cmd"}, {"args", {{"modelName", "base"}}}});
    EXPECT_EQ(host.answer(4), (Json{{"id", 4}, {"ok", true}, {"value", nullptr}}));
    host.send({{"id", 5}, {"cmd", "get_app_status"}});
    EXPECT_EQ(host.answer(5)["value"]["modelLoaded"], true);

    Json bytes = Json::array();
    for (unsigned char c : go_forward_wav()) bytes.push_back(c);
    host.send({{"id", 6}, {"cmd", "import_audio_file"}, {"args", {{"fileName", "goforward.wav"}, {"bytes", bytes}}}});
    auto started = host.answer(6);
    ASSERT_EQ(started["ok"], true) << started;
    auto ended = host.wait_for([&](const Json& line) {
      return line.contains("event") && line["event"] == "transcription-job" &&
             line["payload"]["jobId"] == started["value"] &&
             (line["payload"]["type"] == "completed" || line["payload"]["type"] == "failed");
    });
    ASSERT_EQ(ended["payload"]["type"], "completed") << ended;
    host.send({{"id", 7}, {"cmd", "get_session_previews"}, {"args", {{"limit", 10}}}});
    auto previews = host.answer(7);
    ASSERT_EQ(previews["value"].size(), 1u) << previews;
    EXPECT_EQ(previews["value"][0]["preview"], whisper_test::kScript);
  }
  auto requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), route), 2);
}

// A server that sends a head and 1,000 bytes of the small model, then nothing: through
// the command layer a cancel ends the download with its text, and without one the stall
// limit (shortened through the environment) does; each time the model is free for the
// next attempt, which asks the server again.
TEST(CommandHost, AStalledModelDownloadEndsOnCancelOrAtTheStallLimit) {
  const std::string route = whisper_test::ModelServer::model_route("ggml-small.bin");
  whisper_test::ModelServer server(Json{{route, Json{{"stall", 466'000'000}, {"send", 1000}}}});
  const std::vector<std::string> env = {"TALLOWMERE_MODEL_BASE_URL=" + server.base_url(), "TALLOWMERE_MODEL_OWNER=owner"};
  int id = 0;
  {
    auto stalling = env;
    stalling.push_back("TALLOWMERE_MODEL_STALL_SECONDS=1.5");
    Host host("stalled-download", {}, stalling);
    for (int attempt = 0; attempt < 2; ++attempt) {
      host.send({{"id", ++id}, {"cmd", "download_model_cmd"}, {"args", {{"modelName", "small"}}}});
      EXPECT_EQ(host.answer(id),
                (Json{{"id", id}, {"ok", false}, {"error", "download stalled: no data received for 1.5 seconds"}}));
    }
  }
  {
    Host host("cancelled-download", {}, env);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int download = ++id;
      host.send({{"id", download}, {"cmd", "download_model_cmd"}, {"args", {{"modelName", "small"}}}});
      // The 1,000 bytes have arrived; nothing more will.
      int seen = 0;
      auto progress = host.wait_for([&](const Json& line) {
        return line.contains("event") && line["event"] == "model-download-progress" &&
               line["payload"]["downloaded"] == 1000 && ++seen == attempt + 1;
      });
      ASSERT_FALSE(progress.is_null());
      host.send({{"id", ++id}, {"cmd", "cancel_model_download"}});
      EXPECT_EQ(host.answer(id), (Json{{"id", id}, {"ok", true}, {"value", nullptr}}));
      EXPECT_EQ(host.answer(download), (Json{{"id", download}, {"ok", false}, {"error", "Download cancelled."}}));
    }
    host.send({{"id", ++id}, {"cmd", "get_model_statuses"}});
    EXPECT_EQ(host.answer(id)["value"][2], (Json{{"model", "small"}, {"isDownloaded", false}}));
  }
  auto requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), route), 4);
}

}  // namespace
