// quenlor: the desktop application. It reads no arguments of its own.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/telemetry/process_hooks.h"
#include "pkg/base/error.h"

namespace {

// An exception that nothing caught ends the program with status 101 after
// its "desktop_panic" report and one line on standard error, wherever it
// was thrown.
[[noreturn]] void OnTerminate() {
  quenlor::desktop::telemetry::ReportTerminate();
  const std::string what = quenlor::base::CurrentExceptionText("unknown error");
  std::fprintf(stderr, "quenlor: panicked: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  auto ctx = quenlor::desktop::app::BuildContextOnBigStack();
  return quenlor::desktop::app::Run(argc, argv, std::move(ctx));
}
