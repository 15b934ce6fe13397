// Versions, builds, encryption, releases and submission.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::string> AsRecord::createVersion(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setVersion(const v1::AppStoreVersionEdit&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setBuild(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setEncryption(bool) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::releaseNow() { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::phasedAction(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::submit() { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::cancelSubmission() { return base::Fail(notYet()); }

}  // namespace quenlor::publish
