#pragma once
// The interface's files, built into the executable Brotli-compressed, and their lookup.

#include "orv/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orv::host {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// The asset for a request path ("/" is "/index.html"; query and fragment are ignored).
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The asset's bytes, decompressed.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The media type for a file name, by its extension.
std::string_view mime_for_path(std::string_view path);

}  // namespace orv::host
