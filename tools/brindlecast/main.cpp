// brindlecast: drives an app through its flows and records what it did.
#include <cstdio>

int main() {
  std::fputs("brindlecast: not built yet\n", stderr);
  return 1;
}
