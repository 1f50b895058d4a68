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

#include "orv/result.hpp"

namespace orv::tools {

std::string resolve_tool_path(std::string_view path, const std::optional<std::string>& work_dir);

// The reason a path starting with "~" cannot be opened.
inline constexpr std::string_view kHomeUnplaced = "无法展开开头的 ~（只认 ~ 与 ~/，且需设置 HOME）";

// The file a file tool's `path` argument names: a leading "~" or "~/" is the home folder ($HOME),
// by the one rule the permission policy rates the call with (orv::expand_home_prefix), then
// resolve_tool_path. Fails with kHomeUnplaced when the "~" cannot be placed ("~name", no HOME),
// where the policy, too, knows no path.
orv::Result<std::string> tool_file_path(std::string_view path, const std::optional<std::string>& work_dir);

}  // namespace orv::tools
