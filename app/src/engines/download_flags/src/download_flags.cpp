/*
 * Holds one pair of atomic flags per engine and hands out references to them, so all callers in
 * the process share the same state.
 */
#include "engines/download_flags.hpp"

namespace orv::engines {

namespace {
DownloadFlags reelkit_flags;
DownloadFlags sheetkit_flags;
DownloadFlags ffmpeg_flags;
DownloadFlags rag_flags;
}  // namespace

DownloadFlags& download_flags(Engine engine) noexcept {
  switch (engine) {
    case Engine::reelkit: return reelkit_flags;
    case Engine::sheetkit: return sheetkit_flags;
    case Engine::ffmpeg: return ffmpeg_flags;
    case Engine::rag: return rag_flags;
  }
  return rag_flags;
}

// A true result means a cancel was already pending.
bool request_cancel(Engine engine) noexcept { return download_flags(engine).cancel.exchange(true); }

}  // namespace orv::engines
