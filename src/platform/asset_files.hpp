// Local files for pages (asset://localhost/<percent-encoded absolute path>): which
// paths may be served and which bytes a Range header asks for. No GTK here, so the
// rules are tested without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::assets {

// Percent-decodes the URL path and resolves it (links followed). The file must exist,
// be a regular file, and its real path must lie inside the real `home`.
std::expected<std::filesystem::path, std::string> resolve(std::string_view url_path,
                                                          const std::filesystem::path& home);

// Inclusive byte positions.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeError { Unsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
// No range (nullopt) when the header is absent, not about bytes, or lists several
// ranges: the whole file is served then.
std::expected<std::optional<ByteRange>, RangeError> parse_range(std::string_view header, std::uint64_t size);

}  // namespace platform::assets
