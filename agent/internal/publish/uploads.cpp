// Upload jobs. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

const UploadMilestone kUploadMilestones[8] = {};
base::Result<std::string> startUpload(State&, const AppleCred&, const std::string&, const std::string&,
                                      const v1::TestFlightStartUpload*) {
  return base::Fail(InvalidArg("not built yet"));
}
base::Result<std::string> cancelUpload(State&, const std::string&) { return base::Fail(InvalidArg("No build is running.")); }
void dismissUpload(State&, const std::string&) {}
void resumeUploads(State&, const AppleCred&) {}
std::vector<std::string> utf8Locale(std::vector<std::string> env) { return env; }
std::string installTabPath(const std::string&, const std::string&) { return ""; }

}  // namespace quenlor::publish
