#include "tools/brindlecast/desktop.h"

#include "pkg/base/format.h"

namespace quenlor::brindlecast {

base::Result<std::unique_ptr<Driver>> NewDesktopDriver(const std::string&) {
  return base::Fail("the desktop driver is not built yet");
}

}  // namespace quenlor::brindlecast
