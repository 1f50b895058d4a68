#pragma once
// The engines' manifests from the vendor service, their status answers and their downloads: a
// `.partial` file fetched in 2 MiB ranges and resumed from its length, checked against the
// manifest's SHA-256, then installed (the short-video package unpacked, an executable renamed
// into place with mode 0755) and recorded in version.txt.

#include "engines/engine_table.hpp"
#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace orv::engines {

inline constexpr std::uint64_t range_bytes = 2'097'152;

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in 64 KiB pieces. Errors
// "打开文件失败：{}", "读文件失败：{}".
Result<std::string> file_sha256(const std::filesystem::path& path);

// Where the vendor service is: its origin (https, or http on a loopback host only), checked.
using OriginSource = std::function<Result<std::string>()>;
OriginSource vendor_origin_source();

// GET {origin}{base path}/manifest.json within 20 s; the parsed value, whatever its type.
// Errors "拉取{label}清单失败：{}", "{label}清单 HTTP {status}", "解析{label}清单失败：{}".
Result<nlohmann::json> fetch_manifest(const EngineSpec& spec, const OriginSource& origin);

// The status answer {"downloading","installed",["needs_update"],["port"],"remote_version","version"}.
nlohmann::ordered_json engine_status(const EngineSpec& spec, const Places& places, const OriginSource& origin);

// Sends whole numbers from 0 to 100; failures to send are the sender's business.
using ProgressSink = std::function<void(int)>;

// The download of one engine (one at a time per engine; the cancel flag is read between ranges).
// Answers {"ok","version"} ({"ok","size","version"} for the knowledge-base engine) or
// {"already_installed","ok","version"}, or the engine's error text.
Result<nlohmann::ordered_json> download_engine(const EngineSpec& spec, const Places& places,
                                               const OriginSource& origin, const ProgressSink& progress);

}  // namespace orv::engines
