/*
 * Gathers folder paths, crash reports and log ends into one JSON text, and opens the log root in
 * the file manager. log_root is the base for logs_dir, the main log and the open command, while
 * the crash folder comes from crash_dir. newest_first orders a folder's entries, then
 * panic_content or tail_lines reads the chosen files. A missing folder or unreadable file leaves a
 * null, an empty text or an empty list in the bundle, so the rest is still delivered.
 */
#include "workspace/diagnostics.hpp"

#include "host/host_commands.hpp"
#include "orv/crash.hpp"
#include "orv/data_root.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

struct Entry {
  fs::path path;
  fs::file_time_type written;
};

// The folder's entries, newest first by last-write time (equal times keep the listing's order).
std::vector<Entry> newest_first(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    // An entry whose time cannot be read, such as a dangling link, stays in the list but sorts
    // last.
    if (time_ec) written = fs::file_time_type::min();
    entries.push_back({it->path(), written});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.written > b.written; });
  return entries;
}

// The strict dump in collect_diagnostics_bundle throws on bytes that are not UTF-8. A path holding
// such bytes becomes null here, so it does not cost the whole bundle.
nlohmann::json path_or_null(const std::optional<fs::path>& path) {
  if (!path || !text::is_valid_utf8(path->native())) return nullptr;
  return path->string();
}

}  // namespace

std::optional<fs::path> log_root(const platform::Host& host) {
  // The legacy folder is asked for only when no data root resolves; when both give nothing, the
  // callers see an empty optional.
  if (auto root = data_root::resolve_data_root(host)) return root;
  return data_root::legacy_data_dir(host);
}

std::optional<fs::path> logs_dir(const platform::Host& host) {
  auto root = log_root(host);
  if (!root) return std::nullopt;
  return *root / "logs";
}

std::vector<std::string> tail_lines(const fs::path& file, std::size_t n) {
  std::vector<std::string> lines;
  auto content = safe_file::read_whole(file);
  if (!content || !text::is_valid_utf8(*content)) return lines;
  std::string_view rest(*content);
  // Walk back from the end: only the kept lines are copied.
  std::size_t end = rest.size();
  // A closing newline ends the last line and does not start another: "a\nb\n" has two lines, while
  // a lone "\n" has one empty line.
  if (end > 0 && rest[end - 1] == '\n') --end;
  if (end == 0 && rest.empty()) return lines;
  std::vector<std::string_view> kept;
  for (;;) {
    if (kept.size() == n) break;
    // The search starts before end, the newline found last time. At end 0, as after the first
    // newline of "\na", end - 1 would wrap round and search the whole text again, so that case
    // counts as no newline found. For "a\nb\n" with n = 1, end is 3, the newline is at 1, and "b"
    // is kept.
    const auto nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = rest.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    kept.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // The lines were collected last to first, so they are copied out in reverse to restore the
  // file's order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) lines.emplace_back(*it);
  return lines;
}

std::string panic_content(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto content = safe_file::read_whole(file);
  if (!content || !text::is_valid_utf8(*content)) return {};
  if (content->size() <= max_panic_bytes) return *content;
  // If a three-byte character starts at offset 32,767, the cut falls before it and 32,767 bytes
  // remain. The marker comes on top of the limit.
  std::string out(text::cut_at_char_boundary(*content, max_panic_bytes));
  out += truncated_marker;
  return out;
}

Result<std::string> collect_diagnostics_bundle(const platform::Host& host, std::string_view collected_at) {
  const auto logs = logs_dir(host);
  const auto crash = crash::crash_dir(host);
  const auto root = log_root(host);

  nlohmann::json panics = nlohmann::json::array();
  if (crash) {
    const auto entries = newest_first(*crash);
    for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
      const auto name = entries[i].path.filename().string();
      // A file name that is not UTF-8 is replaced by an empty string for the strict dump; its
      // content is still reported.
      panics.push_back({{"file", text::is_valid_utf8(name) ? name : std::string()},
                        {"content", panic_content(entries[i].path)}});
    }
  }

  std::vector<std::string> recent_logs;
  if (logs) {
    for (const auto& entry : newest_first(*logs)) {
      const auto& p = entry.path;
      const auto name = p.filename().string();
      const auto dot = name.rfind('.');
      // The text after the last dot must be exactly "log": app.log passes, app.log.1 does not, and
      // neither does a file named just ".log". The first match is the newest one, and the loop
      // ends there even if it yields no lines.
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
      recent_logs = tail_lines(p, 200);
      break;
    }
  }

  std::vector<std::string> main_logs;
  if (root) {
    // The main log lies directly in the root, not in "logs", so the search above does not meet it.
    const fs::path main_log = *root / "calvane.log";
    std::error_code ec;
    if (fs::is_regular_file(main_log, ec)) main_logs = tail_lines(main_log, 300);
  }

  nlohmann::json bundle = {
      {"app_version", reported_version},
      {"arch", reported_arch},
      {"collected_at", collected_at},
      {"crash_dir", path_or_null(crash)},
      {"data_root", path_or_null(root)},
      {"logs_dir", path_or_null(logs)},
      {"os", reported_os},
      {"recent_logs", recent_logs},
      {"recent_main_logs", main_logs},
      {"recent_panics", std::move(panics)},
  };
  try {
    // The names and paths were cleared of invalid UTF-8 above, but collected_at comes from the
    // caller unchecked; a throw from dump becomes an error result.
    return bundle.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(std::string("序列化诊断包失败：") + e.what());
  }
}

void register_diagnostics_commands(host::CommandTable& table) {
  // Reads whole files: on a worker, answered when done.
  table.add({"collect_diagnostics", host::Runs::blocking, [](host::CommandContext&) -> host::Reply {
               auto bundle = collect_diagnostics_bundle(platform::system_host(), crash::local_time_text());
               if (!bundle) return fail(std::move(bundle).error());
               return host::JsonValue(std::move(*bundle));
             }});
  table.add({"open_logs_dir", host::Runs::blocking, [](host::CommandContext& ctx) -> host::Reply {
               // Opens the root itself, which holds "logs" and the main log, not the "logs" folder
               // inside it.
               auto root = log_root(platform::system_host());
               if (!root) return fail("无法定位日志目录");
               auto opener = ctx.state<host::FolderOpener>("app");
               if (!opener) return fail(std::move(opener).error());
               if (auto opened = (*opener)->open(*root); !opened) return fail(std::move(opened).error());
               return nullptr;
             }});
}

}  // namespace orv::workspace
