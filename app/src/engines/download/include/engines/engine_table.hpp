#pragma once
// What tells the four optional engines apart: folders, names, vendor paths and wording.

#include "engines/download_flags.hpp"
#include "engines/folders.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace orv::engines {

struct EngineSpec {
  Engine engine;
  std::string_view base_path;   // under the vendor origin: "/reelkit", "/sheetkit", "/video", "/rag"
  std::string_view label;       // in the messages: "素材短片引擎", "高级表格引擎", "ffmpeg ", "知识库引擎"
  std::string_view log_tag;     // "[reelkit]", "[sheetkit]", "[ffmpeg]", "[rag]"
  std::string_view final_name;  // the executable (empty for the unpacked short-video engine)
  std::string_view url_stem;    // download URL "{base}/{stem}-{version}.exe" of a single-file engine
  std::chrono::seconds range_limit;
};

const EngineSpec& engine_spec(Engine engine);

// The engine's folder: reelkit_dir, sheetkit_dir, ffmpeg_dir or rag_dir + bin.
std::optional<std::filesystem::path> engine_folder(const EngineSpec& spec, const Places& places);

}  // namespace orv::engines
