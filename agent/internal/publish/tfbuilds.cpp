// TestFlight builds, test information and feedback. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

base::Result<std::vector<TfBuild>> TfRecord::listBuilds(const std::string&, int) { return base::Fail("not built yet"); }
base::Result<TfRecord::TestInfo> TfRecord::readTestInfo(TestInfo*) { return base::Fail("not built yet"); }
base::Result<std::string> TfRecord::setTestInfo(const v1::TestFlightTestInfo*) { return base::Fail("not built yet"); }
std::vector<v1::TestFlightFeedback> TfRecord::feedback(const std::map<std::string, std::string>&) { return {}; }
base::Result<std::string> TfRecord::crashLog(const std::string&) { return base::Fail("not built yet"); }
std::vector<std::string> testInfoMissing(const v1::TestFlightTestInfo*) { return {}; }

}  // namespace quenlor::publish
