#pragma once
// DWG reader entry point. It reads from a file the caller has opened and still owns.

#include <memory>

#include "drawscan/entity.hpp"
#include "orv/result.hpp"

namespace drawscan {

// Reads the DWG document behind the open file descriptor `fd`.
orv::Result<std::unique_ptr<EntityStream>> read_dwg(int fd);

}  // namespace drawscan
