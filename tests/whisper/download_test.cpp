// Model catalogue and downloads against a model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <sodium.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "support/slowness.hpp"
#include "transcribe/download.hpp"
#include "whisper/model_server.hpp"
#include "whisper_fixtures.hpp"

namespace fs = std::filesystem;
using common::json::Json;
using namespace transcribe::download;
using namespace whisper_test;
using whisper_test::ModelServer;

namespace {

// Builds one entry of the server's route table. With the defaults the whole file goes out with its
// length stated, in 64 KiB chunks and without pauses; `delay` is in seconds between chunks, so
// 0.02 means 20 ms. Tests pick another `mode` to break the transfer in a particular way.
Json file_route(const fs::path& file, const char* mode = "length", int chunk = 65536, double delay = 0) {
  return Json{{"file", file.string()}, {"mode", mode}, {"chunk", chunk}, {"delay", delay}};
}

// A sink that runs an action on every event, then records it.
class ActingSink final : public common::events::EventSink {
 public:
  // Runs on the thread that calls `emit`, before the event is recorded, so the action does not yet
  // find its own event in `recorded`. Set it before the download starts. `emit` is noexcept: an
  // action that throws ends the test process.
  std::function<void()> on_event;
  void emit(std::string_view name, const Json& payload) noexcept override {
    if (on_event) on_event();
    recorded.emit(name, payload);
  }
  // Parses each recorded payload back into JSON so tests can compare single fields. The event name
  // is checked on the way, so a test that calls this also fails when the download emits an event
  // under another name.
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

// Compares the whole message and the exact level, not a part of the text: rewording a log line in
// the program breaks the tests that look for it.
bool logged(const test_support::LogCapture& logs, common::log::Level level, const std::string& message) {
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

std::uintmax_t size_of(const fs::path& path) { return fs::file_size(path); }

// Writes a response body for the server to send and returns its path. The name is the file's
// identity under the test root: a second call with the same name replaces the bytes that an
// earlier route still points to.
std::filesystem::path body_file(const char* name, const std::string& bytes) {
  auto path = test_support::test_root() / name;
  EXPECT_TRUE(common::files::write_atomically(path, bytes));
  return path;
}

// Gives each test a reset models folder. Tests that loop over several cases call
// `reset_models_dir` again themselves, because `SetUp` runs once per test and a model kept by one
// case would count as already present in the next.
class ModelDownload : public testing::Test {
 protected:
  void SetUp() override { reset_models_dir(); }
  // Looks at the extension only, which for "ggml-base.bin.part" is ".part". The folder has to
  // exist, since the iterator throws otherwise, and files in subfolders are not seen.
  static bool no_partial_files() {
    for (const auto& entry : fs::directory_iterator(models_dir())) {
      if (entry.path().extension() == ".part") return false;
    }
    return true;
  }
  // The cancel flag for tests that call `download_model` directly and never cancel.
  // `download_model_cmd` takes no such flag; its downloads are cancelled through
  // `MODEL_DOWNLOAD_CANCEL`.
  std::atomic<bool> never_cancelled_{false};
};

TEST(ModelCatalogue, NamesFilesSizesAndStatuses) {
  reset_models_dir();
  struct Case {
    const char* name;
    WhisperModel model;
    bool warns;
  };
  // Matching is exact: "Tiny" with a capital falls back to base just as "large" and the empty name
  // do. The warning is what tells a fallback from a real request for "base", as both return the
  // same model.
  for (const Case& c : {Case{"tiny", WhisperModel::Tiny, false}, Case{"base", WhisperModel::Base, false},
                        Case{"small", WhisperModel::Small, false}, Case{"medium", WhisperModel::Medium, false},
                        Case{"large", WhisperModel::Base, true}, Case{"Tiny", WhisperModel::Base, true},
                        Case{"", WhisperModel::Base, true}}) {
    test_support::LogCapture logs;
    EXPECT_EQ(parse_model(c.name), c.model) << c.name;
    EXPECT_EQ(logged(logs, common::log::Level::Warn,
                     fmt::format("unknown model \"{}\"; falling back to base", c.name)),
              c.warns)
        << c.name;
  }
  EXPECT_EQ(model_path(WhisperModel::Small), common::paths::product_dir() / "models" / "ggml-small.bin");
  EXPECT_EQ(catalogue_size(WhisperModel::Medium), 1'500'000'000u);
  EXPECT_EQ(partial_path(model_path(WhisperModel::Base)).filename(), "ggml-base.bin.part");

  // One byte is enough for "isDownloaded": the status goes by the file being there under its final
  // name, not by its content. The temporary stream closes at the end of the statement, so the file
  // is complete before the statuses are read.
  std::ofstream(model_path(WhisperModel::Small)) << "x";
  std::ofstream(partial_path(model_path(WhisperModel::Tiny))) << "x";  // a partial file does not count
  Json statuses = Json::array();
  for (const auto& status : model_statuses()) {
    Json one;
    to_json(one, status);
    statuses.push_back(one);
  }
  // Comparing the dumped text fixes the order of the models and of the keys as well as the values,
  // so reordering either one fails here.
  EXPECT_EQ(common::json::dump_compact(statuses),
            R"([{"model":"tiny","isDownloaded":false},{"model":"base","isDownloaded":false},)"
            R"({"model":"small","isDownloaded":true},{"model":"medium","isDownloaded":false}])");

  Json progress;
  // 0.5 has an exact binary form, so it prints as "0.5" even after a float is widened to double; a
  // fraction such as 0.1 could print with extra digits.
  to_json(progress, ModelDownloadProgress{"ggml-base.bin", 5, 10, 0.5f, false});
  EXPECT_EQ(common::json::dump_compact(progress),
            R"({"model":"ggml-base.bin","downloaded":5,"total":10,"fraction":0.5,"done":false})");
}

TEST(ModelCatalogue, SourceComesFromTheEnvironmentOrTheBuiltInHost) {
  ::unsetenv("TALLOWMERE_MODEL_BASE_URL");
  ::unsetenv("TALLOWMERE_MODEL_OWNER");
  ModelSource builtin = ModelSource::from_environment();
  // Only the scheme is checked, so the built-in host can change without touching this test.
  EXPECT_TRUE(builtin.base_url.starts_with("https://"));
  ::setenv("TALLOWMERE_MODEL_BASE_URL", "http://127.0.0.1:9/", 1);
  ::setenv("TALLOWMERE_MODEL_OWNER", "someone", 1);
  ModelSource local = ModelSource::from_environment();
  // The base URL was set with a trailing slash, and the result has a single slash before
  // "someone": the slash must not be doubled when the parts are joined.
  EXPECT_EQ(local.model_url(WhisperModel::Tiny), "http://127.0.0.1:9/someone/whisper.cpp/resolve/main/ggml-tiny.bin");
  // The owner variable applies to the Whisper models alone; the voice-activity model keeps its own
  // owner in the path and follows only the base URL.
  EXPECT_EQ(local.vad_url(), "http://127.0.0.1:9/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");
  ::unsetenv("TALLOWMERE_MODEL_BASE_URL");
  ::unsetenv("TALLOWMERE_MODEL_OWNER");

  // The stall limit, shortened for tests; what is not a positive number of seconds is ignored.
  EXPECT_EQ(ModelSource::from_environment().stall_limit, std::chrono::seconds(30));
  // "5s" is the telling row: a parser that stops at the first character it cannot use would read 5
  // seconds, while the whole text has to be a number for the value to count. "1.5" shows that
  // fractions survive as 1500 ms.
  for (const auto& [text, limit] : std::vector<std::pair<const char*, std::chrono::milliseconds>>{
           {"1.5", std::chrono::milliseconds(1500)}, {"2", std::chrono::seconds(2)}, {"0", std::chrono::seconds(30)},
           {"-3", std::chrono::seconds(30)}, {"soon", std::chrono::seconds(30)}, {"5s", std::chrono::seconds(30)}}) {
    ::setenv("TALLOWMERE_MODEL_STALL_SECONDS", text, 1);
    EXPECT_EQ(ModelSource::from_environment().stall_limit, limit) << text;
  }
  ::unsetenv("TALLOWMERE_MODEL_STALL_SECONDS");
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
    reset_models_dir();
    ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"), file_route(body, c.mode, 1 << 20)}});
    ActingSink sink;
    auto done = download_model(WhisperModel::Tiny, server.source(), sink, never_cancelled_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(size_of(model_path(WhisperModel::Tiny)), size);
    EXPECT_EQ(*common::files::read_all(model_path(WhisperModel::Tiny)), *common::files::read_all(body));
    EXPECT_TRUE(no_partial_files());

    auto events = sink.payloads();
    // At least two progress events and the final one, so that the loop below has a pair to compare
    // for growth.
    ASSERT_GE(events.size(), 3u);
    std::uint64_t previous = 0;
    // Stops before the last event, which is checked separately: it carries `done` and may repeat
    // the byte count of the event before it, so the strict growth asserted here need not hold for
    // it.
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
    // In the chunked case `downloaded` is still below `total` at the end, so this 1.0 cannot come
    // from dividing the two; completion itself sets it.
    EXPECT_EQ(last["fraction"], 1.0);
    EXPECT_TRUE(last["done"].get<bool>());
  }
}

TEST_F(ModelDownload, FailuresHaveTheirTextsAndLeaveNoPartialFile) {
  const fs::path body = scripted_model();
  // The owner in the path lets one file name fail in two ways: tiny is "short" under the server's
  // default owner and "broken" under "other", and small answers 404 with a whole body or, under
  // "cut", with a torn one.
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
  // The server states the full size and sends half of it. For a file of 1001 bytes the text would
  // read "got 500 of 1001", since the division rounds down.
  EXPECT_EQ(short_body.error(), fmt::format("download incomplete: got {} of {} bytes", size / 2, size));
  // A body that breaks off without a stated length fails as a stream.
  ModelSource other_owner{server.source().base_url, "other"};
  // `other_owner` sets just the URL and the owner; its remaining members, such as the stall limit,
  // keep their defaults.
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
  // One look after the five failures covers them together. The names checked next leave out base,
  // which has not been requested yet and is about to succeed.
  EXPECT_TRUE(no_partial_files());
  for (auto model : {WhisperModel::Tiny, WhisperModel::Small, WhisperModel::Medium}) {
    EXPECT_FALSE(fs::exists(model_path(model)));
  }

  // Redirects are followed.
  auto redirected = download_model(WhisperModel::Base, server.source(), sink, never_cancelled_);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(size_of(model_path(WhisperModel::Base)), size);

  // Nobody listening: the request itself fails.
  ModelSource closed{"http://127.0.0.1:1", "owner"};
  auto refused = download_model(WhisperModel::Small, closed, sink, never_cancelled_);
  ASSERT_FALSE(refused);
  // The start of the text marks a request that got no response at all, as against "download
  // failed: HTTP ...", where a server did answer. The detail after the prefix is left open.
  EXPECT_TRUE(refused.error().starts_with("download request failed: ")) << refused.error();
}

TEST_F(ModelDownload, PresentModelSendsOneFinalEventAndFetchesNothing) {
  // The file has to be a usable model, not just any bytes: a file that fails the model check is
  // fetched again, as AnUnusableFileUnderTheModelsNameIsDownloadedAgain shows.
  fs::copy_file(scripted_model(), model_path(WhisperModel::Base));
  ModelServer server(Json::object());
  ActingSink sink;
  ASSERT_TRUE(download_model(WhisperModel::Base, server.source(), sink, never_cancelled_));
  ASSERT_EQ(sink.recorded.events().size(), 1u);
  // Both counts are the catalogue's round 142,000,000, not the size of the much smaller file just
  // copied in. A progress display therefore ends on the same total whether or not anything was
  // fetched.
  EXPECT_EQ(sink.recorded.events()[0].payload,
            R"({"model":"ggml-base.bin","downloaded":142000000,"total":142000000,"fraction":1.0,"done":true})");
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
  // The baseline for the next step, where the count has to stay at one.
  EXPECT_EQ(server.requests().size(), 1u);

  // Present now: no request at all.
  ASSERT_TRUE(ensure_vad_model(server.source()));
  EXPECT_EQ(server.requests().size(), 1u);

  // Without removing the file the calls below would return at once and never meet the failing
  // routes. A path that has no route is answered with 404, which an empty route table makes use
  // of.
  fs::remove(vad_model_path());
  server.set_routes(Json::object());
  EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: HTTP 404 Not Found");
  server.set_routes(Json{{ModelServer::vad_route(), Json{{"status", 500}, {"cut", true}}}});
  EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: HTTP 500 Internal Server Error");
  EXPECT_TRUE(ensure_vad_model({"http://127.0.0.1:1", "owner"}).error().starts_with("VAD model request failed: "));

  // A body that is not a voice-activity model is not kept.
  std::string noise = "lmgg" + std::string(50'000, '\x07');
  // The noise starts with the same four bytes that carry the Whisper noise body past the "bad
  // magic" check further down, so looking at the first bytes alone is not enough to refuse such a
  // file.
  server.set_routes(Json{{ModelServer::vad_route(), file_route(body_file("vad-noise.bin", noise))}});
  auto refused = ensure_vad_model(server.source());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("VAD model download failed: the file received is not a voice-activity model ("))
      << refused.error();
  EXPECT_FALSE(fs::exists(vad_model_path()));
  EXPECT_TRUE(no_partial_files());

  // A server sending far more than any VAD model is stopped at the cap, in either
  // framing; nothing is written.
  const fs::path huge = test_support::test_root() / "huge-vad.bin";
  // `resize_file` needs an existing file, hence the empty one first. Growing it to 17 MiB fills it
  // with zeros, just past the 16 MB cap, without the test having to build that content in memory.
  std::ofstream(huge).close();
  fs::resize_file(huge, 17 * 1024 * 1024);
  for (const char* mode : {"length", "chunked"}) {
    SCOPED_TRACE(mode);
    server.set_routes(Json{{ModelServer::vad_route(), file_route(huge, mode, 1024 * 1024)}});
    // With "length" the size is known from the response head; with "chunked" nothing is stated, so
    // the limit can only be noticed by counting the bytes as they come. Both ways must end in the
    // same text.
    EXPECT_EQ(ensure_vad_model(server.source()).error(), "VAD model download failed: the file is larger than 16 MB");
    EXPECT_FALSE(fs::exists(vad_model_path()));
  }
}

// Runs the whole command (download, voice-activity model, loading) instead of the bare transfer,
// with an installer that only notes what it was given.
class DownloadCommand : public ModelDownload {
 protected:
  // The installer captures `this`, so a context must not outlive the fixture. The transcriber is
  // dropped once its language has been read; the count and the language are all that remains of
  // it.
  DownloadCommandContext context(ModelServer& server, ActingSink& sink) {
    return DownloadCommandContext{sink, server.source(), [] { return std::optional<std::string>("en"); },
                                  [this](transcribe::engine::Transcriber transcriber) {
                                    installed_language = transcriber.configured_language();
                                    ++installs;
                                  }};
  }
  // Adds up over the whole test, across loops and contexts: a test that expects one install per
  // round has to set it back to 0 itself.
  int installs = 0;
  std::optional<std::string> installed_language;
};

TEST_F(DownloadCommand, DownloadsThenLoadsEvenWhenTheVadModelIsUnavailable) {
  // There is no route for the voice-activity model on purpose: its 404 must end as a warning in
  // the log while the command still succeeds.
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
  // The slot belongs to the whole process, not to the fixture, so a flag left in it would carry
  // over into the tests that follow.
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());

  // Already present: one event, and the model is loaded again.
  ActingSink again_sink;
  auto again_ctx = context(server, again_sink);
  ASSERT_TRUE(download_model_cmd("tiny", again_ctx));
  EXPECT_EQ(again_sink.recorded.events().size(), 1u);
  EXPECT_EQ(installs, 2);
}

// The digest as 64 lower-case hex digits. The buffer has one byte more for the terminating null
// that `sodium_bin2hex` writes, and the conversion to `std::string` relies on it.
std::string sha256_hex(const std::string& bytes) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

// `text` is `expected`, or starts with it when `expected` ends in "...".
void expect_text(const std::string& text, const std::string& expected) {
  // Cuts off the three dots and compares the rest as a prefix: "the file ends inside tensor ..."
  // matches whichever tensor is named. A text that really ends in three dots cannot be checked for
  // equality this way.
  if (expected.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

// Bodies that are not the model, whatever the server says: each fails with its text,
// nothing takes the model's name, no partial file stays, and since the model is still
// missing a retry asks the server again.
TEST_F(DownloadCommand, BodiesThatAreNotTheModelAreRefusedAndARetryAsksAgain) {
  const std::string good = scripted_bytes();
  const std::string size = std::to_string(good.size());
  std::string html = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>";
  while (html.size() < 1100 - 14) html += "<p>Not here</p>";
  // Trims the page so that it is exactly 1100 bytes with its 14-byte ending. The opening is 62
  // bytes and each paragraph 15, so 69 paragraphs give 1097, cut here to 1086. The loop never
  // stops short of that, so the fill character is not used.
  html.resize(1100 - 14, ' ');
  html += "</body></html>";
  std::string noise = "lmgg";
  // A fixed formula instead of random bytes, so the same check refuses the body on every run. The
  // product stays within int for 200,000 steps but would overflow past about 271,000, so a longer
  // body needs a wider type.
  for (int i = 0; noise.size() < 200'004; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  std::string trailing = good;
  for (int i = 0; i < 5000; ++i) trailing.push_back(static_cast<char>(i % 7 + 1));
  // The shared opening of the refusals by content or size; each row adds its reason and the
  // closing bracket.
  const std::string refused = "download failed: the file received is not a Whisper model (";
  struct Case {
    const char* what;
    const char* model;
    Json route;
    std::string error;  // a prefix when it ends in "..."
    // Replaces the source's digests in the loop. Every row but the last leaves it empty, so those
    // rows have to be refused by another check.
    std::map<WhisperModel, std::string> sha256 = {};
  };
  // Where a length is stated, a body that falls short is found by counting. In "close" mode the
  // end of the connection is the only end there is, so half a model looks like a finished transfer
  // and is caught only by reading its content.
  const std::vector<Case> cases = {
      {"an HTML page served with 200 and its own length", "tiny", file_route(body_file("page.html", html)),
       refused + "bad magic: not a ggml file)"},
      {"the magic then noise, without a length", "base",
       Json{{"file", body_file("noise.bin", noise).string()}, {"mode", "close"}},
       refused + "unsupported vocabulary size ..."},
      {"a model cut short, without a length", "tiny",
       Json{{"file", body_file("half.bin", good.substr(0, good.size() / 2)).string()}, {"mode", "close"}},
       refused + "the file ends inside tensor ..."},
      {"a model with more after it, without a length", "tiny",
       Json{{"file", body_file("trailing.bin", trailing).string()}, {"mode", "close"}}, refused + "..."},
      {"a body longer than its stated length", "tiny",
       Json{{"file", scripted_model().string()}, {"stated", good.size() - 1000}}, refused + "the file ends inside tensor ..."},
      {"a body shorter than its stated length", "tiny",
       Json{{"file", scripted_model().string()}, {"stated", good.size() + 1000}},
       fmt::format("download incomplete: got {} of {} bytes", good.size(), good.size() + 1000)},
      {"a length stated far beyond the catalogue's", "tiny",
       Json{{"file", scripted_model().string()}, {"stated", 200'000'000}},
       refused + "200000000 bytes stated, more than 150000000)"},
      {"a whole model far smaller than the catalogue's, without a length", "medium",
       Json{{"file", scripted_model().string()}, {"mode", "close"}},
       refused + size + " bytes, far less than the 1500000000 bytes of ggml-medium.bin)"},
      {"a whole model with another digest", "tiny", file_route(scripted_model()),
       "download failed: the file received does not match the published checksum of ggml-tiny.bin",
       {{WhisperModel::Tiny, std::string(64, '0')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_models_dir();
    const WhisperModel model = parse_model(c.model);
    // `model_route` is given a C string, so the name is copied into a `std::string` first, which
    // guarantees the terminating null. The temporary lives until the call is over.
    const std::string route = ModelServer::model_route(std::string(model_file_name(model)).c_str());
    ModelServer server(Json{{route, c.route}});
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      ActingSink sink;
      auto ctx = context(server, sink);
      ctx.source.sha256 = c.sha256;
      auto failed = download_model_cmd(c.model, ctx);
      ASSERT_FALSE(failed);
      expect_text(failed.error(), c.error);
      EXPECT_FALSE(fs::exists(model_path(model)));
      EXPECT_TRUE(no_partial_files());
      EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());
      // As many copies of the route as there were attempts: one after the first, two after the
      // second. It also shows that a refused model is not followed by a request for the
      // voice-activity model.
      EXPECT_EQ(server.requests(), std::vector<std::string>(attempt, route));
      for (const auto& event : sink.payloads()) EXPECT_FALSE(event["done"].get<bool>());
    }
    for (const auto& status : model_statuses()) EXPECT_FALSE(status.is_downloaded) << status.model;
    EXPECT_EQ(installs, 0);
  }
}

// The generated model, sent without a length and checked against its digest, is kept,
// loaded into the slot and transcribes.
TEST_F(DownloadCommand, AWholeModelIsKeptLoadedAndUsed) {
  const std::string good = scripted_bytes();
  ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"),
                           Json{{"file", scripted_model().string()}, {"mode", "close"}}}});
  ActingSink sink;
  std::optional<std::string> heard;
  // Built by hand and not with `context()`, because the installer has to run the transcriber while
  // it holds it. If the run fails, `heard` stays empty and the comparison with the script fails.
  DownloadCommandContext ctx{sink, server.source(), [] { return std::optional<std::string>("en"); },
                             [&](transcribe::engine::Transcriber transcriber) {
                               ++installs;
                               auto run = transcriber.run_with_language(tone(1.0), "en");
                               if (run) heard = run->text;
                             }};
  ctx.source.sha256 = {{WhisperModel::Tiny, sha256_hex(good)}};
  auto done = download_model_cmd("tiny", ctx);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*common::files::read_all(model_path(WhisperModel::Tiny)), good);
  EXPECT_TRUE(no_partial_files());
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(heard, kScript);
  EXPECT_TRUE(sink.payloads().back()["done"].get<bool>());
}

// A file under the model's name that fails the model check, whoever put it there, is
// not "already downloaded": the download fetches the model again and replaces it.
TEST_F(DownloadCommand, AnUnusableFileUnderTheModelsNameIsDownloadedAgain) {
  for (const auto& spoilt : spoilt_models()) {
    SCOPED_TRACE(spoilt.what);
    reset_models_dir();
    ASSERT_TRUE(common::files::write_atomically(model_path(WhisperModel::Base), spoilt.bytes));
    ModelServer server(Json{{ModelServer::model_route("ggml-base.bin"), file_route(scripted_model())}});
    ActingSink sink;
    auto ctx = context(server, sink);
    // The fixture's count lives across the spoilt files, and each of them expects exactly one
    // install.
    installs = 0;
    auto done = download_model_cmd("base", ctx);
    ASSERT_TRUE(done) << done.error();
    auto requests = server.requests();
    // Counts the model's own route rather than all requests, because the command also asks this
    // server for the voice-activity model, which it does not have.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), ModelServer::model_route("ggml-base.bin")), 1);
    EXPECT_EQ(*common::files::read_all(model_path(WhisperModel::Base)), scripted_bytes());
    EXPECT_EQ(installs, 1);
  }
}

// A server that sends a head and 1,000 bytes of a 466 MB file and then nothing, or
// nothing at all: a cancel ends the transfer without waiting for another byte, and
// without one the stall limit does; either way the partial file goes and the model is
// free for the next download.
TEST_F(DownloadCommand, AStalledDownloadEndsOnCancelOrAtTheStallLimit) {
  struct Case {
    const char* what;
    Json route;
    bool cancel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1,000 bytes then nothing, cancelled", Json{{"stall", 466'000'000}, {"send", 1000}}, true, "Download cancelled."},
      {"1,000 bytes then nothing", Json{{"stall", 466'000'000}, {"send", 1000}}, false,
       "download stalled: no data received for 1.5 seconds"},
      {"not even a head", Json{{"stall", 466'000'000}, {"send", -1}}, false,
       "download stalled: no data received for 1.5 seconds"},
  };
  const std::string route = ModelServer::model_route("ggml-small.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_models_dir();
    ModelServer server(Json{{route, c.route}});
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      ActingSink sink;
      std::promise<void> first_event;
      std::once_flag once;
      // Later events must not set the promise again: a second `set_value` throws, and out of the
      // noexcept `emit` that would end the process.
      sink.on_event = [&] { std::call_once(once, [&] { first_event.set_value(); }); };
      auto ctx = context(server, sink);
      // Only the cancel may end the cancelled case.
      ctx.source.stall_limit = c.cancel ? std::chrono::minutes(30) : std::chrono::milliseconds(1500);
      // `launch::async` forces a thread of its own. A deferred task would not start before
      // `get()`, and the wait for the first event below would run into its deadline.
      auto running = std::async(std::launch::async, [&] { return download_model_cmd("small", ctx); });
      if (c.cancel) {
        ASSERT_EQ(first_event.get_future().wait_for(test_support::scaled(std::chrono::seconds(60))),
                  std::future_status::ready);
        // Checked before the cancel, since the cancel removes the file. It makes the later "no
        // partial files" meaningful: there was one to clean up.
        EXPECT_TRUE(fs::exists(partial_path(model_path(WhisperModel::Small))));
        cancel_model_download();
      }
      auto result = running.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(no_partial_files());
      EXPECT_FALSE(fs::exists(model_path(WhisperModel::Small)));
      EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());
      EXPECT_EQ(server.requests(), std::vector<std::string>(attempt, route));
    }
  }
  EXPECT_EQ(installs, 0);
}

TEST_F(DownloadCommand, CancelStopsTheStreamAndASecondDownloadOfTheSameModelIsRefused) {
  // 8 MB in 64 KB pieces, 20 ms apart: several seconds, however fast the machine.
  ModelServer server(Json{{ModelServer::model_route("ggml-tiny.bin"), file_route(scripted_model(), "length", 65536, 0.02)}});
  ActingSink sink;
  std::promise<void> first_event;
  std::once_flag once;
  sink.on_event = [&] { std::call_once(once, [&] { first_event.set_value(); }); };
  auto ctx = context(server, sink);
  auto running = std::async(std::launch::async, [&] { return download_model_cmd("tiny", ctx); });
  // An event proves that the first download is under way and holds the model. Without this wait
  // the second call could come first and be the one that runs.
  first_event.get_future().wait();

  ActingSink other_sink;
  // A sink of its own, so that an event from the refused attempt could not hide among those of the
  // running one.
  auto other_ctx = context(server, other_sink);
  auto second = download_model_cmd("tiny", other_ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "ggml-tiny.bin is already being downloaded");
  EXPECT_TRUE(other_sink.recorded.events().empty());

  // The refused attempt left the running download cancellable.
  cancel_model_download();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download cancelled.");
  EXPECT_TRUE(no_partial_files());
  EXPECT_FALSE(fs::exists(model_path(WhisperModel::Tiny)));
  EXPECT_TRUE(MODEL_DOWNLOAD_CANCEL.empty());
  EXPECT_EQ(installs, 0);
  for (const auto& event : sink.payloads()) EXPECT_FALSE(event["done"].get<bool>());
}

TEST(DownloadCancelSlot, OnlyTheHolderOfTheFlagEmptiesTheSlot) {
  DownloadCancelSlot slot;
  EXPECT_FALSE(slot.cancel());
  // Two downloads overlap: the second `install` takes the slot over, and each caller keeps its own
  // flag.
  auto first = slot.install();
  auto second = slot.install();
  slot.release(first);  // the older download ends first
  EXPECT_FALSE(slot.empty());
  EXPECT_TRUE(slot.cancel());
  // The cancel reached the flag installed last and left the older one alone, so a download that
  // has lost the slot is not cancelled through it.
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(first->load());
  slot.release(second);
  EXPECT_TRUE(slot.empty());
}

}  // namespace
