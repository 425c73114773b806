// The command layer as a table against a real SQLite file: names, argument errors with
// their exact texts, the limits, the byte-array import, and the library commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "command_host.hpp"
#include "history/history_store.hpp"
#include "jobs/job.hpp"
#include "support/wav.hpp"

namespace {

using app_test::CommandHost;
using common::json::Json;

// Every command of the pages, in the order of the table.
const std::vector<std::string> kAllCommands = {
    "quit_app", "get_settings", "update_settings", "get_app_status", "get_transcription_engines",
    "get_summary_availability", "get_model_statuses", "download_model_cmd", "cancel_model_download",
    "get_apple_supported_languages", "collect_diagnostics", "check_mic_permission", "request_mic_permission",
    "check_accessibility", "request_accessibility", "open_microphone_settings", "open_accessibility_settings",
    "open_screen_recording_settings", "open_translation_settings", "get_autostart", "set_autostart",
    "is_ffmpeg_available", "media_file_exists", "get_input_devices", "open_capture_window", "open_settings_window",
    "get_sessions", "get_session_previews", "get_session_detail", "delete_session", "search_segments",
    "export_session", "export_session_to_path", "export_subtitle", "export_subtitle_to_path",
    "export_subtitled_video", "export_subtitled_video_path", "export_subtitled_video_to_path",
    "regenerate_session_summary", "start_live_subtitles", "stop_live_subtitles", "get_live_subtitle_status",
    "get_translation_status", "probe_system_audio_capture", "record_system_audio_capture",
    "get_system_audio_capture_status", "start_capture_recording", "stop_capture_recording",
    "get_capture_recording_status", "get_recoverable_captures", "recover_capture", "discard_recoverable_capture",
    "import_audio_file", "import_media_file_path", "start_transcription_job", "cancel_transcription_job",
};

// Sessions with one segment each, saying "meters", oldest first.
void seed_sessions(CommandHost& host, int count) {
  // The lock is held until the function returns, so the sessions go in as one uninterrupted run.
  // The fatal assertion in the loop leaves only this helper; the calling test still goes on, with
  // fewer sessions than it asked for.
  auto store = host.app->state().history.lock();
  for (int i = 0; i < count; ++i) {
    records::TranscriptionResult result;
    // The number keeps the texts distinct ("go forward 0 meters", "go forward 1 meters"), while
    // "forward" and "meters" occur in each of them. A search for either word therefore matches
    // exactly `count` segments.
    result.text = fmt::format("go forward {} meters", i);
    result.segments.push_back({0, 1000, result.text, audio::contract::AudioSource::Mic, std::nullopt, std::nullopt});
    auto saved = store->save_transcription_result(result, records::SessionMode::Dictation, 1000, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
  }
}

// Gives an empty string when the library is empty. An ASSERT macro can't be used here because the
// function returns a value, so a failed seeding shows up later, as an id no session has.
std::string first_session_id(CommandHost& host) {
  auto list = host.value_of("get_sessions");
  return list.empty() ? std::string() : list[0]["id"].get<std::string>();
}

// Compares two independent lists in both directions: each listed name must be found in the table,
// and the sizes must agree. Given that the list holds no name twice, together these mean the table
// has exactly the listed commands.
TEST(Dispatcher, EveryCommandOfTheTableIsKnown) {
  const auto table = app::commands::build_command_table();
  // Pins the length of the list itself. Adding or removing a command means changing the table, the
  // list and this number together.
  ASSERT_EQ(kAllCommands.size(), 56u);
  for (const auto& name : kAllCommands) EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_EQ(table.names().size(), kAllCommands.size()) << "no row beyond the table";
  // The names in this slot must be real commands; a misspelt one would otherwise name nothing and
  // go unnoticed.
  for (auto name : app::commands::kCaptureCommandSlot) {
    EXPECT_NE(std::ranges::find(kAllCommands, name), kAllCommands.end()) << name;
  }
  for (auto name : app::commands::kWaitingCommands) {
    // Fatal when the name is unknown, because the pointer is dereferenced right after.
    const auto* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_TRUE(command->waits) << name;
    EXPECT_EQ(command->runs, app::commands::Runs::Pool) << name;
  }
  // These must not count as waiting commands. The next test relies on it: it calls get_app_status
  // and stop_capture_recording while no waiting place is left and expects both to run.
  for (const char* name : {"get_app_status", "stop_capture_recording", "stop_live_subtitles", "get_settings"}) {
    EXPECT_FALSE(table.find(name)->waits) << name;
  }
}

TEST(Dispatcher, CallsThatWaitLongNeverHoldEveryThread) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // A reference into the host, so the host must outlive it and the places reserved from it. `held`
  // is declared after the host and is therefore destroyed first, which gives the places back while
  // the pool still exists.
  auto& pool = *host.app->pool;
  ASSERT_EQ(pool.waiting_places(), 16u);
  // Every waiting place held, as by sixteen running probes.
  std::vector<app::WorkerPool::WaitingPlace> held;
  // The returned handles have to be stored, since a place stays taken only as long as its handle
  // lives. A discarded result would free the place again at once and the pool would never fill up.
  for (std::size_t i = 0; i < pool.waiting_places(); ++i) held.push_back(pool.reserve_waiting());
  ASSERT_TRUE(std::ranges::all_of(held, [](const auto& place) { return place != nullptr; }));
  // The seventeenth request gets null at once instead of blocking, which is how a full pool is
  // told apart from a free one.
  ASSERT_EQ(pool.reserve_waiting(), nullptr);

  // Built with the application's own function, so this test checks which error comes back and not
  // how it is worded.
  const std::string busy = app::busy_text(16);
  // The arguments are valid, so the full pool is the only reason to refuse. The answer comes
  // instead of a probe of 30 seconds.
  EXPECT_EQ(host.error_of("probe_system_audio_capture", R"({"seconds":30})"), busy);
  // The busy text, and not an error about the file, shows that the place is asked for before the
  // path is looked at.
  EXPECT_EQ(host.error_of("import_media_file_path", R"({"path":"/nothing.wav"})"), busy);
  // A large call is long work whatever its command; a short one still runs.
  EXPECT_EQ(host.error_of("get_app_status", R"({"filler":")" + std::string(2u << 20, 'x') + "\"}"), busy);
  // The same command was just refused with 2,097,152 bytes of filler (2u << 20). Without arguments
  // it goes through, so the size of the call decided and not its name.
  EXPECT_TRUE(host.call("get_app_status"));
  // This text comes from the command itself, which proves that it ran although all sixteen places
  // are taken.
  EXPECT_EQ(host.error_of("stop_capture_recording"), "capture recording is not active");

  // Destroying one handle leaves fifteen places taken and one free, just enough for the import
  // that follows.
  held.pop_back();
  // The import may fail for another reason; any text but the busy one means it got its place. That
  // place can come back slightly after the answer, so the check after it polls. The handle
  // reserved in the polling condition is a temporary and is released again at once.
  EXPECT_NE(host.error_of("import_media_file_path", R"({"path":"/nothing.wav"})"), busy);
  // The finished call gave its place back.
  EXPECT_TRUE(CommandHost::wait_until([&] { return pool.reserve_waiting() != nullptr; }));
}

TEST(Dispatcher, LimitsOfACallGiveTheirErrors) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // 70001 bytes with the slash. The same string serves two limits below: the size of all arguments
  // for one command and the length of a path for another.
  const std::string long_path = "/" + std::string(70000, 'p');
  // The count covers the whole JSON text and not just the path: 9 bytes for {"path":" plus 70001
  // for the path plus 2 for the closing quote and brace make 70012.
  EXPECT_EQ(host.error_of("media_file_exists", R"({"path":")" + long_path + "\"}"),
            "the arguments of command `media_file_exists` are too large: 70012 bytes, at most 65536");
  EXPECT_EQ(host.error_of("import_audio_file", R"({"fileName":"\udcff.wav","bytes":[1,2,3]})"),
            "invalid args `fileName` for command `import_audio_file`: not valid UTF-8 text");
  // This command accepts more than 65536 bytes of arguments, so the same long path gets past the
  // size check and meets the limit on paths. That comes before the session is looked up: "x" is no
  // stored id, yet the path is what gets reported.
  EXPECT_EQ(host.error_of("export_session_to_path", R"({"id":"x","format":"md","path":")" + long_path + "\"}"),
            "invalid args `path` for command `export_session_to_path`: a path is at most 4096 bytes long");
  // 65 nested arrays inside the value are one level more than allowed. The brackets are balanced,
  // so depth is the only thing wrong with the JSON.
  EXPECT_EQ(host.error_of("update_settings", R"({"newSettings":)" + std::string(65, '[') + std::string(65, ']') + "}"),
            "invalid args `newSettings` for command `update_settings`: nested deeper than 64 levels");
}

TEST(Dispatcher, NamesMatchExactly) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // Covers other letter case, a space before or after, one letter missing or added, a prefix of a
  // real command, the empty name and an overlong one. The empty name gives "Command  not found"
  // with two spaces, since nothing is put between them.
  for (const std::string name : {"Get_settings", "GET_SETTINGS", " get_settings", "get_settings ", "get_setting",
                                 "get_settingsx", "quit", "", "a_name_that_is_much_too_long_to_be_a_command"}) {
    EXPECT_EQ(host.error_of(name), fmt::format("Command {} not found", name));
  }
  // The exact spelling works on the same host, so the refusals above were about the names and not
  // about a host that answers nothing.
  EXPECT_TRUE(host.call("get_settings"));
}

TEST(Dispatcher, ArgumentErrorsCarryTheKeyTheCommandAndTheReason) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // The session gives the failing delete calls something they could remove by mistake; the counts
  // after the loop depend on it.
  seed_sessions(host, 1);
  const auto id = first_session_id(host);
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // The frame "invalid args ..." marks errors found while reading arguments; "audio input is
  // empty" has none because there the request was read and the command itself refused. An array in
  // place of an object counts as having no keys. 4294967296 is 2^32, one more than a u32 holds. In
  // the last row the nine characters {"limit": are consumed, so the missing value is reported at
  // offset 9.
  const Case cases[] = {
      {"delete_session", "{}",
       "invalid args `id` for command `delete_session`: command delete_session missing required key id"},
      {"delete_session", R"({"id":null})", "invalid args `id` for command `delete_session`: invalid type: null, expected a string"},
      {"delete_session", R"({"id":7})", "invalid args `id` for command `delete_session`: invalid type: integer `7`, expected a string"},
      {"delete_session", R"({"id":"a","id":"b"})", "invalid args `id` for command `delete_session`: duplicate field `id`"},
      {"delete_session", "[1]", "invalid args `id` for command `delete_session`: command delete_session missing required key id"},
      {"export_session", R"({"format":"md"})",
       "invalid args `id` for command `export_session`: command export_session missing required key id"},
      {"export_session", R"({"id":"x"})",
       "invalid args `format` for command `export_session`: command export_session missing required key format"},
      {"set_autostart", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
      {"start_transcription_job", R"({"request":{}})",
       "invalid args `request` for command `start_transcription_job`: missing field `audio`"},
      {"start_transcription_job", R"({"request":{"audio":{"samples":[],"durationMs":null},"audio":{"samples":[],"durationMs":null},"source":"file"}})",
       "invalid args `request` for command `start_transcription_job`: duplicate field `audio`"},
      {"start_transcription_job", R"({"request":{"audio":{"samples":[],"durationMs":null}}})",
       "invalid args `request` for command `start_transcription_job`: missing field `source`"},
      {"start_transcription_job", R"({"request":{"audio":{"samples":[],"durationMs":null},"source":"file"}})",
       "audio input is empty"},
      {"get_session_previews", R"({"limit":-1})",
       "invalid args `limit` for command `get_session_previews`: invalid value: integer `-1`, expected u32"},
      {"get_session_previews", R"({"limit":5.5})",
       "invalid args `limit` for command `get_session_previews`: invalid type: floating point `5.5`, expected u32"},
      {"get_session_previews", R"({"limit":4294967296})",
       "invalid args `limit` for command `get_session_previews`: invalid value: integer `4294967296`, expected u32"},
      {"probe_system_audio_capture", R"({"seconds":-1})",
       "invalid args `seconds` for command `probe_system_audio_capture`: invalid value: integer `-1`, expected u64"},
      {"get_session_previews", R"({"limit":)",
       "invalid args `limit` for command `get_session_previews`: syntax error at offset 9: expected a value"},
  };
  // Many rows share a command, so the arguments are printed too; without them a failure could not
  // be tied to its row.
  for (const auto& c : cases) EXPECT_EQ(host.error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  // Nothing of the failed calls ran: the session is still there.
  EXPECT_EQ(host.value_of("get_sessions").size(), 1u);
  // Keys no argument reads are ignored; a repeated one of those too.
  EXPECT_TRUE(host.call("delete_session", fmt::format(R"({{"id":"{}","extra":1,"extra":2}})", id)));
  // The count falls from one to zero, so the call with the repeated `extra` key really deleted the
  // session and was not just answered without an error.
  EXPECT_EQ(host.value_of("get_sessions").size(), 0u);
}

TEST(Dispatcher, LimitsOfTheListsAndTheSearch) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // 205 is more than the largest cap tested below, which is 200. With fewer sessions a result
  // could be short because the library ran out and not because the cap held.
  seed_sessions(host, 205);
  // A missing limit and null both mean 100, while 0 is taken literally and gives an empty list.
  // Values above 200 are lowered to 200 without an error: 201 and 1000 both give 200. Only values
  // outside u32, such as -1, are refused.
  const std::pair<std::string, std::size_t> previews[] = {
      {"{}", 100},           {R"({"limit":null})", 100}, {R"({"limit":0})", 0},      {R"({"limit":1})", 1},
      {R"({"limit":100})", 100}, {R"({"limit":200})", 200}, {R"({"limit":201})", 200}, {R"({"limit":1000})", 200},
  };
  for (const auto& [args, count] : previews) EXPECT_EQ(host.value_of("get_session_previews", args).size(), count) << args;
  // The search has its own numbers: 50 by default and at most 100, so 500 gives 100 of the 205
  // matches. An empty query is no error; it matches nothing.
  const std::pair<std::string, std::size_t> searches[] = {
      {R"({"query":"meters"})", 50},
      {R"({"query":"meters","limit":null})", 50},
      {R"({"query":"meters","limit":7})", 7},
      {R"({"query":"meters","limit":500})", 100},
      {R"({"query":""})", 0},
  };
  for (const auto& [args, count] : searches) EXPECT_EQ(host.value_of("search_segments", args).size(), count) << args;
  // This listing is called without a limit and stops at 50 of the 205 sessions. Tests that compare
  // its size with the number of sessions must therefore stay small.
  EXPECT_EQ(host.value_of("get_sessions").size(), 50u);
}

TEST(Dispatcher, SearchQueriesAreBoundedAndNeedNoLibraryLock) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  seed_sessions(host, 3);
  std::string words;
  // 33 words are one too many, but at 7 bytes each they come to only 231 bytes. The length limit
  // of 1024 isn't touched, so the error can only come from the word count.
  for (int i = 0; i < 33; ++i) words += "meters ";
  // The reverse case: a single word, one byte over the length limit.
  const std::string long_query(1025, 'm');
  struct Case {
    std::string args;
    std::string error;
  } refused[] = {
      {fmt::format(R"({{"query":"{}"}})", words), "failed to search segments: the query has more than 32 words"},
      {fmt::format(R"({{"query":"{}"}})", long_query), "failed to search segments: the query is longer than 1024 bytes"},
      {R"({"query":"met\u0000ers"})", "failed to search segments: the query contains a NUL character"},
  };
  for (const auto& c : refused) EXPECT_EQ(host.error_of("search_segments", c.args), c.error) << c.args;

  {
    // Held here as a long save or listing would hold it: the search answers meanwhile.
    auto library = host.app->state().history.lock();
    // All three seeded texts contain both words, hence 3. If the search needed the library lock it
    // could not answer while this scope holds it. The lock is released at the closing brace,
    // before the listing and the delete further down.
    EXPECT_EQ(host.value_of("search_segments", R"({"query":"forward meters"})").size(), 3u);
  }

  // A search in the middle of its rows (a connection of its own with its read left
  // open) holds up neither a listing nor a save.
  auto searching = history::sqlite::Connection::open_read_only(history::database_path());
  // Both the connection and its statement have to stay alive to the end of the test; they are what
  // keeps the read open during the delete.
  ASSERT_TRUE(searching) << searching.error();
  auto rows = searching->prepare("SELECT rowid FROM segments_fts WHERE segments_fts MATCH 'meters'");
  ASSERT_TRUE(rows) << rows.error();
  // One step is enough: SQLite begins the read with the first step and keeps it open until the
  // statement is finished or reset. Comparing with true also fails on an error, not only when no
  // row matches.
  ASSERT_EQ(rows->step(), true);
  const auto id = first_session_id(host);
  // With a rollback journal SQLite could not commit a delete while another connection is still
  // reading. The call succeeding shows that readers don't block writers here.
  EXPECT_TRUE(host.value_of("delete_session", fmt::format(R"({{"id":"{}"}})", id)).is_null());
  EXPECT_EQ(host.value_of("get_sessions").size(), 2u);
  // Three sessions were seeded so that a second match is still there to be read. The open read
  // keeps the state it started with, even though one session has been deleted since.
  EXPECT_EQ(rows->step(), true) << "the open search reads on";
}

TEST(Dispatcher, LibraryExportsAndTheirFailures) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  seed_sessions(host, 1);
  const auto id = first_session_id(host);
  const auto dir = host.config_dir();

  // Asking for the details of an unknown session gives null and no error, unlike the exports
  // below, which fail with "session not found".
  EXPECT_TRUE(host.value_of("get_session_detail", R"({"id":"session-0"})").is_null());
  EXPECT_EQ(host.value_of("get_session_detail", fmt::format(R"({{"id":"{}"}})", id))["segments"].size(), 1u);

  // One argument string serves both commands. export_subtitle reads no path and ignores the key.
  for (const char* command : {"export_subtitle", "export_subtitle_to_path"}) {
    EXPECT_EQ(host.error_of(command, fmt::format(R"({{"id":"nope","format":"srt","path":"{}"}})", (dir / "a.srt").string())),
              "session not found");
  }
  // In this and the next two checks the session is looked up before the video is examined. The
  // paths and the two bytes given as a video therefore don't matter, and the error is about the
  // session.
  EXPECT_EQ(host.error_of("export_subtitled_video_path", R"({"id":"nope","path":"/x.mp4","mode":"soft"})"),
            "session not found");
  EXPECT_EQ(host.error_of("export_subtitled_video_to_path",
                          R"({"id":"nope","inputPath":"/x.mp4","outputPath":"/y.mp4","mode":"soft"})"),
            "session not found");
  EXPECT_EQ(host.error_of("export_subtitled_video", R"({"id":"nope","fileName":"a.mp4","bytes":[1,2],"mode":"soft"})"),
            "session not found");
  // The id is a real one here, so the format is the only thing that can be refused.
  EXPECT_EQ(host.error_of("export_session", fmt::format(R"({{"id":"{}","format":"pdf"}})", id)),
            "unsupported export format");

  // The text returned by this command is the reference for the next one, which must write exactly
  // the same to a file.
  auto exported = host.value_of("export_session", fmt::format(R"({{"id":"{}","format":"md"}})", id));
  const auto target = dir / "out.md";
  // The stream is a temporary, closed at the end of the statement, so the old text is on disk
  // before the export starts. If its tail survived, the comparison below would fail.
  std::ofstream(target) << "old content that is longer than the export will ever be, to see the truncation happen";
  ASSERT_TRUE(host.call("export_session_to_path",
                        fmt::format(R"({{"id":"{}","format":"md","path":"{}"}})", id, target.string())));
  EXPECT_EQ(common::files::read_all(target).value(), exported["content"].get<std::string>());

  // The same comparison for subtitles, but out.srt does not exist yet, so this covers creating a
  // file where the export above replaced one.
  auto srt = host.value_of("export_subtitle", fmt::format(R"({{"id":"{}","format":"srt"}})", id));
  ASSERT_TRUE(host.call("export_subtitle_to_path", fmt::format(R"({{"id":"{}","format":"srt","path":"{}"}})", id,
                                                               (dir / "out.srt").string())));
  EXPECT_EQ(common::files::read_all(dir / "out.srt").value(), srt["content"].get<std::string>());

  // The folder is missing, not just the file. The export passes the system's reason on and must
  // not create the folder to make the write succeed.
  const auto missing = dir / "no-such-folder" / "out.md";
  EXPECT_EQ(host.error_of("export_session_to_path",
                          fmt::format(R"({{"id":"{}","format":"md","path":"{}"}})", id, missing.string())),
            "failed to write export: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  EXPECT_EQ(host.value_of("get_sessions").size(), 1u);

  // The summary starts in the background, whatever the id.
  EXPECT_TRUE(host.value_of("regenerate_session_summary", R"({"id":"unknown"})").is_null());
}

TEST(Dispatcher, ImportOfAByteArrayReadsTheBytesAndReportsTheirErrors) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const char* frame = "invalid args `bytes` for command `import_audio_file`: ";
  // The bad element comes second, after a valid 1, so checking only the first one would not be
  // enough. 256 and -1 lie just outside a byte and are called invalid values; a fraction or a
  // nested array is an invalid type.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"fileName":"a.wav"})", "command import_audio_file missing required key bytes"},
      {R"({"fileName":"a.wav","bytes":null})", "invalid type: null, expected a sequence"},
      {R"({"fileName":"a.wav","bytes":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"fileName":"a.wav","bytes":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"fileName":"a.wav","bytes":[1,-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"fileName":"a.wav","bytes":[1,2.5]})", "invalid type: floating point `2.5`, expected u8"},
      {R"({"fileName":"a.wav","bytes":[1,[2]]})", "invalid type: sequence, expected u8"},
      {R"({"fileName":"a.wav","bytes":[1],"bytes":[2]})", "duplicate field `bytes`"},
  };
  for (const auto& [args, reason] : cases) EXPECT_EQ(host.error_of("import_audio_file", args), frame + reason) << args;
  EXPECT_EQ(host.error_of("import_audio_file", R"({"bytes":[1]})"),
            "invalid args `fileName` for command `import_audio_file`: command import_audio_file missing required key fileName");
  // These two errors carry no frame: the arguments were read without trouble and the import itself
  // refuses the empty content or the file extension.
  EXPECT_EQ(host.error_of("import_audio_file", R"({"fileName":"a.wav","bytes":[]})"), "audio file is empty");
  EXPECT_EQ(host.error_of("import_audio_file", R"({"fileName":"a.xyz","bytes":[1,2,3]})"), "unsupported audio file type");
  // None of the refused imports got as far as announcing a job to the pages.
  EXPECT_TRUE(host.shell->events_named("transcription-job").empty());
}

TEST(Dispatcher, TwentyMegabyteImportStartsAJob) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // Whisper without a model: the job fails at once instead of transcribing ten minutes.
  auto settings = host.value_of("get_settings");
  settings["engine"] = "whisper";
  // The command takes the settings as a whole, so the object fetched above is changed in one field
  // and sent back complete.
  ASSERT_TRUE(host.call("update_settings", common::json::dump_compact(Json{{"newSettings", settings}})));

  // At 16000 samples of 2 bytes a second, 20,000,000 bytes are 625 seconds of one-channel sound.
  const std::uint32_t data_bytes = 20'000'000;
  std::string wav = test_support::wav(1, 1, 16000, 16, std::string(data_bytes, '\0'));
  std::string args = R"({"fileName":"long.wav","bytes":[)";
  // A zero byte becomes the two characters "0,", so the list is about twice as long as the file,
  // some 40 MB. Reserving that first saves copying the growing string again and again.
  args.reserve(wav.size() * 2 + 64);
  for (std::size_t i = 0; i < wav.size(); ++i) {
    if (i) args += ',';
    // Plain char may be signed: without the cast a byte of 200 would be written as -56 and refused
    // as no u8.
    args += std::to_string(static_cast<unsigned char>(wav[i]));
  }
  args += "]}";
  // clear() alone keeps the memory. Shrinking afterwards asks for it back, so that the 20 MB need
  // not stay allocated next to the JSON text during the import.
  wav.clear();
  wav.shrink_to_fit();

  auto id = host.value_of("import_audio_file", std::move(args));
  ASSERT_TRUE(id.is_string());
  // The command answers with the id while the job runs on its own, so the test has to wait for the
  // outcome. Any event of this job other than "started" will do.
  ASSERT_TRUE(CommandHost::wait_until([&] {
    for (const auto& event : host.shell->events_named("transcription-job")) {
      if (event.payload["type"] != "started" && event.payload["jobId"] == id) return true;
    }
    return false;
  }));
  // The first event of all must be the start of this very job, with the id the command returned
  // and no further keys.
  EXPECT_EQ(host.shell->events_named("transcription-job").front().payload,
            (Json{{"type", "started"}, {"jobId", id}}));
}

TEST(Dispatcher, JobCommands) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // With no job registered there is nothing to cancel, and the answer is false and not an error.
  EXPECT_EQ(host.value_of("cancel_transcription_job"), Json(false));
  const auto missing = (host.config_dir() / "missing.wav").string();
  EXPECT_FALSE(host.call("import_media_file_path", fmt::format(R"({{"path":"{}"}})", missing)));
  EXPECT_TRUE(host.shell->events_named("transcription-job").empty());

  // A registered job refuses the next one, and still does once cancelled: the way is
  // free only when the job's own thread has ended it.
  state::TranscriptionJob running{"job-1"};
  *host.app->state().active_job.lock() = running;
  // A valid request, so that below only the registered job can be the reason for refusing it.
  const std::string request = R"({"request":{"audio":{"samples":[0.1,0.2],"durationMs":null},"source":"file"}})";
  EXPECT_EQ(host.error_of("start_transcription_job", request), "another transcription job is already running");
  // The empty input is reported even though a job is active: the request is checked before the
  // question whether another job is running.
  EXPECT_EQ(host.error_of("start_transcription_job",
                          R"({"request":{"audio":{"samples":[],"durationMs":null},"source":"file"}})"),
            "audio input is empty");
  // The second cancel also answers true, since a cancelled job stays registered until it has
  // ended.
  EXPECT_EQ(host.value_of("cancel_transcription_job"), Json(true));
  EXPECT_EQ(host.value_of("cancel_transcription_job"), Json(true));
  // The state holds a copy of `running`, but both reach the cancel flag through a pointer to the
  // same object. That is why the local copy shows what the command did.
  EXPECT_TRUE(running.cancel->load());
  EXPECT_EQ(host.error_of("start_transcription_job", request), "another transcription job is already running");
  ::jobs::finish_cancelled_job(host.app->handle, "job-1", "Cancelled");
  // The same request that was refused twice is accepted now that job-1 has been ended.
  auto id = host.value_of("start_transcription_job", request);
  ASSERT_TRUE(id.is_string());
  auto events = host.shell->events_named("transcription-job");
  // At least two and not exactly two, because the new job runs on meanwhile and may already have
  // added events. The assertion is fatal to protect the two index accesses below.
  ASSERT_GE(events.size(), 2u);
  // Being first, this event also shows that the refused requests and the cancel calls sent none of
  // their own.
  EXPECT_EQ(events[0].payload, (Json{{"type", "cancelled"}, {"jobId", "job-1"}, {"reason", "Cancelled"}}));
  EXPECT_EQ(events[1].payload, (Json{{"type", "started"}, {"jobId", id}}));
  // Waits until the new job has left its slot, so the host isn't torn down in the middle of it.
  ASSERT_TRUE(CommandHost::wait_until([&] { return !host.app->state().active_job.lock()->has_value(); }));
}

}  // namespace

namespace {

TEST(Dispatcher, CaptureRowsReachTheirModule) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // With no recording the start time is an explicit null and not a missing key; the comparison
  // covers the whole object.
  EXPECT_EQ(host.value_of("get_capture_recording_status"), (Json{{"isRecording", false}, {"micStartedAt", nullptr}}));
  EXPECT_EQ(host.error_of("stop_capture_recording"), "capture recording is not active");
  EXPECT_EQ(host.value_of("get_recoverable_captures"), Json::array());
  // An id with a letter after its digits and, in the next check, an empty one are refused for
  // their form, before the question whether such a capture exists.
  EXPECT_EQ(host.error_of("recover_capture", R"({"id":"12a"})"), "invalid recovery id");
  EXPECT_EQ(host.error_of("discard_recoverable_capture", R"({"id":""})"), "invalid recovery id");
  EXPECT_EQ(host.value_of("get_live_subtitle_status"), Json(false));
  // Stopping subtitles that aren't running is accepted and gives null, whereas stopping a
  // recording that isn't running is an error.
  EXPECT_TRUE(host.value_of("stop_live_subtitles").is_null());
  // Fails while the arguments are read, so the test starts no recording and needs no audio device.
  EXPECT_EQ(host.error_of("start_capture_recording", R"({"mode":"mic"})"),
            "invalid args `showSubtitles` for command `start_capture_recording`: command start_capture_recording "
            "missing required key showSubtitles");
  EXPECT_EQ(host.error_of("get_translation_status", R"({"source":"en"})"),
            "invalid args `target` for command `get_translation_status`: command get_translation_status missing "
            "required key target");
}

}  // namespace
