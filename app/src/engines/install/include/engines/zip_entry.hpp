#pragma once
// Writing one archive entry below a folder, and the staging folder the entries go to, shared by
// the engine package install and the skill package install. The callers check the entry's name
// and the target's containment first.

#include "orv/result.hpp"
#include "orv/zip/zip.hpp"

#include <filesystem>
#include <string_view>

namespace orv::engines {

// A folder entry: the stored name ends with "/" or "\".
bool is_folder_entry(std::string_view stored_name);

// Whether `target` lies inside `folder`, compared by whole path components after removing "."
// and resolving ".." lexically.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& target);

// Writes an entry at `target`, its content read from `content` (the entry's open stream): a folder entry creates the folder and its
// parents; a file entry creates the parents, creates or truncates the file (never through a
// link) and streams the entry's content into it. A Unix-made regular file's execute bits are
// kept; nothing else of the archive's times or attributes is applied, and a link entry becomes a
// plain file holding the link's text, without execute bits. Errors: "创建子目录失败 {path}：{error}",
// "创建父目录失败 {parent}：{error}", "创建文件失败 {path}：{error}", "写文件失败 {path}：{error}"
// (a reader failure while streaming, such as a CRC mismatch, is the error of the last).
Result<> write_zip_entry(const zip::Entry& entry, zip::EntryReader& content, const std::filesystem::path& target);

// Whether anything (also a dangling link) is at `p`.
bool exists_here(const std::filesystem::path& p);

// Removes `p` and everything below it; a failure is ignored.
void remove_quietly(const std::filesystem::path& p);

// An empty staging folder at `staging`: what an interrupted install left there goes first.
// Error: "创建临时目录失败：{error}".
Result<> fresh_staging_folder(const std::filesystem::path& staging);

}  // namespace orv::engines
