// The page files compiled into the program: keyed by absolute URL path, each value
// Brotli-compressed, unpacked when served.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace config::pages {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const unsigned char> compressed;
  std::size_t size;  // unpacked
};

// Sorted by path.
std::span<const EmbeddedFile> files();

// Looks `path` up exactly after dropping a query or fragment ("capture.html?view=x"
// and "/capture.html" both find "/capture.html"); a path without its leading slash is
// taken from the root. Null when there is no such file.
const EmbeddedFile* find(std::string_view path);

std::expected<std::string, std::string> unpack(const EmbeddedFile& file);

}  // namespace config::pages
