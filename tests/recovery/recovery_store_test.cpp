// The crash-recovery store on a real folder under the test's XDG_CONFIG_HOME.
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "recovery/recovery_store.hpp"
#include "support/log_capture.hpp"
#include "support/unwritable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the store of interrupted recordings on real folders: creation and naming, what a
// listing offers, skips or deletes, and what take and discard refuse. The fixture wipes the
// recovery root before a test, and its helpers build folders with a meta file and raw samples but
// no lock file, so the store sees them as abandoned. create_session and take hold a folder until
// it is released or removed, and a held folder is left out of listings. Since a listing also
// deletes, the order of writes, listings and releases matters.
class RecoveryStore : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(recovery::recovery_root()); }

  // A capture directory with a meta file and `mic_samples` samples in "mic.f32".
  fs::path make_capture(std::string id, std::size_t mic_samples, std::optional<std::string> system_started = {},
                        std::string mic_started = "2025-01-01T10:00:00+00:00") {
    // At 16 kHz, 16000 samples are one second, the length below which a listing deletes the
    // folder. Zero samples still leave an empty file, which is a different case from a missing
    // one.
    fs::path dir = recovery::recovery_root() / id;
    fs::create_directories(dir);
    EXPECT_TRUE(recovery::write_meta(dir, {"2025-01-01T10:00:00+00:00", mic_started, system_started}));
    write_samples(dir / recovery::kMicFile, std::vector<float>(mic_samples, 0.25f));
    return dir;
  }
  static void write_samples(const fs::path& path, const std::vector<float>& samples) {
    // The temporary stream closes at the end of this statement, so the samples are in the file
    // before a listing measures it. Opening truncates, so a second call replaces the samples.
    std::ofstream(path, std::ios::binary) << audio::raw_samples::encode(samples);
  }
  static std::vector<std::string> listed_ids() {
    // Runs a real listing with its side effects: a folder that is too short and held by nobody is
    // deleted, not just left out.
    std::vector<std::string> ids;
    for (const auto& capture : recovery::list_recoverable()) ids.push_back(capture.id);
    return ids;
  }
};

TEST_F(RecoveryStore, CreateNamesTheDirectoryByMicStartMillis) {
  // 05:06:07.500 UTC on that day is 1741064767.5 seconds after the Unix epoch, hence the folder
  // name 1741064767500.
  const auto started = *common::time::parse_rfc3339("2025-03-04T05:06:07.500Z");
  auto dir = recovery::create_session(started);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->path().filename().string(), "1741064767500");
  EXPECT_EQ(dir->path().parent_path(), common::paths::product_dir() / "recovery");

  auto text = common::files::read_all(dir->path() / "meta.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"createdAt\": \""));
  // The Z of the input comes back as +00:00, and the system start is an explicit null until it is
  // set.
  EXPECT_TRUE(text->ends_with("\"micStartedAt\": \"2025-03-04T05:06:07.500+00:00\",\n  \"systemStartedAt\": null\n}"))
      << *text;

  recovery::set_system_started_at(dir->path(), started + 250ms);
  auto meta = recovery::read_meta(dir->path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->system_started_at, "2025-03-04T05:06:07.750+00:00");
  // Only meta.json and the owner's lock file are left: the atomic write's temporary
  // file is gone, and so is the hidden name the folder was built under.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir->path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"meta.json", "owner.lock"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(recovery::recovery_root()), fs::directory_iterator()), 1);
}

TEST_F(RecoveryStore, RefusesInvalidIds) {
  // Ids become path parts, so nothing but digits may pass: ".." or "12/34" would otherwise name
  // some other place than a capture's folder.
  for (const char* id : {"", "12a4", "-1700000000000", "12/34", "..", "1 2"}) {
    SCOPED_TRACE(id);
    auto dir = recovery::session_dir(id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "invalid recovery id");
    EXPECT_EQ(recovery::take(id).error(), "invalid recovery id");
    EXPECT_EQ(recovery::discard(id).error(), "invalid recovery id");
  }
}

TEST_F(RecoveryStore, ListingDeletesShortCapturesAndKeepsUnreadableMeta) {
  // The third argument is the system start, so both listable captures share one micStartedAt. They
  // are expected in the order of their ids, although this one is made first.
  make_capture("1700000000002", 16000, "2025-01-01T10:00:01+00:00");
  write_samples(recovery::recovery_root() / "1700000000002" / recovery::kSystemFile, {0.1f});
  // One sample short of a second, so the listing deletes it. The 16001 samples of the next capture
  // still report 1000 ms, as 16001 * 1000 / 16000 is cut to a whole number.
  const auto short_dir = make_capture("1700000000001", 15999);
  make_capture("1700000000000", 16001);
  const auto no_mic = make_capture("1700000000003", 0);
  fs::remove(no_mic / recovery::kMicFile);
  // Two seconds of sound without a usable meta file cannot be offered but must not be lost either,
  // so this folder and the next stay on disk.
  const auto no_meta = recovery::recovery_root() / "1700000000004";
  fs::create_directories(no_meta);
  write_samples(no_meta / recovery::kMicFile, std::vector<float>(32000, 0.1f));
  const auto bad_meta = make_capture("1700000000005", 32000);
  std::ofstream(bad_meta / "meta.json") << "{\"createdAt\": \"x\", \"createdAt\": \"y\", \"micStartedAt\": \"z\"}";

  auto list = recovery::list_recoverable();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "1700000000000");
  EXPECT_FALSE(list[0].has_system_audio);
  EXPECT_EQ(list[0].duration_ms, 1000u);
  EXPECT_EQ(list[1].id, "1700000000002");
  EXPECT_TRUE(list[1].has_system_audio);
  common::json::Json json;
  to_json(json, list[1]);
  EXPECT_EQ(common::json::dump_compact(json),
            R"({"id":"1700000000002","micStartedAt":"2025-01-01T10:00:00+00:00","hasSystemAudio":true,"durationMs":1000})");

  EXPECT_FALSE(fs::exists(short_dir));
  EXPECT_FALSE(fs::exists(no_mic));
  EXPECT_TRUE(fs::exists(no_meta));
  EXPECT_TRUE(fs::exists(bad_meta));
}

// A capture is kept when either track holds a second: one whose microphone heard
// nothing is listed by its system audio, and lasts as long as that.
TEST_F(RecoveryStore, ListingKeepsAFolderWhoseSystemAudioAloneHoldsASecond) {
  struct Case {
    const char* id;
    std::optional<std::size_t> mic;  // samples; none: no file
    std::size_t system;
    std::optional<std::uint64_t> listed_ms;  // none: deleted
  };
  const Case cases[] = {
      {"1700000000001", 0, 16000, 1000},       // a microphone that heard nothing
      {"1700000000002", std::nullopt, 40000, 2500},
      {"1700000000003", 100, 15999, std::nullopt},  // neither reaches a second
      {"1700000000004", 15999, 15999, std::nullopt},
      {"1700000000005", 20000, 48000, 3000},   // the longer track's length
  };
  for (const auto& c : cases) {
    const auto dir = make_capture(c.id, c.mic.value_or(0), "2025-01-01T10:00:00.100+00:00");
    if (!c.mic) fs::remove(dir / recovery::kMicFile);
    write_samples(dir / recovery::kSystemFile, std::vector<float>(c.system, 0.25f));
  }
  auto list = recovery::list_recoverable();
  std::map<std::string, std::uint64_t> listed;
  for (const auto& capture : list) {
    EXPECT_TRUE(capture.has_system_audio) << capture.id;
    listed[capture.id] = capture.duration_ms;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(recovery::recovery_root() / c.id), c.listed_ms.has_value());
    EXPECT_EQ(listed.contains(c.id), c.listed_ms.has_value());
    if (c.listed_ms && listed.contains(c.id)) {
      EXPECT_EQ(listed[c.id], *c.listed_ms);
    }
  }
}

// A folder with the system audio alone is recovered as that track, at its recorded
// start, or at the capture's start when the recorder died before writing its own.
TEST_F(RecoveryStore, TakeRecoversTheSystemAudioAlone) {
  const auto timed = make_capture("1700000000001", 0, "2025-01-01T10:00:00.300+00:00");
  write_samples(timed / recovery::kSystemFile, std::vector<float>(16000, 0.25f));
  const auto untimed = make_capture("1700000000002", 0);
  fs::remove(untimed / recovery::kMicFile);
  write_samples(untimed / recovery::kSystemFile, std::vector<float>(16000, 0.25f));
  const auto nothing = make_capture("1700000000003", 0);
  write_samples(nothing / recovery::kSystemFile, {});

  auto taken = recovery::take("1700000000001");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(taken->mic);
  ASSERT_TRUE(taken->system);
  EXPECT_EQ(taken->system->audio.samples.size(), 16000u);
  EXPECT_EQ(taken->system->started_at, *common::time::parse_rfc3339("2025-01-01T10:00:00.300Z"));
  auto started_with_capture = recovery::take("1700000000002");
  ASSERT_TRUE(started_with_capture) << started_with_capture.error();
  ASSERT_TRUE(started_with_capture->system);
  EXPECT_EQ(started_with_capture->system->started_at, *common::time::parse_rfc3339("2025-01-01T10:00:00Z"));
  // Neither track: what reading the microphone's said, and the folder stays, free.
  EXPECT_EQ(recovery::take("1700000000003").error(), "recording is empty");
  EXPECT_TRUE(fs::exists(nothing));
  EXPECT_TRUE(recovery::discard("1700000000003"));
}

// A lock file that cannot be opened tells nothing about the folder's owner: the folder
// counts as held, though its microphone file is shorter than a second (which would get
// a free folder deleted), and the log says why.
TEST_F(RecoveryStore, AFolderWhoseLockCannotBeExaminedIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(const fs::path&)> spoil;
    const char* why;
  };
  std::optional<test_support::ImmutableFile> immutable;
  const Case cases[] = {
      {"a folder where the lock file should be",
       [](const fs::path& lock) -> std::expected<void, std::string> {
         fs::create_directory(lock);
         return {};
       },
       "Is a directory"},
      {"a link to nowhere, never followed",
       [](const fs::path& lock) -> std::expected<void, std::string> {
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
         return {};
       },
       "Too many levels of symbolic links"},
      {"an immutable lock file, which not even root may open for writing",
       [&](const fs::path& lock) -> std::expected<void, std::string> {
         std::ofstream(lock).put('\n');
         auto made = test_support::ImmutableFile::make(lock);
         if (!made) return std::unexpected(made.error());
         immutable.emplace(std::move(*made));
         return {};
       },
       "Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recovery::recovery_root());
    const std::string id = "1700000000001";
    const auto dir = make_capture(id, 100);
    if (auto spoiled = c.spoil(dir / recovery::kOwnerLockFile); !spoiled) {
      std::cout << "not here: " << c.name << ": " << spoiled.error() << "\n";
      continue;
    }
    test_support::LogCapture log;
    EXPECT_TRUE(recovery::list_recoverable().empty());
    EXPECT_TRUE(fs::exists(dir / recovery::kMicFile)) << "the listing deleted a folder it could not examine";
    const std::string refused = fmt::format("recording may still be in progress: its lock cannot be examined ({})", c.why);
    EXPECT_EQ(recovery::take(id).error(), refused);
    EXPECT_EQ(recovery::discard(id).error(), refused);
    EXPECT_TRUE(fs::exists(dir / recovery::kMicFile));
    const std::string logged =
        fmt::format("leaving recovery folder {} alone: its lock cannot be examined: {}", dir.string(), c.why);
    EXPECT_EQ(std::ranges::count_if(log.lines(), [&](const auto& line) {
                return line.level == common::log::Level::Warn && line.message == logged;
              }),
              3);
    immutable.reset();
  }
}

// Where flock is a record lock on the whole file (NFS), the kernel would let a second
// owner in the holder's process take the lock again, and that owner's close would drop
// the holder's: a folder this process holds is busy to its other owners here without
// its lock file being opened again.
TEST_F(RecoveryStore, AHeldFolderIsBusyToThisProcessWithoutItsLockFileBeingOpened) {
  auto created = recovery::create_session(*common::time::parse_rfc3339("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(created) << created.error();
  const fs::path lock = created->path() / recovery::kOwnerLockFile;
  write_samples(created->path() / recovery::kMicFile, std::vector<float>(16000, 0.25f));
  common::UniqueFd watcher(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watcher);
  ASSERT_GE(::inotify_add_watch(watcher.get(), lock.c_str(), IN_OPEN), 0);

  const std::string id = created->path().filename().string();
  auto again = recovery::claim_folder(created->path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, common::LockFailure::Kind::Busy);
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(recovery::take(id).error(), "recording is still in progress");
  EXPECT_EQ(recovery::discard(id).error(), "recording is still in progress");
  char events[4096];
  EXPECT_LT(::read(watcher.get(), events, sizeof events), 0) << "the held lock file was opened again";
  EXPECT_EQ(errno, EAGAIN);

  // Let go, the same file is opened and locked by the next owner.
  created->release();
  auto next = recovery::claim_folder(lock.parent_path());
  ASSERT_TRUE(next);
  EXPECT_GT(::read(watcher.get(), events, sizeof events), 0);
}

TEST_F(RecoveryStore, ListingOfAMissingFolderIsEmpty) {
  EXPECT_TRUE(recovery::list_recoverable().empty());
}

TEST_F(RecoveryStore, TheActiveCaptureIsNeitherListedNorTaken) {
  // Younger than a second: the listing would otherwise delete the live recording.
  const auto live = make_capture("1700000000009", 100);
  make_capture("1700000000001", 16000);
  // With no lock file in the folder, the path passed here is the sole sign that it is in use. take
  // and discard below need the same path for the same reason.
  auto list = recovery::list_recoverable(live);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "1700000000001");
  EXPECT_TRUE(fs::exists(live / recovery::kMicFile));
  EXPECT_EQ(recovery::take("1700000000009", live).error(), "recording is still in progress");
  EXPECT_EQ(recovery::discard("1700000000009", live).error(), "recording is still in progress");
  EXPECT_TRUE(fs::exists(live));
}

// A folder its owner holds (a claim of this process here; the crash tests hold one
// from another process) is neither listed, taken nor discarded, not even before it has
// a second of audio. A folder without a lock file, as a version that did not lock
// leaves it, is an interrupted capture, and so is a held one once it is let go.
TEST_F(RecoveryStore, HeldFoldersAreLeftAloneUntilTheirOwnerLetsGo) {
  auto created = recovery::create_session(*common::time::parse_rfc3339("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(created) << created.error();
  const fs::path live = created->path();
  const std::string id = live.filename().string();
  // About 6 ms of sound, which a listing would delete if nobody held the folder; the claim must
  // outrank the length rule.
  write_samples(live / recovery::kMicFile, std::vector<float>(100, 0.25f));
  const auto old = make_capture("1700000000001", 16000);
  ASSERT_FALSE(fs::exists(old / recovery::kOwnerLockFile));

  EXPECT_EQ(listed_ids(), std::vector<std::string>{"1700000000001"});
  EXPECT_EQ(recovery::take(id).error(), "recording is still in progress");
  EXPECT_EQ(recovery::discard(id).error(), "recording is still in progress");
  EXPECT_TRUE(fs::exists(live / recovery::kMicFile)) << "the listing removed a recording younger than a second";
  // The same start time gives the same folder name, and a second session must fail rather than
  // share the first one's folder.
  EXPECT_EQ(recovery::create_session(*common::time::parse_rfc3339("2025-03-04T05:06:07Z")).error(),
            "could not create recovery dir: File exists");

  // What is taken stays held until its holder lets go (a job that failed).
  auto taken = recovery::take("1700000000001");
  // From here the claim lives in taken->folder and keeps even this process from listing, taking or
  // discarding the capture again.
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(fs::exists(old / recovery::kOwnerLockFile)) << "an old folder gets its lock file when claimed";
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(recovery::take("1700000000001").error(), "recording is still in progress");
  EXPECT_EQ(recovery::discard("1700000000001").error(), "recording is still in progress");
  taken->folder.release();

  // The recording must reach a full second before its claim is released, or the next listing would
  // delete it as too short.
  write_samples(live / recovery::kMicFile, std::vector<float>(16000, 0.25f));
  created->release();
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"1700000000001", id}));
  ASSERT_TRUE(recovery::discard(id));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(std::distance(fs::directory_iterator(recovery::recovery_root()), fs::directory_iterator()), 1)
      << "the removal's hidden name is gone too";
}

// Hidden folders of a creation or removal whose process died go with the next listing;
// those whose process still holds them, or may be about to, stay.
TEST_F(RecoveryStore, ListingClearsLeftoversOfDeadCreatorsAndRemovers) {
  const auto root = recovery::recovery_root();
  // A full second of sound rules out the length rule as the reason a folder vanishes. The lock
  // file is created empty and unlocked.
  auto hidden = [&](const std::string& name, bool lock_file) {
    fs::create_directories(root / name);
    write_samples(root / name / recovery::kMicFile, std::vector<float>(16000, 0.25f));
    if (lock_file) std::ofstream(root / name / recovery::kOwnerLockFile);
    return root / name;
  };
  // An unheld lock file in a .new folder means its creator is gone. Without one, the creator may
  // still be between making the folder and locking it, so early_creation stays. In a .gone folder
  // a missing lock file is no reason to wait.
  const auto dead_creation = hidden(".new-1700000000001-1-0", true);
  const auto early_creation = hidden(".new-1700000000002-1-1", false);
  const auto dead_removal = hidden(".gone-1700000000003-1-2", false);
  const auto live_removal = hidden(".gone-1700000000004-1-3", true);
  auto holder = common::FileLock::try_lock(live_removal / recovery::kOwnerLockFile, common::FileLock::Open::Existing);
  ASSERT_TRUE(holder);

  EXPECT_TRUE(recovery::list_recoverable().empty());
  EXPECT_FALSE(fs::exists(dead_creation));
  EXPECT_TRUE(fs::exists(early_creation));
  EXPECT_FALSE(fs::exists(dead_removal));
  EXPECT_TRUE(fs::exists(live_removal));
}

TEST_F(RecoveryStore, TakeReadsAndLeavesDeletionToTheCaller) {
  const auto dir = make_capture("1700000000000", 16000, "2025-01-01T10:00:00.300Z");
  std::vector<float> system = {0.5f, 2.0f};
  std::string bytes = audio::raw_samples::encode(system) + "\x01";
  std::ofstream(dir / recovery::kSystemFile, std::ios::binary) << bytes;

  auto taken = recovery::take("1700000000000");
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken->mic);
  EXPECT_EQ(taken->mic->audio.samples.size(), 16000u);
  EXPECT_EQ(taken->mic->audio.duration_ms, 1000u);
  EXPECT_EQ(taken->mic->started_at, *common::time::parse_rfc3339("2025-01-01T10:00:00Z"));
  ASSERT_TRUE(taken->system);
  EXPECT_EQ(taken->system->audio.samples, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(taken->system->started_at, *common::time::parse_rfc3339("2025-01-01T10:00:00.300Z"));
  EXPECT_TRUE(fs::exists(dir));
  ASSERT_TRUE(taken->folder.remove());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RecoveryStore, TakeLeavesOutSystemAudioWithoutAStartTime) {
  // With no system start in the meta file, the system samples are left out without an error. The
  // 20 microphone samples are accepted, because take has no one-second minimum as the listing has.
  const auto dir = make_capture("1700000000000", 20);
  write_samples(dir / recovery::kSystemFile, {0.5f});
  auto taken = recovery::take("1700000000000");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->system);
}

TEST_F(RecoveryStore, TakeFailuresLeaveTheDirectory) {
  make_capture("1700000000000", 16000, {}, "yesterday");
  auto taken = recovery::take("1700000000000");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("invalid recovery timestamp: ")) << taken.error();
  EXPECT_TRUE(fs::exists(recovery::recovery_root() / "1700000000000"));

  const auto empty = make_capture("1700000000001", 0);
  // Three bytes are less than one 4-byte sample, so the file exists but decodes to nothing.
  std::ofstream(empty / recovery::kMicFile, std::ios::binary) << "abc";
  EXPECT_EQ(recovery::take("1700000000001").error(), "recording is empty");
  EXPECT_EQ(recovery::take("1700000000007").error(),
            "could not read recovery meta: No such file or directory");
  fs::remove(empty / recovery::kMicFile);
  // The same id gets past the claim again, which shows that the failed take above did not keep the
  // folder held.
  EXPECT_EQ(recovery::take("1700000000001").error(), "could not read recording: No such file or directory");
  EXPECT_TRUE(fs::exists(empty));
}

TEST_F(RecoveryStore, DiscardRemovesEverything) {
  const auto dir = make_capture("1700000000000", 16000);
  write_samples(dir / recovery::kSystemFile, {0.5f});
  ASSERT_TRUE(recovery::discard("1700000000000"));
  EXPECT_FALSE(fs::exists(dir));

  // A second discard, or one of a capture that never existed, is a failure.
  EXPECT_EQ(recovery::discard("1700000000000").error(), "could not discard recording: No such file or directory");
  // 42 has the form of an id and fails at the absent folder; 4a is refused for its form.
  EXPECT_EQ(recovery::discard("42").error(), "could not discard recording: No such file or directory");
  EXPECT_EQ(recovery::discard("4a").error(), "invalid recovery id");
}

}  // namespace
