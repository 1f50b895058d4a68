/*
 * Checks a file against a detached signature in two Ed25519 steps that use the same key. The texts
 * are split into lines, their Base64 lines decoded and measured, and only then is the file read,
 * either whole or as a digest. The first step ties the signature to the file, the second ties the
 * trusted comment to that signature, and the comment is returned only after both hold. Failures
 * come back as error results, and OpenSSL objects are released by unique_ptr on each path.
 */
#include "workspace/minisign.hpp"

#include "orv/base64.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace orv::minisign {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The entries are views into text, so they must not outlive it. Blank lines inside the text are
  // kept, while a final line end adds no empty entry: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// True only when OpenSSL reports 1; a key that cannot be built or a failed setup counts as a
// mismatch. The caller must supply 64 readable signature bytes. The digest type stays null because
// Ed25519 does its own hashing and takes the message in one call.
bool ed25519_verify(const PublicKey& key, std::string_view message, const std::uint8_t* signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Holds the entire file in memory, which the one-call verification of an "Ed" signature needs.
Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::string data;
  in.seekg(0, std::ios::end);
  data.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  return data;
}

Result<std::string> blake2b512_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
  std::vector<char> buffer(1 << 20);
  // The last read normally comes up short and sets the fail and end flags, yet gcount still tells
  // how many bytes arrived, so they are hashed before the loop ends. Only bad() afterwards means a
  // real read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  std::string digest(64, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  digest.resize(len);
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string_view key_line;
  for (auto line : lines_of(text)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = base64::decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below. A text without a key line fails here too.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("invalid minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> verify_file(const std::filesystem::path& path, std::string_view signature_text, const PublicKey& key) {
  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return fail("invalid minisign signature");
  }
  auto sig = base64::decode(lines[1]);
  auto global = base64::decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. These size checks are what make
  // the fixed offsets and the 64-byte reads below valid.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("invalid minisign signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported minisign signature algorithm");
  // Comparing the key id first gives a clear message for a foreign key, before a large file is
  // read. The id itself proves nothing; the signature checks do.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return fail("the package is signed with another key than the one this program trusts");
  }
  const auto* signature = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  // For "ED" the signed message is the 64-byte digest, so the file is read in pieces of 1 MiB.
  auto message = algorithm == "ED" ? blake2b512_of_file(path) : read_whole(path);
  if (!message) return fail(message.error());
  if (!ed25519_verify(key, *message, signature)) return fail("the package's signature does not match its content");
  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  // The signed text is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix. A comment moved over from another signature therefore fails.
  std::string global_message(sig->data() + 10, 64);
  global_message.append(trusted);
  if (!ed25519_verify(key, global_message, reinterpret_cast<const std::uint8_t*>(global->data()))) {
    return fail("the signature's trusted comment has been altered");
  }
  return std::string(trusted);
}

}  // namespace orv::minisign
