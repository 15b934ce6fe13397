// The stand-in programs herdr, herdr-core and hc (herdr_standin.h), one
// program that tells them apart by the name it was started under.
#include <cstdio>
#include <string>

#include "testsupport/herdr_standin.h"

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "herdr") return quenlor::testsupport::HerdrProgram(argc, argv);
  if (name == "herdr-core" || name == "hc") return quenlor::testsupport::CoreProgram(argc, argv);
  std::fprintf(stderr, "herdr_standin: start me as herdr, herdr-core or hc (not %s)\n", name.c_str());
  return 2;
}
