/*
 * Admits a file by its canonical path, opens it and hands its bytes to the page. open_preview_file
 * does the checks and yields a descriptor with a running count; both the streaming and the
 * whole-file route then read through read_preview_piece, which keeps the count and enforces the
 * limit. The command prefers a stream and falls back to a single answer when none can be opened.
 */
#include "workspace/preview.hpp"

#include "host/host_paths.hpp"
#include "host/json_text_reply.hpp"
#include "orv/data_root.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A path written "/a/b/" ends in an empty component that "/a/b/c" lacks at that place;
    // stopping here lets them match.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    // Comparing whole components keeps "/a/bc" out of "/a/b", which a text prefix test would let
    // in.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<PreviewFile> open_preview_file(std::string_view path, const std::optional<std::string>& work_dir,
                                      const std::optional<fs::path>& data_root) {
  if (path.empty() || path.front() != '/') return fail("预览路径必须是绝对路径");
  std::error_code ec;
  // Links and ".." are resolved before the folder check, so a link inside the work directory is
  // judged by where it leads.
  const fs::path file = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail(fmt::format("文件不存在或不可读: {}", ec.message()));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("目标不是文件");

  bool allowed = false;
  // A blank work directory counts as none given; one that does not resolve admits nothing, and the
  // data root is still tried.
  if (work_dir && !text::trim_unicode_space(*work_dir).empty()) {
    if (auto dir = canonical_or_none(fs::path(*work_dir))) allowed = lies_inside(file, *dir);
  }
  if (!allowed && data_root) {
    if (auto root = canonical_or_none(*data_root)) allowed = lies_inside(file, *root);
  }
  if (!allowed) {
    log::warn("app_lib::agent::commands", "[preview] 拒绝越界读取: {}", data_root::path_text(file));
    return fail("仅允许预览工作目录或应用数据目录内的文件");
  }

  // The descriptor that is read is the one checked: a FIFO put in the file's place never blocks.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW gives ELOOP when the last component has become a symbolic link since it was
    // resolved.
    if (errno == ELOOP) return fail("目标不是文件");
    return fail(fmt::format("读取文件信息失败: {}", errno_text(errno)));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("读取文件信息失败: {}", errno_text(errno)));
  // Repeated on the open descriptor because the path may name something else by now than at the
  // stat above; the size is taken from here too.
  if (!S_ISREG(st.st_mode)) return fail("目标不是文件");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_preview_bytes) {
    // The division rounds down: 157,286,400 bytes are reported as 150MB. A file of exactly the
    // limit is let through.
    return fail(fmt::format("文件 {}MB 超过预览上限 100MB，请用外部软件打开", size / 1'048'576));
  }
  return PreviewFile{std::move(fd), size};
}

Result<std::size_t> read_preview_piece(PreviewFile& file, char* into, std::size_t room) {
  // The file may have grown since it was checked: read on, within the limit.
  room = static_cast<std::size_t>(std::min<std::uint64_t>(room, max_preview_bytes - file.read));
  if (room == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("读取文件失败: {}", errno_text(errno)));
    }
    file.read += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Result<std::string> read_whole_preview(PreviewFile& file) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(file.size));
  std::size_t done = 0;
  for (;;) {
    // A full buffer does not prove the end was reached, and a read with no room would look like
    // one. A 10-byte file fills 10, grows to 65546, reads 0 and is cut back to 10.
    if (done == bytes.size()) {
      if (bytes.size() >= max_preview_bytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, max_preview_bytes));
    }
    auto n = read_preview_piece(file, bytes.data() + done, bytes.size() - done);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    done += *n;
  }
  bytes.resize(done);
  return bytes;
}

Result<std::string> read_preview_file(std::string_view path, const std::optional<std::string>& work_dir,
                                      const std::optional<fs::path>& data_root) {
  auto file = open_preview_file(path, work_dir, data_root);
  if (!file) return fail(std::move(file).error());
  return read_whole_preview(*file);
}

namespace {

// Sends the file in pieces as they are read: the page has the first bytes at once, and neither
// side holds the whole file twice.
void stream_preview_file(PreviewFile file, host::ByteStream& stream) {
  constexpr std::size_t piece = 1u << 20;
  for (;;) {
    // A fresh buffer per round, because write takes the previous one over.
    std::string bytes(piece, '\0');
    auto n = read_preview_piece(file, bytes.data(), bytes.size());
    // Earlier pieces may already have been sent, so a read failure is reported through the
    // stream's finish and not as a separate answer.
    if (!n) return stream.finish(fail(std::move(n).error()));
    if (*n == 0) return stream.finish({});
    bytes.resize(*n);
    if (!stream.write(std::move(bytes))) return;  // the page is gone
  }
}

}  // namespace

void register_preview_commands(host::CommandTable& table) {
  // The plain handler stays empty; the deferred one set below answers through the responder, which
  // is what allows streaming.
  host::CommandSpec spec{"preview_read_file", host::Runs::task, {}};
  spec.deferred = [](host::CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
    auto path = ctx.args().text("path");
    if (!path) return responder->answer(fail(std::move(path).error()));
    auto work_dir = ctx.args().opt_text("workDir");
    if (!work_dir) return responder->answer(fail(std::move(work_dir).error()));
    std::optional<fs::path> root;
    // Without the "app" state there is no data root, and only files in the work directory can be
    // admitted.
    if (auto paths = ctx.state<host::HostPaths>("app")) root = (*paths)->resolve_data_root();
    auto file = open_preview_file(*path, *work_dir, root);
    if (!file) return responder->answer(fail(std::move(file).error()));
    // The file is moved only when a stream was opened, so the fallback below still owns it,
    // unread.
    if (auto stream = host::open_byte_stream(*responder, file->size)) return stream_preview_file(std::move(*file), *stream);
    auto bytes = read_whole_preview(*file);
    if (!bytes) return responder->answer(fail(std::move(bytes).error()));
    host::answer_bytes(*responder, std::move(*bytes));
  };
  table.add(std::move(spec));
}

}  // namespace orv::workspace
