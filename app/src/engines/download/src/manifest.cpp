/*
 * Ties each engine to its fixed spec, fetches that engine's manifest from the vendor origin and
 * builds the status object that sets the local install against the vendor's version. engine_status
 * gathers the folder, version record, executable and download flag first, then calls
 * fetch_manifest. A failed fetch is not an error there: it leaves the remote version null, so the
 * local half is still reported. Nothing is kept between calls, so each status reads the disk and
 * asks for the manifest again.
 */
#include "engines/engine_download.hpp"

#include "http/request.hpp"
#include "orv/json.hpp"
#include "vendor/vendor.hpp"

#include <fmt/format.h>

namespace orv::engines {

namespace {

constexpr EngineSpec specs[] = {
    {Engine::reelkit, "/reelkit", "素材短片引擎", "[reelkit]", "", "", std::chrono::seconds(120)},
    {Engine::sheetkit, "/sheetkit", "高级表格引擎", "[sheetkit]", sheetkit_exe_name, "sheetkit", std::chrono::seconds(60)},
    {Engine::ffmpeg, "/video", "ffmpeg ", "[ffmpeg]", ffmpeg_exe_name, "ffmpeg", std::chrono::seconds(60)},
    {Engine::rag, "/rag", "知识库引擎", "[rag]", rag_exe_name, "calvane-rag-mcp", std::chrono::seconds(60)},
};

}  // namespace

// The table has static storage, so the returned reference stays valid for the whole run. A value
// with no row gets the first one.
const EngineSpec& engine_spec(Engine engine) {
  for (const auto& s : specs) {
    if (s.engine == engine) return s;
  }
  return specs[0];
}

std::optional<std::filesystem::path> engine_folder(const EngineSpec& spec, const Places& places) {
  switch (spec.engine) {
    case Engine::reelkit: return reelkit_dir(places);
    case Engine::sheetkit: return sheetkit_dir(places);
    case Engine::ffmpeg: return ffmpeg_dir(places);
    case Engine::rag: return rag_engine_dir(places);
  }
  return std::nullopt;
}

OriginSource vendor_origin_source() {
  return [] { return vendor::vendor_origin(); };
}

Result<nlohmann::json> fetch_manifest(const EngineSpec& spec, const OriginSource& origin_source) {
  // The engines are programs that will run here: only the checked vendor origin (https, or
  // plain http on a loopback host) is asked, redirects are not followed.
  auto origin = origin_source();
  if (!origin) return fail(fmt::format("拉取{}清单失败：{}", spec.label, origin.error()));
  http::Request request;
  request.url = vendor::vendor_url(*origin, std::string(spec.base_path) + "/manifest.json");
  request.limits.total_timeout = std::chrono::seconds(20);
  request.limits.max_body = 1u << 20;
  auto done = http::perform(std::move(request));
  // These two stages are reported by their failure text. A failure in a later stage goes on, so
  // that the HTTP status is judged before the body.
  if (done.stage == http::Performed::Stage::before_head || done.stage == http::Performed::Stage::cancelled) {
    return fail(fmt::format("拉取{}清单失败：{}", spec.label, done.failure.text));
  }
  // A body that could not be read whole counts as empty.
  const std::string body = (done.stage == http::Performed::Stage::done && !done.response.body_cut) ? done.response.body : "";
  const auto status = done.response.head.status;
  // With a cut body, a 404 is reported as 404, while a 200 goes on to the parser with empty text.
  if (status < 200 || status > 299) return fail(fmt::format("{}清单 HTTP {}", spec.label, vendor::status_text(status)));
  auto parsed = json::parse(body);
  if (!parsed) return fail(fmt::format("解析{}清单失败：{}", spec.label, parsed.error()));
  return std::move(*parsed);
}

nlohmann::ordered_json engine_status(const EngineSpec& spec, const Places& places, const OriginSource& origin) {
  const auto folder = engine_folder(spec, places);
  const auto version = read_version(folder);
  bool installed = false;
  // The rag executable may lie outside its engine folder, and reelkit counts as installed by its
  // nested python. The other two need their final file directly in the folder.
  switch (spec.engine) {
    case Engine::reelkit: installed = reelkit_python_exe(places).has_value(); break;
    case Engine::rag: installed = rag_engine_exe(places).has_value(); break;
    default: installed = folder && entry_exists(*folder / spec.final_name); break;
  }
  const bool downloading = download_flags(spec.engine).downloading.load();
  std::optional<std::string> remote;
  if (auto manifest = fetch_manifest(spec, origin); manifest && manifest->is_object()) {
    if (auto v = manifest->find("version"); v != manifest->end() && v->is_string()) remote = v->get<std::string>();
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["downloading"] = downloading;
  out["installed"] = installed;
  if (spec.engine == Engine::reelkit) {
    // Versions are compared for equality, not order: local "1.3" against remote "1.2" gives true.
    // An installed reelkit without a version record counts as outdated.
    out["needs_update"] = remote.has_value() && installed && (!version || *version != *remote);
    const auto port = read_reelkit_port(folder);
    out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  } else if (spec.engine == Engine::rag) {
    // Here a missing local version gives false, unlike reelkit.
    out["needs_update"] = remote.has_value() && version.has_value() && *version != *remote;
  }
  out["remote_version"] = remote ? nlohmann::ordered_json(*remote) : nlohmann::ordered_json(nullptr);
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace orv::engines
