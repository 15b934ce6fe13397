#include "tools/brindlecast/ios.h"

namespace quenlor::brindlecast {

base::Result<std::unique_ptr<Driver>> NewIOSDriver(const std::string&) {
  return base::Fail("the iOS simulator driver is not built yet");
}

}  // namespace quenlor::brindlecast
