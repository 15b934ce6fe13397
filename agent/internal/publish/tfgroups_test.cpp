// TestFlight groups, testers, public links, unsharing and expiring builds
// against the stores' stand-in.
#include <gtest/gtest.h>

#include <functional>

#include "agent/internal/publish/tf_fixture.h"

namespace quenlor::publish::tftest {
namespace {

using nlohmann::json;

struct TfGroupsTest : TfTest {
  std::string addGroup(std::string id, std::string name, bool team = false, bool all_builds = false,
                       std::string app = kApp) {
    Store::AscBetaGroup g;
    g.id = std::move(id);
    g.appId = std::move(app);
    g.name = std::move(name);
    g.isInternalGroup = team;
    g.hasAccessToAllBuilds = all_builds;
    return store.AddBetaGroup(g);
  }
  std::string addBuild(std::string id, std::string number, std::string uploaded, std::string state = "VALID",
                       bool expired = false) {
    Store::AscBuild b;
    b.id = std::move(id);
    b.appId = kApp;
    b.version = std::move(number);
    b.uploadedDate = std::move(uploaded);
    b.processingState = std::move(state);
    b.expired = expired;
    return store.AddBuild(b);
  }
  /// Gives a group a build through App Store Connect's own route.
  void giveBuild(const std::string& group_id, const std::string& build_id) {
    json give = {{"data", json::array({{{"type", "builds"}, {"id", build_id}}})}};
    ASSERT_TRUE(ascReq(m->state(), tf->token, "POST",
                       "/v1/betaGroups/" + httpc::EscapePathSegment(group_id) + "/relationships/builds", &give, nullptr)
                    .ok());
  }
  std::vector<std::string> groupBuilds(const std::string& id) {
    auto g = store.BetaGroup(id);
    return g ? g->buildIds : std::vector<std::string>{"<no group>"};
  }
  bool expiredInStore(const std::string& build_id) {
    for (const auto& b : store.Builds()) {
      if (b.id == build_id) return b.expired;
    }
    ADD_FAILURE() << "no build " << build_id;
    return false;
  }
  /// The request methods and paths (under "/api") since the last clear.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : store.Server().Requests()) out.push_back(r.method + " " + r.path.substr(4));
    return out;
  }
  /// The attributes of the only request sent to method and path.
  json onlyAttributes(std::string_view method, const std::string& path) {
    auto reqs = sent(method, path);
    EXPECT_EQ(reqs.size(), 1u) << method << " " << path;
    return reqs.empty() ? json() : body(reqs[0])["data"]["attributes"];
  }
};

TEST_F(TfGroupsTest, GroupPicksTheNamedDefaultElseTheFirstOfItsKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> groups;  // name, team
    bool team;
    int want;  // index into groups, -1 for none
  } cases[] = {
      {"the second team group is named Team", {{"Core", true}, {"Team", true}, {"Testers", false}}, true, 1},
      {"no team group is named Team", {{"Core", true}, {"Design", true}, {"Team", false}}, true, 0},
      {"the last outside group named Testers", {{"Testers", false}, {"Friends", false}, {"Testers", false}}, false, 2},
      {"no outside group is named Testers", {{"Testers", true}, {"Friends", false}, {"testers", false}}, false, 1},
      {"no group of the kind", {{"Team", true}}, false, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "app/pick" + std::to_string(n++);
    store.AddApp({.id = app, .name = app, .bundleId = "com.quenlor." + std::to_string(n)});
    std::vector<std::string> made;
    for (const auto& [name, team] : c.groups) {
      made.push_back(addGroup(app + "/g" + std::to_string(made.size()), name, team, false, app));
    }
    TfRecord rec{m->state(), tf->token, app, std::nullopt};
    auto got = rec.group(c.team, false);
    ASSERT_TRUE(got) << got.error().message();
    if (c.want < 0) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->ID, made[c.want]);
    }
  }
  // Nothing was created by a pick without creation.
  EXPECT_TRUE(sent("POST", "/v1/betaGroups").empty());
}

TEST_F(TfGroupsTest, AddingATesterWithoutAGroupMakesTheDefaultGroup) {
  // An outside tester: "Testers" with its name only.
  v1::TestFlightAddTester ann;
  ann.set_email("  ann@quenlor.test ");
  ann.set_first_name(" Ann ");
  ann.set_last_name("  ");
  auto added = tf->addTester(&ann);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "Added ann@quenlor.test. They’re invited when you send this group a build.");
  EXPECT_EQ(onlyAttributes("POST", "/v1/betaGroups"), json({{"name", "Testers"}}));
  EXPECT_EQ(body(sent("POST", "/v1/betaGroups")[0])["data"]["relationships"],
            json::parse(R"({"app": {"data": {"type": "apps", "id": "app/1"}}})"));
  EXPECT_EQ(onlyAttributes("POST", "/v1/betaTesters"), json({{"email", "ann@quenlor.test"}, {"firstName", "Ann"}}));
  auto groups = store.BetaGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Testers");
  EXPECT_FALSE(groups[0].isInternalGroup);
  auto annTester = store.BetaTesterByEmail("ann@quenlor.test");
  ASSERT_TRUE(annTester);
  EXPECT_EQ(groups[0].testerIds, std::vector<std::string>{annTester->id});

  // A team tester: "Team" with every build.
  store.Server().ClearRequests();
  store.AddUser({.id = "u/1", .username = "dev@quenlor.test", .firstName = "Dev", .lastName = "One"});
  v1::TestFlightAddTester team;
  team.set_email("dev@quenlor.test");
  team.set_team(true);
  auto teamAdded = tf->addTester(&team);
  ASSERT_TRUE(teamAdded) << teamAdded.error().message();
  EXPECT_EQ(*teamAdded, "Added dev@quenlor.test. TestFlight emails them an invite.");
  EXPECT_EQ(onlyAttributes("POST", "/v1/betaGroups"),
            json({{"name", "Team"}, {"isInternalGroup", true}, {"hasAccessToAllBuilds", true}}));

  // The outside group, once it has a build, invites at once; it is not made again.
  addBuild("b/1", "1", "2026-03-01T00:00:00.000+00:00");
  giveBuild(groups[0].id, "b/1");
  store.Server().ClearRequests();
  v1::TestFlightAddTester bob;
  bob.set_email("bob@quenlor.test");
  TfRecord rec = fresh();
  auto invited = rec.addTester(&bob);
  ASSERT_TRUE(invited) << invited.error().message();
  EXPECT_EQ(*invited, "Invited bob@quenlor.test. TestFlight emails them an invite.");
  EXPECT_TRUE(sent("POST", "/v1/betaGroups").empty());
  EXPECT_EQ(store.BetaGroup(groups[0].id)->testerIds.size(), 2u);
}

TEST_F(TfGroupsTest, AFailedDefaultGroupSaysWhichGroupAndKeepsTheCause) {
  store.Server().Script("POST", "/api/v1/betaGroups",
                        {Reply::JSON(500, R"({"errors": [{"status": "500", "detail": "No groups today."}]})"),
                         Reply::JSON(201, R"({"data": {"type": "betaGroups", "id": "grp/ghost"}})")});
  v1::TestFlightAddTester ann;
  ann.set_email("ann@quenlor.test");
  auto failed = tf->addTester(&ann);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsInvalidArg(failed.error()));
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().message(), "create the testers group: " + failed.error().cause()->message());
  EXPECT_NE(failed.error().cause()->message().find("No groups today."), std::string::npos);

  ann.set_team(true);
  auto ghost = tf->addTester(&ann);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "the new team group didn’t show up");
  EXPECT_TRUE(store.BetaTesters().empty());
}

TEST_F(TfGroupsTest, AnAddressThatIsATesterAlreadyJoinsTheGroupAndTeamGroupsNameTheAddress) {
  // Ann tests another app of the account: creating her again answers 409.
  store.AddApp({.id = "app/2", .name = "Other", .bundleId = "com.quenlor.other"});
  store.AddBetaTester({.id = "t/ann", .email = "ann@quenlor.test", .firstName = "Ann"});
  Store::AscBetaGroup other;
  other.id = "grp/other";
  other.appId = "app/2";
  other.name = "Testers";
  other.testerIds = {"t/ann"};
  store.AddBetaGroup(other);
  std::string friends = addGroup("grp/friends", "Friends");
  std::string team = addGroup("grp/team", "Team", true, true);

  v1::TestFlightAddTester ann;
  ann.set_email("ann@quenlor.test");
  ann.set_group_id(friends);
  auto added = tf->addTester(&ann);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "Added ann@quenlor.test. They’re invited when you send this group a build.");
  EXPECT_EQ(store.BetaGroup(friends)->testerIds, std::vector<std::string>{"t/ann"});
  auto lookups = sent("GET", "/v1/betaTesters");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(query(lookups[0]),
            (std::map<std::string, std::string>{{"filter[email]", "ann@quenlor.test"}, {"limit", "1"}}));
  auto linked = sent("POST", "/v1/betaGroups/grp%2Ffriends/relationships/betaTesters");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(body(linked[0]), json::parse(R"({"data": [{"type": "betaTesters", "id": "t/ann"}]})"));

  // Not an App Store Connect user: a team group refuses, naming the address.
  v1::TestFlightAddTester outsider;
  outsider.set_email("zoe@quenlor.test");
  outsider.set_group_id(team);
  auto refused = tf->addTester(&outsider);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidArg(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "Only people on your App Store Connect team can be in a team group. Add zoe@quenlor.test to an outside "
            "group, or invite them to your team on App Store Connect first.");
  EXPECT_TRUE(store.BetaGroup(team)->testerIds.empty());

  // An outside group passes the look-up's failure on.
  store.Server().Script("POST", "/api/v1/betaTesters",
                        {Reply::JSON(409, R"({"errors": [{"status": "409", "detail": "Tester exists."}]})")});
  v1::TestFlightAddTester ghost;
  ghost.set_email("ghost@quenlor.test");
  ghost.set_group_id(friends);
  auto lost = tf->addTester(&ghost);
  ASSERT_FALSE(lost);
  EXPECT_FALSE(IsInvalidArg(lost.error()));
  EXPECT_EQ(lost.error().message(), "couldn’t find the tester ghost@quenlor.test");
}

TEST_F(TfGroupsTest, AddTesterTakesOneAddress) {
  addGroup("grp/friends", "Friends");
  for (const char* email : {"", "   ", "ann", "ann@quenlor.test, bob@quenlor.test", "ann@quenlor.test;bob",
                            "ann smith@quenlor.test", "ann@quenlor.test bob@quenlor.test"}) {
    SCOPED_TRACE(email);
    v1::TestFlightAddTester t;
    t.set_email(email);
    auto r = tf->addTester(&t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), "Enter one email address.");
  }
  auto none = tf->addTester(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Enter one email address.");
  EXPECT_TRUE(store.Server().Requests().empty());
}

TEST_F(TfGroupsTest, NewGroupsHaveNamesOfTheirOwnAndDeletingNamesTheGroup) {
  std::string friends = addGroup("grp/friends", "Friends");
  struct Case {
    std::string name;
    std::string want;
  } refusals[] = {
      {"", "Give the group a name."},
      {" \t ", "Give the group a name."},
      {"  fRIENDS ", "There’s already a group called Friends."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    v1::TestFlightNewGroup g;
    g.set_name(c.name);
    auto r = tf->newGroup(&g);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(sent("POST", "/v1/betaGroups").empty());

  v1::TestFlightNewGroup family;
  family.set_name(" Family ");
  family.set_team(true);
  auto made = tf->newGroup(&family);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "Made the group Family. Add testers, then send it builds.");
  EXPECT_EQ(onlyAttributes("POST", "/v1/betaGroups"),
            json({{"name", "Family"}, {"isInternalGroup", true}, {"hasAccessToAllBuilds", false}}));
  // The groups are read anew on the next look-up.
  EXPECT_FALSE(tf->groups.has_value());
  v1::TestFlightNewGroup outside;
  outside.set_name("Press");
  ASSERT_TRUE(tf->newGroup(&outside));
  EXPECT_EQ(body(sent("POST", "/v1/betaGroups").back())["data"]["attributes"], json({{"name", "Press"}}));

  auto deleted = tf->deleteGroup("  " + friends + " ");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, "Deleted the group Friends. Its testers can’t get new builds through it any more.");
  EXPECT_FALSE(store.BetaGroup(friends));
  EXPECT_FALSE(tf->groups.has_value());
  auto gone = tf->deleteGroup(friends);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsInvalidArg(gone.error()));
  EXPECT_EQ(gone.error().message(), "That group isn’t on this app anymore. Pull to refresh.");
}

TEST_F(TfGroupsTest, PublicLinkSendsItsLimitOnlyWhenItHasOne) {
  // Off, and no outside group: nothing is made or changed.
  v1::TestFlightPublicLink off;
  auto quiet = tf->setPublicLink(&off);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, "Public link is off.");
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /v1/apps/app%2F1/betaGroups"});

  // On with no limit: the outside group is made, the limit is switched off.
  store.Server().ClearRequests();
  v1::TestFlightPublicLink on;
  on.set_enabled(true);
  auto opened = tf->setPublicLink(&on);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "Public link is on. It works once a build is approved for outside testers.");
  auto groups = store.BetaGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Testers");
  EXPECT_TRUE(groups[0].publicLinkEnabled);
  EXPECT_EQ(onlyAttributes("PATCH", "/v1/betaGroups/*"),
            json({{"publicLinkEnabled", true}, {"publicLinkLimitEnabled", false}}));
  EXPECT_FALSE(tf->groups.has_value());

  // On with 25, by id, for a group that has a build.
  store.Server().ClearRequests();
  addBuild("b/1", "1", "2026-03-01T00:00:00.000+00:00");
  giveBuild(groups[0].id, "b/1");
  on.set_limit(25);
  on.set_group_id(groups[0].id);
  auto limited = tf->setPublicLink(&on);
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_EQ(*limited, "Public link is on. Anyone with it can join.");
  EXPECT_EQ(onlyAttributes("PATCH", "/v1/betaGroups/*"),
            json({{"publicLinkEnabled", true}, {"publicLinkLimitEnabled", true}, {"publicLinkLimit", 25}}));
  EXPECT_EQ(store.BetaGroup(groups[0].id)->publicLinkLimit, 25);

  // Off again: only the switch is sent.
  store.Server().ClearRequests();
  auto closed = tf->setPublicLink(&off);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, "Public link is off. People who already joined keep testing.");
  EXPECT_EQ(onlyAttributes("PATCH", "/v1/betaGroups/*"), json({{"publicLinkEnabled", false}}));

  // Team groups have none.
  std::string team = addGroup("grp/team", "Team", true, true);
  store.Server().ClearRequests();
  v1::TestFlightPublicLink teamLink;
  teamLink.set_enabled(true);
  teamLink.set_group_id(team);
  auto refused = tf->setPublicLink(&teamLink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidArg(refused.error()));
  EXPECT_EQ(refused.error().message(), "Team groups can’t have a public link.");
  EXPECT_TRUE(sent("PATCH", "/v1/betaGroups/*").empty());
}

TEST_F(TfGroupsTest, GroupsAreOrderedTeamFirstThenByName) {
  std::string beta = addGroup("grp/beta", "beta");
  std::string alpha = addGroup("grp/alpha", "Alpha");
  std::string team = addGroup("grp/team", "Team", true, true);
  store.AddBetaTester({.id = "t/1", .email = "one@quenlor.test"});
  store.AddBetaTester({.id = "t/2", .email = "two@quenlor.test"});
  v1::TestFlightAddTester t;
  for (const char* email : {"one@quenlor.test", "two@quenlor.test"}) {
    t.set_email(email);
    t.set_group_id(alpha);
    ASSERT_TRUE(tf->addTester(&t));
  }
  v1::PublishTestFlightResult r;
  ASSERT_TRUE(tf->loadGroupsInto(r));
  std::vector<std::string> order;
  for (const auto& g : tf->sortedGroups()) order.push_back(g.ID);
  EXPECT_EQ(order, (std::vector<std::string>{team, alpha, beta}));
  ASSERT_EQ(r.groups_size(), 3);
  EXPECT_EQ(r.groups(0).id(), team);
  EXPECT_TRUE(r.groups(0).team());
  EXPECT_TRUE(r.groups(0).all_builds());
  EXPECT_EQ(r.groups(1).name(), "Alpha");
  EXPECT_EQ(r.groups(1).testers(), 2);
  EXPECT_EQ(r.groups(2).name(), "beta");
  EXPECT_EQ(r.groups(2).testers(), 0);
}

TEST_F(TfGroupsTest, GroupTestersReadsPagesUpToTwoThousand) {
  const std::string fail = R"({"errors": [{"status": "500", "detail": "Down."}]})";
  // Page n of count testers, with a next link to page n+1 on App Store Connect.
  auto page = [&](int n, int count, int total) {
    json data = json::array();
    for (int i = 0; i < count; i++) {
      data.push_back({{"type", "betaTesters"}, {"id", "t" + std::to_string(n) + "-" + std::to_string(i)}});
    }
    json j = {{"data", data},
              {"meta", {{"paging", {{"total", total}, {"limit", 200}}}}},
              {"links", {{"next", store.AscBase() + "/v1/betaGroups/g/betaTesters?cursor=" + std::to_string(n + 1)}}}};
    return Reply::JSON(200, j.dump());
  };
  struct Case {
    const char* name;
    std::function<Reply(int)> pages;  // by page number
    size_t wantRequests;
    size_t wantListed;
    int64_t wantTotal;
    bool wantError = false;
  } cases[] = {
      {"stops once 2,000 are read", [&](int n) { return page(n, 200, 2400); }, 10, 2000, 2400},
      {"a later page that fails ends the list",
       [&](int n) { return n == 0 ? page(0, 200, 0) : Reply::JSON(500, fail); }, 2, 200, 200},
      {"an empty page ends paging", [&](int n) { return page(n, n == 0 ? 3 : 0, 2); }, 2, 3, 3},
      {"a next link elsewhere is not followed",
       [](int) {
         return Reply::JSON(200, R"({"data": [{"type": "betaTesters", "id": "x"}],
             "links": {"next": "https://elsewhere.example/v1/betaGroups/g/betaTesters?cursor=1"}})");
       },
       1, 1, 1},
      {"the first page's failure is the answer", [&](int) { return Reply::JSON(500, fail); }, 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    store.Server().Route("GET", "/api/v1/betaGroups/g/betaTesters", [&](const testsupport::StandIn::Request& r) {
      auto q = query(r);
      return c.pages(q.contains("cursor") ? std::stoi(q["cursor"]) : 0);
    });
    auto got = tf->groupTesters("g");
    auto reqs = sent("GET", "/v1/betaGroups/g/betaTesters");
    ASSERT_EQ(reqs.size(), c.wantRequests);
    EXPECT_EQ(reqs[0].query, "limit=200");
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find("Down."), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->list.size(), c.wantListed);
    EXPECT_EQ(got->total, c.wantTotal);
  }
}

TEST_F(TfGroupsTest, TakingABuildBackStopsAtATeamGroupWithEveryBuild) {
  std::string b = addBuild("b/7", "7", "2026-03-01T00:00:00.000+00:00");
  std::string friends = addGroup("grp/friends", "Friends");
  std::string team = addGroup("grp/team", "Team", true, true);
  std::string press = addGroup("grp/press", "Press");
  giveBuild(friends, b);
  giveBuild(press, b);
  store.Server().ClearRequests();

  struct Case {
    std::string number;
    std::vector<std::string> groups;
    std::string want;
  } refusals[] = {
      {"", {friends}, "Say which build and which groups."},
      {"7", {}, "Say which build and which groups."},
      {" 70 ", {friends}, "There’s no build 70 on this app."},
      {"7", {"grp/none"}, "That group isn’t on this app anymore. Pull to refresh."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.want);
    v1::TestFlightUnshareBuild u;
    u.set_build_number(c.number);
    for (const auto& g : c.groups) u.add_group_ids(g);
    auto r = tf->unshareBuild(&u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(sent("DELETE", "/v1/betaGroups/*").empty());

  v1::TestFlightUnshareBuild u;
  u.set_build_number(" 7 ");
  for (const auto& g : {friends, team, press}) u.add_group_ids(g);
  auto refused = tf->unshareBuild(&u);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidArg(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "Team gets every build automatically, so a build can’t be taken back from it. Expire the build instead.");
  // Friends, before it, lost the build; nothing was asked for Team or after it.
  EXPECT_TRUE(groupBuilds(friends).empty());
  EXPECT_EQ(groupBuilds(press), std::vector<std::string>{b});
  EXPECT_EQ(calls().back(), "DELETE /v1/betaGroups/grp%2Ffriends/relationships/builds");
  EXPECT_EQ(body(sent("DELETE", "/v1/betaGroups/*")[0]), json::parse(R"({"data": [{"type": "builds", "id": "b/7"}]})"));

  v1::TestFlightUnshareBuild both;
  both.set_build_number("7");
  both.add_group_ids(friends);
  both.add_group_ids(press);
  auto done = tf->unshareBuild(&both);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done,
            "Build 7 is no longer offered to Friends, Press. Anyone who installed it keeps it until it expires.");
  EXPECT_TRUE(groupBuilds(press).empty());
}

TEST_F(TfGroupsTest, ExpireBuildsAnswersWhatItDid) {
  struct Build {
    std::string number, state;
    bool expired = false;
  };
  struct Case {
    const char* name;
    std::vector<Build> builds;  // newest upload first
    std::vector<std::string> requested;
    bool allButLatest;
    std::string want;
    std::vector<std::string> wantExpired;  // numbers expired by the call
    bool failPatch = false;
    bool userError = false;
  } cases[] = {
      {"all but the latest when only it is left",
       {{"9", "VALID"}, {"8", "VALID", true}},
       {},
       true,
       "Nothing to expire: only build 9 works for testers.",
       {}},
      {"a requested number that is gone",
       {{"8", "VALID", true}, {"7", "VALID"}},
       {"7", "9"},
       false,
       "Expired 1 build (7). Not found or already expired: 9.",
       {"7"}},
      {"a newer build in processing survives all but the latest",
       {{"12", "PROCESSING"}, {"11", "FAILED"}, {"10", "VALID"}, {"9", "VALID"}, {"8", "PROCESSING"}, {"7", "INVALID"}},
       {},
       true,
       "Expired 2 builds (9, 7). Testers can still use build 10.",
       {"9", "7"}},
      {"blanks and repeats count once",
       {{"7", "VALID"}, {"6", "VALID"}},
       {" 7 ", "7", ""},
       false,
       "Expired 1 build (7).",
       {"7"}},
      {"no finished build to keep",
       {{"3", "PROCESSING"}},
       {},
       true,
       "There’s no finished build to keep, so nothing was expired.",
       {},
       false,
       true},
      {"nothing asked",
       {{"3", "VALID"}},
       {" "},
       false,
       "Say which builds to expire, or all but the newest.",
       {},
       false,
       true},
      {"Apple refuses", {{"5", "VALID"}, {"4", "VALID"}}, {"5"}, false, "Apple didn’t expire 5; try again.", {}, true},
      {"Apple refuses while keeping the latest",
       {{"5", "VALID"}, {"4", "VALID"}},
       {},
       true,
       "Apple didn’t expire 4; try again.",
       {},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "app/exp" + std::to_string(n++);
    store.AddApp({.id = app, .name = app, .bundleId = "com.quenlor.exp" + std::to_string(n)});
    std::map<std::string, std::string> idOf;
    int day = 28;
    for (const Build& b : c.builds) {
      Store::AscBuild rec;
      rec.id = app + "/b" + b.number;
      rec.appId = app;
      rec.version = b.number;
      rec.processingState = b.state;
      rec.expired = b.expired;
      rec.uploadedDate = "2026-03-" + std::to_string(day--) + "T00:00:00.000+00:00";
      idOf[b.number] = store.AddBuild(rec);
    }
    if (c.failPatch) {
      store.Server().Script("PATCH", "/api/v1/builds/*",
                            {Reply::JSON(500, R"({"errors": [{"status": "500", "detail": "Down."}]})")});
    }
    v1::TestFlightExpireBuilds e;
    for (const auto& r : c.requested) e.add_build_numbers(r);
    e.set_all_but_latest(c.allButLatest);
    TfRecord rec{m->state(), tf->token, app, std::nullopt};
    auto got = rec.expireBuilds(&e);
    if (c.userError) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsInvalidArg(got.error()));
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    for (const Build& b : c.builds) {
      bool want = b.expired || std::find(c.wantExpired.begin(), c.wantExpired.end(), b.number) != c.wantExpired.end();
      EXPECT_EQ(expiredInStore(idOf[b.number]), want) << "build " << b.number;
    }
  }
  // Unexpired builds are asked for in pages of 200, newest upload first.
  auto lists = sent("GET", "/v1/builds");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(
      query(lists[0]),
      (std::map<std::string, std::string>{
          {"filter[app]", "app/exp0"}, {"filter[expired]", "false"}, {"sort", "-uploadedDate"}, {"limit", "200"}}));
}

TEST_F(TfGroupsTest, TestersAreRemovedFromTheAppAndInvitedAgain) {
  std::string friends = addGroup("grp/friends", "Friends");
  store.AddBetaTester({.id = "t/ann", .email = "ann@quenlor.test"});
  v1::TestFlightAddTester ann;
  ann.set_email("ann@quenlor.test");
  ann.set_group_id(friends);
  ASSERT_TRUE(tf->addTester(&ann));

  auto again = tf->resendInvite(" t/ann ");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "Sent the invitation again. It can take a few minutes to arrive.");
  auto invites = store.BetaInvitations();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].appId, kApp);
  EXPECT_EQ(invites[0].testerId, "t/ann");

  auto removed = tf->removeTester("t/ann");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, "Removed. They can’t install new builds of this app.");
  EXPECT_EQ(body(sent("DELETE", "/v1/betaTesters/*")[0]),
            json::parse(R"({"data": [{"type": "apps", "id": "app/1"}]})"));
  auto t = store.BetaTesterByEmail("ann@quenlor.test");
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::find(t->appIds.begin(), t->appIds.end(), kApp) == t->appIds.end());

  store.Server().ClearRequests();
  for (auto [got, want] : {std::pair{tf->removeTester(""), "Pick a tester to remove."},
                           std::pair{tf->resendInvite("  "), "Pick a tester."}}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsInvalidArg(got.error()));
    EXPECT_EQ(got.error().message(), want);
  }
  EXPECT_TRUE(store.Server().Requests().empty());
}

TEST(TesterFrom, TakesTheHighestInstalledBuild) {
  JaRes r = jaRes(json::parse(R"({"type": "betaTesters", "id": "t1", "attributes": {
      "firstName": null, "lastName": " Lovelace ", "email": "ada@quenlor.test", "state": "INSTALLED",
      "inviteType": "PUBLIC_LINK",
      "appDevices": [{"model": "iPhone15,2", "platform": "IOS", "appBuildVersion": "9"},
                     {"model": "iPhone14,1", "platform": "IOS", "appBuildVersion": "10"},
                     {"model": "iPad13,1", "platform": "IOS", "appBuildVersion": "10.0"},
                     {"model": "iPhone16,1", "platform": "IOS", "appBuildVersion": null}]}})"));
  v1::TestFlightTester t = testerFrom(r, {{"10", "1.4"}});
  EXPECT_EQ(t.id(), "t1");
  EXPECT_EQ(t.name(), "Lovelace");
  EXPECT_EQ(t.email(), "ada@quenlor.test");
  EXPECT_EQ(t.state(), "INSTALLED");
  EXPECT_TRUE(t.public_link());
  // 10 and 10.0 are equal: the first device reporting it wins.
  EXPECT_EQ(t.installed_build(), "10");
  EXPECT_EQ(t.device(), "iPhone14,1");
  EXPECT_EQ(t.installed_version(), "1.4");

  v1::TestFlightTester bare = testerFrom(jaRes(json::parse(R"({"type": "betaTesters", "id": "t2",
      "attributes": {"firstName": "Bob", "inviteType": "EMAIL", "appDevices": [{"model": "iPhone"}]}})")),
                                         {});
  EXPECT_EQ(bare.name(), "Bob");
  EXPECT_FALSE(bare.public_link());
  EXPECT_EQ(bare.installed_build(), "");
  EXPECT_EQ(bare.device(), "");
}

}  // namespace
}  // namespace quenlor::publish::tftest
