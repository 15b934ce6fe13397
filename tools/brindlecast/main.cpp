// brindlecast: drives an app through its flows and records what it did.
#include <string>
#include <vector>

#include "tools/brindlecast/cmd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quenlor::brindlecast::Main(args);
}
