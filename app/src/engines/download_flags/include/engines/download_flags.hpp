#pragma once
// Per optional engine, two process-wide flags, both false at start and never stored:
// `downloading` (a download of that engine runs; taken by compare-and-exchange) and `cancel`
// (the user asked to stop it; set by the cancel commands, cleared when a download starts and
// read between ranges).

#include <atomic>

namespace orv::engines {

enum class Engine { reelkit, sheetkit, ffmpeg, rag };

struct DownloadFlags {
  std::atomic<bool> downloading{false};
  std::atomic<bool> cancel{false};
};

// The flags of one engine.
DownloadFlags& download_flags(Engine engine) noexcept;

// Sets the engine's cancel flag (a sequentially consistent exchange); the previous value.
bool request_cancel(Engine engine) noexcept;

}  // namespace orv::engines
