// Apertium's modes and packages, and a pipeline of a mode's programs kept running.
#include "apertium.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sysaudio::apertium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A language under the codes that callers and mode names use: ISO 639-1 where there
// is one, then Apertium's own code (ISO 639-3 as a rule) and other names in use.
struct Language {
  // The canonical code: apertium_code returns this one, and kPackagedPairs is matched against it,
  // so a code used in that table needs a row here or its package is never found.
  std::string_view apertium;
  // Unused slots stay empty views, which the lookups have to skip. hbs fills all four, so a
  // language with a fifth name needs a larger array.
  std::array<std::string_view, 4> other_codes;
};

// The languages of the packaged pairs below and the subtitle targets.
constexpr Language kLanguages[] = {
    {"afr", {"af"}},        {"ara", {"ar"}},        {"arg", {"an"}},
    {"bel", {"be"}},        {"bre", {"br"}},        {"cat", {"ca"}},
    {"deu", {"de"}},        {"eng", {"en"}},        {"epo", {"eo"}},
    {"eus", {"eu"}},        {"fra", {"fr"}},        {"frp", {}},
    {"glg", {"gl"}},        {"hbs", {"sh", "sr", "hr", "bs"}},
    {"hin", {"hi"}},        {"ind", {"id"}},        {"isl", {"is"}},
    {"ita", {"it"}},        {"jpn", {"ja"}},        {"kor", {"ko"}},
    {"mkd", {"mk"}},        {"nld", {"nl"}},        {"oci", {"oc"}},
    {"pol", {"pl"}},        {"por", {"pt"}},        {"ron", {"ro"}},
    {"rus", {"ru"}},        {"spa", {"es"}},        {"srd", {"sc"}},
    {"szl", {}},            {"tha", {"th"}},        {"tur", {"tr"}},
    {"ukr", {"uk"}},        {"urd", {"ur"}},        {"vie", {"vi"}},
    {"zho", {"zh"}},        {"zlm", {"ms", "msa"}},
};

// One direction of one package. Codes are compared exactly, so a row must say "eng", not "en",
// even where the package's own name uses the short code, as in apertium-en-gl.
struct PackagedPair {
  std::string_view source;  // Apertium codes
  std::string_view target;
  std::string_view package;
};

// Debian 12's pair packages and the directions their modes translate, for the pairs
// into the subtitle targets (none reach Arabic, Chinese, German, Japanese, Korean,
// Thai, Turkish or Vietnamese). Several packages translate one way only.
constexpr PackagedPair kPackagedPairs[] = {
    {"afr", "nld", "apertium-afr-nld"}, {"bel", "rus", "apertium-bel-rus"}, {"ukr", "rus", "apertium-rus-ukr"},
    {"rus", "ukr", "apertium-rus-ukr"}, {"bre", "fra", "apertium-br-fr"},   {"cat", "fra", "apertium-fra-cat"},
    {"frp", "fra", "apertium-fra-frp"}, {"oci", "fra", "apertium-oci-fra"}, {"spa", "fra", "apertium-fr-es"},
    {"cat", "ita", "apertium-cat-ita"}, {"spa", "ita", "apertium-spa-ita"}, {"cat", "eng", "apertium-eng-cat"},
    {"glg", "eng", "apertium-en-gl"},   {"epo", "eng", "apertium-eo-en"},   {"eus", "eng", "apertium-eu-en"},
    {"hbs", "eng", "apertium-hbs-eng"}, {"isl", "eng", "apertium-isl-eng"}, {"mkd", "eng", "apertium-mkd-eng"},
    {"spa", "eng", "apertium-eng-spa"}, {"eng", "spa", "apertium-eng-spa"}, {"glg", "spa", "apertium-es-gl"},
    {"por", "spa", "apertium-es-pt"},   {"ron", "spa", "apertium-es-ro"},   {"eus", "spa", "apertium-eu-es"},
    {"fra", "spa", "apertium-fr-es"},   {"oci", "spa", "apertium-oc-es"},   {"arg", "spa", "apertium-spa-arg"},
    {"cat", "spa", "apertium-spa-cat"}, {"ita", "spa", "apertium-spa-ita"}, {"zlm", "ind", "apertium-ind-zlm"},
    {"szl", "pol", "apertium-pol-szl"}, {"spa", "por", "apertium-es-pt"},   {"cat", "por", "apertium-por-cat"},
    {"glg", "por", "apertium-pt-gl"},   {"urd", "hin", "apertium-urd-hin"},
};

// The part of a code that names the language, lower-cased; empty unless it is two
// to eight ASCII letters (so it can never reach outside the modes folder).
std::string language_part(std::string_view code) {
  // Without a separator the find gives npos and the whole code stays; "pt-BR" is cut to "pt"
  // before its length is checked.
  code = code.substr(0, code.find_first_of("-_"));
  if (code.size() < 2 || code.size() > 8) return {};
  std::string out;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
    // Setting bit 0x20 lower-cases an ASCII letter ('B' 0x42 becomes 'b' 0x62). It would alter
    // other characters, so the letter test has to come first.
    out.push_back(static_cast<char>(c | 0x20));
  }
  return out;
}

// Expects a code already lower-cased by language_part. The pointer leads into the constant table,
// so it stays valid; an empty or unknown code gives null.
const Language* language_of(std::string_view code) {
  for (const auto& language : kLanguages) {
    if (language.apertium == code) return &language;
    for (auto other : language.other_codes) {
      // Without the emptiness test, the empty string language_part returns for a bad code would
      // match the first row with an unused slot.
      if (!other.empty() && other == code) return &language;
    }
  }
  return nullptr;
}

// Every name a mode may use for the language, the caller's own first.
std::vector<std::string> mode_names(std::string_view code) {
  std::string part = language_part(code);
  if (part.empty()) return {};
  // The caller's code is kept even when the table lacks it, so an installed mode for an unlisted
  // language can still be found.
  std::vector<std::string> names{part};
  if (const Language* language = language_of(part)) {
    auto add = [&](std::string_view name) {
      // The caller's name comes up again in the table row and is added once: "sr" gives sr, hbs,
      // sh, hr, bs.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    add(language->apertium);
    for (auto other : language->other_codes) add(other);
  }
  return names;
}

std::optional<std::string_view> apertium_code(std::string_view code) {
  const Language* language = language_of(language_part(code));
  if (!language) return std::nullopt;
  return language->apertium;
}

// Characters that to_stream puts a backslash before. With '@' among them, an '@' from the caption
// comes back escaped and from_stream can tell it from the engine's mark.
constexpr std::string_view kSpecial = "\\[]^$/<>{}@";

// The single quote and '|' are not listed because pipeline_of handles them before asking. A '$'
// gets here only when it does not begin a whole-word $1 or $2.
bool is_shell_special(char c) { return std::string_view("\"\\`$;&<>()*?[]{}~#!=").find(c) != std::string_view::npos; }

}  // namespace

fs::path modes_dir() {
  const char* data = std::getenv("APERTIUM_DATADIR");
  // A variable that is set but empty counts as unset; otherwise the base would be an empty,
  // relative path.
  fs::path base = data && *data ? fs::path(data) : fs::path("/usr/share/apertium");
  return base / "modes";
}

// Tries the names in order, the source's in the outer loop: "en" to "es" looks for en-es, en-spa,
// eng-es, then eng-spa. A malformed code yields no names, so nothing is looked up.
std::optional<fs::path> find_mode(const fs::path& dir, std::string_view source, std::string_view target) {
  for (const auto& from : mode_names(source)) {
    for (const auto& to : mode_names(target)) {
      fs::path mode = dir / fmt::format("{}-{}.mode", from, to);
      std::error_code ec;
      // The error_code form does not throw, so a missing or unreadable folder simply means no
      // mode.
      if (fs::is_regular_file(mode, ec)) return mode;
    }
  }
  return std::nullopt;
}

// Direction matters: afr to nld has a row, nld to afr has none. The returned view points at a
// string literal and may be kept.
std::optional<std::string_view> package_for(std::string_view source, std::string_view target) {
  auto from = apertium_code(source), to = apertium_code(target);
  if (!from || !to) return std::nullopt;
  for (const auto& pair : kPackagedPairs) {
    if (pair.source == *from && pair.target == *to) return pair.package;
  }
  return std::nullopt;
}

std::string_view pair_status(const fs::path& dir, std::string_view source, std::string_view target) {
  // Looked up first, so an installed mode counts even when no packaged pair lists it.
  if (find_mode(dir, source, target)) return kInstalled;
  if (package_for(source, target)) return kNeedsDownload;
  return kUnsupported;
}

std::expected<std::vector<std::vector<std::string>>, std::string> pipeline_of(std::string_view mode_text) {
  std::vector<std::vector<std::string>> programs(1);
  std::string word;
  // Kept apart from word.empty() so that a quoted empty word ('') still becomes an argument.
  bool in_word = false;
  auto end_word = [&] {
    if (!in_word) return;
    in_word = false;
    if (word == "$1") {
      programs.back().push_back("-n");  // unknown words unmarked, as `apertium -u`
    } else if (word != "$2") {          // the tagger's option, absent as when apertium runs without -a
      programs.back().push_back(word);
    }
    word.clear();
  };
  for (std::size_t i = 0; i < mode_text.size(); ++i) {
    char c = mode_text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
    } else if (c == '|') {
      end_word();
      // Catches "a | | b" at the second bar; a bar at the very end is caught after the loop.
      if (programs.back().empty()) return std::unexpected(std::string("the mode has an empty step"));
      programs.emplace_back();
    } else if (c == '\'') {
      auto close = mode_text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(std::string("the mode has an unclosed quote"));
      // Appended rather than assigned, because quoted and plain parts join as in a shell: a'b c'd
      // is the one word "ab cd".
      word.append(mode_text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '$' && i + 1 < mode_text.size() && (mode_text[i + 1] == '1' || mode_text[i + 1] == '2') && !in_word &&
               (i + 2 == mode_text.size() || std::string_view(" \t\r\n|").find(mode_text[i + 2]) != std::string_view::npos)) {
      // Reached only when a blank, a bar or the end follows, so "$12" or "x$1" falls through to
      // the refusal below. The extra ++i steps over the digit.
      word = mode_text.substr(i, 2);
      in_word = true;
      ++i;
    } else if (is_shell_special(c)) {
      return std::unexpected(fmt::format("the mode needs a shell for '{}'", c));
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  end_word();
  // With the check at each bar, this ensures that each program has a first word. The insert at
  // begin() + 1 and the front() in Pipeline::start depend on it.
  if (programs.back().empty()) {
    if (programs.size() == 1) return std::unexpected(std::string("the mode is empty"));
    return std::unexpected(std::string("the mode has an empty step"));
  }
  // Every program flushes its output at each NUL, as `apertium -z` asks of them.
  for (auto& program : programs) program.insert(program.begin() + 1, "-z");
  // For example, "one $1 'a b' | two $2" gives {one, -z, -n, "a b"} and {two, -z}.
  return programs;
}

std::string to_stream(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and turn
    // into spaces. A NUL inside the text also becomes a space, so a request carries exactly one
    // NUL and gets one answer.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else {
      if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  out += "\n";
  out.push_back('\0');
  return out;
}

std::string from_stream(std::string_view answer) {
  std::string out;
  bool word_start = true;  // at the start of a word: where the engine puts its marks
  bool pending_blank = false;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    char c = answer[i];
    bool escaped = false;
    // A backslash that is the last character has nothing to escape and is kept as text.
    if (c == '\\' && i + 1 < answer.size()) {
      c = answer[++i];
      escaped = true;
    }
    bool blank = !escaped && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (blank) {
      // A blank is only noted here and written before the next kept character, so runs shrink to
      // one space and leading and trailing blanks vanish. "@foo  \@bar" plus a line feed becomes
      // "foo @bar".
      pending_blank = !out.empty();
      word_start = true;
      continue;
    }
    // word_start stays true, so several marks in a row are all dropped.
    if (!escaped && word_start && (c == '@' || c == '#')) continue;
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    word_start = false;
    out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pipeline

std::expected<std::unique_ptr<Pipeline>, std::string> Pipeline::start(
    const std::vector<std::vector<std::string>>& programs) {
  if (programs.empty()) return std::unexpected(std::string("the mode has no programs"));
  // The constructor is private, which rules out make_unique. On an early return below, the
  // destructor shuts down the programs already started.
  std::unique_ptr<Pipeline> pipeline(new Pipeline());
  common::UniqueFd previous_output;  // read end of the pipe into the next program
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const bool first = i == 0, last = i + 1 == programs.size();
    common::UniqueFd next_read, next_write;
    if (!last) {
      int fds[2];
      // Close-on-exec keeps these ends out of unrelated children; a stray copy of a write end
      // would keep the next program from seeing the end of its input.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
      next_read.reset(fds[0]);
      next_write.reset(fds[1]);
    }
    common::process::SpawnOptions options;
    options.stdin_mode = first ? common::process::Stream::Pipe : common::process::Stream::Fd;
    options.stdin_fd = previous_output.get();
    options.stdout_mode = last ? common::process::Stream::Pipe : common::process::Stream::Fd;
    options.stdout_fd = next_write.get();
    options.stderr_mode = common::process::Stream::Null;
    auto child = common::process::Child::spawn(programs[i], options);
    if (!child) return std::unexpected(fmt::format("could not start {}: {}", programs[i].front(), child.error().message));
    // Taken before the child is moved into programs_, so that resetting input_ alone closes the
    // first program's input.
    if (first) pipeline->input_ = child->take_stdin();
    pipeline->programs_.push_back(std::move(*child));
    // The two ends now live in the program; ours go, so an ending program is seen.
    previous_output = std::move(next_read);
  }
  pipeline->output_ = pipeline->programs_.back().stdout_fd();
  // Non-blocking because a writable pipe may have room for only part of a request; a blocking
  // write could hang while the programs wait for us to read their output.
  for (int fd : {pipeline->input_.get(), pipeline->output_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return pipeline;
}

Pipeline::~Pipeline() {
  // Must come before the waiting: the first program sees the end of its input and exits, which
  // closes the next one's input, and so on down the line.
  input_.reset();
  // At the end of their input the programs end by themselves; one that does not
  // (busy, or stuck) is killed by its handle.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  for (auto& program : programs_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is shared, so the whole wait is at most about 500 ms, however many programs
    // there are.
    if (left > 0ms) (void)program.wait_for(left);
  }
}

std::expected<std::string, std::string> Pipeline::translate(std::string_view text,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            int wake_fd) {
  // An empty input_ marks a pipeline whose programs were found to have ended.
  if (!input_) return std::unexpected(std::string("the translator has stopped"));
  const std::string request = to_stream(text);
  std::size_t written = 0;
  char buffer[4096];
  while (true) {
    // The request's NUL is its last byte, so no answer to it can be complete before all of it is
    // written.
    if (written == request.size()) {
      auto nul = received_.find('\0');
      if (nul != std::string::npos) {
        std::string answer = from_stream(std::string_view(received_).substr(0, nul));
        // Bytes after the NUL stay in received_ for the next call.
        received_.erase(0, nul + 1);
        return answer;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The late answer may still arrive, and a further call would take it for its own; hence a
    // pipeline that failed must be dropped.
    if (left <= 0ms) return std::unexpected(std::string("the translator did not answer in time"));
    pollfd fds[3] = {{output_, POLLIN, 0}, {wake_fd, POLLIN, 0}, {input_.get(), POLLOUT, 0}};
    // Once the request is out, the input is left out of the poll: an idle pipe is writable, so
    // poll would return at once and the loop would spin.
    nfds_t count = written < request.size() ? 3 : 2;
    // Capped at one second, which keeps the cast to int in range; the loop then works out the time
    // left anew.
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
    }
    // Tested before the pipes, so a stop wins over an answer arriving in the same round. The
    // descriptor is not read here and stays readable.
    if (fds[1].revents != 0) return std::unexpected(std::string("the translator was stopped"));
    if (count == 3 && fds[2].revents != 0) {
      ssize_t n = ::write(input_.get(), request.data() + written, request.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_.reset();
        return std::unexpected(std::string("the translator has ended"));
      }
    }
    // Any event counts, not just POLLIN: a hang-up alone leads to a read of 0 bytes, which reports
    // the end.
    if (fds[0].revents != 0) {
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        input_.reset();
        return std::unexpected(std::string("the translator has ended"));
      }
    }
  }
}

}  // namespace sysaudio::apertium
