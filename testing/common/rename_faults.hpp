#pragma once
// Making every rename of the calling process fail or stop, through a seccomp filter: the
// kernel's own refusal, as on a folder held open or a file system that refuses the move, or a
// process stopped (and later killed) at the moment it would move something into place. Call
// only in a forked child: the filter cannot be taken off again.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <iterator>

namespace orv::testing {

// Every rename answers `seccomp_action` (SECCOMP_RET_ERRNO | error, or SECCOMP_RET_TRAP).
inline void filter_renames(unsigned seccomp_action) {
  constexpr auto nr = offsetof(seccomp_data, nr);
  constexpr auto arch = offsetof(seccomp_data, arch);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, seccomp_action),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) _exit(3);
}

// From here on every rename fails with `error`.
inline void make_renames_fail(int error) {
  filter_renames(SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

// From here on the first rename writes one byte to `ready_fd` and stops the process for good,
// with everything it holds (descriptors, locks) still held, until it is killed.
inline void make_renames_stop(int ready_fd) {
  static int ready = -1;
  ready = ready_fd;
  struct sigaction action {};
  action.sa_handler = [](int) {
    const char byte = 'r';
    (void)!::write(ready, &byte, 1);
    for (;;) ::pause();
  };
  ::sigaction(SIGSYS, &action, nullptr);
  filter_renames(SECCOMP_RET_TRAP);
}

}  // namespace orv::testing
