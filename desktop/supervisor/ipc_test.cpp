#include "desktop/supervisor/ipc.h"

#include <gtest/gtest.h>

namespace quenlor::desktop::supervisor {
namespace {

TEST(Ipc, WhatIsLoggedOfARequestLine) {
  struct Case {
    std::string line;
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"quenlor-desktop-ipc {\"t\":\"hosting_ticket_request\",\"id\":\"t7\",\"chat\":\"secret plan\"}",
       "quenlor-desktop-ipc hosting_ticket_request t7"},
      {"quenlor-desktop-ipc {\"id\":\"x\"}", "quenlor-desktop-ipc  x"},
      {"quenlor-desktop-ipc {\"t\":5,\"id\":\"x\"}", "quenlor-desktop-ipc  x"},
      {"quenlor-desktop-ipc nonsense", "quenlor-desktop-ipc ? "},
      {"quenlor-desktop-ipc ", "quenlor-desktop-ipc ? "},
      {"quenlor-desktop-ipc", std::nullopt},
      {"log: quenlor-desktop-ipc {\"t\":\"a\",\"id\":\"b\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IpcLogText(c.line), c.logged) << c.line;
}

TEST(Ipc, RequestsNeedAKindAndAnId) {
  EXPECT_FALSE(ParseIpcRequest("quenlor-desktop-ipc {\"t\":\"hosting_approvals_get\"}"));
  EXPECT_FALSE(ParseIpcRequest("quenlor-desktop-ipc {\"id\":\"1\"}"));
  EXPECT_FALSE(ParseIpcRequest("quenlor-desktop-ipc [1]"));
  auto r = ParseIpcRequest(
      "quenlor-desktop-ipc {\"t\":\"hosting_approvals_set\",\"id\":\"a1\",\"minter\":\"m\",\"auto_approve\":false,"
      "\"force\":\"yes\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->minter, std::optional<std::string>("m"));
  EXPECT_EQ(r->auto_approve, std::optional<bool>(false));
  EXPECT_FALSE(r->force) << "a member of another type counts as absent";
  EXPECT_FALSE(BusyReasons("quenlor-desktop-ipc {\"t\":\"busyish\"}"));
}

// A busy report is a list of texts, an empty one included, and a line
// without "reasons" is a report with none; anything else in "reasons" makes
// the line no report.
TEST(Ipc, BusyReportNeedsAListOfTexts) {
  using Reasons = std::optional<std::vector<std::string>>;
  const struct {
    const char* body;
    Reasons want;
  } cases[] = {
      {R"({"t":"busy","reasons":["build","peer"]})", Reasons{{"build", "peer"}}},
      {R"({"t":"busy","reasons":[]})", Reasons{std::vector<std::string>{}}},
      {R"({"t":"busy","reasons":["a",3,"b"]})", std::nullopt},
      {R"({"t":"busy","reasons":[null]})", std::nullopt},
      {R"({"t":"busy","reasons":[["build"]]})", std::nullopt},
      {R"({"t":"busy","reasons":"build"})", std::nullopt},
      {R"({"t":"busy","reasons":null})", std::nullopt},
      {R"({"t":"busy","reasons":{"0":"build"}})", std::nullopt},
      {R"({"t":"busy"})", Reasons{std::vector<std::string>{}}},
      {R"({"t":"busyish","reasons":["build"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(BusyReasons(std::string("quenlor-desktop-ipc ") + c.body), c.want);
  }
}

TEST(Ipc, AnswerLinesWriteOnlyWhatIsSet) {
  EXPECT_EQ(AnswerLine("t1", TicketResult{}), "{\"t\":\"hosting_ticket\",\"id\":\"t1\"}");
  EXPECT_EQ(AnswerLine("t1", TicketResult{"tk", "2027-01-01T00:00:00Z", "", true}),
            "{\"t\":\"hosting_ticket\",\"id\":\"t1\",\"ticket\":\"tk\",\"expires_at\":\"2027-01-01T00:00:00Z\","
            "\"final\":true}");
  EXPECT_EQ(AnswerLine("a\"1", Approvals{true, false, ""}),
            "{\"t\":\"hosting_approvals\",\"id\":\"a\\\"1\",\"linked\":true,\"auto_approve\":false}");
  DesktopUpdate u;
  u.current = "0.2.48";
  u.ready = "0.2.49";
  u.busy = {"chat"};
  u.last_at = 7;
  u.last_outcome = "ok";
  EXPECT_EQ(AnswerLine("u1", u),
            "{\"t\":\"desktop_update\",\"id\":\"u1\",\"current\":\"0.2.48\",\"ready\":\"0.2.49\",\"checking\":false,"
            "\"checked_at\":0,\"busy\":[\"chat\"],\"needs_password\":false,\"restarting\":false,\"last_at\":7,"
            "\"last_outcome\":\"ok\"}");
}

}  // namespace
}  // namespace quenlor::desktop::supervisor
