// Screen stability and shot checks.
#include "tools/brindlecast/stable.h"

namespace quenlor::brindlecast {

base::Result<Image> DecodeRGBA(const std::string&) { return base::Fail("not built yet"); }
double FrameDiffFraction(const Image&, const Image&, const Rect&) { return 1; }
Rect RegionRect(const Rect& bounds, const std::vector<double>&) { return bounds; }
base::Status WaitStable(Driver&, const std::string&, Millis, Millis, const std::vector<double>&, double) {
  return base::Fail("not built yet");
}
void AssertShot(Driver&, std::vector<std::string>&, const Step&) {}
void DumpMiss(Driver&, const std::string&, const std::string&, const std::string&, const std::string&) {}
std::string Sanitize(const std::string& label) { return label; }

}  // namespace quenlor::brindlecast
