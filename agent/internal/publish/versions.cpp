// The App Store listing's version loader: the app's iOS versions newest
// first, with the live version and the version in preparation.
#include <algorithm>

#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Result<Versions> loadVersions(const State& s, const std::string& token, const std::string& app_id) {
  nlohmann::json out;
  Reply r = ascReq(s, token, "GET",
                   "/v1/apps/" + httpc::EscapePathSegment(app_id) + "/appStoreVersions?" +
                       formQuery({{"filter[platform]", "IOS"},
                                  {"include", "build,appStoreVersionPhasedRelease"},
                                  {"limit", "20"}}),
                   nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());

  Versions v;
  for (const JaRes& res : jaList(out).Data) {
    std::string platform = res.attr("platform");
    if (!platform.empty() && platform != "IOS") continue;
    v1::AppStoreVersionInfo& info = v.all.emplace_back();
    info.set_id(res.ID);
    info.set_version_string(res.attr("versionString"));
    std::string state = res.attr("appVersionState");
    info.set_state(state.empty() ? res.attr("appStoreState") : state);
    info.set_created(res.attr("createdDate"));
    info.set_editable(editableStates.contains(info.state()));
  }
  // Newest first: by creation date (as text), then by the higher version.
  std::stable_sort(v.all.begin(), v.all.end(), [](const v1::AppStoreVersionInfo& a, const v1::AppStoreVersionInfo& b) {
    if (a.created() != b.created()) return a.created() > b.created();
    return compareVersions(a.version_string(), b.version_string()) > 0;
  });
  for (const v1::AppStoreVersionInfo& info : v.all) {
    if (releasedStates.contains(info.state())) {
      v.releasedOnce = true;
      // A replaced version was on the store but is not the live one.
      if (!v.live && info.state() != "REPLACED_WITH_NEW_VERSION") v.live = info;
    } else if (!v.version && !v.live) {
      v.version = info;
    }
  }
  return v;
}

}  // namespace quenlor::publish
