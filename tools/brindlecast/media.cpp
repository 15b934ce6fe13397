// External commands, media and clean-ups.
#include "tools/brindlecast/media.h"

#include <cstdio>
#include <cstdlib>

namespace quenlor::brindlecast {

base::Result<std::string> Output(const std::string&, const Args&) { return base::Fail("not built yet"); }
base::Status Run(const std::string&, const Args&) { return base::Fail("not built yet"); }
base::Status CaptureTo(const std::string&, const std::string&, const Args&) { return base::Fail("not built yet"); }
bool FileNonEmpty(const std::string&) { return false; }
bool HaveFFmpeg() { return false; }
base::Status ToGIF(const std::string&, const std::string&) { return base::Fail("not built yet"); }
void KillGroup(int) {}
void AddCleanup(std::function<void()>) {}
void RunCleanups() {}
void Fatal(const std::string& message) {
  std::fprintf(stderr, "brindlecast: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace quenlor::brindlecast
