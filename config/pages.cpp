/*
 * Finds a compiled-in page by URL path and unpacks it. The generated table is only read, and its
 * order by path is what makes the lookup work.
 */
#include "config/pages.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace config::pages {
namespace generated {
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace generated

std::span<const EmbeddedFile> files() { return {generated::kFiles, generated::kFileCount}; }

const EmbeddedFile* find(std::string_view path) {
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key;
  if (!path.starts_with('/')) key = "/";
  key += path;
  const auto all = files();
  // Gives the first entry not less than the key, which may be a different file, hence the equality
  // test below. An empty path becomes "/".
  const auto it = std::lower_bound(all.begin(), all.end(), key,
                                   [](const EmbeddedFile& f, const std::string& k) { return f.path < k; });
  if (it == all.end() || it->path != key) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> unpack(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly the recorded size, so longer data fails to decode and shorter data is
  // caught by comparing sizes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
    return std::unexpected(fmt::format("embedded file {} is damaged", file.path));
  }
  return out;
}

}  // namespace config::pages
