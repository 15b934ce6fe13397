// quenlor: the desktop application. It reads no arguments of its own.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "desktop/cmd/quenlor/app.h"

namespace {

// An exception that nothing caught ends the program with status 101 after
// one line on standard error, wherever it was thrown.
[[noreturn]] void OnTerminate() {
  const char* what = "unknown error";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "quenlor: panicked: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  auto ctx = quenlor::desktop::app::BuildContextOnBigStack();
  return quenlor::desktop::app::Run(argc, argv, std::move(ctx));
}
