#pragma once
// The checks that guard a work directory received from the page.

#include "orv/result.hpp"

#include <filesystem>
#include <string_view>

namespace orv::workspace {

// Light check, no file-system access: not empty after trimming white space ("work_dir 不能为空"),
// no path component that is exactly ".." ("work_dir 含非法的父目录引用（..）").
Result<> check_work_dir(std::string_view work_dir);

// Strict check: the light one, then the canonical path of something that exists
// ("工作目录无效或不存在：{}"), which must not be a protected system folder
// ("不允许对系统关键目录执行快照操作"). Answers the canonical path.
Result<std::filesystem::path> validate_work_dir(std::string_view work_dir);

// Text with Unicode white space removed at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orv::workspace
