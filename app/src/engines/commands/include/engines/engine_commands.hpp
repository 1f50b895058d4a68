#pragma once
// Registers the engines' commands: status and downloads (tasks; a download reports on its
// "onProgress" channel), the knowledge-base document commands and the background-music
// import (answered on a worker thread; a folder import may take ten minutes) and the download
// cancels (answered at once).

#include "engines/folders.hpp"
#include "host/command.hpp"
#include "host/host_paths.hpp"

namespace orv::engines {

// The engines' places as the host's paths give them, with the running program's folder.
Places host_places(std::shared_ptr<const host::HostPaths> paths);

void register_engine_commands(host::CommandTable& table);

}  // namespace orv::engines
