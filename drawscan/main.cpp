#include <cstdio>

int main() {
  std::fputs("drawscan: not built yet\n", stderr);
  return 1;
}
