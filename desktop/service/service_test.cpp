#include "desktop/service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "testsupport/account_service.h"
#include "testsupport/standin.h"

namespace quenlor::desktop::service {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;

struct Call {
  const char* name;
  const char* method;
  const char* path;       // as sent
  const char* route;      // the stand-in's route for it
  const char* bearer;     // "" without Authorization
  const char* body;       // "" without a body
  std::function<base::Status(const Api&)> run;
};

std::vector<Call> Calls() {
  auto status = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  auto none = [](auto fn) { return [fn](const Api& api) { fn(api); return base::Status(base::Fail("no outcome")); }; };
  return {
      {"send code", "POST", "/v1/auth/magic-link", "/v1/auth/magic-link", "", R"({"email":"a@b.c"})",
       [](const Api& a) { return SendCode(a, "a@b.c"); }},
      {"verify", "POST", "/v1/auth/verify", "/v1/auth/verify", "", R"({"email":"a@b.c","code":"1"})",
       [=](const Api& a) { return status(VerifyCode(a, "a@b.c", "1")); }},
      {"provider start", "GET", "/v1/auth/a%2Fb%3Fc/start", "/v1/auth/*", "", "",
       [=](const Api& a) { return status(StartProvider(a, "a/b?c")); }},
      {"poll", "GET", "/v1/auth/pending", "/v1/auth/pending", "", "",
       [=](const Api& a) { return status(PollProvider(a, "s&t=1")); }},
      {"exchange", "POST", "/v1/auth/gh/exchange", "/v1/auth/*", "", R"({"code":"c","state":"s"})",
       [=](const Api& a) { return status(ExchangeProvider(a, "gh", "c", "s")); }},
      {"logout", "POST", "/v1/auth/logout", "/v1/auth/logout", "", R"({"refresh_token":"r"})",
       none([](const Api& a) { Logout(a, "r"); })},
      {"device removal", "DELETE", "/v1/devices/d%201", "/v1/devices/*", "tok-secret", "",
       none([](const Api& a) { DeleteDevice(a, "d 1", "tok-secret"); })},
      {"minter link", "POST", "/v1/hosting/ticket-minters", "/v1/hosting/ticket-minters", "acc-secret",
       R"({"device_id":"d1"})", [=](const Api& a) { return status(CreateMinter(a, "acc-secret", "d1")); }},
      {"minter unlink", "DELETE", "/v1/hosting/ticket-minters/d1", "/v1/hosting/ticket-minters/*", "dtok-secret", "",
       none([](const Api& a) { DeleteMinter(a, "d1", "dtok-secret"); })},
      {"deploy ticket", "POST", "/v1/hosting/deploy-tickets/desktop", "/v1/hosting/deploy-tickets/desktop", "minter-secret",
       R"({"slug":"site"})", [=](const Api& a) { return status(MintDeployTicket(a, "minter-secret", "site")); }},
  };
}

TEST(ServiceCalls, EachSendsItsRequestAndEndsWithinItsLimitWhenNoAnswerComes) {
  for (const auto& c : Calls()) {
    SCOPED_TRACE(c.name);
    StandIn silent;
    // Far longer than the capped limit: only the limit can end the call.
    silent.Script(c.method, c.route, {StandIn::Reply(200, "{}").After(60s)});
    Api api{.base_url = [&] { return silent.URL(); }, .cap = 300ms};
    const auto started = std::chrono::steady_clock::now();
    base::Status st = c.run(api);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(st);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    auto got = silent.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].Header("Authorization"), std::string(c.bearer).empty() ? "" : std::string("Bearer ") + c.bearer);
    EXPECT_EQ(got[0].body, c.body);
    if (std::string(c.name) == "poll") {
      EXPECT_EQ(got[0].query, "state=s%26t%3D1");
    }
    // Nothing of the request's secrets reaches the error text.
    if (!st && *c.bearer) {
      EXPECT_EQ(st.error().message().find(c.bearer), std::string::npos);
    }
  }
}

TEST(ServiceCalls, TheMinterAndTheTicketAnswers) {
  testsupport::AccountService svc;
  Api api{.base_url = [&] { return svc.URL(); }};
  struct Case {
    const char* name;
    StandIn::Reply reply;
    std::string err;
  } links[] = {
      {"refused", StandIn::Reply::JSON(403, R"({"minter":"m"})"), "the Quenlor server refused (403)"},
      {"empty minter", StandIn::Reply::JSON(200, R"({"minter":""})"), "the Quenlor server sent an empty minter"},
      {"no minter", StandIn::Reply::JSON(200, R"({"other":1})"), "error decoding response body"},
      {"minter", StandIn::Reply::JSON(200, R"({"minter":"m-1","more":true})"), ""},
  };
  for (auto& c : links) {
    SCOPED_TRACE(c.name);
    svc.server().Script("POST", "/v1/hosting/ticket-minters", {c.reply});
    auto r = CreateMinter(api, "acc", "d1");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "m-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The stand-in's own answers: a minter for a sign-in's token, a ticket for that minter.
  ASSERT_TRUE(SendCode(api, "a@b.c"));
  auto tokens = VerifyCode(api, "a@b.c", svc.Code("a@b.c").value_or(""));
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->email, "a@b.c");
  auto minter = CreateMinter(api, tokens->access_token, "d1");
  ASSERT_TRUE(minter) << minter.error().message();
  auto ticket = MintDeployTicket(api, *minter, "site");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->status, 200);
  EXPECT_TRUE(ticket->ticket.starts_with("ticket-"));
  EXPECT_FALSE(ticket->expires_at.empty());
  // Once the device's minter is removed, the service no longer takes it.
  DeleteMinter(api, "d1", "device-token");
  auto revoked = MintDeployTicket(api, *minter, "site");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 401);
  auto stranger = CreateMinter(api, "not-a-token", "d1");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "the Quenlor server refused (401)");

  // Scripted refusals of the deploy ticket come through for the caller to judge.
  svc.server().Script("POST", "/v1/hosting/deploy-tickets/desktop",
                      {StandIn::Reply::JSON(401, R"({"error":"x"})"), StandIn::Reply::JSON(403, R"({"error":"no"})")});
  auto a401 = MintDeployTicket(api, "m", "site");
  ASSERT_TRUE(a401);
  EXPECT_EQ(a401->status, 401);
  EXPECT_EQ(a401->error, "");
  auto a403 = MintDeployTicket(api, "m", "site");
  ASSERT_TRUE(a403);
  EXPECT_EQ(a403->status, 403);
  EXPECT_EQ(a403->error, "no");
}

}  // namespace
}  // namespace quenlor::desktop::service
