// Entry of the desktop program. The start-up sequence lives in the host subsystem.
#include <cstdio>

int main() {
  std::puts("Orvanta: the desktop shell is not built yet.");
  return 0;
}
