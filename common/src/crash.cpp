/*
 * Turns crashes into a text report that goes to standard error and, when a folder is configured,
 * to a file there. Fatal signals take one path, built on static buffers and direct system calls;
 * exceptions and std::terminate take another, which may allocate and lock. install_hook stores the
 * folder for both paths, gives the installing thread a signal stack and registers the handlers,
 * while threads begun through start_thread get their own SignalStack. When a library has since
 * replaced the signal handlers, reclaim_fatal_signals puts a chaining handler on top. Whichever
 * path claims the fatal report first also ends the process.
 */
#include "orv/crash.hpp"

#include "orv/data_root.hpp"
#include "orv/platform.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace orv::crash {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t utc_offset_seconds = 28'800;
constexpr std::string_view report_version = "0.9.9";
constexpr std::string_view target_os = "linux";
constexpr std::string_view non_text_payload = "<non-string panic payload>";

// ---- Async-signal-safe pieces (no allocation, no locks) ----

// A fixed buffer that text is appended to.
struct Buffer {
  char data[8192];
  std::size_t len = 0;
  void put(std::string_view s) noexcept {
    // Text that does not fit is cut without notice, so appending never writes past the array.
    const std::size_t n = s.size() < sizeof data - len ? s.size() : sizeof data - len;
    std::memcpy(data + len, s.data(), n);
    len += n;
  }
  void put_number(std::uint64_t v, int min_width) noexcept {
    // The largest 64-bit value has 20 decimal digits, so 24 are enough. Digits are produced last
    // first and then written in reverse.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    // Pads with leading zeros: 7 with a width of 2 becomes "07".
    for (int i = n; i < min_width; ++i) put("0");
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  void put_hex(std::uintptr_t v) noexcept {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  std::string_view view() const noexcept { return {data, len}; }
};

void write_fd(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Seconds since 1970 (UTC) → "YYYY-MM-DD HH:MM:SS" at UTC+8, into `out`.
void append_time_text(Buffer& out, std::int64_t unix_seconds) noexcept {
  // Times before 1970 are reported as 1970 itself, which keeps the divisions below free of
  // negative values.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t t = unix_seconds + utc_offset_seconds;
  std::int64_t days = t / 86'400;
  const std::int64_t secs = t % 86'400;
  // Days to civil date (proleptic Gregorian).
  days += 719'468;
  // The calendar repeats every 400 years, or 146,097 days, and years are counted from 1 March so
  // that a leap day comes last. For time 0 the shifted day count is 719,468, giving era 4, day
  // 135,080 within it, year 1969, day 306 of that year, and so 1 January.
  const std::int64_t era = days / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // above becomes 1970.
  if (month <= 2) ++year;
  out.put_number(static_cast<std::uint64_t>(year), 4);
  out.put("-");
  out.put_number(static_cast<std::uint64_t>(month), 2);
  out.put("-");
  out.put_number(static_cast<std::uint64_t>(day), 2);
  out.put(" ");
  out.put_number(static_cast<std::uint64_t>(secs / 3600), 2);
  out.put(":");
  out.put_number(static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out.put(":");
  out.put_number(static_cast<std::uint64_t>(secs % 60), 2);
}

// Lines 1 to 10 of the report.
void append_report_head(Buffer& out, std::string_view time_text, std::string_view location,
                        std::string_view message) noexcept {
  out.put("Calvane Panic 报告\n");
  out.put("=====================================================================\n");
  out.put("时间:    "), out.put(time_text), out.put("\n");
  out.put("位置:    "), out.put(location), out.put("\n");
  out.put("信息:    "), out.put(message), out.put("\n");
  out.put("版本:    "), out.put(report_version), out.put("\n");
  out.put("OS:      "), out.put(target_os), out.put("\n");
  out.put("arch:    "), out.put(platform::build_arch), out.put("\n");
  out.put("----------------------------------\n");
  out.put("Backtrace:\n");
}

void make_file_safe(char* s, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == ':') s[i] = '-';
    if (s[i] == ' ') s[i] = '_';
  }
}

// mkdir -p on a NUL-terminated path, in place.
void make_dirs(char* path) noexcept {
  // Starting after the first character keeps a leading '/' from being cut to an empty path.
  // Results of mkdir are ignored, since a folder that already exists also reports an error.
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0755);
    *p = '/';
  }
  ::mkdir(path, 0755);
}

// The hook's state. The folder is kept as plain bytes for the signal handler.
struct HookState {
  // The mutex guards `dir`, which ordinary reports copy. The signal handler must not lock, so it
  // reads `dir_bytes` instead, and only when `dir_set` is true.
  std::mutex mutex;
  std::optional<fs::path> dir;
  char dir_bytes[4096] = {};
  std::atomic<bool> dir_set{false};
};
HookState& hook() {
  static HookState* state = new HookState;  // never destroyed: faults may come during exit
  return *state;
}

// The id of the thread that owns the fatal report; 0 means unclaimed, as no thread has that id.
std::atomic<long> fatal_thread{0};

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Only one fatal report per process: a second faulting thread waits for the first to end the
// process; a fault inside the handler itself ends the process at once.
void claim_fatal_report() noexcept {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  long expected = 0;
  if (fatal_thread.compare_exchange_strong(expected, self)) return;
  // The claim is already ours, so this fault came from the reporting itself, and trying again
  // could loop.
  if (expected == self) ::_exit(fault_exit_status);
  for (;;) ::pause();
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  claim_fatal_report();
  static Buffer head;  // static: the faulting stack may be nearly exhausted
  static Buffer time_text;
  static Buffer message;
  static Buffer file;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  append_time_text(time_text, now.tv_sec);
  message.put("fatal signal ");
  message.put(signal_name(sig));
  message.put(" (");
  message.put_number(static_cast<std::uint64_t>(sig), 1);
  message.put(")");
  // A fault address exists only for faults the kernel raised (si_code > 0); for a signal sent with
  // kill or raise the field holds the sender's process id instead.
  if (info != nullptr && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)) {
    message.put(" at address ");
    message.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  append_report_head(head, time_text.view(), "<unknown>", message.view());

  static void* frames[128];
  const int depth = ::backtrace(frames, 128);

  auto& state = hook();
  if (state.dir_set.load()) {
    file.put(state.dir_bytes);
    // This terminator is not counted in `len`, so the next put overwrites it and the path
    // continues from there.
    file.data[file.len < sizeof file.data ? file.len : sizeof file.data - 1] = '\0';
    make_dirs(file.data);
    file.put("/panic-");
    // Only the time stamp is made file-safe; colons and spaces in the folder's own path must stay.
    const std::size_t stamp_at = file.len;
    file.put(time_text.view());
    make_file_safe(file.data + stamp_at, file.len - stamp_at);
    file.put(".log");
    // Here the terminator is appended as a counted character, because open needs a NUL-terminated
    // path.
    file.put(std::string_view("\0", 1));
    const int fd = ::open(file.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_fd(fd, head.view());
      ::backtrace_symbols_fd(frames, depth, fd);
      ::close(fd);
    }
  }
  // Standard error gets the report even when no folder is set or the file could not be opened.
  write_fd(2, head.view());
  ::backtrace_symbols_fd(frames, depth, 2);
  write_fd(2, "\n");
  ::_exit(fault_exit_status);
}

// A library's handler that ours replaced on top (WebKit's script engine installs its own, without
// an alternate stack). It goes first, so faults it owns stay its own; for any other fault it hands
// on to the handler it found, which is ours.
struct sigaction chained_actions[NSIG];
std::atomic<bool> chained_set[NSIG];

void on_chained_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (sig > 0 && sig < NSIG && chained_set[sig].load()) {
    const struct sigaction& prev = chained_actions[sig];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction != nullptr && prev.sa_sigaction != on_fatal_signal) {
        prev.sa_sigaction(sig, info, context);
        return;  // handled; or it called ours, which never returns
      }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Reached when no usable earlier handler was saved, for instance when the saved action was the
  // default or to ignore the signal.
  on_fatal_signal(sig, info, context);
}

bool is_our_handler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) &&
         (action.sa_sigaction == on_fatal_signal || action.sa_sigaction == on_chained_fatal_signal);
}

// ---- Ordinary reports ----

std::string location_text(const SourceLocation& where) {
  return std::string(where.file) + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
}

void write_report(std::string_view location, std::string_view message, std::string_view backtrace) {
  const std::string time_text = local_time_text();
  const std::string report = format_report(time_text, location, message, backtrace);
  std::optional<fs::path> dir;
  {
    auto& state = hook();
    std::lock_guard lock(state.mutex);
    // Copied under the lock so that the slow file work below runs without holding it.
    dir = state.dir;
  }
  if (dir) {
    // Failures to create the folder or open the file are not reported; the stream then discards
    // the text and the copy on standard error remains.
    std::error_code ec;
    fs::create_directories(*dir, ec);
    std::ofstream out(*dir / ("panic-" + file_safe_time_text(time_text) + ".log"), std::ios::binary | std::ios::trunc);
    out << report;
  }
  write_fd(2, report + "\n");
}

[[noreturn]] void on_terminate() {
  // Claimed before any reporting, so a fault while this report is being written ends the process
  // instead of starting a second report.
  claim_fatal_report();
  try {
    if (auto error = std::current_exception()) {
      report_exception(error, SourceLocation::current());
    } else {
      report("std::terminate called without an active exception");
    }
  } catch (...) {
  }
  ::_exit(fault_exit_status);
}

}  // namespace

std::optional<fs::path> crash_dir(const platform::Host& host) {
  // The resolved data root comes first, the legacy folder is the fallback, and with neither there
  // is no crash folder.
  if (auto root = data_root::resolve_data_root(host)) return *root / "crash";
  if (auto legacy = data_root::legacy_data_dir(host)) return *legacy / "crash";
  return std::nullopt;
}

std::string local_time_text(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  Buffer out;
  append_time_text(out, static_cast<std::int64_t>(secs));
  return std::string(out.view());
}

std::string local_time_text() { return local_time_text(std::chrono::system_clock::now()); }

std::string file_safe_time_text(std::string_view time_text) {
  std::string s(time_text);
  make_file_safe(s.data(), s.size());
  return s;
}

std::string format_report(std::string_view time_text, std::string_view location, std::string_view message,
                          std::string_view backtrace) {
  auto head = std::make_unique<Buffer>();
  append_report_head(*head, time_text, location, "");
  // The head buffer is fixed in size; a long message goes in whole through a string.
  std::string report(head->view());
  const std::string_view info_label = "信息:    \n";
  // The label ends with the line's newline, so the position one before its end places the message
  // on the same line.
  report.insert(report.find(info_label) + info_label.size() - 1, message);
  report += backtrace;
  report += "\n";
  return report;
}

std::string capture_backtrace() {
  void* frames[128];
  const int depth = ::backtrace(frames, 128);
  // The symbol array and its strings are one allocation, released by a single free. When it is
  // null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, depth), &std::free);
  std::string out;
  for (int i = 0; i < depth; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": show the readable name.
    const auto open = line.find('(');
    const auto plus = line.find('+', open);
    // Frames without a symbol name, such as "binary(+0x1f)", have nothing between the bracket and
    // the plus and stay as they are.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      std::unique_ptr<char, decltype(&std::free)> readable(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      // Names that are not mangled, such as those of C functions, fail to demangle and are kept
      // unchanged.
      if (status == 0 && readable) line.replace(open + 1, plus - open - 1, readable.get());
    }
    if (i > 0) out += "\n";
    out += std::to_string(i) + ": " + line;
  }
  return out;
}

// The backtrace is taken during construction, while the failing calls are still on the stack; at
// the catch site they would be unwound already.
Panic::Panic(const std::string& message, SourceLocation where)
    : std::runtime_error(message), where_(where), backtrace_(capture_backtrace()) {}

void panic(const std::string& message, SourceLocation where) { throw Panic(message, where); }

void install_hook(std::optional<fs::path> dir) {
  auto& state = hook();
  {
    std::lock_guard lock(state.mutex);
    state.dir = dir;
    const std::string bytes = dir ? dir->string() : std::string();
    // An empty path, or one of 4,096 bytes or more, turns off the file for fatal signals only;
    // ordinary reports still use `dir`.
    if (dir && !bytes.empty() && bytes.size() < sizeof state.dir_bytes) {
      std::memcpy(state.dir_bytes, bytes.c_str(), bytes.size() + 1);
      // Set after the copy, because the handler reads the bytes as soon as it sees the flag.
      state.dir_set.store(true);
    } else {
      state.dir_set.store(false);
    }
  }
  // Load the unwinder now: its first use may allocate, which a signal handler must not do.
  void* warm[4];
  (void)::backtrace(warm, 4);

  // The installing thread's signal stack, for its whole life.
  alignas(16) static char main_alt_stack[256 * 1024];
  stack_t st{};
  st.ss_sp = main_alt_stack;
  st.ss_size = sizeof main_alt_stack;
  ::sigaltstack(&st, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK runs the handler on the alternate stack, without which a stack overflow would leave
  // it no room to run.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(on_terminate);
}

void report(std::string_view message, SourceLocation where) {
  write_report(location_text(where), message, capture_backtrace());
}

// Rethrows the exception to learn its type. Panic must be caught before std::exception, from which
// it derives, to keep its own location and backtrace; for other types the throw point is unknown,
// so the boundary's location and a fresh backtrace stand in.
void report_exception(std::exception_ptr error, SourceLocation boundary) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    write_report(location_text(p.where()), p.what(), p.backtrace());
  } catch (const std::exception& e) {
    write_report(location_text(boundary), e.what(), capture_backtrace());
  } catch (const std::string& s) {
    write_report(location_text(boundary), s, capture_backtrace());
  } catch (const char* s) {
    write_report(location_text(boundary), s != nullptr ? std::string_view(s) : non_text_payload, capture_backtrace());
  } catch (...) {
    write_report(location_text(boundary), non_text_payload, capture_backtrace());
  }
}

SignalStack::SignalStack() : memory_(new char[size]) {
  stack_t current{};
  // A stack set up by someone else is left in place, and `installed_` is not set, so the
  // destructor will not disable it.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // the thread has one
  stack_t st{};
  st.ss_sp = memory_.get();
  st.ss_size = size;
  installed_ = ::sigaltstack(&st, nullptr) == 0;
}

// Signal stacks belong to a thread, so the object must be destroyed on the thread that created it.
// The stack is disabled here before `memory_` is freed.
SignalStack::~SignalStack() {
  if (!installed_) return;
  stack_t st{};
  st.ss_flags = SS_DISABLE;
  ::sigaltstack(&st, nullptr);
}

void reclaim_fatal_signals() noexcept {
  for (int sig : fatal_signals) {
    struct sigaction current {};
    // Skipping our own handlers makes repeated calls harmless; saving the chaining handler as its
    // own predecessor would make it call itself without end.
    if (::sigaction(sig, nullptr, &current) != 0 || is_our_handler(current)) continue;
    // The saved action and its flag must be in place before the new handler is installed, since a
    // signal may arrive right after.
    chained_actions[sig] = current;
    chained_set[sig].store(true);
    struct sigaction action {};
    action.sa_sigaction = on_chained_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

bool fatal_signals_reach_us() noexcept {
  for (int sig : fatal_signals) {
    struct sigaction current {};
    // A handler of ours without SA_ONSTACK also counts as a failure, because it could not report a
    // stack overflow.
    if (::sigaction(sig, nullptr, &current) != 0 || !is_our_handler(current) || !(current.sa_flags & SA_ONSTACK)) {
      return false;
    }
  }
  return true;
}

std::thread start_thread(std::function<void()> body, SourceLocation boundary) {
  return std::thread([body = std::move(body), boundary] {
    // Declared before the body runs, so the signal stack stays in place until the guarded call has
    // returned.
    SignalStack alt;
    run_guarded(body, boundary);
  });
}

int run_startup(const std::function<int()>& start, SourceLocation boundary) noexcept {
  int status = fault_exit_status;
  // When the guarded call reports failure, the fault status is returned; otherwise the caller gets
  // what `start` returned.
  if (!run_guarded([&] { status = start(); }, boundary)) return fault_exit_status;
  return status;
}

}  // namespace orv::crash
