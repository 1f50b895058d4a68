#pragma once
// The interface's files, built into the executable Brotli-compressed, their lookup, and the
// script hashes that the page's content security policy admits.

#include "orv/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// A page and the hashes of its inline scripts ("'sha256-<base64>'").
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Everything the packer made of one folder: the entries sorted by path, one hash per script
// file (.js, .mjs) of uncompressed bytes, and per HTML page the hashes of its inline scripts.
struct EmbeddedAssetSet {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_hashes;
};

// The asset for a request path ("/" is "/index.html"; query and fragment are ignored).
const EmbeddedAsset* find_asset(const EmbeddedAssetSet& assets, std::string_view path);
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The asset's bytes, decompressed.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The media type for a file name, by its extension.
std::string_view mime_for_path(std::string_view path);

// "'sha256-" + Base64 of the SHA-256 of the bytes + "'", a content-security-policy source.
std::string sha256_source(std::string_view bytes);

// The text of every inline script (a <script> element without a src attribute) of an HTML page,
// exactly as the browser hashes it.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy with sources added to its script-src directive; other directives stay as written.
std::string with_script_sources(std::string_view policy, std::span<const std::string_view> sources);

// The policy an HTML page is served with: every script hash and the page's inline-script hashes
// added to script-src.
std::string page_policy(std::string_view policy, const EmbeddedAssetSet& assets, std::string_view page);

}  // namespace orv::host
