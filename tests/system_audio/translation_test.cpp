// The system-audio program's translation pieces: the pairs it finds and knows,
// mode files as command lines, and the caption translator over real Apertium and
// over stand-in programs.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "apertium.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"
#include "translator.hpp"

namespace {

namespace fs = std::filesystem;
namespace apertium = sysaudio::apertium;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using sysaudio::translator::CaptionTranslator;
using sysaudio::translator::Request;

// Both the value modes_dir() must give with APERTIUM_DATADIR unset and the folder debian_eng_spa()
// reads the installed mode from.
const fs::path kDebianModes = "/usr/share/apertium/modes";

using test_support::write_text;

// Makes a folder with one `<mode>.mode` file per name, so a test decides which pairs count as
// installed. The files share the same one-program pipeline, so the pairs differ by file name
// alone.
fs::path mode_folder(const std::string& name, const std::vector<std::string>& modes) {
  const fs::path dir = test_support::test_root() / name;
  fs::create_directories(dir);
  for (const auto& mode : modes) write_text(dir / (mode + ".mode"), "cat\n");
  return dir;
}

TEST(ApertiumPairs, FoundUnderTheirModeNamesAndPackagedOnlyTheWaysDebianTranslates) {
  const fs::path dir = mode_folder("pairs", {"cat-eng", "en-gl", "rus-ukr"});
  struct Case {
    const char* source;
    const char* target;
    std::string_view status;
    const char* package;  // for needsDownload
  };
  // Direction matters for what is installed but not for the package: rus-ukr is here, so RU -> uk
  // is found whatever the case of the code, while uk -> ru would need a ukr-rus mode and is a
  // download. Its package is still apertium-rus-ukr, because one package can serve both ways.
  const Case cases[] = {
      {"ca", "en", apertium::kInstalled, nullptr},        // three-letter mode name
      {"cat", "eng", apertium::kInstalled, nullptr},      // codes as the mode has them
      {"en-US", "gl", apertium::kInstalled, nullptr},     // two-letter mode name, region ignored
      {"RU", "uk", apertium::kInstalled, nullptr},
      {"uk", "ru", apertium::kNeedsDownload, "apertium-rus-ukr"},  // the other way, not installed here
      {"en", "es", apertium::kNeedsDownload, "apertium-eng-spa"},
      {"fr", "es", apertium::kNeedsDownload, "apertium-fr-es"},
      {"hr", "en", apertium::kNeedsDownload, "apertium-hbs-eng"},
      {"ms", "id", apertium::kNeedsDownload, "apertium-ind-zlm"},
      {"es", "eo", apertium::kUnsupported, nullptr},  // not a subtitle target
      {"eo", "es", apertium::kUnsupported, nullptr},  // Debian's package goes es -> eo only
      {"en", "fr", apertium::kUnsupported, nullptr},
      {"en", "de", apertium::kUnsupported, nullptr},
      {"en", "en", apertium::kUnsupported, nullptr},
      {"../pairs/cat", "eng", apertium::kUnsupported, nullptr},  // never a path
      {"", "es", apertium::kUnsupported, nullptr},
  };
  for (const auto& c : cases) {
    // The std::string is needed because two C strings cannot be joined with +. The trace names the
    // failing row.
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    EXPECT_EQ(apertium::pair_status(dir, c.source, c.target), c.status);
    auto package = apertium::package_for(c.source, c.target);
    // package_for() is not given the folder, so it cannot know what is installed. Rows with a null
    // package therefore say nothing about its answer.
    if (c.package) {
      // Guards the dereference below; a failure here leaves the whole test, not just this row.
      ASSERT_TRUE(package);
      EXPECT_EQ(*package, c.package);
    }
  }
  // The same two-letter request finds either spelling on disk: ca -> en leads to cat-eng, en -> gl
  // to en-gl.
  EXPECT_EQ(apertium::find_mode(dir, "ca", "en"), dir / "cat-eng.mode");
  EXPECT_EQ(apertium::find_mode(dir, "en", "gl"), dir / "en-gl.mode");
  // A folder of that name is no mode.
  fs::create_directories(dir / "eng-spa.mode");
  // The answer is the same as in the table above, so existence of the name is not enough; a folder
  // would otherwise be reported as an installed pair.
  EXPECT_EQ(apertium::pair_status(dir, "en", "es"), apertium::kNeedsDownload);
}

TEST(ApertiumPairs, TheModesFolderIsApertiumsOwn) {
  ::unsetenv("APERTIUM_DATADIR");
  // The variable is unset first so that the environment the tests were started in cannot decide
  // the result, and unset again at the end because it holds for the whole process.
  EXPECT_EQ(apertium::modes_dir(), kDebianModes);
  ::setenv("APERTIUM_DATADIR", "/somewhere/else", 1);
  // The variable names the data folder, and `modes` is appended to it.
  EXPECT_EQ(apertium::modes_dir(), fs::path("/somewhere/else/modes"));
  ::unsetenv("APERTIUM_DATADIR");
}

TEST(ApertiumModes, OnlyPlainPipelinesBecomeCommandLines) {
  using Programs = std::vector<std::vector<std::string>>;
  // Covers the rewriting of a mode file. `-z` goes in right after each program's name, `$1`
  // becomes `-n`, and `$2` vanishes without leaving an empty argument. Single quotes keep the
  // blank in `/a b/`, and two quoted pieces that touch join into one word, so 'it''s.bin' gives
  // its.bin.
  auto debian = apertium::pipeline_of(
      "lt-proc '/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin' | apertium-tagger -g $2 "
      "'/usr/share/apertium/apertium-eng-spa/eng-spa.prob' | lt-proc $1 '/a b/it''s.bin'\n");
  ASSERT_TRUE(debian) << debian.error();
  EXPECT_EQ(*debian, (Programs{{"lt-proc", "-z", "/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin"},
                               {"apertium-tagger", "-z", "-g", "/usr/share/apertium/apertium-eng-spa/eng-spa.prob"},
                               {"lt-proc", "-z", "-n", "/a b/its.bin"}}));
  // A missing final newline is fine, and a program without arguments gets `-z` too.
  EXPECT_EQ(*apertium::pipeline_of("cat"), (Programs{{"cat", "-z"}}));

  // These are either incomplete pipelines, such as a bar with nothing on one side or an unclosed
  // quote, or text a shell would give a meaning of its own. `$12` must not be taken as `$1`
  // followed by a 2, and double quotes are refused although single ones are accepted.
  for (const char* refused : {"", "  \n", "cat |", "| cat", "cat || cat", "cat 'open", "cat; rm -rf /x", "cat > /tmp/x",
                              "cat $(id)", "cat `id`", "cat $HOME", "cat $12", "cat \"x\"", "cat &", "cat *.bin",
                              "A=1 cat", "cat \\| cat", "cat # note", "cat ~/x"}) {
    EXPECT_FALSE(apertium::pipeline_of(refused)) << refused;
  }
}

TEST(ApertiumModes, TextStreamsBothWays) {
  // Ten letters and blanks, a newline and a NUL make 12. The length is spelled out because a
  // string built from the bare literal would stop at the NUL.
  EXPECT_EQ(apertium::to_stream("go forward"), std::string("go forward\n\0", 12));
  // The sv suffix keeps the NUL inside the input. That NUL and the tab both come out as blanks, so
  // the one NUL left in the output is the end mark; a second would split one text into two. The
  // special characters each gain a backslash.
  EXPECT_EQ(apertium::to_stream("a [b] ^c$ \\ d/e <f> {g} @h\ti\0j"sv),
            std::string("a \\[b\\] \\^c\\$ \\\\ d\\/e \\<f\\> \\{g\\} \\@h i j\n\0", 43));
  // Blanks at both ends go, and a run of blanks inside becomes one.
  EXPECT_EQ(apertium::from_stream(" Va de frente  diez metros\n"), "Va de frente diez metros");
  // An unescaped `#` or `@` is dropped at the start of a word, as in `#ir`, but stays inside one,
  // as in `x#y`. An escaped `\@d` loses its backslash and keeps the sign.
  EXPECT_EQ(apertium::from_stream("Un \\[b\\] \\@d #ir @gato x#y"), "Un [b] @d ir gato x#y");
  EXPECT_EQ(apertium::from_stream("\n"), "");
}

// What a translator delivers, as it comes.
struct Delivered {
  // Guards both lists, which the handlers may fill while the test thread waits or looks at them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Request, std::string>> translations;
  std::vector<std::string> failures;

  // The handler holds a pointer to this object, so a Delivered must outlive its translator. The
  // tests declare it first, which makes it the last to be destroyed.
  CaptionTranslator::TranslationHandler on_translation() {
    return [this](const Request& request, const std::string& text) {
      std::lock_guard lock(mutex);
      translations.emplace_back(request, text);
      changed.notify_all();
    };
  }
  CaptionTranslator::FailureHandler on_failure() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex);
      failures.push_back(message);
      changed.notify_all();
    };
  }
  // Waits up to a minute for at least these counts and returns false if they are not reached. The
  // condition is tested before sleeping, so deliveries made before the call count as well. Extra
  // ones also satisfy it, so tests that need an exact number compare the sizes afterwards.
  bool wait_for(std::size_t translation_count, std::size_t failure_count = 0) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] {
      return translations.size() >= translation_count && failures.size() >= failure_count;
    });
  }
};

// Gives an empty list both when the mode file cannot be read and when its pipeline is refused, so
// the caller needs a single check.
std::vector<std::vector<std::string>> debian_eng_spa() {
  auto text = common::files::read_all(kDebianModes / "eng-spa.mode");
  if (!text) return {};
  return apertium::pipeline_of(*text).value_or(std::vector<std::vector<std::string>>{});
}

TEST(CaptionTranslator, TranslatesWithDebiansEnglishSpanishAsApertiumItselfDoes) {
  auto programs = debian_eng_spa();
  ASSERT_FALSE(programs.empty()) << "apertium-eng-spa is installed by the set-up";
  Delivered delivered;
  auto translator = CaptionTranslator::start(programs, delivered.on_translation(), delivered.on_failure());
  ASSERT_TRUE(translator) << translator.error();
  // The empty caption must still get its answer in turn, and the brackets are characters that
  // to_stream() has to escape.
  const std::vector<std::string> captions{"go forward ten meters", "", "the cat is on the table",
                                          "what is [your] name"};
  // Ids count from 1 and sources alternate, system for 1 and mic for 2, so an answer paired with
  // the wrong request shows up below.
  for (std::size_t i = 0; i < captions.size(); ++i) (*translator)->add({i % 2 ? "mic" : "system", i + 1, captions[i]});
  ASSERT_TRUE(delivered.wait_for(captions.size()));
  (*translator)->finish(std::chrono::steady_clock::now() + 5s);

  // Checked after finishing and for equality, since wait_for() would also accept more than four.
  ASSERT_EQ(delivered.translations.size(), captions.size());
  for (std::size_t i = 0; i < captions.size(); ++i) {
    const auto& [request, text] = delivered.translations[i];
    EXPECT_EQ(request.id, i + 1);
    EXPECT_EQ(request.source, i % 2 ? "mic" : "system");
    if (captions[i].empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The engine's own command line, one start per text, gives the same words.
    common::process::RunOptions options;
    // The caption goes in as it is: the apertium command does its own escaping. `-u` leaves out
    // the marks on unknown words.
    options.stdin_data = captions[i];
    auto reference = common::process::run({"apertium", "-u", "eng-spa"}, options);
    ASSERT_TRUE(reference && reference->status.success());
    EXPECT_EQ(text, apertium::from_stream(reference->stdout_text)) << captions[i];
  }
  EXPECT_EQ(delivered.translations[0].second, "Va de frente diez metros");
  EXPECT_TRUE(delivered.failures.empty());
}

// A stand-in engine in bash: answers each text with "<text> from <its process id>",
// once the file `release` exists when one is given; with `once`, it ends after the
// first answer.
std::vector<std::vector<std::string>> stand_in_engine(const std::string& name, const fs::path& release = {},
                                                      bool once = false) {
  // The file is named after the engine, so two engines in one test need different names.
  const fs::path script = test_support::test_root() / name;
  // The path stands between single quotes in the script, so it must not contain one. An empty path
  // leaves the wait out.
  std::string wait = release.empty() ? "" : "  while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n";
  // `read -d ''` takes input up to a NUL, and `IFS=` with `-r` keeps blanks and backslashes as
  // sent. `$$` stays the same for the life of one process, so equal numbers in two answers mean
  // the same process gave both.
  write_text(script, "#!/bin/bash\nwhile IFS= read -r -d '' text; do\n" + wait +
                         "  printf '%s from %s\\0' \"$text\" $$\n" + (once ? "  exit 0\n" : "") + "done\n");
  fs::permissions(script, fs::perms::owner_all);
  return {{script.string()}};
}

// Takes the last word, so "three from 4711" gives "4711". Without any blank, npos + 1 wraps to 0
// and the whole text comes back.
std::string answered_by(const std::string& translation) { return translation.substr(translation.rfind(' ') + 1); }

TEST(CaptionTranslator, OneProgramAnswersEveryCaptionInTurnWhileCallersNeverWait) {
  const fs::path release = test_support::test_root() / "release";
  Delivered delivered;
  auto translator = CaptionTranslator::start(stand_in_engine("held-engine", release), delivered.on_translation(),
                                             delivered.on_failure());
  ASSERT_TRUE(translator) << translator.error();
  // The engine holds its answer; adding returns all the same.
  for (std::uint64_t id = 1; id <= 3; ++id) (*translator)->add({"system", id, "caption " + std::to_string(id)});
  {
    // Nothing can have been answered yet, because the script is still polling for a file nobody
    // has written.
    std::lock_guard lock(delivered.mutex);
    EXPECT_TRUE(delivered.translations.empty());
  }
  // The script tests for existence alone, so an empty file is enough.
  write_text(release, "");
  ASSERT_TRUE(delivered.wait_for(3));
  std::set<std::string> engines;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [request, text] = delivered.translations[i];
    EXPECT_EQ(request.id, i + 1);
    EXPECT_TRUE(text.starts_with("caption " + std::to_string(i + 1) + " from ")) << text;
    engines.insert(answered_by(text));
  }
  EXPECT_EQ(engines.size(), 1u) << "one warm program, not one per caption";
}

TEST(CaptionTranslator, AnEngineThatEndsIsStartedAgainAndOneThatNeverAnswersIsGivenUpOnce) {
  // Ends after its first answer: the second caption is lost, the third gets a new program.
  Delivered delivered;
  // No release file, and `once` set: the script exits right after its first answer.
  auto translator = CaptionTranslator::start(stand_in_engine("answers-once", {}, true), delivered.on_translation(),
                                             delivered.on_failure());
  ASSERT_TRUE(translator) << translator.error();
  (*translator)->add({"mic", 1, "one"});
  // Waiting here makes sure the first answer has arrived before the captions that meet an ended
  // program are added.
  ASSERT_TRUE(delivered.wait_for(1));
  (*translator)->add({"mic", 2, "two"});
  (*translator)->add({"mic", 3, "three"});
  // Two and not three, because the second caption never gets an answer.
  ASSERT_TRUE(delivered.wait_for(2));
  (*translator)->finish(std::chrono::steady_clock::now() + 5s);
  ASSERT_EQ(delivered.translations.size(), 2u);
  EXPECT_EQ(delivered.translations[1].first.id, 3u);
  EXPECT_TRUE(delivered.translations[1].second.starts_with("three from ")) << delivered.translations[1].second;
  // Different process ids show that the third caption was answered by a new process.
  EXPECT_NE(answered_by(delivered.translations[0].second), answered_by(delivered.translations[1].second));
  EXPECT_TRUE(delivered.failures.empty());

  // A program that ends without ever answering: one failure, nothing more tried.
  Delivered broken;
  // `true` can be started, so start() succeeds; it then exits without reading anything.
  auto silent = CaptionTranslator::start({{"true"}}, broken.on_translation(), broken.on_failure());
  ASSERT_TRUE(silent) << silent.error();
  for (std::uint64_t id = 1; id <= 3; ++id) (*silent)->add({"system", id, "lost"});
  ASSERT_TRUE(broken.wait_for(0, 1));
  (*silent)->finish(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(broken.translations.empty());
  // Three captions were added, yet there is one message. Counting after finish() would also show a
  // late second one.
  ASSERT_EQ(broken.failures.size(), 1u);
  EXPECT_EQ(broken.failures[0], "The translator failed: the translator has ended.");

  auto missing = CaptionTranslator::start({{"/nonexistent/engine"}}, broken.on_translation(), broken.on_failure());
  // A program that cannot be executed is reported by start() itself.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not start /nonexistent/engine: ")) << missing.error();
}

TEST(CaptionTranslator, FinishingLeavesAStuckEngineBehindInTime) {
  // This file is never created, so the engine takes the first caption and loops without answering.
  const fs::path never = test_support::test_root() / "never-released";
  Delivered delivered;
  auto translator = CaptionTranslator::start(stand_in_engine("stuck-engine", never), delivered.on_translation(),
                                             delivered.on_failure());
  ASSERT_TRUE(translator) << translator.error();
  (*translator)->add({"system", 1, "waits forever"});
  (*translator)->add({"system", 2, "never tried"});
  // finish() takes a point in time, not a duration, so the same start serves for the deadline and
  // for the measurement.
  const auto started = std::chrono::steady_clock::now();
  (*translator)->finish(started + 300ms);
  // The grace, then the engine's half second to end before it is killed; generous for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Neither the caption in hand nor the queued one is delivered, and running out of time is not
  // reported as a failure.
  EXPECT_TRUE(delivered.translations.empty());
  EXPECT_TRUE(delivered.failures.empty());
}

}  // namespace
