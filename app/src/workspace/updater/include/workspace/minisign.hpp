#pragma once
// Verification of minisign signatures (https://jedisct1.github.io/minisign/) with OpenSSL.
//
// A public key file is "untrusted comment: …" and a Base64 line of "Ed", an 8-byte key id and a
// 32-byte Ed25519 key. A signature file is an untrusted comment, a Base64 line of the algorithm
// ("Ed": Ed25519 over the file; "ED": over the file's BLAKE2b-512, minisign's default), the key id
// and the 64-byte signature, then "trusted comment: …" and a Base64 line of the global signature
// over the signature bytes followed by the trusted comment's text.

#include "orv/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from a public key file's text, or from its bare Base64 key line.
Result<PublicKey> parse_public_key(std::string_view text);

// Verifies the file at `path` against the signature file's text: the key id, the signature over
// the file (or its digest), and the global signature over the trusted comment. The answer on
// success is the trusted comment.
Result<std::string> verify_file(const std::filesystem::path& path, std::string_view signature_text, const PublicKey& key);

}  // namespace orv::minisign
