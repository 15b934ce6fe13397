// App Store Connect's TestFlight side under "/api": beta groups and testers,
// builds with their beta records, test information, feedback, devices and
// users; and the seeding and read-back of those records.
#include <algorithm>
#include <chrono>

#include "pkg/base/strings.h"
#include "pkg/base/rfc3339.h"
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport {

// ---- seeding and read-back ----

std::string StoreStandIn::AddBetaGroup(AscBetaGroup group) {
  std::lock_guard lock(impl_->mu);
  if (group.id.empty()) group.id = impl_->NewId("1a1a1a1a");
  if (group.createdDate.empty()) group.createdDate = "2026-01-01T00:00:00.000+00:00";
  if (group.publicLinkEnabled && group.publicLink.empty())
    group.publicLink = "https://testflight.apple.com/join/" + group.id.substr(group.id.size() - 8);
  for (const auto& t : group.testerIds)
    for (auto& tester : impl_->betaTesters)
      if (tester.id == t && std::find(tester.appIds.begin(), tester.appIds.end(), group.appId) == tester.appIds.end())
        tester.appIds.push_back(group.appId);
  impl_->betaGroups.push_back(group);
  return group.id;
}

std::string StoreStandIn::AddBetaTester(AscBetaTester tester) {
  std::lock_guard lock(impl_->mu);
  if (tester.id.empty()) tester.id = impl_->NewId("2b2b2b2b");
  if (tester.appIds.empty())
    for (const auto& g : impl_->betaGroups)
      if (std::find(g.testerIds.begin(), g.testerIds.end(), tester.id) != g.testerIds.end() &&
          std::find(tester.appIds.begin(), tester.appIds.end(), g.appId) == tester.appIds.end())
        tester.appIds.push_back(g.appId);
  impl_->betaTesters.push_back(tester);
  return tester.id;
}

std::string StoreStandIn::AddBetaBuildLocalization(AscBetaBuildLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("3c3c3c3c");
  impl_->buildLocalizations.push_back(localization);
  return localization.id;
}

std::string StoreStandIn::AddBetaAppLocalization(AscBetaAppLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("4d4d4d4d");
  impl_->appLocalizations.push_back(localization);
  return localization.id;
}

void StoreStandIn::SetBetaAppReviewDetail(AscBetaAppReviewDetail detail) {
  std::lock_guard lock(impl_->mu);
  std::string app = detail.appId;
  impl_->reviewDetails[app] = std::move(detail);
}

std::string StoreStandIn::AddBetaFeedback(AscBetaFeedback feedback) {
  std::lock_guard lock(impl_->mu);
  if (feedback.id.empty()) feedback.id = impl_->NewId(feedback.crash ? "5e5e5e5e" : "6f6f6f6f");
  impl_->feedback.push_back(feedback);
  return feedback.id;
}

std::string StoreStandIn::AddDevice(AscDevice device) {
  std::lock_guard lock(impl_->mu);
  if (device.id.empty()) device.id = impl_->NewId("").substr(2);
  if (device.addedDate.empty()) device.addedDate = "2026-01-01T00:00:00.000+00:00";
  impl_->devices.push_back(device);
  return device.id;
}

std::string StoreStandIn::AddUser(AscUser user) {
  std::lock_guard lock(impl_->mu);
  if (user.id.empty()) user.id = impl_->NewId("7a7a7a7a");
  impl_->users.push_back(user);
  return user.id;
}

bool StoreStandIn::EditBuild(const std::string& build_id, const std::function<void(AscBuild&)>& edit) {
  std::lock_guard lock(impl_->mu);
  for (auto& b : impl_->builds)
    if (b.id == build_id) {
      edit(b);
      return true;
    }
  return false;
}

std::string StoreStandIn::UploadBuild(const std::string& bundle_id, const std::string& version,
                                      const std::string& build_number, int processing_listings) {
  std::lock_guard lock(impl_->mu);
  auto app = std::find_if(impl_->apps.begin(), impl_->apps.end(),
                          [&](const AscApp& a) { return a.bundleId == bundle_id; });
  if (app == impl_->apps.end()) return "";
  std::string pre_id;
  for (const auto& p : impl_->preReleases)
    if (p.version == version && p.platform == "IOS") {
      bool of_app = false;
      for (const auto& b : impl_->builds) of_app = of_app || (b.preReleaseVersionId == p.id && b.appId == app->id);
      if (of_app) pre_id = p.id;
    }
  if (pre_id.empty()) {
    pre_id = impl_->NewId("a1b2c3d4");
    impl_->preReleases.push_back(AscPreReleaseVersion{pre_id, version, "IOS"});
  }
  AscBuild b;
  b.id = impl_->NewId("b0b0b0b0");
  b.appId = app->id;
  b.version = build_number;
  b.processingState = "PROCESSING";
  b.uploadedDate = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3);
  b.preReleaseVersionId = pre_id;
  b.internalBuildState = "PROCESSING";
  b.externalBuildState = "PROCESSING";
  b.processingListings = processing_listings;
  impl_->builds.push_back(b);
  return b.id;
}

std::vector<StoreStandIn::AscBetaGroup> StoreStandIn::BetaGroups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->betaGroups;
}
std::optional<StoreStandIn::AscBetaGroup> StoreStandIn::BetaGroup(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& g : impl_->betaGroups)
    if (g.id == id) return g;
  return std::nullopt;
}
std::vector<StoreStandIn::AscBetaTester> StoreStandIn::BetaTesters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->betaTesters;
}
std::optional<StoreStandIn::AscBetaTester> StoreStandIn::BetaTesterByEmail(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& t : impl_->betaTesters)
    if (base::ToLower(t.email) == base::ToLower(email)) return t;
  return std::nullopt;
}
std::vector<StoreStandIn::AscBetaInvitation> StoreStandIn::BetaInvitations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->invitations;
}
std::vector<StoreStandIn::AscBetaBuildLocalization> StoreStandIn::BetaBuildLocalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->buildLocalizations;
}
std::vector<StoreStandIn::AscBetaAppLocalization> StoreStandIn::BetaAppLocalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appLocalizations;
}
std::optional<StoreStandIn::AscBetaAppReviewDetail> StoreStandIn::BetaAppReviewDetailOf(
    const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->reviewDetails.find(app_id);
  if (it == impl_->reviewDetails.end()) return std::nullopt;
  return it->second;
}
std::vector<StoreStandIn::AscDevice> StoreStandIn::Devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->devices;
}

}  // namespace quenlor::testsupport
