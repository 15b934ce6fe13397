// The narrowing rules: which edits an automation's own chat may make, the
// refusal it gets otherwise, and the self-edits an allowed change lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/automations/narrow.h"
#include "pkg/base/json.h"

namespace quenlor::automations {
namespace {

Automation base() {
  Automation a;
  a.ID = "a_narrow01";
  a.Name = "Alert mails";
  a.Enabled = true;
  a.Project = "/work/app";
  a.Src.Type = "email";
  a.Src.Tag = "alerts";
  Action n;
  n.Type = "notify";
  n.Level = "high";
  n.Title = "{{event.summary}}";
  a.Actions.push_back(n);
  Action run;
  run.Type = "run_llm";
  run.Runtime = "claude";
  run.Perms = readMostly();
  a.Actions.push_back(run);
  a.Filt.Match["subject"] = {"down", "failed"};
  a.Filt.Exclude["subject"] = {"test"};
  a.Filt.AllowedSenders = {"ops@example.com", "pager@example.com"};
  a.Filt.BlockedSenders = {"spam@example.com"};
  a.MutedUntil = 1000;
  a.Lim.WakeEveryMin = 60;
  return a;
}

std::string edits(const std::vector<SelfEdit>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += "; ";
    out += e.Field + " " + base::EncodeJSON(e.From) + "->" + base::EncodeJSON(e.To);
  }
  return out;
}

constexpr const char* kNarrow =
    "an automation's own chat may only narrow it; changing %s is not allowed (ask the user to change it in the app)";

std::string narrowRefusal(const std::string& what) {
  std::string s = kNarrow;
  return s.replace(s.find("%s"), 2, what);
}
std::string filterRefusal(const std::string& detail) {
  return "an automation's own chat may only tighten its filter: " + detail;
}

struct Case {
  const char* name;
  std::function<void(Automation& old, Automation& upd)> edit;
  std::string refusal;  // empty: allowed
  std::string listed;   // the self-edits when allowed
};

TEST(CheckNarrow, AllowsOnlyNarrowingEditsAndListsEachChange) {
  const std::vector<Case> cases = {
      {"no change", [](Automation&, Automation&) {}, "", ""},
      {"rename", [](Automation&, Automation& u) { u.Name = "Alert mail"; }, narrowRefusal("name"), ""},
      {"other project", [](Automation&, Automation& u) { u.Project = "/work/other"; }, narrowRefusal("project"), ""},
      {"source interval", [](Automation&, Automation& u) { u.Src.EverySec = 60; }, narrowRefusal("the source"), ""},
      {"notify title", [](Automation&, Automation& u) { u.Actions[0].Title = "x"; },
       narrowRefusal("actions or permissions"), ""},
      {"run permissions", [](Automation&, Automation& u) { u.Actions[1].Perms->AllowedTools.push_back("Bash"); },
       narrowRefusal("actions or permissions"), ""},
      {"quiet hours added", [](Automation&, Automation& u) { u.Lim.Quiet = QuietHours{"22:00", "07:00"}; },
       narrowRefusal("quiet hours"), ""},
      {"turned off", [](Automation&, Automation& u) { u.Enabled = false; }, "", "enabled true->false"},
      {"turned on",
       [](Automation& o, Automation& u) {
         o.Enabled = false;
         u.Enabled = true;
       },
       narrowRefusal("enabled (it can only be turned off)"), ""},
      {"mute extended", [](Automation&, Automation& u) { u.MutedUntil = 2000; }, "", "mutedUntil 1000->2000"},
      {"mute shortened", [](Automation&, Automation& u) { u.MutedUntil = 10; },
       narrowRefusal("mutedUntil (it can only be extended)"), ""},
      {"cooldown 0 to 300 is the same", [](Automation&, Automation& u) { u.Lim.CooldownSec = 300; }, "", ""},
      {"cooldown 0 to 60", [](Automation&, Automation& u) { u.Lim.CooldownSec = 60; },
       narrowRefusal("cooldownSec (it can only be raised)"), ""},
      {"cooldown -1 to 0",
       [](Automation& o, Automation& u) {
         o.Lim.CooldownSec = -1;
         u.Lim.CooldownSec = 0;
       },
       "", "limits.cooldownSec -1->0"},
      {"runs 0 to 4 is the same", [](Automation&, Automation& u) { u.Lim.MaxRunsPerHour = 4; }, "", ""},
      {"runs 0 to 5", [](Automation&, Automation& u) { u.Lim.MaxRunsPerHour = 5; },
       narrowRefusal("maxRunsPerHour (it can only be lowered)"), ""},
      {"runs 10 to 0",
       [](Automation& o, Automation& u) {
         o.Lim.MaxRunsPerHour = 10;
         u.Lim.MaxRunsPerHour = 0;
       },
       "", "limits.maxRunsPerHour 10->0"},
      {"helpers raised", [](Automation&, Automation& u) { u.Lim.Helpers = 2; },
       narrowRefusal("helpers (it can only be lowered)"), ""},
      {"wake 60 to 0", [](Automation&, Automation& u) { u.Lim.WakeEveryMin = 0; }, "", "limits.wakeEveryMin 60->0"},
      {"wake 60 to 120", [](Automation&, Automation& u) { u.Lim.WakeEveryMin = 120; }, "",
       "limits.wakeEveryMin 60->120"},
      {"wake 60 to 30", [](Automation&, Automation& u) { u.Lim.WakeEveryMin = 30; },
       narrowRefusal("how often it wakes the cloud desktop (it can only be made less often or turned off)"), ""},
      {"wake 0 to 60",
       [](Automation& o, Automation&) { o.Lim.WakeEveryMin = 0; },
       narrowRefusal("how often it wakes the cloud desktop (it can only be made less often or turned off)"), ""},
      {"match key added", [](Automation&, Automation& u) { u.Filt.Match["from"] = {"ops"}; }, "",
       R"(filter.match {"subject":["down","failed"]}->{"from":"ops","subject":["down","failed"]})"},
      {"match pattern dropped", [](Automation&, Automation& u) { u.Filt.Match["subject"] = {"down"}; }, "",
       R"(filter.match {"subject":["down","failed"]}->{"subject":"down"})"},
      {"match emptied", [](Automation&, Automation& u) { u.Filt.Match.erase("subject"); },
       filterRefusal("existing match conditions can't be removed (subject)"), ""},
      {"match pattern changed", [](Automation&, Automation& u) { u.Filt.Match["subject"] = {"down", "error"}; },
       filterRefusal("existing match conditions can only drop options, not add or change them (subject)"), ""},
      {"noise pattern added", [](Automation&, Automation& u) { u.Filt.Exclude["subject"].push_back("demo"); }, "",
       R"(filter.exclude {"subject":"test"}->{"subject":["test","demo"]})"},
      {"noise pattern dropped", [](Automation&, Automation& u) { u.Filt.Exclude.clear(); },
       filterRefusal("noise patterns can't be removed or changed (subject)"), ""},
      {"allowed sender removed, others in other case",
       [](Automation&, Automation& u) { u.Filt.AllowedSenders = {" OPS@Example.com "}; }, "",
       R"(filter.allowedSenders ["ops@example.com","pager@example.com"]->[" OPS@Example.com "])"},
      {"allowed senders cleared", [](Automation&, Automation& u) { u.Filt.AllowedSenders.clear(); },
       filterRefusal("allowed senders can't be cleared"), ""},
      {"allowed sender added", [](Automation&, Automation& u) { u.Filt.AllowedSenders.push_back("new@example.com"); },
       filterRefusal("allowed senders can only be removed, not added (new@example.com)"), ""},
      {"allowed list where there was none",
       [](Automation& o, Automation& u) {
         o.Filt.AllowedSenders.clear();
         u.Filt.AllowedSenders = {"ops@example.com"};
       },
       "", R"(filter.allowedSenders null->["ops@example.com"])"},
      {"sender unblocked", [](Automation&, Automation& u) { u.Filt.BlockedSenders.clear(); },
       filterRefusal("blocked senders can't be unblocked (spam@example.com)"), ""},
      {"auth required", [](Automation&, Automation& u) { u.Filt.RequireAuth = true; }, "",
       "filter.requireAuth false->true"},
      {"auth dropped",
       [](Automation& o, Automation&) { o.Filt.RequireAuth = true; },
       filterRefusal("requireAuth can't be turned off"), ""},
      {"loop guard absent to true", [](Automation&, Automation& u) { u.Filt.IgnoreAutoSubmitted = true; }, "", ""},
      {"loop guard absent to false", [](Automation&, Automation& u) { u.Filt.IgnoreAutoSubmitted = false; },
       filterRefusal("the mail-loop guard can't be turned off"), ""},
      {"loop guard false to absent",
       [](Automation& o, Automation&) { o.Filt.IgnoreAutoSubmitted = false; },
       "", "filter.ignoreAutoSubmitted false->true"},
      {"several at once, in rule order",
       [](Automation&, Automation& u) {
         u.Filt.RequireAuth = true;
         u.Lim.Helpers = 0;
         u.Enabled = false;
         u.Lim.CooldownSec = 900;
       },
       "", "enabled true->false; limits.cooldownSec 0->900; filter.requireAuth false->true"},
      {"fields the engine keeps are not compared",
       [](Automation&, Automation& u) {
         u.ID = "a_other001";
         u.CreatedBy = "llm";
         u.Chat.ChatID = "x";
         u.St.Status = "error";
         u.Approval = "sig";
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation old = base();
    Automation upd = base();
    c.edit(old, upd);
    auto got = CheckNarrow(old, upd);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(edits(*got), c.listed);
    } else {
      ASSERT_FALSE(got) << edits(*got);
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
}

TEST(JsonEq, CountsAbsentEmptyListAndEmptyMapAsTheSame) {
  using nlohmann::ordered_json;
  EXPECT_TRUE(jsonEq(nullptr, ordered_json::array()));
  EXPECT_TRUE(jsonEq(ordered_json::object(), nullptr));
  EXPECT_TRUE(jsonEq(ordered_json::array(), ordered_json::object()));
  EXPECT_TRUE(jsonEq(ordered_json{{"a", 1}}, ordered_json{{"a", 1}}));
  EXPECT_FALSE(jsonEq(ordered_json{{"a", 1}}, ordered_json{{"a", 2}}));
  EXPECT_FALSE(jsonEq(ordered_json::array({""}), nullptr));
  EXPECT_FALSE(jsonEq(false, nullptr));
}

}  // namespace
}  // namespace quenlor::automations
