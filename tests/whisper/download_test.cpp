// Model catalogue and downloads against a model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "transcribe/download.hpp"
#include "whisper_fixtures.hpp"

namespace fs = std::filesystem;
using common::json::Json;
using namespace transcribe::download;
using namespace whisper_test;

namespace {

// The server of model_server.py with its routes and request log.
class ModelServer {
 public:
  // The routes and an empty log are written before the server starts, because it receives both
  // paths on its command line. Failures are thrown, since a constructor cannot use the ASSERT
  // macros; the exception fails the test that creates the server.
  explicit ModelServer(Json routes) : dir_(test_support::test_root() / ("server-" + std::to_string(next_id_++))) {
    fs::create_directories(dir_);
    set_routes(std::move(routes));
    std::ofstream(log_path()).flush();
    auto child = common::process::Child::spawn(
        {"python3", (test_support::test_source_dir() / "whisper" / "model_server.py").string(),
         (dir_ / "routes.json").string(), log_path().string()},
        {.stdout_mode = common::process::Stream::Pipe, .stderr_mode = common::process::Stream::Inherit});
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    port_ = read_port();
  }

  // May be called while the server is running, as the VAD test does to change the answers between
  // requests. The atomic write keeps the server from reading a half-written file.
  void set_routes(const Json& routes) {
    auto written = common::files::write_atomically(dir_ / "routes.json", common::json::dump_compact(routes));
    if (!written) throw std::runtime_error(written.error());
  }
  ModelSource source() const { return {"http://127.0.0.1:" + std::to_string(port_), "owner"}; }
  static std::string model_route(const char* file) { return std::string("/owner/whisper.cpp/resolve/main/") + file; }
  // The owner in this path is fixed, so the VAD route stays the same whatever owner source()
  // names.
  static std::string vad_route() { return "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin"; }

  // Reads the log afresh on each call, so a test can compare the number of lines before and after
  // an action.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path log_path() const { return dir_ / "requests.log"; }

  // Unlike a single long poll, slices of 200 ms let the 20-second deadline cover the whole wait. A
  // slice without data leaves revents at 0 and the loop continues. POLLHUP is accepted as well, so
  // a server that exits early leads to a read of 0 and an error, not to a wait until the deadline.
  int read_port() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      pollfd fd{child_->stdout_fd(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&fd, 1, 200) < 0) break;
      if (!(fd.revents & (POLLIN | POLLHUP))) continue;
      char buffer[64];
      ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // The newline proves that the number is complete; without it, "43" could be the start of
    // "43817".
    if (line.find('\n') == std::string::npos) throw std::runtime_error("model server did not start");
    return std::stoi(line);
  }

  static inline int next_id_ = 0;
  fs::path dir_;
  // Optional because the process can be started only after the constructor has written the files
  // it needs.
  std::optional<common::process::Child> child_;  // killed and reaped when the test ends
  int port_ = 0;
};

// The defaults describe a plain download: a stated length, 64 KB pieces and no pause. The delay is
// in seconds per piece, so 0.02 means 20 ms.
Json file_route(const fs::path& file, const char* mode = "length", int chunk = 65536, double delay = 0) {
  return Json{{"file", file.string()}, {"mode", mode}, {"chunk", chunk}, {"delay", delay}};
}

// A sink that runs an action on every event, then records it.
class ActingSink final : public common::events::EventSink {
 public:
  // Runs on the thread that emits the event, so it must be set before a download starts on another
  // thread. Because emit() is noexcept, an exception thrown in here would end the process.
  std::function<void()> on_event;
  void emit(std::string_view name, const Json& payload) noexcept override {
    if (on_event) on_event();
    recorded.emit(name, payload);
  }
  // Also checks the name of each event, so tests that use the payloads need not do it themselves.
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& event : recorded.events()) {
      EXPECT_EQ(event.name, "model-download-progress");
      out.push_back(*common::json::parse(event.payload));
    }
    return out;
  }
  test_support::RecordingSink recorded;
};

// Both the level and the complete text must match; messages with a variable ending need their own
// loop.
bool logged(const test_support::LogCapture& logs, common::log::Level level, const std::string& message) {
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

std::uintmax_t size_of(const fs::path& path) { return fs::file_size(path); }

class ModelDownload : public testing::Test {
 protected:
  void SetUp() override { reset_models_dir(); }
  // extension() gives the last suffix, so "ggml-tiny.bin.part" counts as partial and
  // "ggml-tiny.bin" does not.
  static bool no_partial_files() {
    for (const auto& entry : fs::directory_iterator(models_dir())) {
      if (entry.path().extension() == ".part") return false;
    }
    return true;
  }
  // Nothing sets this flag; it is for calls to download_model that should run to their end.
  std::atomic<bool> never_cancelled_{false};
};

TEST(ModelCatalogue, NamesFilesSizesAndStatuses) {
  reset_models_dir();
  struct Case {
    const char* name;
    WhisperModel model;
    bool warns;
  };
  // Names are matched exactly, including case: "Tiny" and the empty name fall back to base just as
  // "large" does.
  for (const Case& c : {Case{"tiny", WhisperModel::Tiny, false}, Case{"base", WhisperModel::Base, false},
                        Case{"small", WhisperModel::Small, false}, Case{"medium", WhisperModel::Medium, false},
                        Case{"large", WhisperModel::Base, true}, Case{"Tiny", WhisperModel::Base, true},
                        Case{"", WhisperModel::Base, true}}) {
    // A new capture for each case keeps the warning of one name from being counted for the next.
    test_support::LogCapture logs;
    EXPECT_EQ(parse_model(c.name), c.model) << c.name;
    EXPECT_EQ(logged(logs, common::log::Level::Warn,
                     fmt::format("unknown model \"{}\"; falling back to base", c.name)),
              c.warns)
        << c.name;
  }
  EXPECT_EQ(model_path(WhisperModel::Small), common::paths::product_dir() / "models" / "ggml-small.bin");
  EXPECT_EQ(catalogue_size(WhisperModel::Medium), 1'500'000'000u);
  // The suffix is appended to the full name and does not replace ".bin".
  EXPECT_EQ(partial_path(model_path(WhisperModel::Base)).filename(), "ggml-base.bin.part");

  // One byte is enough for the model to count as downloaded, so the status does not compare the
  // size with the catalogue.
  std::ofstream(model_path(WhisperModel::Small)) << "x";
  std::ofstream(partial_path(model_path(WhisperModel::Tiny))) << "x";  // a partial file does not count
  Json statuses = Json::array();
  for (const auto& status : model_statuses()) {
    Json one;
    to_json(one, status);
    statuses.push_back(one);
  }
  EXPECT_EQ(common::json::dump_compact(statuses),
            R"([{"model":"tiny","isDownloaded":false},{"model":"base","isDownloaded":false},)"
            R"({"model":"small","isDownloaded":true},{"model":"medium","isDownloaded":false}])");

  Json progress;
  // 0.5 is exact in binary, so the float prints without rounding digits and the text can be
  // compared as a whole.
  to_json(progress, ModelDownloadProgress{"ggml-base.bin", 5, 10, 0.5f, false});
  EXPECT_EQ(common::json::dump_compact(progress),
            R"({"model":"ggml-base.bin","downloaded":5,"total":10,"fraction":0.5,"done":false})");
}

// The variables belong to the whole process. They are removed first, so that the built-in source
// is seen, and again at the end, so that later tests do not inherit the local address.
TEST(ModelCatalogue, SourceComesFromTheEnvironmentOrTheBuiltInHost) {
  ::unsetenv("TALLOWMERE_MODEL_BASE_URL");
  ::unsetenv("TALLOWMERE_MODEL_OWNER");
  ModelSource builtin = ModelSource::from_environment();
  EXPECT_TRUE(builtin.base_url.starts_with("https://"));
  ::setenv("TALLOWMERE_MODEL_BASE_URL", "http://127.0.0.1:9/", 1);
  ::setenv("TALLOWMERE_MODEL_OWNER", "someone", 1);
  ModelSource local = ModelSource::from_environment();
  // The base address was given with a trailing slash, and the result has no double slash. The
  // owner applies to the Whisper models, while the VAD address below keeps its own.
  EXPECT_EQ(local.model_url(WhisperModel::Tiny), "http://127.0.0.1:9/someone/whisper.cpp/resolve/main/ggml-tiny.bin");
  EXPECT_EQ(local.vad_url(), "http://127.0.0.1:9/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");
  ::unsetenv("TALLOWMERE_MODEL_BASE_URL");
  ::unsetenv("TALLOWMERE_MODEL_OWNER");
}

TEST_F(ModelDownload, StreamsWithAndWithoutAStatedLength) {
  const fs::path body = scripted_model();
  const std::uint64_t size = size_of(body);
  struct Case {
    const char* mode;
    std::uint64_t total;
  };
  // Without a stated length the catalogue's round size is only the basis of the
  // fraction; the real file is shorter and still complete.
  for (const Case& c : {Case{"length", size}, Case{"chunked", catalogue_size(WhisperModel::Tiny)}}) {
    SCOPED_TRACE(c.mode);
    // The first pass leaves the finished model behind, and a model that is present is not fetched
    // again, so the second mode would otherwise test nothing.
    reset_models_dir();
    ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"), file_route(body, c.mode, 1 << 20)}});
    ActingSink sink;
    auto done = download_model(WhisperModel::Tiny, server.source(), sink, never_cancelled_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(size_of(model_path(WhisperModel::Tiny)), size);
    EXPECT_EQ(*common::files::read_all(model_path(WhisperModel::Tiny)), *common::files::read_all(body));
    EXPECT_TRUE(no_partial_files());

    auto events = sink.payloads();
    // At least two progress events and the final one; with fewer, the loop below could not show
    // that the count grows.
    ASSERT_GE(events.size(), 3u);
    // Starting at 0 with a strict comparison means that the first event must already report bytes,
    // and that no two progress events may repeat the same count.
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["model"], "ggml-tiny.bin");
      EXPECT_EQ(events[i]["total"], c.total);
      EXPECT_FALSE(events[i]["done"].get<bool>());
      auto downloaded = events[i]["downloaded"].get<std::uint64_t>();
      EXPECT_GT(downloaded, previous);
      previous = downloaded;
      float fraction = events[i]["fraction"].get<float>();
      EXPECT_FLOAT_EQ(fraction, std::min(1.0f, static_cast<float>(downloaded) / static_cast<float>(c.total)));
    }
    const Json& last = events.back();
    EXPECT_EQ(last["downloaded"], size);
    EXPECT_EQ(last["total"], c.total);
    // In chunked mode the byte count stays below the catalogue size, so the division would end
    // under 1. The final event reports a full 1.0 all the same, and listeners can rely on it
    // together with "done".
    EXPECT_EQ(last["fraction"], 1.0);
    EXPECT_TRUE(last["done"].get<bool>());
  }
}

TEST_F(ModelDownload, FailuresHaveTheirTextsAndLeaveNoPartialFile) {
  const fs::path body = scripted_model();
  // One server covers the failures: the model and the owner together form the path, so the same
  // model can fail in different ways under "owner", "other" and "cut".
  ModelServer server(Json{
      {ModelServer::model_route("ggml-tiny.bin"), file_route(body, "short")},
      {"/other/whisper.cpp/resolve/main/ggml-tiny.bin", file_route(body, "broken")},
      {ModelServer::model_route("ggml-small.bin"), Json{{"status", 404}}},
      {ModelServer::model_route("ggml-medium.bin"), Json{{"status", 503}}},
      {"/cut/whisper.cpp/resolve/main/ggml-small.bin", Json{{"status", 404}, {"cut", true}}},
      {ModelServer::model_route("ggml-base.bin"), Json{{"redirect", "/files/base"}}},
      {"/files/base", file_route(body)},
  });
  ActingSink sink;
  const std::uint64_t size = size_of(body);

  auto short_body = download_model(WhisperModel::Tiny, server.source(), sink, never_cancelled_);
  ASSERT_FALSE(short_body);
  // The route announces the full size and sends half of it. The text names both counts, so the
  // shortfall is found by comparing them and not just by the connection ending.
  EXPECT_EQ(short_body.error(), fmt::format("download incomplete: got {} of {} bytes", size / 2, size));
  // A body that breaks off without a stated length fails as a stream.
  ModelSource other_owner{server.source().base_url, "other"};
  auto broken = download_model(WhisperModel::Tiny, other_owner, sink, never_cancelled_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("stream error: ")) << broken.error();
  auto missing = download_model(WhisperModel::Small, server.source(), sink, never_cancelled_);
  EXPECT_EQ(missing.error(), "download failed: HTTP 404 Not Found");
  auto unavailable = download_model(WhisperModel::Medium, server.source(), sink, never_cancelled_);
  EXPECT_EQ(unavailable.error(), "download failed: HTTP 503 Service Unavailable");
  // The status decides even when its body then breaks off.
  auto cut = download_model(WhisperModel::Small, ModelSource{server.source().base_url, "cut"}, sink,
                            never_cancelled_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "download failed: HTTP 404 Not Found");
  EXPECT_TRUE(no_partial_files());
  // Base is left out because its redirected download comes next and is meant to succeed.
  for (auto model : {WhisperModel::Tiny, WhisperModel::Small, WhisperModel::Medium}) {
    EXPECT_FALSE(fs::exists(model_path(model)));
  }

  // Redirects are followed.
  auto redirected = download_model(WhisperModel::Base, server.source(), sink, never_cancelled_);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(size_of(model_path(WhisperModel::Base)), size);

  // Nobody listening: the request itself fails.
  ModelSource closed{"http://127.0.0.1:1", "owner"};
  // Small is still absent after its 404 answers, so this call has to try the network. A present
  // model would succeed without any connection.
  auto refused = download_model(WhisperModel::Small, closed, sink, never_cancelled_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("download request failed: ")) << refused.error();
}

TEST_F(ModelDownload, PresentModelSendsOneFinalEventAndFetchesNothing) {
  // The scripted file is far smaller than the catalogue's 142000000 bytes, yet it is accepted. The
  // event below reports the catalogue size for both counts, not the size on disk.
  fs::copy_file(scripted_model(), model_path(WhisperModel::Base));
  ModelServer server(Json::object());
  ActingSink sink;
  ASSERT_TRUE(download_model(WhisperModel::Base, server.source(), sink, never_cancelled_));
  ASSERT_EQ(sink.recorded.events().size(), 1u);
  EXPECT_EQ(sink.recorded.events()[0].payload,
            R"({"model":"ggml-base.bin","downloaded":142000000,"total":142000000,"fraction":1.0,"done":true})");
  // The server has no routes, but a request would still appear in its log, so the empty log proves
  // that nothing was asked for.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelDownload, VadModelIsFetchedOnceWhenMissing) {
  ModelServer server(Json{{ModelServer::vad_route(), file_route(model_file("vad-speech.bin"))}});
  test_support::LogCapture logs;
  auto fetched = ensure_vad_model(server.source());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, vad_model_path());
  EXPECT_EQ(*common::files::read_all(vad_model_path()), *common::files::read_all(model_file("vad-speech.bin")));
  EXPECT_TRUE(logged(logs, common::log::Level::Info,
                     fmt::format("downloaded Silero VAD model ({} bytes)", size_of(model_file("vad-speech.bin")))));
  EXPECT_EQ(server.requests().size(), 1u);

  // Present now: no request at all.
  ASSERT_TRUE(ensure_vad_model(server.source()));
  EXPECT_EQ(server.requests().size(), 1u);

  // The file has to go first, or the following calls would return it without a request and the
  // failures could not be seen.
  fs::remove(vad_model_path());
  server.set_routes(Json::object());
  EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: HTTP 404 Not Found");
  server.set_routes(Json{{ModelServer::vad_route(), Json{{"status", 500}, {"cut", true}}}});
  EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: HTTP 500 Internal Server Error");
  // A refused connection has its own wording, separate from an answer with an error status.
  EXPECT_TRUE(ensure_vad_model({"http://127.0.0.1:1", "owner"}).error().starts_with("VAD model request failed: "));

  // A server sending far more than any VAD model is stopped at the cap, in either
  // framing; nothing is written.
  const fs::path huge = test_support::test_root() / "huge-vad.bin";
  std::ofstream(huge).close();
  // Extending the empty file gives 17825792 bytes without writing them from memory. That is above
  // 16 MB whether a megabyte is counted as 1000000 or 1048576 bytes.
  fs::resize_file(huge, 17 * 1024 * 1024);
  // With a stated length the excess can be known before the body arrives; with chunked framing it
  // shows only while the bytes are counted.
  for (const char* mode : {"length", "chunked"}) {
    SCOPED_TRACE(mode);
    server.set_routes(Json{{ModelServer::vad_route(), file_route(huge, mode, 1024 * 1024)}});
    EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: the file is larger than 16 MB");
    EXPECT_FALSE(fs::exists(vad_model_path()));
  }
}

class DownloadCommand : public ModelDownload {
 protected:
  // The callback captures this fixture and records what the command hands over. The language
  // supplied here is "en", and reading it back from the transcriber shows that it travelled
  // through the load.
  DownloadCommandContext context(ModelServer& server, ActingSink& sink) {
    return DownloadCommandContext{sink, server.source(), [] { return std::optional<std::string>("en"); },
                                  [this](transcribe::engine::Transcriber transcriber) {
                                    installed_language = transcriber.configured_language();
                                    ++installs;
                                  }};
  }
  int installs = 0;
  std::optional<std::string> installed_language;
};

TEST_F(DownloadCommand, DownloadsThenLoadsEvenWhenTheVadModelIsUnavailable) {
  // There is no VAD route, so that request gets a 404. The command logs a warning and still
  // succeeds, because the speech model can be loaded without the VAD model.
  ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"), file_route(scripted_model())}});
  ActingSink sink;
  test_support::LogCapture logs;
  auto ctx = context(server, sink);
  auto done = download_model_cmd("tiny", ctx);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(installed_language, "en");
  EXPECT_TRUE(logged(logs, common::log::Level::Warn, "VAD model unavailable: VAD model download failed: HTTP 404 Not Found"));
  EXPECT_TRUE(logged(logs, common::log::Level::Info, "transcriber reloaded after download: tiny"));
  // The slot must be empty once the command returns; a flag left there would make a later cancel
  // appear to reach a download.
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());

  // Already present: one event, and the model is loaded again.
  ActingSink again_sink;
  auto again_ctx = context(server, again_sink);
  ASSERT_TRUE(download_model_cmd("tiny", again_ctx));
  EXPECT_EQ(again_sink.recorded.events().size(), 1u);
  EXPECT_EQ(installs, 2);
}

TEST_F(DownloadCommand, GarbageModelKeepsTheFileAndReportsTheLoadError) {
  auto garbage = test_support::test_root() / "garbage-model";
  // The transfer itself is complete and its length is right, so the download succeeds and the
  // fault appears only on loading. The file is kept, and the error text tells the user that the
  // download did work.
  std::ofstream(garbage, std::ios::binary) << std::string(100000, '\x42');
  ModelServer server(Json{{ModelServer::model_route("ggml-base.bin"), file_route(garbage)},
                          {ModelServer::vad_route(), file_route(model_file("vad-speech.bin"))}});
  ActingSink sink;
  test_support::LogCapture logs;
  auto ctx = context(server, sink);
  auto failed = download_model_cmd("large", ctx);  // unknown names fetch the base model
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Model downloaded but failed to load: whisper context error: "))
      << failed.error();
  EXPECT_TRUE(fs::exists(model_path(WhisperModel::Base)));
  EXPECT_TRUE(fs::exists(vad_model_path()));
  EXPECT_EQ(installs, 0);
  bool error_logged = false;
  // The end of the message comes from the loader, so a prefix is compared here in place of the
  // exact match in logged().
  for (const auto& line : logs.lines()) {
    error_logged |= line.level == common::log::Level::Error &&
                    line.message.starts_with("failed to load model after download: whisper context error: ");
  }
  EXPECT_TRUE(error_logged);
}

TEST_F(DownloadCommand, CancelStopsTheStreamAndASecondDownloadOfTheSameModelIsRefused) {
  // 8 MB in 64 KB pieces, 20 ms apart: several seconds, however fast the machine.
  ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"), file_route(scripted_model(), "length", 65536, 0.02)}});
  ActingSink sink;
  std::promise<void> first_event;
  // Progress arrives many times, but a promise can be set once. A second set_value would throw
  // inside the noexcept emit() and end the process.
  std::once_flag once;
  sink.on_event = [&] { std::call_once(once, [&] { first_event.set_value(); }); };
  auto ctx = context(server, sink);
  // The async policy is required: a deferred task would not start before get(), and the wait below
  // would never end. The future is declared last, so on an early return its destructor waits for
  // the download while the sink and context still exist.
  auto running = std::async(std::launch::async, [&] { return download_model_cmd("tiny", ctx); });
  // After the first event the download is certainly under way and holds the slot, so the second
  // attempt meets a running one.
  first_event.get_future().wait();

  ActingSink other_sink;
  auto other_ctx = context(server, other_sink);
  auto second = download_model_cmd("tiny", other_ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "ggml-tiny.bin is already being downloaded");
  // A refusal sends no event, so a listener does not mistake it for progress of the running
  // download.
  EXPECT_TRUE(other_sink.recorded.events().empty());

  // The refused attempt left the running download cancellable.
  cancel_model_download();
  // get() joins the worker, so the sink, the files and the slot can be examined afterwards without
  // a race.
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download cancelled.");
  EXPECT_TRUE(no_partial_files());
  EXPECT_FALSE(fs::exists(model_path(WhisperModel::Tiny)));
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());
  EXPECT_EQ(installs, 0);
  for (const auto& event : sink.payloads()) EXPECT_FALSE(event["done"].get<bool>());
}

// The second install takes the slot over from the first. Releasing the first flag must then change
// nothing, or the newer download could no longer be cancelled; cancel() sets the second flag and
// leaves the first alone.
TEST(DownloadCancelSlot, OnlyTheHolderOfTheFlagEmptiesTheSlot) {
  DownloadCancelSlot slot;
  // On an empty slot cancel() reports false, which tells the caller that there was nothing to
  // stop.
  EXPECT_FALSE(slot.cancel());
  auto first = slot.install();
  auto second = slot.install();
  slot.release(first);  // the older download ends first
  EXPECT_FALSE(slot.empty());
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(first->load());
  slot.release(second);
  EXPECT_TRUE(slot.empty());
}

}  // namespace
