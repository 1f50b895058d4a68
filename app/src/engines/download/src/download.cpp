/*
 * Fetches one engine from the vendor service and installs it. The manifest supplies version, size
 * and hash; if the installed copy already matches, nothing is transferred. Otherwise ranges are
 * appended to a .partial file whose length is the only record of progress, so a later call can
 * resume after a cancel or network failure. The finished file is hashed before it is installed,
 * and the version file is written last. A per-engine atomic flag admits one download at a time,
 * and another one read between ranges cancels it.
 */
#include "engines/engine_download.hpp"

#include "engines/reelkit_install.hpp"
#include "http/request.hpp"
#include "orv/log.hpp"
#include "vendor/vendor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orv::engines {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app_lib";

// Holds the engine's downloading flag for one download; released on every way out.
class DownloadingFlag {
 public:
  explicit DownloadingFlag(Engine engine) : flags_(download_flags(engine)) {
    bool expected = false;
    // Of two simultaneous calls, only one can change false to true; the other sees taken() as
    // false.
    taken_ = flags_.downloading.compare_exchange_strong(expected, true);
  }
  ~DownloadingFlag() {
    // A refused caller must not clear the flag, because it belongs to the download still running.
    if (taken_) flags_.downloading.exchange(false);
  }
  DownloadingFlag(const DownloadingFlag&) = delete;
  DownloadingFlag& operator=(const DownloadingFlag&) = delete;
  bool taken() const { return taken_; }

 private:
  DownloadFlags& flags_;
  bool taken_ = false;
};

// Owns one file descriptor. It can be closed early, and -1 marks it closed so that the destructor
// does not close it again.
class AppendFile {
 public:
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // offset > 0: open the existing file for appending; else create it empty.
  Result<> open(const fs::path& path, bool append) {
    // Append mode does not create the file: if the .partial vanished after its length was read,
    // opening fails instead of writing later bytes into an empty file.
    fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(std::string(std::strerror(errno)));
    return {};
  }
  Result<> write(std::string_view bytes) {
    // A write may accept only part of the bytes, so the loop goes on with the rest; an interrupted
    // call is simply repeated.
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct Manifest {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string file;
};

// Version, sha256 and size are required, and the first one missing or of the wrong type names the
// error. The file name is optional and has a default.
Result<Manifest> check_manifest(const nlohmann::json& m) {
  if (!m.is_object()) return fail(std::string("清单缺少 version"));
  Manifest out;
  auto v = m.find("version");
  if (v == m.end() || !v->is_string()) return fail(std::string("清单缺少 version"));
  out.version = v->get<std::string>();
  auto h = m.find("sha256");
  if (h == m.end() || !h->is_string()) return fail(std::string("清单缺少 sha256"));
  out.sha256 = h->get<std::string>();
  // Only a whole, non-negative number counts (1.5e6 and -1 do not).
  auto s = m.find("size");
  if (s == m.end() || !s->is_number_unsigned()) {
    if (s == m.end() || !s->is_number_integer() || s->get<std::int64_t>() < 0) return fail(std::string("清单缺少 size"));
  }
  out.size = s->get<std::uint64_t>();
  auto f = m.find("file");
  out.file = (f != m.end() && f->is_string()) ? f->get<std::string>() : "reelkit-windows-x64.zip";
  return out;
}

// The package engine stops at 95 to leave room for its unpacking steps. At 50 of 200 bytes it
// reports 23, the others 25. Size 0 is answered first to avoid dividing by zero.
int progress_of(const EngineSpec& spec, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return 100;
  const std::uint64_t scale = spec.engine == Engine::reelkit ? 95 : 100;
  // offset × scale never overflows for any file this side of 2^57 bytes.
  std::uint64_t p = offset * scale / size;
  if (spec.engine == Engine::rag) p = std::min<std::uint64_t>(p, 100);
  return static_cast<int>(std::min<std::uint64_t>(p, 255));
}

std::string range_read_error(const EngineSpec& spec, std::uint64_t offset, std::string_view text) {
  if (spec.engine == Engine::rag) return fmt::format("读取分片失败（offset {}）：{}", offset, text);
  return fmt::format("读取分片失败：{}", text);
}

std::string write_error(const EngineSpec& spec, std::uint64_t offset, std::string_view text) {
  switch (spec.engine) {
    case Engine::ffmpeg: return fmt::format("写入 .partial 失败：{}", text);
    case Engine::rag: return fmt::format("写入分片失败（offset {}）：{}", offset, text);
    default: return fmt::format("写入分片失败：{}", text);
  }
}

// A matching version alone is not enough. The unpacked package has no single file to hash, so its
// Python executable must be present; the other engines' executable is hashed again, so a damaged
// one is downloaded anew.
bool already_installed(const EngineSpec& spec, const Places& places, const fs::path& folder, const Manifest& m) {
  const auto version = read_version(folder);
  if (!version || *version != m.version) return false;
  if (spec.engine == Engine::reelkit) return reelkit_python_exe(places).has_value();
  const auto exe = folder / spec.final_name;
  if (!entry_exists(exe)) return false;
  auto hash = file_sha256(exe);
  return hash && *hash == m.sha256;
}

}  // namespace

Result<nlohmann::ordered_json> download_engine(const EngineSpec& spec, const Places& places,
                                               const OriginSource& origin, const ProgressSink& progress) {
  // Taken before the cancel flag is cleared, so a refused second call cannot wipe out a cancel
  // meant for the running download.
  DownloadingFlag flag(spec.engine);
  if (!flag.taken()) return fail(fmt::format("{}正在下载中", spec.label));
  // A cancel left from earlier would otherwise end this download at its first check. One that
  // arrives during the manifest fetch is kept.
  download_flags(spec.engine).cancel.store(false);
  auto report = [&](int value) {
    if (progress) progress(value);
  };

  const auto folder_opt = engine_folder(spec, places);
  if (!folder_opt) return fail(std::string("无法定位应用配置目录"));
  const auto folder = *folder_opt;
  {
    std::error_code ignored;  // the file operations below report their own failures
    fs::create_directories(folder, ignored);
  }
  const auto partial = folder / (spec.engine == Engine::reelkit ? std::string("reelkit-windows-x64.zip.partial")
                                                                 : fmt::format("{}.partial", spec.final_name));

  auto fetched = fetch_manifest(spec, origin);
  if (!fetched) return fail(fetched.error());
  auto manifest = check_manifest(*fetched);
  if (!manifest) return fail(manifest.error());

  auto answer = [&](bool already) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (already) out["already_installed"] = true;
    out["ok"] = true;
    if (!already && spec.engine == Engine::rag) out["size"] = manifest->size;
    out["version"] = manifest->version;
    return out;
  };
  if (already_installed(spec, places, folder, *manifest)) {
    report(100);
    return answer(true);
  }

  // The resume point: the length of the .partial, unless it is longer than the file.
  std::uint64_t offset = 0;
  {
    std::error_code ec;
    const auto length = fs::file_size(partial, ec);
    // A .partial of exactly the full size is accepted too: the loop below is then skipped and the
    // hash decides.
    if (!ec && length <= manifest->size) offset = length;
    if (offset == 0) remove_quietly(partial);
  }

  auto origin_text = origin();
  if (!origin_text) return fail(fmt::format("创建 HTTP 客户端失败：{}", origin_text.error()));
  const auto base = vendor::vendor_url(*origin_text, spec.base_path);
  const auto url = spec.engine == Engine::reelkit ? fmt::format("{}/{}", base, manifest->file)
                                                  : fmt::format("{}/{}-{}.exe", base, spec.url_stem, manifest->version);

  AppendFile file;
  if (auto opened = file.open(partial, offset > 0); !opened) {
    return fail(offset > 0 ? fmt::format("打开 .partial 失败：{}", opened.error())
                           : fmt::format("创建 .partial 失败：{}", opened.error()));
  }

  while (offset < manifest->size) {
    // Returning here leaves the .partial in place, so the next call continues from its length.
    if (download_flags(spec.engine).cancel.load()) return fail(std::string("下载已取消"));
    // Range ends are inclusive, hence the -1. A file of 5000000 bytes is asked for as 0-2097151,
    // 2097152-4194303 and 4194304-4999999.
    const auto end = std::min(manifest->size - 1, offset + range_bytes - 1);
    http::Request request;
    request.url = url;
    request.headers.push_back({"Range", fmt::format("bytes={}-{}", offset, end)});
    request.limits.total_timeout = spec.range_limit;
    // Never more than the bytes still missing: a longer answer is refused, memory stays bounded.
    const auto missing = manifest->size - offset;
    request.limits.max_body = missing;
    auto done = http::perform(std::move(request));
    if (done.stage == http::Performed::Stage::before_head || done.stage == http::Performed::Stage::cancelled) {
      return fail(fmt::format("下载分片失败（offset {}）：{}", offset, done.failure.text));
    }
    const auto status = done.response.head.status;
    if (status != 206) {
      // Without a 206 the body may start at byte 0, and appending it at a later offset would
      // corrupt the file. At offset 0 a plain 200 is fine: its body may hold the whole file, and
      // the loop ends after one pass.
      if (offset > 0) return fail(fmt::format("CDN 不支持断点续传（HTTP {}），请重试", vendor::status_text(status)));
      if (status < 200 || status > 299) {
        if (spec.engine == Engine::rag)
          return fail(fmt::format("下载分片 HTTP {}（offset {}）", vendor::status_text(status), offset));
        return fail(fmt::format("下载分片 HTTP {}", vendor::status_text(status)));
      }
    }
    // Checked after the status, so an error answer whose body also broke off is reported by its
    // HTTP status.
    if (done.stage == http::Performed::Stage::in_body) return fail(range_read_error(spec, offset, done.failure.text));
    if (done.response.body_cut) {
      return fail(range_read_error(spec, offset, fmt::format("answer longer than the {} bytes still missing", missing)));
    }
    // An empty answer while bytes are missing would ask the same range forever.
    if (done.response.body.empty()) return fail(range_read_error(spec, offset, "empty answer while bytes are missing"));
    if (auto written = file.write(done.response.body); !written) return fail(write_error(spec, offset, written.error()));
    // Advances by what arrived, not by what was asked, so a short answer is continued from the
    // right byte.
    offset += done.response.body.size();
    report(progress_of(spec, offset, manifest->size));
  }
  // Closed before installation, because Linux refuses to run a program that is still open for
  // writing.
  file.close();

  auto hash = file_sha256(partial);
  if (!hash) {
    remove_quietly(partial);
    if (spec.engine == Engine::rag) return fail(hash.error());
    return fail(fmt::format("{}完整性校验失败：{}", spec.label, hash.error()));
  }
  if (*hash != manifest->sha256) {
    // The damaged file has to go: at full length it would be resumed with nothing left to fetch
    // and fail the same check on each call.
    remove_quietly(partial);
    return fail(fmt::format("{}完整性校验失败（期望 {}，实际 {}），已删除损坏文件", spec.label, manifest->sha256, *hash));
  }

  if (spec.engine == Engine::reelkit) {
    report(96);
    // On failure the verified .partial stays, so the next call can go straight to hashing and
    // unpacking without a new transfer.
    if (auto installed = install_reelkit_package(partial, folder); !installed) {
      return fail(fmt::format("素材短片引擎解压失败：{}", installed.error()));
    }
    remove_quietly(partial);
    report(99);
  } else {
    // A downloaded engine is a program: it gets its execute bits before it takes its place.
    ::chmod(partial.c_str(), 0755);
    std::error_code ec;
    // Source and target share a folder, so the rename replaces an older executable in one step and
    // no half-written program appears under the final name.
    fs::rename(partial, folder / spec.final_name, ec);
    if (ec) {
      return fail(spec.engine == Engine::rag ? fmt::format("落地 exe 失败：{}", ec.message())
                                             : fmt::format("重命名失败：{}", ec.message()));
    }
  }

  {
    // Written only after the install: if the process stops earlier, the recorded version does not
    // match the new one and the next call does not take the engine for installed.
    const auto version_file = folder / version_file_name;
    const int fd = ::open(version_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    int err = errno;
    if (ok) {
      const auto n = ::write(fd, manifest->version.data(), manifest->version.size());
      if (n != static_cast<ssize_t>(manifest->version.size())) {
        ok = false;
        // A short write sets no errno, so EIO stands in for it.
        err = n < 0 ? errno : EIO;
      }
      // The descriptor is closed in either case, but a close error is recorded only if the write
      // succeeded, which keeps the first cause.
      if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
      }
    }
    // Only a warning, since the engine is already in place. Without a matching version file,
    // however, the next download call fetches it again.
    if (!ok) log::warn(log_target, "{} 写版本指纹失败（不影响使用）：{}", spec.log_tag, std::strerror(err));
  }
  // The knowledge-base engine is left out because its own scale already reaches 100 with the last
  // range.
  if (spec.engine != Engine::rag) report(100);
  return answer(false);
}

}  // namespace orv::engines
