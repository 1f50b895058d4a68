#pragma once
// Crash reports: a plain-text report in the crash folder ("panic-<time>.log") and on standard
// error whenever work fails in a way nothing can handle.
//
// - An exception that escapes a thread's or task's work is caught at that boundary (`run_guarded`,
//   `start_thread`): the report is written and only that work ends; the process goes on.
// - A start-up failure on the main thread (`run_startup`): the report, then exit status 101.
// - A fatal signal (segmentation fault, abort, ...) or an exception that reaches std::terminate:
//   the report, written with async-signal-safe calls only, then exit status 101.
//
// Throw `orv::crash::Panic` (or call `panic`) for an unrecoverable fault: it carries the source
// location and the stack of the place that raised it. Ordinary failures travel as Result values.

#include "orv/platform.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#if !defined(__clang__)
#include <source_location>
#endif

namespace orv::crash {

// Where in the source something happened (std::source_location is not usable under clang 14
// with libstdc++ 12, which the fuzz build uses).
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return {file, line, column};
  }
#else
  static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
    return {where.file_name(), where.line(), where.column()};
  }
#endif
};

// The exit status of a process ended by a fatal fault.
inline constexpr int fault_exit_status = 101;

// The crash folder: "crash" under the data root (resolution only), else under the legacy folder.
std::optional<std::filesystem::path> crash_dir(const platform::Host& host = platform::system_host());

// "YYYY-MM-DD HH:MM:SS" at the fixed offset UTC+8 (no daylight saving); a time before 1970
// counts as 1970-01-01 00:00:00 UTC.
std::string local_time_text();
std::string local_time_text(std::chrono::system_clock::time_point time);

// The time text made safe for a file name: ':' → '-', ' ' → '_'.
std::string file_safe_time_text(std::string_view time_text);

// The report's text (every line ended by a line feed).
std::string format_report(std::string_view time_text, std::string_view location, std::string_view message,
                          std::string_view backtrace);

// The calling thread's stack, one frame a line (no final line feed).
std::string capture_backtrace();

// An unrecoverable fault raised on purpose.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, SourceLocation where = SourceLocation::current());
  const SourceLocation& where() const noexcept { return where_; }
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  SourceLocation where_;
  std::string backtrace_;
};
[[noreturn]] void panic(const std::string& message, SourceLocation where = SourceLocation::current());

// Installs the process-wide hook with the crash folder computed once by the caller (normally
// `crash_dir()` at the very start of main): fatal-signal handlers, the std::terminate handler,
// and the folder used by every later report. Calling it again replaces the folder.
void install_hook(std::optional<std::filesystem::path> dir);

// Puts the fatal-signal handlers back on top where a library replaced them (WebKit's script
// engine installs its own SIGSEGV handler, without an alternate stack, so a stack overflow would
// end the process with no report). The library's handler stays first in line for the faults it
// owns and hands the others on to ours. Call after such a library has started; idempotent.
void reclaim_fatal_signals() noexcept;
// Whether every fatal signal reaches our handler on an alternate stack.
bool fatal_signals_reach_us() noexcept;

// An alternate signal stack for the calling thread while it lives (none is added when the thread
// has one), so the fatal-signal handler can report the thread's own stack overflow. Every thread
// the program starts holds one; `start_thread` does it by itself.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  static constexpr std::size_t size = 256 * 1024;
  std::unique_ptr<char[]> memory_;
  bool installed_ = false;
};

// Writes one report (file when the hook has a folder, and standard error) for an exception that
// escaped some work; `boundary` names where it was caught when the exception does not say.
void report_exception(std::exception_ptr error, SourceLocation boundary = SourceLocation::current());
// Writes one report for a fault described by text.
void report(std::string_view message, SourceLocation where = SourceLocation::current());

// Runs one piece of work; an exception escaping it is reported and ends only this work.
// True when the work ended normally.
template <class Work>
bool run_guarded(Work&& work, SourceLocation boundary = SourceLocation::current()) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    report_exception(std::current_exception(), boundary);
    return false;
  }
}

// Starts a thread whose body is guarded as above (and which can report its own stack overflow).
std::thread start_thread(std::function<void()> body, SourceLocation boundary = SourceLocation::current());

// Runs the main thread's start-up: its result, or 101 after the report when an exception escapes.
int run_startup(const std::function<int()>& start, SourceLocation boundary = SourceLocation::current()) noexcept;

}  // namespace orv::crash
