// Sharing builds with testers. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

base::Result<std::pair<std::string, bool>> TfRecord::shareNow(TfBuild&, const std::string&,
                                                              const std::vector<std::string>&) {
  return base::Fail("not built yet");
}
base::Status TfRecord::setWhatsNew(TfBuild&, const std::string&) { return base::Fail("not built yet"); }
std::string joinNames(const std::vector<std::string>&) { return ""; }
void setPending(State&, const std::string&, const std::string&) {}
base::Result<std::string> shareBuild(State&, const AppleCred&, TfRecord&, const std::string&,
                                     const v1::TestFlightShareBuild*) {
  return base::Fail("not built yet");
}
void waitAndShare(State&, const AppleCred&, const std::string&, const std::string&, const std::string&,
                  const std::string&, const std::vector<std::string>&) {}
void watchBetaReview(State&, const AppleCred&, const std::string&, const std::string&, const std::string&) {}

}  // namespace quenlor::publish
