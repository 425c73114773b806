// Speed of the session store on a generated library of 100,000 sessions with
// 1,000,000 segments: saving a long capture, search, previews and retention.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/history_store.hpp"
#include "history/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

// The file is generated only once, so a new value here or in kSegmentsPerSession reaches the
// benchmarks only after the kept library or its marker is deleted.
constexpr int kSessions = 100'000;
// Even segment numbers go to the microphone and odd ones to the system source, so 10 gives each
// source five segments per session.
constexpr int kSegmentsPerSession = 10;
// Two words of middling frequency: each is common, together they are rare.
constexpr const char* kQuery = "budget forecast";

// Ends the process without unwinding, so destructors of local objects do not run. Being noreturn,
// it lets callers dereference a result straight after testing it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// An environment variable that is set but empty counts as unset and falls back to the directory
// compiled in.
fs::path data_dir() {
  const char* env = std::getenv("TALLOWMERE_BENCH_DATA");
  return env && *env ? fs::path(env) : fs::path(TALLOWMERE_BENCH_DEFAULT_DATA);
}

// Meeting-like sentences: a Zipf-distributed vocabulary of common words with a few
// topic words mixed in.
class TextGenerator {
 public:
  TextGenerator() {
    const char* common_words[] = {
        "the", "to", "and", "we", "a", "of", "that", "is", "it", "in", "you", "for", "this", "on", "so", "be",
        "have", "with", "i", "think", "can", "if", "just", "about", "are", "do", "next", "they", "what", "will",
        "not", "but", "there", "all", "at", "one", "like", "our", "need", "team", "week", "yeah", "right", "okay",
        "know", "get", "go", "make", "sure", "time", "some", "more", "from", "then", "would", "should", "people",
        "going", "really", "back", "want", "work", "any", "also", "could", "maybe", "now", "good", "see", "well"};
    const char* topic_words[] = {
        "budget", "forecast", "release", "customer", "roadmap", "hiring", "quarter", "review", "design", "launch",
        "deadline", "feedback", "metrics", "invoice", "contract", "vendor", "migration", "database", "security",
        "testing", "priority", "schedule", "meeting", "project", "marketing", "sales", "support", "ticket", "deploy",
        "server", "mobile", "pricing", "revenue", "strategy", "onboarding", "training", "office", "travel", "report",
        "analysis", "partner", "campaign", "survey", "interview", "prototype", "feature", "bug", "backlog", "sprint"};
    // Position in words_ is frequency rank, so the order of these loops matters: the 70 common
    // words come first, which puts "budget" at rank 71 and "forecast" at 72.
    for (auto* word : common_words) words_.emplace_back(word);
    for (auto* word : topic_words) words_.emplace_back(word);
    // Plenty of rarer words, so the vocabulary looks like speech and not like a list.
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tor", "vel", "sa", "dun", "pri", "mo", "ter", "an", "qui", "bel"};
    // 14 syllables in three places give 14 * 14 * 14 = 2744 made-up words, which with the 119
    // listed above makes 2863 entries.
    for (const char* a : syllables) {
      for (const char* b : syllables) {
        for (const char* c : syllables) words_.push_back(fmt::format("{}{}{}", a, b, c));
      }
    }
    // The weight of a word is 1 / rank, and the distribution normalises the sum itself. "the" at
    // rank 1 is therefore drawn 71 times as often as "budget" at rank 71.
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // Draws 6 to 24 words, both ends included, with repeats allowed. Each call advances random_, so
  // the text depends on how many sentences were drawn before it.
  std::string sentence() {
    std::uniform_int_distribution<int> length(6, 24);
    std::string text;
    int words = length(random_);
    for (int i = 0; i < words; ++i) {
      if (i) text += ' ';
      text += words_[pick_(random_)];
    }
    text += '.';
    // There are at least six words, so a first character exists. The cast matters because toupper
    // is undefined for negative char values.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }

 private:
  // The fixed seed makes each new generator start the same sequence, so results can be compared
  // between runs built with the same standard library.
  std::mt19937_64 random_{20240501};
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

void check(const std::expected<void, std::string>& done, std::string_view what) {
  if (!done) die(fmt::format("{}: {}", what, done.error()));
}

// The library file, generated once and kept for later runs.
fs::path library_path() {
  fs::path path = data_dir() / "history-bench.db";
  fs::path done_marker = data_dir() / "history-bench.done";
  // Both files must exist: the marker is written last, so a database without one may come from an
  // interrupted run and is built again from nothing.
  if (fs::exists(done_marker) && fs::exists(path)) return path;
  fs::create_directories(data_dir());
  fs::remove(path);
  std::fprintf(stderr, "generating %d sessions with %d segments in %s ...\n", kSessions, kSessions * kSegmentsPerSession,
               path.c_str());
  { auto store = history::HistoryStore::open_at(path); if (!store) die(store.error()); }
  // Nothing below creates tables; the inserts rely on the store having opened this path first, in
  // the block above, which also closes it again.
  auto connection = history::sqlite::Connection::open(path);
  if (!connection) die(connection.error());
  // One transaction covers all 1,300,000 rows. Without it SQLite would commit after each insert,
  // which is far slower.
  check(connection->execute_batch("BEGIN;"), "begin");
  auto session = connection->prepare(
      "INSERT INTO sessions (id, mode, engine, created_at, duration_ms) VALUES (?1, 'capture', 'whisper', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2023-01-01', printf('+%d seconds', ?2)), ?3)");
  auto source = connection->prepare("INSERT INTO session_sources (session_id, source) VALUES (?1, ?2)");
  auto segment = connection->prepare(
      "INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence, speaker_label) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)");
  if (!session || !source || !segment) die("prepare failed");
  TextGenerator text;
  for (int s = 0; s < kSessions; ++s) {
    // The number grows by 600 * 10^9 per session, in step with the 600 seconds added to
    // created_at. It keeps 19 digits throughout, so sorting ids as text gives the same order as
    // sorting by time.
    std::string id = fmt::format("session-{}", 1672531200000000000LL + static_cast<long long>(s) * 600'000'000'000LL);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // reuse starts with a reset; on the first pass it changes nothing.
    check(session->reset(), "reset");
    check(session->bind(1, std::string_view(id)), "bind");
    // Sessions start ten minutes apart: number 1 at +600 seconds, the last at +59,999,400, about
    // 694 days in. No two share a created_at, so newest-first order has no ties.
    check(session->bind(2, std::int64_t{s} * 600), "bind");
    // 10 segments of 4000 ms give 40,000 ms, which just covers the last segment, running from
    // 36,000 to 39,900.
    check(session->bind(3, std::int64_t{kSegmentsPerSession} * 4000), "bind");
    check(session->run(), "session");
    for (const char* name : {"mic", "system"}) {
      check(source->reset(), "reset");
      check(source->bind(1, std::string_view(id)), "bind");
      check(source->bind(2, std::string_view(name)), "bind");
      check(source->run(), "source");
    }
    for (int g = 0; g < kSegmentsPerSession; ++g) {
      bool mic = g % 2 == 0;
      check(segment->reset(), "reset");
      check(segment->bind(1, std::string_view(fmt::format("{}-segment-{}", id, g))), "bind");
      check(segment->bind(2, std::string_view(id)), "bind");
      check(segment->bind(3, std::string_view(mic ? "mic" : "system")), "bind");
      check(segment->bind(4, std::int64_t{g} * 4000), "bind");
      check(segment->bind(5, std::int64_t{g} * 4000 + 3900), "bind");
      check(segment->bind(6, std::string_view(text.sentence())), "bind");
      check(segment->bind(7, std::string_view(mic ? "You" : "Others")), "bind");
      check(segment->run(), "segment");
    }
  }
  check(connection->execute_batch("COMMIT;"), "commit");
  // Runs after the rows are in, so the planner's statistics describe the full tables. They are
  // stored in the database, so later runs have them too.
  check(connection->execute_batch("ANALYZE;"), "analyze");
  { std::FILE* marker = std::fopen(done_marker.c_str(), "w"); if (marker) std::fclose(marker); }
  return path;
}

// Opened on the first call and shared by the benchmarks that use it, so whatever one of them
// leaves behind is seen by the next. Callers fetch it before their timed loop, which keeps
// generation out of the figures.
history::HistoryStore& library_store() {
  static history::HistoryStore store = [] {
    auto opened = history::HistoryStore::open_at(library_path());
    if (!opened) die(opened.error());
    return std::move(*opened);
  }();
  return store;
}

void BM_SaveCapture2000Segments(benchmark::State& state) {
  auto& store = library_store();
  // Starts from the same seed as the library's generator, so it produces the same sentences on
  // each run.
  TextGenerator text;
  records::TranscriptionResult result;
  for (int i = 0; i < 2000; ++i) {
    result.segments.push_back({.start_ms = static_cast<std::uint64_t>(i) * 3000,
                               .end_ms = static_cast<std::uint64_t>(i) * 3000 + 2900,
                               .text = text.sentence(),
                               .source = i % 2 ? audio::contract::AudioSource::System : audio::contract::AudioSource::Mic,
                               .speaker_label = i % 2 ? "Others" : "You"});
  }
  for (auto _ : state) {
    // The duration matches the segments: the last one starts at 1999 * 3000 = 5,997,000 ms and
    // ends at 5,999,900, within the 6,000,000 passed here.
    auto saved = store.save_transcription_result(result, records::SessionMode::Capture, 6'000'000, std::nullopt);
    if (!saved) die(saved.error());
    // Deleting the session untimed keeps the library from growing, so each save meets the same
    // number of sessions and later benchmarks still find 100,000.
    state.PauseTiming();
    if (auto deleted = store.delete_session(saved->id); !deleted) die(deleted.error());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveCapture2000Segments)->Unit(benchmark::kMillisecond);

void BM_SearchTwoWords(benchmark::State& state) {
  auto& store = library_store();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = store.search_segments(kQuery, 50);
    if (!found) die(found.error());
    hits = found->size();
    benchmark::DoNotOptimize(found);
  }
  // Reports the count from the last pass; the limit passed to the search is 50, the same as in the
  // bare query below.
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond);

// The same FTS5 statement with nothing around it: no records built, no sources read.
void BM_SearchTwoWordsBareQuery(benchmark::State& state) {
  // Called for its effect alone: the file is generated if needed and opened through the store
  // before a separate connection reads it.
  library_store();
  auto connection = history::sqlite::Connection::open(library_path());
  if (!connection) die(connection.error());
  auto statement = connection->prepare(
      "SELECT seg.id, seg.session_id, seg.source, seg.start_ms, seg.end_ms, seg.text, seg.confidence, "
      "seg.speaker_label, sess.mode, sess.engine, sess.created_at, sess.duration_ms, "
      "snippet(segments_fts, 0, '<mark>', '</mark>', '...', 24) AS highlighted "
      "FROM segments_fts JOIN segments seg ON segments_fts.rowid = seg.rowid "
      "JOIN sessions sess ON seg.session_id = sess.id "
      "WHERE segments_fts MATCH ?1 ORDER BY rank LIMIT ?2");
  if (!statement) die(statement.error());
  // Built once outside the loop, so the time measured is that of the statement and not of
  // preparing its search expression.
  std::string expression = history::build_match_expression(kQuery);
  for (auto _ : state) {
    check(statement->reset(), "reset");
    check(statement->bind(1, std::string_view(expression)), "bind");
    check(statement->bind(2, std::int64_t{50}), "bind");
    check(statement->run(), "run");
  }
}
BENCHMARK(BM_SearchTwoWordsBareQuery)->Unit(benchmark::kMillisecond);

void BM_NewestHundredPreviews(benchmark::State& state) {
  auto& store = library_store();
  for (auto _ : state) {
    auto previews = store.list_session_previews(100);
    // With 100,000 sessions in the library, anything but 100 previews means the figure would not
    // measure the intended work, so the run stops.
    if (!previews || previews->size() != 100) die(previews ? "short preview list" : previews.error());
    benchmark::DoNotOptimize(previews);
  }
}
BENCHMARK(BM_NewestHundredPreviews)->Unit(benchmark::kMillisecond);

// The newest 100 previews as one bare statement, for comparison with the store's
// per-session queries.
void BM_NewestHundredPreviewsBareQuery(benchmark::State& state) {
  library_store();
  auto connection = history::sqlite::Connection::open(library_path());
  if (!connection) die(connection.error());
  // The inner SELECT picks the 100 sessions first, so the subqueries run only for those. The
  // preview joins the first four non-blank segments and cuts them at 240 characters; COALESCE
  // turns the NULL of a session without any into an empty text.
  auto statement = connection->prepare(
      "SELECT s.id, s.mode, s.engine, s.created_at, s.duration_ms, s.source_path, s.title, s.summary, "
      "s.summary_status, (SELECT group_concat(source) FROM session_sources WHERE session_id = s.id), "
      "(SELECT COUNT(*) FROM segments WHERE session_id = s.id), "
      "COALESCE((SELECT substr(group_concat(text, ' '), 1, 240) FROM (SELECT text FROM segments "
      "WHERE session_id = s.id AND trim(text) != '' ORDER BY start_ms, id LIMIT 4)), '') "
      "FROM (SELECT * FROM sessions ORDER BY created_at DESC LIMIT 100) s");
  if (!statement) die(statement.error());
  for (auto _ : state) {
    check(statement->reset(), "reset");
    check(statement->run(), "run");
  }
}
BENCHMARK(BM_NewestHundredPreviewsBareQuery)->Unit(benchmark::kMillisecond);

// Retention on a fresh copy of the whole library each time: the age rule over every
// session, then the cap deleting all but the newest 1000 with their segments.
void BM_RetentionWholeLibrary(benchmark::State& state) {
  fs::path source = library_path();
  fs::path copy = data_dir() / "history-bench-retention.db";
  for (auto _ : state) {
    state.PauseTiming();
    // Retention deletes rows, so each pass needs the full library back; overwriting replaces the
    // copy trimmed by the pass before.
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    // The store lives for one pass, so it is destroyed before the file is overwritten again. That
    // happens after timing resumes and so counts towards the result.
    auto store = history::HistoryStore::open_at(copy);
    if (!store) die(store.error());
    state.ResumeTiming();
    check(store->cleanup_sessions(3650), "retention");
  }
  fs::remove(copy);
}
// The count is fixed because pausing the timer does not shorten the run: each pass still copies
// the whole database.
BENCHMARK(BM_RetentionWholeLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

// Retention once the library is at the cap: what start-up pays on every launch.
void BM_RetentionAtCap(benchmark::State& state) {
  fs::path source = library_path();
  fs::path copy = data_dir() / "history-bench-capped.db";
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  auto store = history::HistoryStore::open_at(copy);
  if (!store) die(store.error());
  // Brings the copy down to the cap before timing starts, with no age given, so the timed calls
  // find that work already done.
  check(store->cleanup_sessions(std::nullopt), "first retention");
  for (auto _ : state) check(store->cleanup_sessions(3650), "retention");
  fs::remove(copy);
}
BENCHMARK(BM_RetentionAtCap)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above, by default in the order they appear;
// --benchmark_filter selects some of them.
BENCHMARK_MAIN();
