// The publishing requests' view of an app's App Store versions, read by the
// App Store listing's version step: one reader for both.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

base::Result<Versions> loadVersions(State &s, const std::string &token, const std::string &app_id) {
  AsRecord rec(s);
  rec.token = token;
  rec.appID = app_id;
  if (auto st = rec.loadVersions(); !st) return base::Fail(st.error());
  Versions v;
  v.all = std::move(rec.allVersions);
  v.version = std::move(rec.version);
  v.live = std::move(rec.live);
  v.releasedOnce = rec.everReleased;
  return v;
}

}  // namespace quenlor::publish
