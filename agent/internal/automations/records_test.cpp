#include "agent/internal/automations/records.h"

#include <gtest/gtest.h>

namespace quenlor::automations {
namespace {

TEST(Records, FilterPatternsKeepTheirFormAndTheLoopGuardKeepsAbsentApartFromFalse) {
  struct Case {
    std::string in;
    std::string out;  // "" when reading fails
    std::string err;
  };
  const Case cases[] = {
      {R"({"match":{"subject":"alert"}})", R"({"match":{"subject":"alert"}})", ""},
      {R"({"match":{"subject":["a","b"]}})", R"({"match":{"subject":["a","b"]}})", ""},
      {R"({"match":{"subject":["only"]}})", R"({"match":{"subject":"only"}})", ""},
      {R"({"match":{"subject":null}})", R"({"match":{"subject":""}})", ""},
      {R"({"match":{"subject":5}})", "", "filter patterns must be a string or a list of strings"},
      {R"({"exclude":{"a":["x",3]}})", "", "filter patterns must be a string or a list of strings"},
      {R"({})", R"({})", ""},
      {R"({"ignoreAutoSubmitted":false})", R"({"ignoreAutoSubmitted":false})", ""},
      {R"({"ignoreAutoSubmitted":true,"requireAuth":true})", R"({"requireAuth":true,"ignoreAutoSubmitted":true})", ""},
  };
  for (const auto& c : cases) {
    auto f = Decode<Filter>(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(f) << c.in;
      EXPECT_EQ(f.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(f) << c.in << ": " << f.error().message();
    EXPECT_EQ(Encode(*f), c.out) << c.in;
  }
  auto absent = Decode<Filter>("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->IgnoreAutoSubmitted.has_value());
}

TEST(Records, FileDefaultsVersionAndPrimaryAndRoundTripsAutomationsExactly) {
  auto empty = Decode<File>(R"({"settings":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, 1);
  EXPECT_TRUE(empty->Set.Primary);
  auto off = Decode<File>(R"({"version":0,"settings":{"primary":false}})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Version, 1);
  EXPECT_FALSE(off->Set.Primary);
  auto future = Decode<File>(R"({"version":7})");
  ASSERT_TRUE(future);
  EXPECT_EQ(future->Version, 7);

  // Every part of an automation comes back as it was written, with keys in
  // the declared order, empty members left out and maps in byte order.
  const std::string text =
      R"({"version":1,"settings":{"primary":true,"blockedTags":["spam"]},"automations":[{"id":"a_abcdefgh","name":"Site <check> & co",)"
      R"("enabled":true,"createdBy":"llm","project":"/p","source":{"type":"script","command":"watch","env":{"A":"1","B":"2"},)"
      R"("secrets":{"TOKEN":"gh_token"},"signature":{"kind":"github","secret":"s"}},"filter":{"match":{"from":"*@x.com"},)"
      R"("ignoreAutoSubmitted":false},"actions":[{"type":"notify","level":"high"},{"type":"run_llm","runtime":"pi",)"
      R"("permissions":{"mode":"ask","allowedTools":["Read"]}}],"limits":{"cooldownSec":-1,"quietHours":{"start":"22:00","end":"7:00"}},)"
      R"("chat":{"chatId":"auto-a_abcdefgh","createdAt":1700000000},"mutedUntil":1700000100,"state":{"status":"watching",)"
      R"("usage":{"month":"2026-12","runs":3,"activeMs":0}},"approval":"ab","previous":{"id":"a_abcdefgh","name":"old",)"
      R"("enabled":false,"source":{"type":"schedule"},"filter":{},"actions":[],"limits":{},"chat":{},"state":{}}}]})";
  auto f = Decode<File>(text);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(base::EncodeJSON(ToJSON(*f), {.escape_html = false}), text);
  ASSERT_EQ(f->Automations.size(), 1u);
  const Automation& a = f->Automations[0];
  EXPECT_EQ(a.Lim.cooldownSec(), 0);
  EXPECT_EQ(a.Lim.maxPerHour(), 4);
  ASSERT_TRUE(a.Previous);
  EXPECT_EQ(a.Previous->Name, "old");
  // The escaped form is the one that crosses file and process boundaries.
  EXPECT_NE(Encode(a).find(R"(Site \u003ccheck\u003e \u0026 co)"), std::string::npos);

  // A copy's previous version is its own.
  Automation copy = a;
  copy.Previous->Name = "changed";
  EXPECT_EQ(a.Previous->Name, "old");
}

TEST(Records, LimitsDefaultsAndWronglyTypedMembersAreRefused) {
  Limits l;
  EXPECT_EQ(l.cooldownSec(), 300);
  EXPECT_EQ(l.maxPerHour(), 4);
  l.CooldownSec = -1;
  l.MaxRunsPerHour = 9;
  EXPECT_EQ(l.cooldownSec(), 0);
  EXPECT_EQ(l.maxPerHour(), 9);
  l.CooldownSec = 60;
  EXPECT_EQ(l.cooldownSec(), 60);

  auto bad = Decode<Automation>(R"({"id":"a_1","name":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"name\" has the wrong type");
  auto badSource = Decode<Automation>(R"({"source":[]})");
  ASSERT_FALSE(badSource);
  EXPECT_EQ(badSource.error().message(), "source must be an object");
  // null leaves a member at its zero value, as absent does.
  auto nulls = Decode<Automation>(R"({"name":null,"limits":null,"state":{"down":null}})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->Name, "");
}

TEST(Records, RunsKeepTheirEventDataAsJSON) {
  auto r = Decode<automations::Run>(
      R"({"id":"e_1","automationId":"a_1","at":5,"summary":"s","source":"email","outcome":"ran","coalesced":3,)"
      R"("event":{"id":"e_1","source":"email","at":5,"summary":"s","data":{"n":9007199254740993,"from":"x@y"},"untrusted":true}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Coalesced, 3);
  ASSERT_TRUE(r->Ev);
  EXPECT_EQ(r->Ev->Data, R"({"from":"x@y","n":9007199254740993})");
  const std::string out = Encode(*r);
  EXPECT_NE(out.find(R"("outcome":"ran","coalesced":3,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("data":{"from":"x@y","n":9007199254740993})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("untrusted":true})"), std::string::npos) << out;
}

}  // namespace
}  // namespace quenlor::automations
