#pragma once
// The desktop program: single instance, the GTK/WebKitGTK shell with its modules, the set-up
// step and the event loop.

#include <string>

namespace orv::host {

struct DesktopOptions {
  // The public key update packages must be signed with (Base64 of a minisign .pub file); empty:
  // the release key built into the program. Only a program built for another signer sets it.
  std::string update_signer_key;
};

// Runs the program; the process's exit status.
int run_desktop(int argc, char** argv, const DesktopOptions& options = {});

}  // namespace orv::host
