// App Store Connect requests against the stand-in, the JSON:API shapes and
// the query form.
#include <gtest/gtest.h>

#include "agent/internal/publish/core_testing.h"
#include "testsupport/closed_port.h"

namespace quenlor::publish {
namespace {

using coretest::Fixture;
using nlohmann::json;
using testsupport::StandIn;

TEST(AscReq, StatusesAndErrors) {
  Fixture f;
  const std::string big(5u << 20, 'x');
  struct Case {
    const char* name;
    StandIn::Reply reply;
    int status;
    std::string error;  // "" for success
    json out;           // what the record holds afterwards
  } cases[] = {
      {"decoded", StandIn::Reply::JSON(200, R"({"data": {"id": "1"}})"), 200, "", json{{"data", {{"id", "1"}}}}},
      {"empty 2xx body leaves the record", StandIn::Reply(204), 204, "", json{{"untouched", true}}},
      {"undecodable 2xx", StandIn::Reply(200, "{not json"), 200, "decode response: invalid JSON…",
       json{{"untouched", true}}},
      {"two details joined",
       StandIn::Reply::JSON(409, R"({"errors": [{"status": "409", "detail": "You cannot do that."},
           {"status": "409", "title": "A second reason."}]})"),
       409, "You cannot do that. A second reason.", json{{"untouched", true}}},
      {"plain 404", StandIn::Reply(404, " Not Found \n"), 404, "Not Found", json{{"untouched", true}}},
      // Only the first 4 MiB are read.
      {"limit", StandIn::Reply(500, big), 500, std::string(4u << 20, 'x'), json{{"untouched", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.Script("GET", "/api/v1/things", {c.reply});
    json out{{"untouched", true}};
    Reply r = ascReq(f.s(), "tok", "GET", "/v1/things?limit=1", nullptr, &out);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(out, c.out);
  }
}

TEST(AscReq, RequestShapeAndNoAnswer) {
  Fixture f;
  f.store.Script("POST", "/api/v1/bundleIds", {StandIn::Reply::JSON(201, "{}")});
  json body{{"data", {{"type", "bundleIds"}}}};
  Reply r = ascReq(f.s(), "the-token", "POST", "/v1/bundleIds", &body, nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status, 201);
  f.store.Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(200, "{}")});
  EXPECT_TRUE(ascReq(f.s(), "the-token", "GET", "/v1/apps?x=1", nullptr, nullptr).ok());
  auto reqs = f.store.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer the-token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[0].body), body);
  EXPECT_EQ(reqs[1].target, "/api/v1/apps?x=1");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].body, "");

  testsupport::ClosedPort closed;
  f.s().deps.endpoints.ascBase = closed.URL();
  r = ascReq(f.s(), "t", "GET", "/v1/apps", nullptr, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.ok());
}

TEST(AscReq, StopEndsTheRequest) {
  Fixture f;
  f.store.Route("GET", "/api/v1/slow", [&](const StandIn::Request&) {
    f.s().deps.stop.Raise();
    return StandIn::Reply(200, "{}").After(std::chrono::seconds(3));
  });
  auto start = std::chrono::steady_clock::now();
  Reply r = ascReq(f.s(), "t", "GET", "/v1/slow", nullptr, nullptr);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(JsonAPI, ShapesAndRelationshipIDs) {
  json doc = json::parse(R"({
    "data": [{"type": "builds", "id": "b1", "attributes": {"version": "7", "n": 3},
              "relationships": {
                "preReleaseVersion": {"data": {"type": "preReleaseVersions", "id": "p1"}},
                "app": {"links": {}},
                "none": {"data": null},
                "empty": {"data": {"type": "x", "id": ""}},
                "groups": {"data": [{"type": "betaGroups", "id": "g1"}, {"type": "betaGroups", "id": "g2"}]},
                "nogroups": {"data": []},
                "odd": {"data": [1, 2]}}},
             "not a resource"],
    "included": [{"type": "preReleaseVersions", "id": "p1", "attributes": {"version": "1.2"}}],
    "meta": {"paging": {"total": 41, "limit": 1}},
    "links": {"next": "https://x/v1/builds?cursor=2"}})");
  JaList l = jaList(doc);
  ASSERT_EQ(l.Data.size(), 1u);
  ASSERT_EQ(l.Included.size(), 1u);
  EXPECT_EQ(l.Total, 41);
  EXPECT_EQ(l.Next, "https://x/v1/builds?cursor=2");
  const JaRes& b = l.Data[0];
  EXPECT_EQ(b.Type, "builds");
  EXPECT_EQ(b.ID, "b1");
  EXPECT_EQ(b.attr("version"), "7");
  EXPECT_EQ(b.attr("n"), "");
  EXPECT_EQ(b.attr("missing"), "");
  struct Case {
    const char* rel;
    std::vector<std::string> ids;
  } cases[] = {
      {"preReleaseVersion", {"p1"}}, {"app", {}},       {"none", {}}, {"empty", {}},
      {"groups", {"g1", "g2"}},      {"nogroups", {}}, {"odd", {}},  {"unknown", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(b.relIDs(c.rel), c.ids);
  }
  JaOne one = jaOne(json::parse(R"({"data": {"type": "apps", "id": "a1"}, "included": []})"));
  ASSERT_TRUE(one.Data);
  EXPECT_EQ(one.Data->ID, "a1");
  EXPECT_FALSE(jaOne(json::parse(R"({"data": null})")).Data);
  EXPECT_FALSE(jaOne(json::parse("[]")).Data);
}

TEST(FormQuery, KeysAscendingAndEscaped) {
  EXPECT_EQ(formQuery({{"limit", "50"}, {"filter[identifier]", "com.example.my app"}}),
            "filter%5Bidentifier%5D=com.example.my+app&limit=50");
  EXPECT_EQ(formQuery({}), "");
}

}  // namespace
}  // namespace quenlor::publish
