// A small program that fails in the way its argument names, for the crash-report tests.

#include "orv/crash.hpp"

#include <csignal>
#include <sys/mman.h>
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

// Stands for a library (WebKit's script engine) that installs its own SIGSEGV handler after ours,
// without an alternate stack: it repairs faults on its own guarded page and hands every other
// fault on to the handler it found.
char* owned_page = nullptr;
struct sigaction found_action;

void library_handler(int sig, siginfo_t* info, void* context) {
  auto* addr = static_cast<char*>(info->si_addr);
  if (info->si_code > 0 && addr >= owned_page && addr < owned_page + 4096) {
    ::mprotect(owned_page, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  found_action.sa_sigaction(sig, info, context);
}

void install_library_handler() {
  owned_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction action {};
  action.sa_sigaction = library_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, &found_action);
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
    if (mode == "library_overflow" || mode == "library_owned_fault" || mode == "library_overflow_unreclaimed") {
      install_library_handler();
      if (mode != "library_overflow_unreclaimed") orv::crash::reclaim_fatal_signals();
      if (!orv::crash::fatal_signals_reach_us()) std::printf("a library handler is on top\n");
      std::fflush(stdout);
      if (mode == "library_owned_fault") {
        owned_page[1] = 'x';  // faults once; the library's handler makes the page writable
        std::printf("the library handled its own fault: %c\n", owned_page[1]);
        return 0;
      }
      return recurse(0, argc + 100'000'000);
    }
    if (mode == "worker_overflow") {
      auto worker = orv::crash::start_thread([&] { (void)recurse(0, argc + 100'000'000); });
      worker.join();
      return 0;
    }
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
