/*
 * Registers the plugin commands for app details, file access and opening URLs, and decides which
 * paths the page may reach. The page first names its work directories through
 * fs_declare_work_dirs, and the admitted ones go into both the shared WorkDirs list and the
 * grants. A file command takes an absolute path and looks for it in WorkDirs; a match is handled
 * by the *_beneath functions. Outside them, reads need a grant, mkdir is limited to the skills
 * scope and writes are refused. The handlers hold the context and the list by shared_ptr, so both
 * outlive registration.
 */
#include "host/plugin_commands.hpp"

#include "host/fs_access.hpp"
#include "host/json_text_reply.hpp"
#include "orv/log.hpp"
#include "orv/process.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace orv::host {

using orv::process::SpawnOptions;
using orv::process::Stdio;

namespace {

constexpr std::string_view log_target = "app_lib::plugins";

class XdgOpener final : public UrlOpener {
 public:
  // Success means xdg-open was started, not that a page was shown. The URL is an argv entry of its
  // own.
  Result<> open(const std::string& url) override {
    SpawnOptions options;
    options.argv = {"xdg-open", url};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    auto child = orv::process::spawn(options);
    if (!child) return fail(fmt::format("cannot run xdg-open: {}", child.error()));
    // The opener hands the URL to the desktop and ends; reap it without holding the caller.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
};

// The declared work directories: each as the page named it and as it really is.
struct WorkDir {
  // Normalised as text only, so links in it remain; paths from the page are matched against this
  // form too.
  std::filesystem::path given;
  std::filesystem::path real;
};

// Entries are added and not removed. The mutex lets handlers on different threads share the list.
class WorkDirs {
 public:
  void add(WorkDir d) {
    std::lock_guard lock(mutex_);
    // Both forms must match to count as a duplicate: one real folder named in two ways needs two
    // entries, so that paths in either spelling are found.
    for (const auto& w : dirs_) {
      if (w.real == d.real && w.given == d.given) return;
    }
    dirs_.push_back(std::move(d));
  }
  // The work directory (real form) and the part below it, when the path lies beneath one.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> locate(const std::filesystem::path& p) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : dirs_) {
      // With given /home/u/link and real /data/w, /home/u/link/a.txt yields /data/w and a.txt, so
      // later opens start from the real folder. Where directories nest, the one declared first
      // wins.
      for (const auto* base : {&w.given, &w.real}) {
        if (auto rel = relative_beneath(*base, p)) return std::pair{w.real, *rel};
      }
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WorkDir> dirs_;
};

Result<std::filesystem::path> absolute_arg(CommandContext& ctx) {
  ORV_TRY(text, ctx.args().text("path"));
  std::filesystem::path p(*text);
  // A relative path is refused because its meaning would depend on the process's current
  // directory.
  if (text->empty() || !p.is_absolute()) return fail(fmt::format("forbidden path: {}", *text));
  return p;
}

std::string forbidden(const std::filesystem::path& p) { return fmt::format("forbidden path: {}", p.string()); }

// A path outside the work directories: admitted by the list or a pick, as written and as it
// really is (a link inside the skills folder that leads elsewhere is refused).
Result<std::filesystem::path> scoped_read_path(const PluginContext& pc, const std::filesystem::path& p) {
  if (!pc.grants->readable(*pc.capability, p)) return fail(forbidden(p));
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a missing file can still
  // be checked. The resolved path is returned so that callers open what passed the second test.
  const auto real = std::filesystem::weakly_canonical(p, ec);
  if (ec || !pc.grants->readable(*pc.capability, real)) return fail(forbidden(p));
  return real;
}

JsonValue entries_json(const std::vector<DirEntry>& entries) {
  JsonValue out = JsonValue::array();
  for (const auto& e : entries) {
    out.push_back({{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}});
  }
  return out;
}

}  // namespace

std::shared_ptr<UrlOpener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

// These two keys belong to the write handler below, which accepts nothing outside a declared work
// directory; the two places must stay in step.
bool work_dir_only_key(std::string_view key) {
  return key == "plugin:fs|write_text_file" || key == "plugin:fs|write_file";
}

void register_plugin_commands(CommandTable& table, PluginContext context) {
  auto pc = std::make_shared<PluginContext>(std::move(context));
  auto dirs = std::make_shared<WorkDirs>();

  // app
  table.add({"plugin:app|version", Runs::now, [pc](CommandContext&) -> Reply { return JsonValue(pc->version); }});
  table.add({"plugin:app|name", Runs::now, [pc](CommandContext&) -> Reply { return JsonValue(pc->product_name); }});
  table.add({"plugin:app|identifier", Runs::now, [pc](CommandContext&) -> Reply { return JsonValue(pc->identifier); }});
  table.add({"plugin:app|shell_version", Runs::now, [pc](CommandContext&) -> Reply { return JsonValue(pc->version); }});
  table.add({"plugin:app|supports_multiple_windows", Runs::now, [](CommandContext&) -> Reply { return JsonValue(false); }});

  // The interface names its work directories (the current one, and those of its enabled
  // scheduled tasks); a directory stays admitted for the rest of the run.
  table.add({"fs_declare_work_dirs", Runs::blocking, [pc, dirs](CommandContext& ctx) -> Reply {
               ORV_TRY(list, ctx.args().text_list("dirs"));
               JsonValue admitted = JsonValue::array();
               for (const auto& d : *list) {
                 auto real = pc->validate_work_dir(d);
                 // One refused directory does not fail the call; the reply lists the admitted ones
                 // in the page's own spelling.
                 if (!real) {
                   orv::log::warn(log_target, "[fs] work directory refused: {}: {}", d, real.error());
                   continue;
                 }
                 dirs->add(WorkDir{std::filesystem::path(d).lexically_normal(), *real});
                 pc->grants->add_work_dir(*real);
                 admitted.push_back(d);
               }
               return admitted;
             }});

  // fs reads
  table.add({"plugin:fs|exists", Runs::blocking, [pc, dirs](CommandContext& ctx) -> Reply {
               ORV_TRY(p, absolute_arg(ctx));
               if (auto at = dirs->locate(*p)) return JsonValue(exists_beneath(at->first, at->second));
               ORV_TRY(real, scoped_read_path(*pc, *p));
               std::error_code ec;
               return JsonValue(std::filesystem::exists(*real, ec));
             }});
  // Shared by both read commands, so text and byte reads obey the same path rules and size limit.
  // Work directories are tried first and need no read grant here.
  auto read_text = [pc, dirs](CommandContext& ctx) -> Result<std::string> {
    ORV_TRY(p, absolute_arg(ctx));
    if (auto at = dirs->locate(*p)) return read_beneath(at->first, at->second, max_page_read_bytes);
    ORV_TRY(real, scoped_read_path(*pc, *p));
    return read_regular_file(*real, max_page_read_bytes);
  };
  table.add({"plugin:fs|read_text_file", Runs::blocking, [read_text](CommandContext& ctx) -> Reply {
               ORV_TRY(data, read_text(ctx));
               return JsonValue(std::move(*data));
             }});
  // The bytes as bytes (a JSON tree of them would take many times more).
  CommandSpec read_file{"plugin:fs|read_file", Runs::blocking, {}};
  // Answers through the responder, since the bytes do not travel as a JsonValue; the error path
  // returns at once so that only one answer is sent.
  read_file.deferred = [read_text](CommandContext& ctx, std::shared_ptr<Responder> responder) {
    auto data = read_text(ctx);
    if (!data) return responder->answer(fail(std::move(data).error()));
    answer_bytes(*responder, std::move(*data));
  };
  table.add(std::move(read_file));
  table.add({"plugin:fs|read_dir", Runs::blocking, [pc, dirs](CommandContext& ctx) -> Reply {
               ORV_TRY(p, absolute_arg(ctx));
               if (auto at = dirs->locate(*p)) {
                 ORV_TRY(entries, list_beneath(at->first, at->second));
                 return entries_json(*entries);
               }
               ORV_TRY(real, scoped_read_path(*pc, *p));
               // Listing a folder goes through the same beneath-open as the work directories.
               ORV_TRY(entries, list_beneath(*real, {}));
               return entries_json(*entries);
             }});
  table.add({"plugin:fs|mkdir", Runs::blocking, [pc, dirs](CommandContext& ctx) -> Reply {
               ORV_TRY(p, absolute_arg(ctx));
               const auto options = ctx.args().value("options");
               const bool recursive = options && options->is_object() && options->value("recursive", false);
               if (auto at = dirs->locate(*p)) {
                 ORV_TRY(done, mkdir_beneath(at->first, at->second, recursive));
                 return nullptr;
               }
               // In the skills scope: created beneath the nearest ".opencode/skills" folder.
               if (!path_in_skills_scope(*p)) return fail(forbidden(*p));
               std::filesystem::path base;
               std::filesystem::path rel;
               bool found = false;
               // Splits at the first ".opencode/skills": /w/.opencode/skills/a/b gives base
               // /w/.opencode/skills and rel a/b.
               for (const auto& part : p->lexically_normal()) {
                 if (found) {
                   rel /= part;
                 } else {
                   base /= part;
                   if (base.filename() == "skills" && base.parent_path().filename() == ".opencode") found = true;
                 }
               }
               if (rel.empty()) return nullptr;
               std::error_code ec;
               // The skills folder must already exist, as mkdir_beneath opens base as its root and
               // does not create it.
               if (!std::filesystem::is_directory(base, ec)) return fail(forbidden(*p));
               ORV_TRY(done, mkdir_beneath(base, rel, recursive));
               return nullptr;
             }});

  // fs writes: beneath a declared work directory only, through a temporary file and a rename.
  auto write = [dirs](CommandContext& ctx, bool bytes) -> Reply {
    ORV_TRY(p, absolute_arg(ctx));
    auto at = dirs->locate(*p);
    // A read grant does not help here: a picked file outside the work directories cannot be
    // written.
    if (!at) return fail(forbidden(*p));
    // text and decoded own bytes that data may point to, so they are declared outside the branches
    // and live until the write is done.
    std::string text;
    std::vector<std::uint8_t> decoded;
    std::string_view data;
    if (bytes) {
      ORV_TRY(b, ctx.args().byte_view("data", decoded));
      data = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    } else {
      ORV_TRY(t, ctx.args().text("data"));
      text = std::move(*t);
      data = text;
    }
    ORV_TRY(done, write_beneath(at->first, at->second, data));
    return nullptr;
  };
  table.add({"plugin:fs|write_text_file", Runs::blocking, [write](CommandContext& ctx) { return write(ctx, false); }});
  table.add({"plugin:fs|write_file", Runs::blocking, [write](CommandContext& ctx) { return write(ctx, true); }});

  // shell open: URLs of the open list only, through the one opener.
  table.add({"plugin:shell|open", Runs::now, [pc](CommandContext& ctx) -> Reply {
               ORV_TRY(path, ctx.args().text("path"));
               ORV_TRY(allowed, check_url(*pc->capability, UrlList::open, *path));
               ORV_TRY(opened, pc->opener->open(*path));
               return nullptr;
             }});
}

// Call this after the real handlers are registered: keys already in the table are skipped, and the
// rest of the capability's commands get a reply naming them as unavailable.
void register_unavailable_plugin_commands(CommandTable& table, const Capability& capability) {
  for (const auto& key : capability.commands) {
    if (table.find(key)) continue;
    table.add({key, Runs::now, [key](CommandContext&) -> Reply {
                 return fail(fmt::format("{} is not available in this build", key));
               }});
  }
}

std::optional<std::filesystem::path> local_page_to_open(const PathGrants& grants, std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    const std::string h(host);
    curl_free(host);
    if (!h.empty() && h != "localhost") return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK || !raw) return std::nullopt;
  const std::string decoded(raw);
  curl_free(raw);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  const std::filesystem::path given(decoded);
  if (!given.is_absolute()) return std::nullopt;
  std::error_code ec;
  // canonical fails for a missing file and resolves links, so the type, extension and location
  // tests below judge the target, not the link.
  const auto real = std::filesystem::canonical(given, ec);
  if (ec || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  auto ext = real.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".html" && ext != ".htm") return std::nullopt;
  for (const auto& dir : grants.work_dirs()) {
    const auto base = std::filesystem::canonical(dir, ec);
    if (ec) continue;
    const auto rel = real.lexically_relative(base);
    // Under base /w, /w/a.html gives a.html and is accepted; /x/a.html gives ../x/a.html and is
    // not.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return real;
  }
  return std::nullopt;
}

}  // namespace orv::host
