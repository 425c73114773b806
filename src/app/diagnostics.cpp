// Building the diagnostics text.
#include "app/diagnostics.hpp"

#include <deque>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace app::diagnostics {
namespace {

// Produces a plain-text report from system facts, settings and the end of a log. The functions
// share no state: os_text accepts the optional that read_os_release returns, and diagnostics_text
// takes the system and log texts ready-made, so those come first. An unreadable file gives an
// empty optional or a bracketed notice in place of an error.
std::string unquote(std::string_view value) {
  value = common::strings::trim_ascii(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Drops the backslash and keeps the next character as it is, so a\$b becomes a$b; a backslash
    // at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> read_os_release(const std::filesystem::path& path) {
  auto content = common::files::read_all(path);
  if (!content) return std::nullopt;
  std::optional<std::string> pretty, name, version;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // On a last line without a line feed, end + 1 would wrap to 0 and return the same text
    // forever; the empty view ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = common::strings::trim_ascii(line.substr(0, eq));
    auto value = unquote(line.substr(eq + 1));
    // An empty value counts as absent, so PRETTY_NAME="" still falls back to NAME and VERSION. Of
    // repeated keys, the last non-empty one wins.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (pretty) return pretty;
  // VERSION without NAME identifies no system, so the result is then empty.
  if (name && version) return *name + " " + *version;
  return name;
}

std::string_view architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string os_text(const std::optional<std::string>& system_name) {
  if (system_name && !common::strings::trim_ascii(*system_name).empty()) {
    return fmt::format("{} ({})", common::strings::trim_ascii(*system_name), architecture_name());
  }
  return fmt::format("linux ({})", architecture_name());
}

std::string log_tail(const std::optional<std::filesystem::path>& log_file) {
  if (!log_file) return "(log file location unavailable)";
  auto content = common::files::read_all(*log_file);
  if (!content || !common::utf8::is_valid(*content)) return fmt::format("(no log file at {})", log_file->string());
  // The views point into content, which must stay alive and unchanged until the lines are joined.
  std::deque<std::string_view> lines;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Dropping the oldest line at once keeps the deque within the limit: the 201st line pushes out
    // the first.
    if (lines.size() > kLogTailLines) lines.pop_front();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string diagnostics_text(const settings::AppSettings& settings, std::string_view version, std::string_view os,
                             std::string_view log_part) {
  constexpr std::string_view kTitle = "Tallowmere Diagnostics";
  std::string out;
  out += kTitle;
  out += '\n';
  out += std::string(kTitle.size(), '=');
  out += '\n';
  out += fmt::format("App version: {}\n", version);
  out += fmt::format("OS: {}\n", os);
  out += fmt::format("Engine: {}\n", settings.engine);
  out += fmt::format("Model: {}\n", settings.model);
  out += fmt::format("Language: {}\n", settings.language.value_or("auto"));
  out += '\n';
  out += fmt::format("--- Recent log (last {} lines) ---\n", kLogTailLines);
  out += log_part;
  return out;
}

}  // namespace app::diagnostics
