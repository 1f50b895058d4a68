#pragma once
// The home folder at the start of a path, read as the shell reads it: "~" alone or before "/"
// stands for the home folder. The permission policy rates a file tool's path by this rule and the
// tools open the path by it, so both always mean the same file.

#include <optional>
#include <string>
#include <string_view>

namespace orv {

// `path` with a leading "~" or "~/…" put as `home` ("~/x" with home "/h" is "/h/x"); any other
// path unchanged ("a/~", "/~"). Nothing when the path starts with "~" and cannot be placed: the
// home folder is unknown (`home` absent), or it names another user's home ("~name/…"), which is
// never looked up.
std::optional<std::string> expand_home_prefix(std::string_view path, const std::optional<std::string>& home);

}  // namespace orv
