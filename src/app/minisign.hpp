// Verification of minisign signatures: the public key and the signature in their text forms, both
// signature algorithms ("ED", the message prehashed with BLAKE2b-512, and the legacy "Ed" over the
// message itself) and the global signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as one base64 line of a public-key file ("RWS..."), or the whole file (comment line and
// key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The key in the packaged form: the base64 form of a whole public-key file (152 characters).
std::expected<PublicKey, std::string> parse_packaged_public_key(std::string_view base64_file);

// Verifies `message` against the text of a signature file. On success, the trusted comment.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::string_view message);

// Standard base64 (with padding); nullopt-like error on anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace app::minisign
