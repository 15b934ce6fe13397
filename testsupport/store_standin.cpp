#include "testsupport/store_standin.h"

namespace quenlor::testsupport {

struct StoreStandIn::Impl {
  StandIn server;
};

StoreStandIn::StoreStandIn() : impl_(std::make_unique<Impl>()) {}
StoreStandIn::~StoreStandIn() { impl_->server.Stop(); }

std::string StoreStandIn::URL() const { return impl_->server.URL(); }
std::string StoreStandIn::AscBase() const { return URL() + "/api"; }
std::string StoreStandIn::TokenURL() const { return URL() + "/token"; }
StandIn& StoreStandIn::Server() { return impl_->server; }

void StoreStandIn::AddAscKey(std::string, std::string, const std::string&) {}
void StoreStandIn::AddServiceAccount(std::string, const std::string&) {}
std::vector<std::string> StoreStandIn::IssuedTokens() const { return {}; }

void StoreStandIn::AddApp(AscApp) {}
void StoreStandIn::AddPreReleaseVersion(AscPreReleaseVersion) {}
void StoreStandIn::AddBuild(AscBuild) {}
void StoreStandIn::AddVersion(AscVersion) {}
void StoreStandIn::AddPhasedRelease(AscPhasedRelease) {}
void StoreStandIn::AddLocalization(AscLocalization) {}
void StoreStandIn::AddBundleId(AscBundleId) {}
void StoreStandIn::HoldBundleIdElsewhere(std::string) {}

std::vector<StoreStandIn::AscApp> StoreStandIn::Apps() const { return {}; }
std::vector<StoreStandIn::AscBuild> StoreStandIn::Builds() const { return {}; }
std::vector<StoreStandIn::AscVersion> StoreStandIn::Versions() const { return {}; }
std::optional<StoreStandIn::AscPhasedRelease> StoreStandIn::PhasedReleaseOf(const std::string&) const { return {}; }
std::vector<StoreStandIn::AscReviewSubmission> StoreStandIn::ReviewSubmissions() const { return {}; }
std::vector<StoreStandIn::AscLocalization> StoreStandIn::Localizations() const { return {}; }
std::optional<StoreStandIn::AscLocalization> StoreStandIn::Localization(const std::string&, const std::string&) const {
  return {};
}
std::vector<StoreStandIn::AscBundleId> StoreStandIn::BundleIds() const { return {}; }

void StoreStandIn::AddPlayApp(std::string, int64_t) {}
void StoreStandIn::SetPlayTrack(const std::string&, PlayTrack) {}
void StoreStandIn::SetPlayListing(const std::string&, PlayListing) {}
std::optional<StoreStandIn::PlayTrack> StoreStandIn::PlayTrackOf(const std::string&, const std::string&) const {
  return {};
}
std::optional<StoreStandIn::PlayListing> StoreStandIn::PlayListingOf(const std::string&, const std::string&) const {
  return {};
}
std::vector<StoreStandIn::PlayEdit> StoreStandIn::PlayEdits() const { return {}; }
std::vector<StoreStandIn::PlayUpload> StoreStandIn::PlayUploads() const { return {}; }

}  // namespace quenlor::testsupport
