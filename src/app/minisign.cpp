// Minisign verification over libsodium.
#include "app/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <sodium.h>

namespace app::minisign {

namespace {

// Both prefixes end in a space that counts: a comment line without it is refused, and the text
// returned by verify starts right after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init answers 1 when the library is already set up, so only a negative result is fatal.
// call_once makes a second thread wait until the first has finished the set-up.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::string_view trim_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. Empty lines at the end are dropped, those
// in between are kept: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Four characters give three bytes; the extra 3 covers the remainder lost in the division. A
  // 56-character key line gets room for 45 bytes and uses 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, hence the check that it reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("not valid base64");
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("a public key is one base64 line");
  auto bytes = base64_decode(lines[0]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the fixed offsets of the copies below
  // rely on this check.
  if (!bytes || bytes->size() != 42) return std::unexpected("malformed public key");
  if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> parse_packaged_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("malformed public key");
  return parse_public_key(*file);
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::string_view message) {
  init_sodium();
  auto lines = lines_of(signature_file);
  // Four lines in fixed order: untrusted comment, signature, trusted comment, global signature. No
  // signature covers the first, and its text is never returned.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("malformed signature");
  }
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the bare
  // 64.
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("malformed signature");
  }
  const bool prehashed = signature->compare(0, 2, "ED") == 0;
  if (!prehashed && signature->compare(0, 2, "Ed") != 0) return std::unexpected("unsupported signature algorithm");
  // A matching id proves nothing by itself; it gives a clearer error before the signature check
  // decides.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the signature was made with another key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  int verified;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected("signature verification failed");

  // The global signature covers the signature bytes followed by the trusted comment.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed text leaves out the "trusted comment: " prefix and the '\r' that lines_of trimmed.
  std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("trusted comment verification failed");
  }
  return std::string(comment);
}

}  // namespace app::minisign
