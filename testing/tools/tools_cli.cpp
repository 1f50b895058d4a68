// Runs one built-in tool call and prints its result: a helper for tests that need the call to run
// in another process (another user id, resource limits).
//   tools_cli <name> <arguments-json> [work-dir]
// Prints "ok\n<text>" or "err\n<text>"; exits 0 either way (2 on bad usage).
#include <cstdio>
#include <iostream>

#include "tools/builtins.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tools_cli <name> <arguments-json> [work-dir]\n");
    return 2;
  }
  orv::tools::ToolCallContext ctx;
  if (argc > 3) ctx.work_dir = argv[3];
  auto r = orv::tools::run_builtin(argv[1], argv[2], ctx);
  std::cout << (r ? "ok\n" : "err\n") << (r ? *r : r.error());
  return 0;
}
