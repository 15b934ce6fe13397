// TestFlight groups and testers. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::vector<TfGroup>> TfRecord::loadGroups() { return base::Fail(notYet()); }
base::Result<std::optional<TfGroup>> TfRecord::group(bool, bool) { return base::Fail(notYet()); }
base::Result<TfGroup> TfRecord::groupByID(const std::string&) { return base::Fail(notYet()); }
std::vector<TfGroup> TfRecord::sortedGroups() const { return groups.value_or(std::vector<TfGroup>{}); }
base::Status TfRecord::loadGroupsInto(v1::PublishTestFlightResult&) { return base::Fail(notYet()); }
base::Result<TfRecord::Testers> TfRecord::groupTesters(const std::string&) { return base::Fail(notYet()); }
int64_t TfRecord::groupTesterCount(const std::string&) { return 0; }
bool TfRecord::groupHasBuild(const std::string&) { return false; }
base::Result<std::string> TfRecord::newGroup(const v1::TestFlightNewGroup*) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::deleteGroup(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::setPublicLink(const v1::TestFlightPublicLink*) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::addTester(const v1::TestFlightAddTester*) { return base::Fail(notYet()); }
base::Status TfRecord::addExisting(const std::string&, const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::removeTester(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::resendInvite(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::unshareBuild(const v1::TestFlightUnshareBuild*) { return base::Fail(notYet()); }
base::Result<std::vector<JaRes>> TfRecord::unexpiredBuilds() { return base::Fail(notYet()); }
base::Result<std::string> TfRecord::expireBuilds(const v1::TestFlightExpireBuilds*) { return base::Fail(notYet()); }
v1::TestFlightTester testerFrom(const JaRes&, const std::map<std::string, std::string>&) { return {}; }

}  // namespace quenlor::publish
