#pragma once
// How a built-in tool turns a path argument into the path it opens: absolute paths as given,
// others joined to the work directory (or left relative to the current directory without one).
// Nothing is normalised and nothing is looked up; containment is the permission gate's business.
//
// POSIX paths are the native form here; Windows forms are still understood as text: C:\x, C:/x,
// \\server\share\x and \\?\C:\x are absolute, "\x" goes to the work directory's drive or share,
// "C:x" replaces the work directory, and a Windows-looking work directory is joined with "\".

#include <optional>
#include <string>
#include <string_view>

namespace orv::tools {

std::string resolve_tool_path(std::string_view path, const std::optional<std::string>& work_dir);

}  // namespace orv::tools
