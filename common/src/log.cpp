/*
 * Sends log records to a shared list of sinks: streams, callbacks or a file that rotates by size.
 * write() drops what enabled() rejects without taking the lock, then stamps the rest with the
 * current time and hands them to the sinks in turn under the registry's mutex. install() replaces
 * the list and add_sink() extends it under that same mutex, so a sink must not call them, or
 * flush(), from its own write: the mutex is not recursive.
 */
#include "orv/log.hpp"

#include "orv/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace orv::log {
namespace fs = std::filesystem;

namespace {

// The installed targets. Writes are serialised by one lock so sinks need none of their own.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Both atomics let enabled() decide without the mutex. any_sink says whether sinks holds
  // anything, so code that changes the list must update it too.
  std::atomic<int> max_level{static_cast<int>(Level::info)};
  std::atomic<bool> any_sink{false};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may log during exit
  return *r;
}

std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one static result between threads.
  gmtime_r(&secs, &tm);
  return tm;
}

class StreamSink final : public Sink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  void write(const Record& record) override {
    std::string line = format_line(record);
    line += '\n';
    (void)process::write_all(fd_, line);
  }

 private:
  int fd_;
};

class CallbackSink final : public Sink {
 public:
  explicit CallbackSink(std::function<void(Level, std::string_view, std::string_view)> fn) : fn_(std::move(fn)) {}
  // Runs under the registry's mutex, so a slow callback holds up other threads that log.
  void write(const Record& record) override { fn_(record.level, record.target, record.message); }

 private:
  std::function<void(Level, std::string_view, std::string_view)> fn_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(FileSinkOptions options) : options_(std::move(options)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  fs::path file_path() const { return options_.folder / (options_.stem + ".log"); }

  Result<> open() {
    const fs::path path = file_path();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(std::string(std::strerror(errno)));
    struct stat st {};
    // An existing file is appended to, so its present size must count towards the limit.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
  }

  void write(const Record& record) override {
    std::string line = format_line(record);
    line += '\n';
    // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates
    // first. An empty file is not rotated, so a line longer than the limit is written whole.
    if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
    if (fd_ < 0) return;
    if (process::write_all(fd_, line)) size_ += line.size();
  }

 private:
  // Moves the full file aside under a name that holds the rotation time, and begins a new one.
  // An existing file of that name (two rotations within one second) is never replaced.
  void rotate() {
    const std::tm tm = utc(options_.now());
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    fs::path rotated = options_.folder / (options_.stem + "_" + stamp + ".log");
    std::error_code ec;
    // symlink_status makes a dangling link count as taken too. The second rotation within one
    // second gets _1 after the stamp, the third _2.
    for (int n = 1; fs::exists(fs::symlink_status(rotated, ec)); ++n)
      rotated = options_.folder / (options_.stem + "_" + stamp + "_" + std::to_string(n) + ".log");
    // Renaming comes before closing: if it fails, fd_ is still open and size_ unchanged, so later
    // records try again.
    if (::rename(file_path().c_str(), rotated.c_str()) != 0) return;  // keep appending to the full file
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
    (void)open();
  }

  FileSinkOptions options_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(const Record& record) {
  const std::tm tm = utc(record.time);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(record.level), record.target,
                     record.message);
}

Result<std::shared_ptr<Sink>> make_file_sink(FileSinkOptions options) {
  if (!options.folder.empty()) {
    std::error_code ec;
    // A failure here is not returned by itself; it shows up when open() fails below.
    fs::create_directories(options.folder, ec);
  }
  auto sink = std::make_shared<FileSink>(std::move(options));
  if (auto opened = sink->open(); !opened) return fail(opened.error());
  return std::shared_ptr<Sink>(std::move(sink));
}

// The cast needs the values of Stream to equal the descriptor numbers.
std::shared_ptr<Sink> make_stream_sink(Stream stream) { return std::make_shared<StreamSink>(static_cast<int>(stream)); }

std::shared_ptr<Sink> make_callback_sink(std::function<void(Level, std::string_view, std::string_view)> fn) {
  return std::make_shared<CallbackSink>(std::move(fn));
}

void install(Config config) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(config.sinks);
  r.max_level.store(static_cast<int>(config.max_level));
  r.any_sink.store(!r.sinks.empty());
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.any_sink.store(true);
}

void set_max_level(Level level) noexcept { registry().max_level.store(static_cast<int>(level)); }

void uninstall() { install(Config{}); }

void flush() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& sink : r.sinks) sink->flush();
}

Result<> install_app_logging(const fs::path& folder) {
  Config config;
  FileSinkOptions options;
  options.folder = folder;
  auto file = make_file_sink(std::move(options));
  if (file) config.sinks.push_back(*file);
  config.sinks.push_back(make_stream_sink(Stream::standard_output));
  // Installed before the error is returned: when the log file cannot be opened, the standard
  // output sink still works.
  install(std::move(config));
  if (!file) return fail(file.error());
  return {};
}

void install_console_logging(Level max_level) {
  install({max_level, {make_stream_sink(Stream::standard_error)}});
}

bool enabled(Level level) noexcept {
  auto& r = registry();
  // Larger level values count as more detailed. Relaxed loads are enough because the list itself
  // is read under the mutex.
  return r.any_sink.load(std::memory_order_relaxed) &&
         static_cast<int>(level) <= r.max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level)) return;
  // A target that logs while writing would wait on itself: such records are dropped.
  thread_local bool writing = false;
  // The flag is per thread, so other threads wait for the mutex instead of losing their records.
  if (writing) return;
  writing = true;
  try {
    const Record record{level, target, message, std::chrono::system_clock::now()};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& sink : r.sinks) sink->write(record);
  } catch (...) {
    // A failing target never takes its caller down.
  }
  writing = false;
}

}  // namespace orv::log
