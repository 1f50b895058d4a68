/*
 * Looks up embedded files by request path, unpacks them, and builds the script-src part of a
 * page's content security policy. Lookups and page_policy pass the path through the same
 * normalisation, so "/" and "/index.html" name one page everywhere. For hashes, inline_scripts
 * cuts out script texts and sha256_source turns bytes into a policy source; page_policy gathers
 * the hashes already stored in the asset set and hands them to with_script_sources, which edits
 * the policy text. Nothing here keeps state between calls.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace orv::host {

namespace {

// The cut comes before the empty test, so "/?x=1" becomes "/" and then "/index.html". The result
// views either the caller's text or a literal, so it must not outlive the caller's text.
std::string_view request_key(std::string_view path) {
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  return path;
}

// Folds only the text to lower case, so word must already be lower case or it can never match.
bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (iequals_at(text, i, word)) return i;
  }
  return std::string_view::npos;
}

// Whether the attributes of a start tag (the text between "<script" and ">") name a src.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    const auto name_start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' && attrs[i] != '/') ++i;
    const auto name = attrs.substr(name_start, i - name_start);
    // The length test demands the whole name, so "srcset" and "data-src" do not count.
    if (name.size() == 3 && iequals_at(name, 0, "src")) return true;
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        // Skips a quoted value as a unit, so the word src inside title="a src b" is not taken for
        // an attribute name. An unclosed quote runs to the end and finishes the loop.
        const char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        ++i;
      } else {
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      }
    }
    if (name.empty() && i == name_start) ++i;
  }
  return false;
}

}  // namespace

// Scans linearly, so the entries may be in any order; the overload for a whole set needs them
// sorted.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  path = request_key(path);
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

const EmbeddedAsset* find_asset(const EmbeddedAssetSet& assets, std::string_view path) {
  path = request_key(path);
  // The packer stores entries sorted by path.
  const auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first entry not less than the path, which may be a different one, so
  // equality is still checked.
  return it != assets.entries.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the count written; a stream that decodes to
  // fewer bytes than declared is caught by comparing the two.
  std::size_t decoded = asset.size;
  const auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return fail("corrupt embedded asset");
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  const auto dot = path.rfind('.');
  // Only the text after the last dot counts, so "/app.min.js" gives "js". Without a dot the
  // extension is empty, matches no entry and falls to the octet-stream default.
  const auto ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry table[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},          {"wasm", "application/wasm"},
      {"txt", "text/plain"},        {"map", "application/json"},  {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},       {"wav", "audio/wav"},
      {"md", "text/markdown"},
  };
  for (const auto& e : table) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // 32 digest bytes encode to 4 * 11 = 44 characters, plus one for the terminating zero that
  // EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    // Comments hide what they contain.
    const auto open = ifind(html, "<script", at);
    const auto comment = html.find("<!--", at);
    // Whichever opens first wins: a comment ahead of the next script is skipped with any script
    // inside it, while a "<!--" within a script body stays part of that script's text.
    if (comment != std::string_view::npos && (open == std::string_view::npos || comment < open)) {
      const auto end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (open == std::string_view::npos) break;
    const auto after_name = open + 7;
    if (after_name < html.size() && !std::isspace(static_cast<unsigned char>(html[after_name])) && html[after_name] != '>' &&
        html[after_name] != '/') {
      at = after_name;  // "<scripts" or the like
      continue;
    }
    const auto tag_end = html.find('>', after_name);
    if (tag_end == std::string_view::npos) break;
    const auto close = ifind(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(html.substr(after_name, tag_end - after_name))) {
      // The text is copied untrimmed, since one changed space would change the hash. For
      // "<script>a()</script>", tag_end is 7 and close is 11, so 3 characters from 8 are taken:
      // "a()".
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close + 8;
  }
  return out;
}

std::string with_script_sources(std::string_view policy, std::span<const std::string_view> sources) {
  std::string out;
  bool found = false;
  std::size_t at = 0;
  // With <=, an empty policy or one ending in ";" still gets a pass over an empty last directive.
  while (at <= policy.size()) {
    auto end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = policy.substr(at, end - at);
    std::string piece(directive);
    auto trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    // The trailing space keeps "script-src-elem" from matching. Only the first script-src is
    // extended, as browsers ignore a repeated directive.
    if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
      found = true;
      for (const auto& s : sources) {
        piece += ' ';
        piece += s;
      }
    }
    out += piece;
    if (end == policy.size()) break;
    out += ';';
    at = end + 1;
  }
  // A new script-src replaces default-src for scripts, so 'self' is added to keep the page's own
  // files loadable. "img-src *" with source X becomes "img-src *; script-src 'self' X"; without
  // sources the policy comes back unchanged.
  if (!found && !sources.empty()) {
    out += out.empty() ? "script-src 'self'" : "; script-src 'self'";
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string page_policy(std::string_view policy, const EmbeddedAssetSet& assets, std::string_view page) {
  // Holds views into the asset set's strings; with_script_sources copies their text before this
  // returns.
  std::vector<std::string_view> sources(assets.script_hashes.begin(), assets.script_hashes.end());
  const auto key = request_key(page);
  for (const auto& p : assets.page_hashes) {
    if (p.page == key) sources.insert(sources.end(), p.hashes.begin(), p.hashes.end());
  }
  return with_script_sources(policy, sources);
}

}  // namespace orv::host
