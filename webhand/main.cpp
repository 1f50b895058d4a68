#include <cstdio>

int main() {
  std::fputs("webhand: not built yet\n", stderr);
  return 1;
}
