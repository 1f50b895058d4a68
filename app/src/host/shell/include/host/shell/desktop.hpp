#pragma once
// The desktop program: single instance, the GTK/WebKitGTK shell with its modules, the set-up
// step and the event loop.

namespace orv::host {

// Runs the program; the process's exit status.
int run_desktop(int argc, char** argv);

}  // namespace orv::host
