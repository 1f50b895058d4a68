// A small program that fails in the way its argument names, for the crash-report tests.

#include "orv/crash.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// Deep enough to overflow any stack; the limit only keeps the compiler from calling it endless.
int recurse(int depth, int limit) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= limit) return pad[0];
  return recurse(depth + 1, limit) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  orv::crash::install_hook(orv::crash::crash_dir());
  return orv::crash::run_startup([&]() -> int {
    if (mode == "startup") orv::crash::panic("start-up step failed");
    if (mode == "nonstring") throw 42;
    if (mode == "segv") std::raise(SIGSEGV);
    if (mode == "abort") std::abort();
    if (mode == "overflow") return recurse(0, argc + 100'000'000);
    if (mode == "terminate") {
      std::thread([] { throw std::runtime_error("escaped an unguarded thread"); }).join();
    }
    if (mode == "thread") {
      auto worker = orv::crash::start_thread([] { throw std::runtime_error("worker failed"); });
      worker.join();
      const bool ok = orv::crash::run_guarded([] { throw std::string("task failed"); });
      std::printf("still running %d\n", ok ? 1 : 0);
      return 0;
    }
    return 0;
  });
}
