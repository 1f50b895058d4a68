/*
 * Runs the command: picks a reader by the file's extension, streams the entities into a report and
 * writes that as JSON with a final newline. Output starts only after the last entity was read, so
 * a parse error midway leaves the output stream untouched. Failures share one way out, a JSON
 * error object on the error stream and exit status 1.
 */
#include "drawscan/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "drawscan/dwg_reader.hpp"
#include "drawscan/dxf_reader.hpp"
#include "drawscan/takeoff_report.hpp"
#include "orv/text.hpp"

namespace drawscan {

namespace {

constexpr std::string_view kUsage = "用法: drawscan <文件路径.dwg|.dxf>";

// Closes a file descriptor on scope exit.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `text` and flushes; false when the stream refuses it.
bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  // Buffered bytes may fail to reach the file only at this point, so the flush counts as part of
  // the write.
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

int fail_with(std::FILE* err, std::string_view text) {
  write_all(err, error_object(text));
  return 1;
}

// Opens the drawing with the reader its format tag selects.
orv::Result<std::unique_ptr<EntityStream>> open_drawing(const std::string& path, const std::string& tag) {
  if (tag == "dwg") {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return orv::fail(std::string("DWG打开失败: ") + std::strerror(errno));
    // The descriptor is closed when this branch returns, before the first next(), so the stream
    // cannot read from it later.
    FileDescriptor file(fd);
    auto document = read_dwg(file.get());
    if (!document) return orv::fail("DWG解析失败: " + document.error());
    return document;
  }
  // Any tag but "dwg", the empty one included, ends up here.
  auto document = open_dxf_file(path);
  if (!document) return orv::fail("DXF解析失败: " + document.error());
  return document;
}

}  // namespace

// "/a/Plan.DWG/" gives "dwg"; "plan", "plan." and the hidden file ".dwg" give an empty tag.
std::string format_tag(std::string_view path) {
  // The file name: the last component, trailing separators ignored.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty() || path == "." || path == ".." || path == "/") return {};
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = path.substr(dot + 1);
  if (!orv::text::is_valid_utf8(extension)) return {};
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(extension.data(), static_cast<std::int32_t>(extension.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

int drawscan_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc < 2) return fail_with(err, kUsage);
  const std::string path = argv[1];
  const std::string tag = format_tag(path);

  auto document = open_drawing(path, tag);
  if (!document) return fail_with(err, document.error());

  TakeoffReport report(tag);
  Entity entity;
  for (;;) {
    auto more = (*document)->next(entity);
    if (!more) {
      const char* prefix = tag == "dwg" ? "DWG解析失败: " : "DXF解析失败: ";
      return fail_with(err, prefix + more.error());
    }
    if (!*more) break;
    report.add(entity);
  }

  std::string text = report.to_json();
  text.push_back('\n');
  if (!write_all(out, text)) {
    // Saved before another call can change errno; if it is zero, EIO stands in so the message
    // names an error.
    const int error = errno;
    return fail_with(err, std::string("报告写入失败: ") + std::strerror(error != 0 ? error : EIO));
  }
  return 0;
}

}  // namespace drawscan
