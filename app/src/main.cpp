// Entry of the desktop program. The start-up sequence lives in the host subsystem.
#include "host/shell/desktop.hpp"
#include "orv/crash.hpp"

int main(int argc, char** argv) {
  orv::crash::install_hook(orv::crash::crash_dir());
  return orv::crash::run_startup([&] { return orv::host::run_desktop(argc, argv); });
}
