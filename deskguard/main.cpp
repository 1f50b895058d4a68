/*
 * Prints a notice to standard error and exits with status 1.
 */
#include <cstdio>

int main() {
  std::fputs("deskguard: not built yet\n", stderr);
  return 1;
}
