// The tallowmere program itself in the headless desktop: start-up with both windows
// hidden, its log file, a second launch, and a WebKitWebDriver session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <curl/curl.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/x11_input.hpp"
#include "history/history_store.hpp"
#include "settings/settings.hpp"
#include "support/crashed_library.hpp"
#include "support/fake_program.hpp"
#include "support/proc_stat.hpp"
#include "support/test_env.hpp"
#include "support/unwritable.hpp"
#include "transcribe/download.hpp"
#include "whisper/whisper_fixtures.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// A child program started without a shell, its output dropped and its errors on the
// test's; killed when the test ends.
std::expected<common::process::Child, common::process::SpawnError> spawn(const std::vector<std::string>& argv) {
  // Nothing here reads from the child, so neither stream is a pipe that could fill up and stall
  // it.
  return common::process::Child::spawn(
      argv, {.stdout_mode = common::process::Stream::Null, .stderr_mode = common::process::Stream::Inherit});
}

class Program : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  static std::string program() { return (test_support::bin_dir() / "tallowmere").string(); }
  static fs::path log_file() { return common::paths::log_dir() / "Tallowmere.log"; }
  // How many times the program's log holds `line` so far.
  static std::size_t times_logged(std::string_view line) {
    const auto log = common::files::read_all(log_file()).value_or("");
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }
  bool started() {
    return wait_until([] {
      return common::files::read_all(log_file()).value_or("").find("Tallowmere 0.1.2 started") != std::string::npos;
    });
  }
};

TEST_F(Program, StartsWithBothWindowsHiddenAndALaunchAgainShowsThePopover) {
  auto first = spawn({program(), "--hidden"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(started()) << common::files::read_all(log_file()).value_or("");
  // Both windows have to exist already, only unmapped: a hidden start still creates them.
  for (const char* role : {"main", "overlay"}) {
    const auto window = x_window_with_role(role);
    EXPECT_TRUE(window.exists) << role;
    EXPECT_FALSE(window.mapped) << role;
  }

  auto second = spawn({program()});
  ASSERT_TRUE(second) << second.error().message;
  // The second process has to end by itself with code 0, while the window it asked for appears in
  // the first, which keeps running. The status is asked for again on the next line, so this relies
  // on Child still giving it after the first answer.
  ASSERT_TRUE(wait_until([&] { return second->try_wait().has_value(); }));
  EXPECT_EQ(second->try_wait()->code, 0);
  EXPECT_TRUE(wait_until([] { return x_window_with_role("main").mapped; }));
  EXPECT_FALSE(x_window_with_role("overlay").mapped);
  EXPECT_FALSE(first->try_wait().has_value());
}

// A second instance that the session bus cannot lead to the first (a bus of its own,
// the same configuration folder) does not run beside it on the same library: it names
// the folder in use and ends. Once the first has died (SIGKILL), another one runs.
TEST_F(Program, ASecondInstanceOnAnotherBusIsRefused) {
  auto first = spawn({program(), "--hidden"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(started()) << common::files::read_all(log_file()).value_or("");

  // dbus-run-session starts a private bus for the command and passes on its exit code, so the code
  // checked below is the program's own. Only the output is dropped; the error stream is left for
  // drain to collect.
  auto second = common::process::Child::spawn({"dbus-run-session", "--", program(), "--hidden"},
                                              {.stdout_mode = common::process::Stream::Null});
  ASSERT_TRUE(second) << second.error().message;
  std::string errors;
  // Reads until the child has ended or 120 seconds have passed. The time-out is checked first,
  // since the exit code means something only for a child that ended.
  auto ended = second->drain([](std::string_view) {}, [&](std::string_view chunk) { errors.append(chunk); },
                             std::chrono::steady_clock::now() + std::chrono::seconds(120));
  ASSERT_FALSE(ended.timed_out) << errors;
  EXPECT_EQ(ended.status.code, 1) << errors;
  // The pid in the text has to be that of the first process, so the message is built from the
  // running child.
  const auto refusal = fmt::format(
      "error while running Tallowmere: {} is in use by another instance of Tallowmere (pid {}); quit that one first\n",
      common::paths::product_dir().string(), first->pid());
  EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
  EXPECT_FALSE(first->try_wait().has_value()) << "the running instance ended";

  // The wait reaps the killed process before the third one starts, so no trace of it as a running
  // pid can be met.
  first->kill();
  first->wait();
  // The direct child is dbus-run-session, with the bus and the program below it. A process group
  // of its own lets the kill at the end, which takes the negated pid, reach all of them.
  auto third = common::process::Child::spawn({"dbus-run-session", "--", program(), "--hidden"},
                                             {.stdout_mode = common::process::Stream::Null,
                                              .stderr_mode = common::process::Stream::Inherit,
                                              .new_process_group = true});
  ASSERT_TRUE(third) << third.error().message;
  // Counts the start lines in the log. The first instance wrote one and the refused one must write
  // none, so the third brings the count to 2; this holds only if the log had no such line before
  // the test.
  auto starts = [] {
    const auto log = common::files::read_all(log_file()).value_or("");
    std::size_t count = 0;
    for (auto at = log.find("Tallowmere 0.1.2 started"); at != std::string::npos;
         at = log.find("Tallowmere 0.1.2 started", at + 1)) {
      ++count;
    }
    return count;
  };
  // Also stops when the third process ends, so a refusal fails at once and not after the full
  // time-out.
  EXPECT_TRUE(wait_until([&] { return starts() == 2 || third->try_wait().has_value(); }));
  EXPECT_EQ(starts(), 2u) << common::files::read_all(log_file()).value_or("");
  ::kill(-third->pid(), SIGKILL);
}

// The program starts on a product folder mounted read-only after a crash left sessions in
// its library's write-ahead log (as after an error remount): the folder's lock cannot be
// made there, and the start goes on without it, the library read whole.
TEST_F(Program, StartsOnAReadOnlyProductFolder) {
  auto mounted = test_support::ScratchMount::mount(common::paths::product_dir(), 8 << 20);
  if (!mounted) GTEST_SKIP() << mounted.error();
  auto crashed = test_support::leave_crashed_library(common::paths::product_dir() / "history.db", {"older words"},
                                                     {"newer words"});
  ASSERT_TRUE(crashed) << crashed.error();
  ASSERT_TRUE(mounted->remount_read_only());

  auto program_run = spawn({program(), "--hidden"});
  ASSERT_TRUE(program_run) << program_run.error().message;
  ASSERT_TRUE(started()) << common::files::read_all(log_file()).value_or("");
  const auto log = common::files::read_all(log_file()).value_or("");
  EXPECT_NE(log.find(common::paths::product_dir().string() +
                     " is on a read-only file system: used read-only, without its lock"),
            std::string::npos)
      << log;
  EXPECT_FALSE(program_run->try_wait().has_value()) << log;
  program_run->kill();
  program_run->wait();
}

// A model file in the models folder that whisper.cpp would abort on: the program starts
// without the model, says why in its log, and keeps running.
TEST_F(Program, StartsWithoutASpoiltWhisperModel) {
  const auto model = transcribe::download::model_path(transcribe::download::WhisperModel::Base);
  fs::create_directories(model.parent_path());
  const std::string refused = "failed to load whisper model: whisper context error: not a usable Whisper model: ";
  std::size_t starts = 0;
  for (const auto& spoilt : whisper_test::spoilt_models()) {
    SCOPED_TRACE(spoilt.what);
    ASSERT_TRUE(common::files::write_atomically(model, spoilt.bytes));
    auto running = spawn({program(), "--hidden"});
    ASSERT_TRUE(running) << running.error().message;
    ++starts;
    std::optional<common::process::ExitStatus> ended;
    ASSERT_TRUE(wait_until([&] {
      if (!ended) ended = running->try_wait();
      return times_logged("Tallowmere 0.1.2 started") == starts || ended.has_value();
    }));
    EXPECT_EQ(times_logged("Tallowmere 0.1.2 started"), starts) << common::files::read_all(log_file()).value_or("");
    EXPECT_EQ(times_logged(refused), starts) << common::files::read_all(log_file()).value_or("");
    if (!ended) ended = running->try_wait();
    EXPECT_FALSE(ended.has_value()) << "the program ended: " << ended->describe();
    running->kill();
    running->wait();
  }
}

// --- WebKitWebDriver ----------------------------------------------------------------

int free_port() {
  // The address is zeroed, so the port is 0 and bind lets the kernel choose a free one.
  // getsockname then reads the choice, which ntohs turns from network to host byte order.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

// One request to the driver, on a thread of its own so the main loop keeps running.
std::optional<Json> driver_request(const std::string& method, const std::string& url, const Json& body = nullptr) {
  // Shared with the worker by reference; the join below keeps it alive for as long as the thread
  // uses it.
  struct Transfer {
    bool done = false;
    std::string answer;
    CURLcode code = CURLE_OK;
  } transfer;
  std::thread worker([&] {
    CURL* curl = curl_easy_init();
    // curl does not copy the text given as POSTFIELDS, so this string has to live until the
    // transfer is over.
    const auto text = body.is_null() ? std::string() : common::json::dump_compact(body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    // Shorter than the 150 seconds the main loop waits below, so a stuck transfer ends by itself
    // and the join does not hang.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // curl_easy_setopt is variadic and cannot convert a lambda, so the plus sign turns it into a
    // plain function pointer. Returning less than was received would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.answer);
    transfer.code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    transfer.done = true;
  });
  wait_until([&] { return transfer.done; }, std::chrono::seconds(150));
  // The code and the answer are read only after this, when the worker can no longer write to them.
  worker.join();
  if (transfer.code != CURLE_OK) return std::nullopt;
  auto parsed = common::json::parse(transfer.answer);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The program started by WebKitWebDriver with one session on its popover page, ended
// with the session.
class DrivenProgram {
 public:
  // A failed ASSERT only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void start() {
    const int port = free_port();
    auto driver = spawn({"/usr/bin/WebKitWebDriver", fmt::format("--port={}", port)});
    ASSERT_TRUE(driver) << driver.error().message;
    driver_.emplace(std::move(*driver));
    base_ = fmt::format("http://127.0.0.1:{}", port);
    // Until the driver listens, the connection is refused and the request gives nothing, which
    // counts as not ready.
    ASSERT_TRUE(wait_until([&] {
      auto status = driver_request("GET", base_ + "/status");
      return status && (*status)["value"]["ready"] == true;
    }));
    // The driver starts the program itself, from this path and with --automation, when the session
    // is requested.
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program()}, {"args", {"--automation"}}}}}}}}};
    auto session = driver_request("POST", base_ + "/session", capabilities);
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)["value"].contains("sessionId")) << common::json::dump_compact(*session);
    url_ = base_ + "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    // In milliseconds. The WebDriver default is 30 seconds, which is no more than the probes in
    // the scripts below are asked to take.
    ASSERT_TRUE(driver_request("POST", url_ + "/timeouts", {{"script", 60000}}));
  }
  ~DrivenProgram() {
    // The address is empty when start failed before it had a session, and then there is nothing to
    // end.
    if (!url_.empty()) driver_request("DELETE", url_);
  }

  // Runs `body` as an async function in the page and returns what it returns.
  Json run(const std::string& body) {
    // WebDriver passes its callback as the last argument of an async script. The wrapper lets the
    // body use await and return, and turns a thrown value into {thrown: text}, which callers check
    // for before they read the result. A failed request gives null.
    auto answer = driver_request(
        "POST", url_ + "/execute/async",
        {{"script", "const done = arguments[arguments.length - 1];\n(async () => {\n" + body +
                        "\n})().then(done, (e) => done({thrown: String(e)}));"},
         {"args", Json::array()}});
    EXPECT_TRUE(answer);
    return answer ? (*answer)["value"] : Json();
  }

  static std::string program() { return (test_support::bin_dir() / "tallowmere").string(); }

 private:
  std::optional<common::process::Child> driver_;
  std::string base_;
  std::string url_;
};

// In the page: `settle(promise)` gives {ok: value} or {error: text}.
constexpr const char* kSettle =
    "const b = window.__TALLOWMERE__;\n"
    "const settle = (p) => p.then((v) => ({ok: v === undefined ? null : v}), (e) => ({error: String(e)}));\n";

TEST_F(Program, ALargeOrSlowCallLeavesTheOthersAnswered) {
  DrivenProgram driven;
  ASSERT_NO_FATAL_FAILURE(driven.start());
  // The 30-second probe, with 100000 extra keys in its arguments, is started but not awaited;
  // "first" is true if the status came back before it. Two calls with 100 million characters each
  // are then sent before a second status call, and "second" records the same for that one. Only
  // the two large calls are awaited at the end, so the script does not wait for the probe.
  const auto result = driven.run(std::string(kSettle) +
                                 "const filler = {};\n"
                                 "for (let i = 0; i < 100000; i++) filler['k' + i] = i;\n"
                                 "const slow = {settled: false};\n"
                                 "settle(b.invoke('probe_system_audio_capture', {seconds: 30, filler}))\n"
                                 "  .then(() => { slow.settled = true; });\n"
                                 "const status = await settle(b.invoke('get_app_status'));\n"
                                 "const first = !slow.settled;\n"
                                 "const big = 'x'.repeat(100 * 1000 * 1000);\n"
                                 "const id = settle(b.invoke('delete_session', {id: big}));\n"
                                 "const path = settle(b.invoke('import_media_file_path', {path: '/' + big}));\n"
                                 "const again = await settle(b.invoke('get_app_status'));\n"
                                 "const second = !slow.settled;\n"
                                 "return {status, first, again, second, id: await id, path: await path};");
  ASSERT_FALSE(result.contains("thrown")) << result;
  EXPECT_TRUE(result["status"].contains("ok")) << result["status"];
  EXPECT_EQ(result["first"], true) << "the probe answered before the status";
  EXPECT_TRUE(result["again"].contains("ok")) << result["again"];
  EXPECT_EQ(result["second"], true) << "the probe answered before the second status";
  // Both large calls must be rejected for their length, with a message naming the argument and its
  // limit; settle has turned the rejection into {error: text}. The path starts with a slash, so it
  // is an absolute path and only its length is wrong.
  EXPECT_EQ(result["id"]["error"], "invalid args `id` for command `delete_session`: an identifier is at most 256 bytes long");
  EXPECT_EQ(result["path"]["error"],
            "invalid args `path` for command `import_media_file_path`: a path is at most 4096 bytes long");
}

TEST_F(Program, WaitingCallsLeaveThreadsForStatusAndStop) {
  DrivenProgram driven;
  ASSERT_NO_FATAL_FAILURE(driven.start());
  // The 80 probes are started without waiting, then status and stop have to be answered while the
  // accepted ones still run. The slice takes a copy of the probe answers that have arrived by
  // then.
  const auto result = driven.run(std::string(kSettle) +
                                 "const answers = [];\n"
                                 "for (let i = 0; i < 80; i++) {\n"
                                 "  settle(b.invoke('probe_system_audio_capture', {seconds: 30})).then((r) => answers.push(r));\n"
                                 "}\n"
                                 "const status = await settle(b.invoke('get_app_status'));\n"
                                 "const stop = await settle(b.invoke('stop_capture_recording'));\n"
                                 "return {status, stop, answers: answers.slice()};");
  ASSERT_FALSE(result.contains("thrown")) << result;
  EXPECT_TRUE(result["status"].contains("ok")) << result["status"];
  // This error comes from the stop command itself, so the call was carried out and not turned away
  // as busy.
  EXPECT_EQ(result["stop"], (Json{{"error", "capture recording is not active"}}));
  // Every probe that answered by then was refused at once; the others are running.
  const std::string busy =
      "busy: 16 calls that wait for other programs or long work are running; try again when one has finished";
  std::size_t refused = 0;
  for (const auto& answer : result["answers"]) {
    EXPECT_EQ(answer, (Json{{"error", busy}}));
    ++refused;
  }
  // With 16 places for 80 calls, at least 64 must have been refused by now. Fewer than 80 shows
  // that some were let in and are still unanswered.
  EXPECT_GE(refused, 80u - 16u);
  EXPECT_LT(refused, 80u);
}

// A settings save that goes in parts (a large vocabulary) and a quick toggle made
// right after it: the toggle is applied last, so it stays, in memory and on disk.
TEST_F(Program, ALongSettingsCallAndAShortOneAfterItApplyInThatOrder) {
  DrivenProgram driven;
  ASSERT_NO_FATAL_FAILURE(driven.start());
  const auto result = driven.run(std::string(kSettle) +
                                 "const settings = await b.invoke('get_settings');\n"
                                 "const vocabulary = [];\n"
                                 "for (let i = 0; i < 10000; i++) vocabulary.push({from: 'term ' + i, to: 'Term' + i});\n"
                                 "const long = {...settings, vocabulary};\n"
                                 "const short = {...settings, autoPaste: !settings.autoPaste};\n"
                                 "const size = JSON.stringify({newSettings: long}).length;\n"
                                 "const first = settle(b.invoke('update_settings', {newSettings: long}));\n"
                                 "const second = settle(b.invoke('update_settings', {newSettings: short}));\n"
                                 "const answers = [await first, await second];\n"
                                 "return {size, answers, before: settings, after: await b.invoke('get_settings')};");
  ASSERT_FALSE(result.contains("thrown")) << result;
  EXPECT_GT(result["size"].get<int>(), 262144);
  EXPECT_EQ(result["answers"], (Json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
  EXPECT_EQ(result["after"]["autoPaste"], !result["before"]["autoPaste"].get<bool>());
  // Compared whole, told by size: the long record holds 10,000 entries.
  EXPECT_TRUE(result["after"]["vocabulary"] == result["before"]["vocabulary"])
      << result["after"]["vocabulary"].size() << " entries";
  auto stored = common::json::parse(common::files::read_all(common::paths::product_dir() / "settings.json").value_or(""));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["autoPaste"], result["after"]["autoPaste"]);
  EXPECT_TRUE((*stored)["vocabulary"] == result["before"]["vocabulary"]) << (*stored)["vocabulary"].size() << " entries";
}

// The settings file as the program left it.
Json settings_on_disk() {
  auto text = common::files::read_all(settings::settings_path());
  if (!text) return Json();
  return common::json::parse(*text).value_or(Json());
}

// A settings record in the keys' order (the driver hands objects back in its own).
std::string record_of(const Json& json) {
  auto record = common::json::decode<settings::AppSettings>(json);
  if (!record) return "not a settings record: " + record.error() + " " + common::json::dump_compact(json);
  return common::json::dump_compact(Json(*record));
}

// An update whose new shortcut another X client holds is refused as a whole: its new
// retention is neither in memory nor on disk, and the old shortcut stays grabbed.
TEST_F(Program, AnUpdateWithAShortcutAnotherClientHoldsIsRefusedAsAWhole) {
  HeldAltKey other("k");
  ASSERT_TRUE(other.ok()) << "another client has alt+k already";
  DrivenProgram driven;
  ASSERT_NO_FATAL_FAILURE(driven.start());
  const auto result = driven.run(std::string(kSettle) +
                                 "const before = await b.invoke('get_settings');\n"
                                 "const saved = await settle(b.invoke('update_settings', {newSettings: before}));\n"
                                 "const next = {...before, hotkey: 'alt+k', historyRetentionDays: 30, theme: 'dark'};\n"
                                 "const refused = await settle(b.invoke('update_settings', {newSettings: next}));\n"
                                 "const after = await b.invoke('get_settings');\n"
                                 "return {before, saved, refused, after};");
  ASSERT_FALSE(result.contains("thrown")) << result;
  ASSERT_EQ(result["saved"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(result["refused"],
            (Json{{"error", "failed to register shortcut: alt+k is already taken by another program"}}));
  EXPECT_EQ(record_of(result["after"]), record_of(result["before"]));
  EXPECT_EQ(result["after"]["historyRetentionDays"], nullptr);
  EXPECT_EQ(record_of(settings_on_disk()), record_of(result["before"]));
  EXPECT_TRUE(x_alt_key_taken("d")) << "the old shortcut is no longer grabbed";
}

// A hand edit of the shortcut, taken into memory when a dictation ends and the
// overlay's place is saved: the shortcut grabbed is then the one the record names.
TEST_F(Program, AHandEditedShortcutTakenInByTheOverlaySaveIsTheOneGrabbed) {
  DrivenProgram driven;
  ASSERT_NO_FATAL_FAILURE(driven.start());
  const auto before = driven.run(std::string(kSettle) +
                                 "const before = await b.invoke('get_settings');\n"
                                 "await b.invoke('update_settings', {newSettings: before});\n"
                                 "return before;");
  ASSERT_EQ(before["hotkey"], "alt+d") << before;
  ASSERT_TRUE(wait_until([] { return x_alt_key_taken("d"); }));
  ASSERT_FALSE(x_alt_key_taken("j"));

  auto edited = settings_on_disk();
  ASSERT_EQ(record_of(edited), record_of(before));
  edited["hotkey"] = "alt+j";
  ASSERT_TRUE(common::files::write_atomically(settings::settings_path(), common::json::dump_pretty(edited)));

  // One dictation: when it ends, the overlay's place is saved, and the edit with it.
  auto log = [] { return common::files::read_all(log_file()).value_or(""); };
  // Held for a second of sound; a hold the microphone caught nothing of ends without
  // the overlay's save, and is tried again.
  bool changed = false;
  for (std::size_t attempt = 0; attempt < 3 && !changed; ++attempt) {
    x_alt_key("d", true);
    ASSERT_TRUE(wait_until([&] { return times_logged("recording started") > attempt; })) << log();
    std::this_thread::sleep_for(test_support::scaled(std::chrono::seconds(1)));
    x_alt_key("d", false);
    changed = wait_until([&] {
      return times_logged("hotkey changed to alt+j") > 0 || times_logged("capture stop failed") > attempt;
    }) && times_logged("hotkey changed to alt+j") > 0;
  }
  ASSERT_TRUE(changed) << log();
  ASSERT_TRUE(wait_until([] { return x_alt_key_taken("j"); }));
  EXPECT_TRUE(wait_until([] { return !x_alt_key_taken("d"); })) << "the old shortcut is still grabbed";
  const auto now = driven.run("return await window.__TALLOWMERE__.invoke('get_settings');");
  EXPECT_EQ(now["hotkey"], "alt+j");
  EXPECT_TRUE(now["overlayPosition"].is_object()) << now;
  EXPECT_EQ(record_of(settings_on_disk()), record_of(now));
}

// Talks to the driver directly, without DrivenProgram, so each answer of the protocol can be
// checked by itself.
TEST_F(Program, WebDriverDrivesThePages) {
  const int port = free_port();
  auto driver = spawn({"/usr/bin/WebKitWebDriver", fmt::format("--port={}", port)});
  ASSERT_TRUE(driver) << driver.error().message;
  const auto base = fmt::format("http://127.0.0.1:{}", port);
  ASSERT_TRUE(wait_until([&] {
    auto status = driver_request("GET", base + "/status");
    return status && (*status)["value"]["ready"] == true;
  }));
  const Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program()}, {"args", {"--automation"}}}}}}}}};
  auto session = driver_request("POST", base + "/session", capabilities);
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)["value"].contains("sessionId")) << common::json::dump_compact(*session);
  const auto id = (*session)["value"]["sessionId"].get<std::string>();
  // The later requests all go below this address, which names the session.
  const auto url = base + "/session/" + id;

  auto location = driver_request("GET", url + "/url");
  ASSERT_TRUE(location);
  // Nothing has navigated yet, so this is the page the session starts on.
  EXPECT_EQ((*location)["value"], "tallowmere://localhost/index.html");
  // A sync script answers with its return value, so it suits a plain property; the invoke below
  // gives a promise and needs the async form.
  auto version = driver_request("POST", url + "/execute/sync",
                                {{"script", "return window.__TALLOWMERE__.app.version;"}, {"args", Json::array()}});
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["value"], "0.1.2");
  // An unknown command has to reject its promise and not leave it pending. The "rejected: " prefix
  // tells that apart from a call that resolved with the same text.
  auto answer = driver_request(
      "POST", url + "/execute/async",
      {{"script", "const done = arguments[arguments.length - 1];"
                  "window.__TALLOWMERE__.invoke('no_such_command', {}).then(done, (e) => done('rejected: ' + e));"},
       {"args", Json::array()}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], "rejected: Command no_such_command not found");
  // Sent while the driver is still alive, as its child object is destroyed only when the test
  // returns.
  driver_request("DELETE", url);
}

// --- A subtitled-video export ended by a signal ------------------------------------

// A session of two cues in the program's library, written before the program starts.
std::string seed_session() {
  records::TranscriptionResult result;
  result.text = "first second";
  result.segments.push_back({0, 900, "first", audio::contract::AudioSource::Mic, std::nullopt, std::nullopt});
  result.segments.push_back({1000, 1900, "second", audio::contract::AudioSource::Mic, std::nullopt, std::nullopt});
  auto store = history::HistoryStore::open();
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  auto saved = store->save_transcription_result(result, records::SessionMode::Capture, 2000, std::nullopt);
  EXPECT_TRUE(saved) << saved.error();
  return saved ? saved->id : std::string();
}

std::vector<std::string> names_in(const fs::path& folder, std::string_view containing = {}) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    if (name.find(containing) != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An export whose ffmpeg writes part of the video beside the target and then never
// ends, as a long one does: the program is signalled in the middle of it.
class ExportInProgress {
 public:
  ExportInProgress() {
    runs_ = test_support::test_root() / "ffmpeg-runs";
    fs::create_directories(runs_);
    fs::create_directories(bin_);
    const auto script = test_support::write_fake_program(
        "ffmpeg", fmt::format("for last; do :; done\nprintf 'part of a video' > \"${{last#file:}}\"\n"
                              "echo $$ > '{}/ffmpeg.pid'\nexec sleep 600",
                              runs_.string()));
    fs::rename(script, bin_ / "ffmpeg");
    static const bool on_path = [this] {
      ::setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
      return true;
    }();
    (void)on_path;
    fs::create_directories(user_);
    test_support::write_text(input(), "the user's recording");
    test_support::write_text(target(), kEarlierVideo);
  }

  static constexpr std::string_view kEarlierVideo = "the video the user made last week";
  fs::path input() const { return user_ / "talk.mp4"; }
  fs::path target() const { return user_ / "talk-subtitled.mp4"; }
  const fs::path& user() const { return user_; }

  // Starts the export in the page and waits until ffmpeg is writing.
  void start(DrivenProgram& driven, const std::string& session) {
    fs::remove(runs_ / "ffmpeg.pid");
    const auto sent = driven.run(fmt::format(
        "window.__TALLOWMERE__.invoke('export_subtitled_video_to_path', {{id: '{}', inputPath: '{}', "
        "outputPath: '{}', mode: 'hard'}});\nreturn 'sent';",
        session, input().string(), target().string()));
    ASSERT_EQ(sent, "sent");
    ASSERT_TRUE(wait_until([&] { return ffmpeg_pid() > 0; })) << "ffmpeg never ran";
    ASSERT_TRUE(wait_until([&] { return names_in(user_, ".tallowmere-").size() == 1; })) << "no partial video";
  }

  long ffmpeg_pid() const {
    auto text = common::files::read_all(runs_ / "ffmpeg.pid").value_or("");
    return text.ends_with('\n') ? std::atol(text.c_str()) : 0;
  }

  // Nothing of the export is left: the target as it was, no partial, no subtitles.
  void expect_nothing_left() const {
    EXPECT_EQ(names_in(user_), (std::vector<std::string>{"talk-subtitled.mp4", "talk.mp4"}));
    EXPECT_EQ(common::files::read_all(target()).value_or(""), kEarlierVideo);
    EXPECT_EQ(names_in(common::paths::temp_dir(), "tallowmere-burn-"), std::vector<std::string>{});
    EXPECT_EQ(names_in(common::paths::temp_record_dir(), ".list"), std::vector<std::string>{});
  }

 private:
  fs::path runs_;
  fs::path bin_ = test_support::test_root() / "fake-bin";
  fs::path user_ = test_support::test_root() / "Videos";
};

long program_pid() {
  auto text = common::files::read_all(common::paths::product_dir() / "instance.lock").value_or("");
  return std::atol(text.c_str());
}

std::size_t count_in_log(std::string_view text) {
  const auto log = common::files::read_all(common::paths::log_dir() / "Tallowmere.log").value_or("");
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// A logout's SIGTERM (and a closed terminal's SIGHUP, Ctrl-C's SIGINT) during the
// export: ffmpeg ends, the partial video and the subtitles go, the target stays as it
// was, and the program quits.
TEST_F(Program, ASignalDuringASubtitledExportEndsFfmpegAndLeavesNothing) {
  const auto session = seed_session();
  ExportInProgress exporting;
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(number);
    DrivenProgram driven;
    ASSERT_NO_FATAL_FAILURE(driven.start());
    ASSERT_NO_FATAL_FAILURE(exporting.start(driven, session));
    const long pid = program_pid();
    const long ffmpeg = exporting.ffmpeg_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(names_in(common::paths::temp_dir(), "tallowmere-burn-").size(), 1u);
    ASSERT_EQ(::kill(pid, number), 0);
    EXPECT_TRUE(wait_until([&] { return !test_support::process_running(pid); })) << "the program did not end";
    EXPECT_TRUE(wait_until([&] { return !test_support::process_running(ffmpeg); })) << "ffmpeg was left running";
    exporting.expect_nothing_left();
    EXPECT_GE(count_in_log(fmt::format("ending on signal {}", number)), 1u);
  }
}

// A kill -9 (or a crash) leaves the partial video and the subtitles; the next start of
// the program, or of the CLI, removes them, and the target is still as it was.
TEST_F(Program, TheNextStartRemovesWhatAKilledExportLeft) {
  const auto session = seed_session();
  ExportInProgress exporting;
  for (const std::string next : {"app", "cli"}) {
    SCOPED_TRACE(next);
    {
      DrivenProgram driven;
      ASSERT_NO_FATAL_FAILURE(driven.start());
      ASSERT_NO_FATAL_FAILURE(exporting.start(driven, session));
      const long pid = program_pid();
      const long ffmpeg = exporting.ffmpeg_pid();
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_TRUE(wait_until([&] { return !test_support::process_running(pid); }));
      EXPECT_TRUE(wait_until([&] { return !test_support::process_running(ffmpeg); })) << "ffmpeg was left running";
    }
    ASSERT_EQ(names_in(exporting.user(), ".tallowmere-").size(), 1u);
    ASSERT_EQ(names_in(common::paths::temp_dir(), "tallowmere-burn-").size(), 1u);

    if (next == "app") {
      const auto starts = count_in_log("Tallowmere 0.1.2 started");
      auto again = spawn({program(), "--hidden"});
      ASSERT_TRUE(again) << again.error().message;
      ASSERT_TRUE(wait_until([&] { return count_in_log("Tallowmere 0.1.2 started") > starts; }));
      EXPECT_GE(count_in_log("removed 2 temporary files left by an earlier run"), 1u);
      // This run's own record goes with it at a quit.
      again->signal(SIGTERM);
      ASSERT_TRUE(wait_until([&] { return again->try_wait().has_value(); }));
      EXPECT_EQ(again->try_wait()->code, 128 + SIGTERM);
    } else {
      auto cli = common::process::run({(test_support::bin_dir() / "tallowmere-cli").string(), "history"});
      ASSERT_TRUE(cli) << cli.error().message;
      EXPECT_TRUE(cli->status.success()) << cli->stderr_text;
    }
    exporting.expect_nothing_left();
  }
}

}  // namespace
}  // namespace desktop_test
