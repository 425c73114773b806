/*
 * Maps a percent-encoded URL path to a regular file below the home folder, and a Range header to
 * the bytes it asks for. The two entry points share no state. `resolve` decodes first, then lets
 * the file system settle links and dot segments, and only then compares the path with the home
 * folder; that order matters, because each step judges the output of the one before. `parse_range`
 * separates a header it does not use, answered with an empty optional, from a range that cannot be
 * met, answered with an error.
 */
#include "platform/asset_files.hpp"

#include <charconv>
#include <system_error>

namespace platform::assets {
namespace fs = std::filesystem;
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters, so text ending in "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding because "%00" produces the byte; system calls would end the path there.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12x" fails, as does a value too large for 64 bits.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<fs::path, std::string> resolve(std::string_view url_path, const fs::path& home) {
  const auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::unexpected("not a file path");
  std::error_code ec;
  // canonical also fails for a path that does not exist, so the comparison below works on real
  // locations with no links or ".." left.
  const auto real = fs::canonical(fs::path(*decoded), ec);
  if (ec) return std::unexpected("no such file");
  const auto real_home = fs::canonical(home, ec);
  if (ec) return std::unexpected("no home folder");
  // Component by component: "/home/user2" is not inside "/home/user".
  auto file_it = real.begin();
  for (auto home_it = real_home.begin(); home_it != real_home.end(); ++home_it, ++file_it) {
    if (file_it == real.end() || *file_it != *home_it) return std::unexpected("outside the home folder");
  }
  // The path is the home folder itself.
  if (file_it == real.end()) return std::unexpected("not a file");
  if (!fs::is_regular_file(real, ec)) return std::unexpected("not a file");
  return real;
}

std::expected<std::optional<ByteRange>, RangeError> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  const auto spec = trim(header.substr(prefix.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    // The final n bytes.
    if (!parse_number(last_text, last)) return std::nullopt;
    // For a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole
    // file, 0 to 999.
    if (last == 0 || size == 0) return std::unexpected(RangeError::Unsatisfiable);
    const auto count = std::min(last, size);
    return ByteRange{size - count, size - 1};
  }
  if (!parse_number(first_text, first)) return std::nullopt;
  if (last_text.empty()) {
    // The test for 0 keeps size - 1 from wrapping around; an empty file is then refused below, as
    // no `first` is less than 0.
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_number(last_text, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) return std::unexpected(RangeError::Unsatisfiable);
  // `first` < `size` holds here, so size - 1 cannot wrap. For a size of 1000, "bytes=900-5000"
  // becomes 900 to 999, both ends included.
  return ByteRange{first, std::min(last, size - 1)};
}

}  // namespace platform::assets
