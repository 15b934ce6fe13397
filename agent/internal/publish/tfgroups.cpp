// TestFlight groups and testers of one app: the beta groups, the testers
// in them, the public link of an outside group, which builds the groups are
// still offered, and expiring builds. Nothing is kept beyond the TfRecord.
#include <algorithm>
#include <set>

#include "agent/internal/publish/ios.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using json = nlohmann::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string seg(const std::string& id) { return httpc::EscapePathSegment(id); }

/// The most testers a group's list is read to.
inline constexpr size_t kTesterListMax = 2000;

TfGroup groupFrom(const JaRes& r) {
  TfGroup g;
  g.ID = r.ID;
  g.Name = r.attr("name");
  g.Internal = base::GetBool(r.Attributes, "isInternalGroup").value_or(false);
  g.AllBuild = base::GetBool(r.Attributes, "hasAccessToAllBuilds").value_or(false);
  g.LinkOn = base::GetBool(r.Attributes, "publicLinkEnabled").value_or(false);
  g.Link = r.attr("publicLink");
  g.Limit = base::GetInt(r.Attributes, "publicLinkLimit").value_or(0);
  g.LimitOn = base::GetBool(r.Attributes, "publicLinkLimitEnabled").value_or(false);
  return g;
}

json appRelationship(const std::string& app_id) { return {{"data", {{"type", "apps"}, {"id", app_id}}}}; }

json createGroupBody(const std::string& app_id, json attrs) {
  return {{"data",
           {{"type", "betaGroups"},
            {"attributes", std::move(attrs)},
            {"relationships", {{"app", appRelationship(app_id)}}}}}};
}

/// A relationship body naming one resource.
json oneLinkage(std::string_view type, const std::string& id) {
  return {{"data", json::array({{{"type", type}, {"id", id}}})}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Groups.

base::Result<std::vector<TfGroup>> TfRecord::loadGroups() {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/apps/" + seg(appID) + "/betaGroups?limit=50", nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  std::vector<TfGroup> list;
  for (const JaRes& g : jaList(out).Data) list.push_back(groupFrom(g));
  groups = list;
  return list;
}

base::Result<std::optional<TfGroup>> TfRecord::group(bool team, bool create) {
  if (!groups) {
    if (auto l = loadGroups(); !l) return base::Fail(l.error());
  }
  const std::string_view wanted = team ? "Team" : "Testers";
  std::optional<TfGroup> first, named;
  for (const TfGroup& g : *groups) {
    if (g.Internal != team) continue;
    if (!first) first = g;
    if (g.Name == wanted) named = g;
  }
  std::optional<TfGroup> pick = named ? named : first;
  if (pick || !create) return pick;

  json attrs = {{"name", wanted}};
  if (team) {
    attrs["isInternalGroup"] = true;
    attrs["hasAccessToAllBuilds"] = true;
  }
  const char* word = team ? "team" : "testers";
  json body = createGroupBody(appID, std::move(attrs));
  json out;
  Reply r = ascReq(s, token, "POST", "/v1/betaGroups", &body, &out);
  if (!r.ok()) return base::Fail(base::Errorf("create the %s group: %w", word, r.error()));
  JaOne made = jaOne(out);
  const std::string id = made.Data ? made.Data->ID : "";
  auto l = loadGroups();
  if (!l) return base::Fail(l.error());
  for (const TfGroup& g : *l) {
    if (!id.empty() && g.ID == id) return std::optional<TfGroup>(g);
  }
  return base::Fail(base::Errorf("the new %s group didn’t show up", word));
}

base::Result<TfGroup> TfRecord::groupByID(const std::string& id) {
  if (!groups) {
    if (auto l = loadGroups(); !l) return base::Fail(l.error());
  }
  for (const TfGroup& g : *groups) {
    if (g.ID == id) return g;
  }
  return base::Fail(InvalidArg("That group isn’t on this app anymore. Pull to refresh."));
}

std::vector<TfGroup> TfRecord::sortedGroups() const {
  std::vector<TfGroup> out = groups.value_or(std::vector<TfGroup>{});
  // Team groups first, then by the lower-cased name byte by byte.
  std::stable_sort(out.begin(), out.end(), [](const TfGroup& a, const TfGroup& b) {
    if (a.Internal != b.Internal) return a.Internal;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

base::Status TfRecord::loadGroupsInto(v1::PublishTestFlightResult& r) {
  if (auto l = loadGroups(); !l) return base::Fail(l.error());
  for (const TfGroup& g : sortedGroups()) {
    v1::TestFlightGroup& out = *r.add_groups();
    out.set_id(g.ID);
    out.set_name(g.Name);
    out.set_team(g.Internal);
    out.set_testers(static_cast<int32_t>(groupTesterCount(g.ID)));
    out.set_all_builds(g.AllBuild);
    out.set_public_link_enabled(g.LinkOn);
    out.set_public_link(g.Link);
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Testers and counts.

base::Result<TfRecord::Testers> TfRecord::groupTesters(const std::string& group_id) {
  Testers t;
  const std::string& base = s.deps.endpoints.ascBase;
  std::string path = "/v1/betaGroups/" + seg(group_id) + "/betaTesters?limit=200";
  for (bool first = true;; first = false) {
    json out;
    Reply r = ascReq(s, token, "GET", path, nullptr, &out);
    if (!r.ok()) {
      // A later page that fails ends the list with what was read.
      if (first) return base::Fail(r.error());
      break;
    }
    JaList page = jaList(out);
    t.total = std::max(t.total, page.Total);
    const bool empty = page.Data.empty();
    for (JaRes& res : page.Data) t.list.push_back(std::move(res));
    if (empty || t.list.size() >= kTesterListMax || !base::HasPrefix(page.Next, base)) break;
    path = page.Next.substr(base.size());
  }
  t.total = std::max(t.total, static_cast<int64_t>(t.list.size()));
  return t;
}

int64_t TfRecord::groupTesterCount(const std::string& group_id) {
  json out;
  Reply r =
      ascReq(s, token, "GET", "/v1/betaGroups/" + seg(group_id) + "/relationships/betaTesters?limit=1", nullptr, &out);
  if (!r.ok()) return 0;
  JaList l = jaList(out);
  return l.Total > 0 ? l.Total : static_cast<int64_t>(l.Data.size());
}

bool TfRecord::groupHasBuild(const std::string& group_id) {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/betaGroups/" + seg(group_id) + "/relationships/builds?limit=1", nullptr, &out);
  return r.ok() && !jaList(out).Data.empty();
}

v1::TestFlightTester testerFrom(const JaRes& r, const std::map<std::string, std::string>& versions) {
  v1::TestFlightTester t;
  t.set_id(r.ID);
  t.set_name(trimmed(r.attr("firstName") + " " + r.attr("lastName")));
  t.set_email(r.attr("email"));
  t.set_state(r.attr("state"));
  t.set_public_link(r.attr("inviteType") == "PUBLIC_LINK");
  if (const json* devices = base::GetMember(r.Attributes, "appDevices"); devices && devices->is_array()) {
    std::string best, model;
    for (const json& d : *devices) {
      std::string v = base::GetString(d, "appBuildVersion").value_or("");
      if (v.empty()) continue;
      // The first device of the highest build wins.
      if (best.empty() || compareVersions(v, best) > 0) {
        best = std::move(v);
        model = base::GetString(d, "model").value_or("");
      }
    }
    if (!best.empty()) {
      auto it = versions.find(best);
      t.set_installed_version(it == versions.end() ? "" : it->second);
      t.set_installed_build(std::move(best));
      t.set_device(std::move(model));
    }
  }
  return t;
}

// ---------------------------------------------------------------------------
// Changing groups.

base::Result<std::string> TfRecord::newGroup(const v1::TestFlightNewGroup* g) {
  const v1::TestFlightNewGroup& req = g ? *g : v1::TestFlightNewGroup::default_instance();
  const std::string name = trimmed(req.name());
  if (name.empty()) return base::Fail(InvalidArg("Give the group a name."));
  auto l = loadGroups();
  if (!l) return base::Fail(l.error());
  for (const TfGroup& have : *l) {
    if (base::EqualFold(have.Name, name)) {
      return base::Fail(InvalidArg("There’s already a group called " + have.Name + "."));
    }
  }
  json attrs = {{"name", name}};
  if (req.team()) {
    attrs["isInternalGroup"] = true;
    attrs["hasAccessToAllBuilds"] = false;
  }
  json body = createGroupBody(appID, std::move(attrs));
  Reply r = ascReq(s, token, "POST", "/v1/betaGroups", &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  groups.reset();
  return "Made the group " + name + ". Add testers, then send it builds.";
}

base::Result<std::string> TfRecord::deleteGroup(const std::string& id) {
  auto g = groupByID(trimmed(id));
  if (!g) return base::Fail(g.error());
  Reply r = ascReq(s, token, "DELETE", "/v1/betaGroups/" + seg(g->ID), nullptr, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  groups.reset();
  return "Deleted the group " + g->Name + ". Its testers can’t get new builds through it any more.";
}

base::Result<std::string> TfRecord::setPublicLink(const v1::TestFlightPublicLink* p) {
  const v1::TestFlightPublicLink& req = p ? *p : v1::TestFlightPublicLink::default_instance();
  std::optional<TfGroup> g;
  if (!req.group_id().empty()) {
    auto byID = groupByID(req.group_id());
    if (!byID) return base::Fail(byID.error());
    if (byID->Internal) return base::Fail(InvalidArg("Team groups can’t have a public link."));
    g = std::move(*byID);
  } else {
    auto outside = group(false, req.enabled());
    if (!outside) return base::Fail(outside.error());
    g = std::move(*outside);
  }
  if (!g) return std::string("Public link is off.");

  json attrs = {{"publicLinkEnabled", req.enabled()}};
  if (req.enabled()) {
    attrs["publicLinkLimitEnabled"] = req.limit() > 0;
    if (req.limit() > 0) attrs["publicLinkLimit"] = req.limit();
  }
  json body = {{"data", {{"type", "betaGroups"}, {"id", g->ID}, {"attributes", std::move(attrs)}}}};
  Reply r = ascReq(s, token, "PATCH", "/v1/betaGroups/" + seg(g->ID), &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  groups.reset();
  if (!req.enabled()) return std::string("Public link is off. People who already joined keep testing.");
  if (groupHasBuild(g->ID)) return std::string("Public link is on. Anyone with it can join.");
  return std::string("Public link is on. It works once a build is approved for outside testers.");
}

// ---------------------------------------------------------------------------
// Testers.

base::Result<std::string> TfRecord::addTester(const v1::TestFlightAddTester* t) {
  const v1::TestFlightAddTester& req = t ? *t : v1::TestFlightAddTester::default_instance();
  const std::string email = trimmed(req.email());
  if (email.find('@') == std::string::npos || email.find_first_of(" \t,;") != std::string::npos) {
    return base::Fail(InvalidArg("Enter one email address."));
  }
  TfGroup g;
  if (!req.group_id().empty()) {
    auto byID = groupByID(req.group_id());
    if (!byID) return base::Fail(byID.error());
    g = std::move(*byID);
  } else {
    auto picked = group(req.team(), true);
    if (!picked) return base::Fail(picked.error());
    if (!*picked) return base::Fail(base::Errorf("the new %s group didn’t show up", req.team() ? "team" : "testers"));
    g = std::move(**picked);
  }

  json attrs = {{"email", email}};
  if (std::string first = trimmed(req.first_name()); !first.empty()) attrs["firstName"] = first;
  if (std::string last = trimmed(req.last_name()); !last.empty()) attrs["lastName"] = last;
  json body = {{"data",
                {{"type", "betaTesters"},
                 {"attributes", std::move(attrs)},
                 {"relationships", {{"betaGroups", oneLinkage("betaGroups", g.ID)}}}}}};
  Reply r = ascReq(s, token, "POST", "/v1/betaTesters", &body, nullptr);
  base::Status added = r.st;
  // 409: the address is a tester of the account already.
  if (!r.ok() && r.status == 409) added = addExisting(email, g.ID);
  if (!added) {
    if (g.Internal) {
      return base::Fail(InvalidArg("Only people on your App Store Connect team can be in a team group. Add " + email +
                                   " to an outside group, or invite them to your team on App Store Connect first."));
    }
    return base::Fail(added.error());
  }
  if (g.Internal) return "Added " + email + ". TestFlight emails them an invite.";
  if (groupHasBuild(g.ID)) return "Invited " + email + ". TestFlight emails them an invite.";
  return "Added " + email + ". They’re invited when you send this group a build.";
}

base::Status TfRecord::addExisting(const std::string& email, const std::string& group_id) {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/betaTesters?" + formQuery({{"filter[email]", email}, {"limit", "1"}}), nullptr,
                   &out);
  if (!r.ok()) return base::Fail(r.error());
  JaList l = jaList(out);
  if (l.Data.empty()) return base::Fail(base::Errorf("couldn’t find the tester %s", email));
  json body = oneLinkage("betaTesters", l.Data[0].ID);
  r = ascReq(s, token, "POST", "/v1/betaGroups/" + seg(group_id) + "/relationships/betaTesters", &body, nullptr);
  return r.st;
}

base::Result<std::string> TfRecord::removeTester(const std::string& id) {
  if (id.empty()) return base::Fail(InvalidArg("Pick a tester to remove."));
  json body = oneLinkage("apps", appID);
  Reply r = ascReq(s, token, "DELETE", "/v1/betaTesters/" + seg(id) + "/relationships/apps", &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Removed. They can’t install new builds of this app.");
}

base::Result<std::string> TfRecord::resendInvite(const std::string& id) {
  const std::string tester = trimmed(id);
  if (tester.empty()) return base::Fail(InvalidArg("Pick a tester."));
  json body = {
      {"data",
       {{"type", "betaTesterInvitations"},
        {"relationships",
         {{"app", appRelationship(appID)}, {"betaTester", {{"data", {{"type", "betaTesters"}, {"id", tester}}}}}}}}}};
  Reply r = ascReq(s, token, "POST", "/v1/betaTesterInvitations", &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Sent the invitation again. It can take a few minutes to arrive.");
}

// ---------------------------------------------------------------------------
// Builds of the groups.

base::Result<std::string> TfRecord::unshareBuild(const v1::TestFlightUnshareBuild* u) {
  const v1::TestFlightUnshareBuild& req = u ? *u : v1::TestFlightUnshareBuild::default_instance();
  const std::string number = trimmed(req.build_number());
  if (number.empty() || req.group_ids().empty()) return base::Fail(InvalidArg("Say which build and which groups."));
  auto builds = listBuilds(number, 1);
  if (!builds) return base::Fail(builds.error());
  if (builds->empty()) return base::Fail(InvalidArg("There’s no build " + number + " on this app."));
  const std::string& build_id = builds->front().b.id();
  std::vector<std::string> names;
  for (const std::string& gid : req.group_ids()) {
    auto g = groupByID(gid);
    if (!g) return base::Fail(g.error());
    if (g->Internal && g->AllBuild) {
      return base::Fail(InvalidArg(g->Name +
                                   " gets every build automatically, so a build can’t be taken back from it. Expire "
                                   "the build instead."));
    }
    json body = oneLinkage("builds", build_id);
    Reply r = ascReq(s, token, "DELETE", "/v1/betaGroups/" + seg(g->ID) + "/relationships/builds", &body, nullptr);
    if (!r.ok()) return base::Fail(r.error());
    names.push_back(g->Name);
  }
  return "Build " + number + " is no longer offered to " + joinWith(names, ", ") +
         ". Anyone who installed it keeps it until it expires.";
}

base::Result<std::vector<JaRes>> TfRecord::unexpiredBuilds() {
  const std::string& base = s.deps.endpoints.ascBase;
  std::string path =
      "/v1/builds?" +
      formQuery({{"filter[app]", appID}, {"filter[expired]", "false"}, {"sort", "-uploadedDate"}, {"limit", "200"}});
  std::vector<JaRes> all;
  // A next link that leads back to a page already read ends the list.
  std::set<std::string> seen;
  while (seen.insert(path).second) {
    json out;
    Reply r = ascReq(s, token, "GET", path, nullptr, &out);
    if (!r.ok()) return base::Fail(r.error());
    JaList page = jaList(out);
    const bool empty = page.Data.empty();
    for (JaRes& b : page.Data) all.push_back(std::move(b));
    if (empty || !base::HasPrefix(page.Next, base)) break;
    path = page.Next.substr(base.size());
  }
  return all;
}

base::Result<std::string> TfRecord::expireBuilds(const v1::TestFlightExpireBuilds* e) {
  const v1::TestFlightExpireBuilds& req = e ? *e : v1::TestFlightExpireBuilds::default_instance();
  std::vector<std::string> requested;  // in the order asked, each once
  std::set<std::string> open;          // requested and not found yet
  for (const std::string& n : req.build_numbers()) {
    std::string t = trimmed(n);
    if (!t.empty() && open.insert(t).second) requested.push_back(std::move(t));
  }
  const bool allButLatest = req.all_but_latest();
  if (requested.empty() && !allButLatest) {
    return base::Fail(InvalidArg("Say which builds to expire, or all but the newest."));
  }
  auto listed = unexpiredBuilds();
  if (!listed) return base::Fail(listed.error());

  const JaRes* kept = nullptr;
  if (allButLatest) {
    for (const JaRes& b : *listed) {
      if (b.attr("processingState") == "VALID") {
        kept = &b;
        break;
      }
    }
    if (!kept) return base::Fail(InvalidArg("There’s no finished build to keep, so nothing was expired."));
  }

  std::vector<std::string> expired, failed;
  bool pastKept = false;
  for (const JaRes& b : *listed) {
    const std::string number = b.attr("version");
    if (&b == kept) {
      pastKept = true;
      continue;
    }
    if (!allButLatest && !open.contains(number)) continue;
    open.erase(number);
    // Keeping the newest finished build never takes away a build uploaded
    // after it or one Apple is still processing.
    if (allButLatest && (!pastKept || b.attr("uploadedDate") > kept->attr("uploadedDate") ||
                         b.attr("processingState") == "PROCESSING")) {
      continue;
    }
    json body = {{"data", {{"type", "builds"}, {"id", b.ID}, {"attributes", {{"expired", true}}}}}};
    Reply r = ascReq(s, token, "PATCH", "/v1/builds/" + seg(b.ID), &body, nullptr);
    (r.ok() ? expired : failed).push_back(number);
  }

  std::vector<std::string> sentences;
  const std::string keptNumber = kept ? kept->attr("version") : "";
  if (expired.empty()) {
    if (failed.empty() && kept)
      sentences.push_back("Nothing to expire: only build " + keptNumber + " works for testers.");
  } else {
    sentences.push_back(base::Format("Expired %d build%s (%s).", expired.size(), expired.size() == 1 ? "" : "s",
                                     joinWith(expired, ", ")));
    if (kept) sentences.push_back("Testers can still use build " + keptNumber + ".");
  }
  std::vector<std::string> unmatched;
  for (const std::string& n : requested) {
    if (open.contains(n)) unmatched.push_back(n);
  }
  if (!unmatched.empty()) sentences.push_back("Not found or already expired: " + joinWith(unmatched, ", ") + ".");
  if (!failed.empty()) sentences.push_back("Apple didn’t expire " + joinWith(failed, ", ") + "; try again.");
  return joinWith(sentences, " ");
}

}  // namespace quenlor::publish
