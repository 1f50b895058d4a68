// Entry of the desktop program. The start-up sequence lives in the host subsystem.
#include "host/shell/desktop.hpp"

int main(int argc, char** argv) { return orv::host::run_desktop(argc, argv); }
