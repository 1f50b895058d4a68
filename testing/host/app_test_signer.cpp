// The desktop program for tests that sign update packages with a key pair of their own: the
// updater takes its public key from ORV_UPDATER_PUBKEY (Base64 of a minisign .pub file). Built
// only with the tests; the program that ships (app/src/main.cpp) knows no such variable.
#include "host/shell/desktop.hpp"
#include "orv/crash.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
  orv::crash::install_hook(orv::crash::crash_dir());
  orv::host::DesktopOptions options;
  if (const char* key = std::getenv("ORV_UPDATER_PUBKEY")) options.update_signer_key = key;
  return orv::crash::run_startup([&] { return orv::host::run_desktop(argc, argv, options); });
}
