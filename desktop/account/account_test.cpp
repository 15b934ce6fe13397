#include "desktop/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/dispatch/runtime.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/account_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::account {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::AccountService;
using testsupport::StandIn;

// One account object against the stand-in service, with a configuration of
// the test's choosing and the minter hooks recorded.
struct Fixture {
  AccountService svc;
  testsupport::TempDir dir;
  dispatch::Runtime runtime{{.workers = 2, .name = "acct-test"}};
  std::atomic<bool> paired{false};
  std::string device_id, device_token;
  std::mutex mu;
  std::vector<std::string> opened, linked;
  std::atomic<int> minter_deletes{0};
  std::function<void(const std::string&)> on_open;
  Account::Deps deps;
  std::unique_ptr<Account> account;

  explicit Fixture(std::function<void(Account::Deps&)> adjust = nullptr) {
    deps.config_dir = [this] { return dir.Join("config"); };
    deps.is_paired = [this] { return paired.load(); };
    deps.device_id = [this] { return device_id; };
    deps.device_token = [this] { return device_token; };
    deps.api.base_url = [this] { return svc.URL(); };
    deps.open_url = [this](const std::string& url) -> base::Status {
      {
        std::lock_guard lock(mu);
        opened.push_back(url);
      }
      if (on_open) on_open(url);
      return base::Ok();
    };
    deps.post = runtime.Poster();
    deps.post_after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      runtime.PostAfter(d, std::move(fn));
    };
    deps.link_minter = [this](const std::string& token) -> base::Status {
      std::lock_guard lock(mu);
      linked.push_back(token);
      return base::Ok();
    };
    deps.delete_minter = [this] { minter_deletes++; };
    deps.poll_interval = 5ms;
    if (adjust) adjust(deps);
    account = std::make_unique<Account>(deps);
  }
  ~Fixture() { runtime.Shutdown(); }

  std::string File() const { return dir.Join("config/account.json"); }
  std::vector<std::string> Linked() {
    std::lock_guard lock(mu);
    return linked;
  }
  base::Result<Json> SignInByMail(const std::string& email) {
    if (auto st = account->StartEmailLogin(email); !st) return base::Fail(st.error());
    return account->VerifyEmailLogin(email, svc.Code(email).value_or("none"));
  }
  base::Result<Json> Social(const std::string& provider) {
    std::promise<base::Result<Json>> got;
    account->SocialSignIn(provider, [&got](base::Result<Json> r) { got.set_value(std::move(r)); });
    auto f = got.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return base::Fail("the sign-in never ended");
    return f.get();
  }
};

TEST(EmailSignIn, AWrongCodeStoresNothingAndTheRightOneStoresTheServicesAddress) {
  Fixture fx;
  fx.svc.SetAccountEmail("ada@example.com", "Ada@Example.com");
  ASSERT_TRUE(fx.account->StartEmailLogin("ada@example.com"));
  auto code = fx.svc.Code("ada@example.com");
  ASSERT_TRUE(code);

  auto wrong = fx.account->VerifyEmailLogin("ada@example.com", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "That code didn't work. Check it and try again.");
  EXPECT_FALSE(base::FileExists(fx.File()));
  EXPECT_EQ(fx.account->Get(), nullptr);
  EXPECT_FALSE(fx.account->SessionAccessToken());

  auto right = fx.account->VerifyEmailLogin("ada@example.com", *code);
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(base::EncodeJSON(*right), R"({"email":"Ada@Example.com","needsSignIn":false})");
  struct stat st {};
  ASSERT_EQ(::stat(fx.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(fx.File()).value_or(""), "{\n  \"email\": \"Ada@Example.com\"\n}");
  // Not paired: the session waits for pairing, and the page needs no new sign-in.
  auto token = fx.account->SessionAccessToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("access-"));
  EXPECT_EQ(base::EncodeJSON(fx.account->Get()), R"({"email":"Ada@Example.com","needsSignIn":false})");
  // The arguments went as the page passed them, as compact JSON.
  auto sent = fx.svc.server().RequestsTo("POST", "/v1/auth/verify");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"email":"ada@example.com","code":")" + *code + "\"}");
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
}

TEST(EmailSignIn, RefusalsAndUndecodableAnswersReachThePageAsOneText) {
  Fixture fx;
  const std::string url = fx.svc.URL();
  struct Case {
    const char* name;
    const char* path;
    StandIn::Reply reply;
    std::string err;
  } cases[] = {
      {"send refused", "/v1/auth/magic-link", StandIn::Reply::JSON(429, "{}"),
       "HTTP status client error (429 Too Many Requests) for url (" + url + "/v1/auth/magic-link)"},
      {"send failing", "/v1/auth/magic-link", StandIn::Reply(503, ""),
       "HTTP status server error (503 Service Unavailable) for url (" + url + "/v1/auth/magic-link)"},
      {"verify 500", "/v1/auth/verify", StandIn::Reply::JSON(500, "{}"),
       "That code didn't work. Check it and try again."},
      {"no user", "/v1/auth/verify", StandIn::Reply::JSON(200, R"({"access_token":"a","refresh_token":"r"})"),
       "error decoding response body"},
      {"key twice", "/v1/auth/verify",
       StandIn::Reply::JSON(200, R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"email":"x"}})"),
       "error decoding response body"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.svc.server().Script("POST", c.path, {c.reply});
    auto r = fx.SignInByMail("ada@example.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(base::FileExists(fx.File()));
    EXPECT_FALSE(fx.account->SessionAccessToken());
  }
  // A 2xx answer of any body sends the code.
  fx.svc.server().Script("POST", "/v1/auth/magic-link", {StandIn::Reply(204, "")});
  EXPECT_TRUE(fx.account->StartEmailLogin("ada@example.com"));
}

TEST(EmailSignIn, TwoSignInsKeepTheSecondSessionAndLogTheFirstOut) {
  Fixture fx;
  ASSERT_TRUE(fx.SignInByMail("a@example.com"));
  auto first = fx.svc.server().RequestsTo("POST", "/v1/auth/verify");
  ASSERT_TRUE(fx.SignInByMail("b@example.com"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fx.svc.LoggedOut().size() == 1; }));
  const auto out = fx.svc.LoggedOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("refresh-"));
  EXPECT_EQ(base::EncodeJSON(fx.account->Get()), R"({"email":"b@example.com","needsSignIn":false})");
  EXPECT_NE("refresh-" + fx.account->SessionAccessToken()->substr(7), out[0]);
}

TEST(EmailSignIn, OnAPairedComputerTheMinterIsLinkedBeforeTheAnswerAndTheSessionEnds) {
  Fixture fx;
  fx.paired = true;
  auto r = fx.SignInByMail("ada@example.com");
  ASSERT_TRUE(r) << r.error().message();
  const auto linked = fx.Linked();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_TRUE(linked[0].starts_with("access-"));
  const std::string refresh = "refresh-" + linked[0].substr(7);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fx.svc.LoggedOut() == std::vector<std::string>{refresh}; }));
  EXPECT_FALSE(fx.account->SessionAccessToken());
  EXPECT_EQ(base::EncodeJSON(fx.account->Get()), R"({"email":"ada@example.com","needsSignIn":false})");
}

TEST(EmailSignIn, AnAccountFileThatCannotBeWrittenFailsTheSignInAndKeepsTheSession) {
  Fixture fx;
  ASSERT_TRUE(fx.SignInByMail("a@example.com"));
  const auto held = fx.account->SessionAccessToken();
  // account.json becomes a folder: the rename over it fails.
  ASSERT_EQ(::unlink(fx.File().c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(fx.File() + "/x"));
  auto r = fx.SignInByMail("b@example.com");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(fx.account->SessionAccessToken(), held);
  EXPECT_TRUE(fx.svc.LoggedOut().empty());
}

TEST(SocialSignIn, EndsWithTheAccountOrTheRightText) {
  struct Case {
    const char* name;
    const char* provider;
    int max_polls;
    bool finish;  // the browser finishes after the second poll
    std::vector<std::pair<std::string, StandIn::Reply>> script;
    std::string err;  // "" for a sign-in
  } cases[] = {
      {"unknown provider", "nowhere", 60, false, {}, "sign-in is not configured for this provider"},
      {"browser finishes", "git hub/x", 60, true, {}, ""},
      {"poll bound", "github", 3, false, {}, "Timed out waiting for sign-in. Please try again."},
      {"exchange refused", "github", 60, true,
       {{"POST", StandIn::Reply::JSON(403, R"({"error":"this account is suspended"})")}}, "this account is suspended"},
      {"refused, no text", "github", 60, true, {{"POST", StandIn::Reply::JSON(400, R"({"error":5})")}},
       "sign-in failed"},
      {"null code", "github", 60, false, {{"GET", StandIn::Reply::JSON(200, R"({"code":null})")}},
       "error decoding response body"},
      {"not a web address", "github", 60, false,
       {{"START", StandIn::Reply::JSON(200, R"({"authUrl":"file:///etc/passwd","state":"s"})")}},
       "the service's sign-in address is not a web address"},
      {"failing poll with a body", "github", 60, true, {{"GET", StandIn::Reply::JSON(500, R"({"code":""})")}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx([&](Account::Deps& d) { d.max_polls = c.max_polls; });
    fx.svc.AddProvider("github", "gh@example.com");
    fx.svc.AddProvider("git hub/x", "gh@example.com");
    std::string provider_path = std::string("/v1/auth/") + (c.provider == std::string("git hub/x") ? "git%20hub%2Fx" : c.provider);
    for (auto& [method, reply] : c.script) {
      if (method == "START") {
        fx.svc.server().Script("GET", provider_path + "/start", {reply});
      } else {
        fx.svc.server().Script(method, method == "GET" ? "/v1/auth/pending" : provider_path + "/exchange", {reply});
      }
    }
    std::thread browser;
    if (c.finish) {
      fx.on_open = [&](const std::string&) {
        browser = std::thread([&] {
          // The user takes a while: two polls find nothing yet.
          testsupport::WaitUntil([&] { return fx.svc.server().RequestsTo("GET", "/v1/auth/pending").size() >= 2; });
          fx.svc.FinishBrowser(fx.svc.States().at(0));
        });
      };
    }
    auto r = fx.Social(c.provider);
    if (browser.joinable()) browser.join();
    const auto polls = fx.svc.server().RequestsTo("GET", "/v1/auth/pending");
    const auto exchanges = fx.svc.server().RequestsTo("POST", provider_path + "/exchange");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(base::EncodeJSON(*r), R"({"email":"gh@example.com","needsSignIn":false})");
      ASSERT_EQ(exchanges.size(), 1u);
      const auto body = nlohmann::json::parse(exchanges[0].body);
      EXPECT_TRUE(body["code"].get<std::string>().starts_with("code-"));
      EXPECT_EQ(polls.at(0).query, "state=" + body["state"].get<std::string>());
      EXPECT_TRUE(fx.account->SessionAccessToken());
      EXPECT_EQ(base::ReadFile(fx.File()).value_or(""), "{\n  \"email\": \"gh@example.com\"\n}");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(base::FileExists(fx.File()));
    if (std::string(c.name) == "unknown provider" || std::string(c.name) == "not a web address") {
      EXPECT_TRUE(fx.opened.empty());
      EXPECT_TRUE(polls.empty());
    } else {
      ASSERT_EQ(fx.opened.size(), 1u);
      EXPECT_TRUE(fx.opened[0].starts_with("https://sign-in.test/"));
    }
    if (std::string(c.name) == "poll bound") {
      EXPECT_EQ(polls.size(), 3u);
    }
    if (std::string(c.name) == "null code") {
      EXPECT_EQ(polls.size(), 1u);
    }
  }
}

TEST(SocialSignIn, TheTimeBoundEndsPollingBeforeTheCountDoes) {
  Fixture fx([](Account::Deps& d) {
    d.poll_interval = 20ms;
    d.poll_limit = 200ms;
  });
  fx.svc.AddProvider("github", "gh@example.com");
  const auto started = std::chrono::steady_clock::now();
  auto r = fx.Social("github");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timed out waiting for sign-in. Please try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_LT(fx.svc.server().RequestsTo("GET", "/v1/auth/pending").size(), 60u);
}

TEST(SignOut, RemovesTheDeviceLogsOutAndForgetsTheAccount) {
  Fixture fx;
  fx.device_id = "dev 1";
  fx.device_token = "device-token";
  ASSERT_TRUE(fx.SignInByMail("ada@example.com"));
  const std::string access = *fx.account->SessionAccessToken();
  fx.account->SignOut();
  auto removed = fx.svc.server().RequestsTo("DELETE", "/v1/devices/*");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, "/v1/devices/dev%201");
  // The session's token wins over the device token.
  EXPECT_EQ(removed[0].Header("Authorization"), "Bearer " + access);
  EXPECT_EQ(fx.svc.LoggedOut(), std::vector<std::string>{"refresh-" + access.substr(7)});
  EXPECT_FALSE(base::FileExists(fx.File()));
  EXPECT_EQ(fx.account->Get(), nullptr);
  EXPECT_FALSE(fx.account->SessionAccessToken());
  EXPECT_EQ(fx.minter_deletes.load(), 1);

  // Without a session the device token removes the device; without a device id nothing is sent.
  fx.svc.server().ClearRequests();
  fx.account->SignOut();
  removed = fx.svc.server().RequestsTo("DELETE", "/v1/devices/*");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Header("Authorization"), "Bearer device-token");
  fx.device_id.clear();
  fx.svc.server().ClearRequests();
  fx.account->SignOut();
  EXPECT_TRUE(fx.svc.server().Requests().empty());
  EXPECT_EQ(fx.minter_deletes.load(), 3);
}

TEST(StoredAccount, StartUpTakesTheTokensOutOfTheFile) {
  struct Case {
    const char* name;
    bool paired;
    std::string file;
    std::string after;  // the file after start-up
    bool session;
    std::vector<std::string> logged_out;
  } cases[] = {
      {"not paired", false, R"({"refresh_token":"r1","email":"a@b.c","access_token":"a1"})",
       "{\n  \"email\": \"a@b.c\"\n}", true, {}},
      {"paired", true, R"({"email":"a@b.c","access_token":"a1","refresh_token":"r1"})", "{\n  \"email\": \"a@b.c\"\n}",
       false, {"r1"}},
      {"paired, no refresh token", true, R"({"email":"a@b.c","access_token":"a1"})", "{\n  \"email\": \"a@b.c\"\n}",
       false, {}},
      {"e-mail only", false, R"({"email":"a@b.c"})", R"({"email":"a@b.c"})", false, {}},
      {"not JSON", false, "not json", "not json", false, {}},
      {"a key twice", false, R"({"email":"a","email":"b","access_token":"a1"})",
       R"({"email":"a","email":"b","access_token":"a1"})", false, {}},
      {"quotes", false, R"({"email":"a\"b\\c","access_token":"a1"})", "{\n  \"email\": \"a\\\"b\\\\c\"\n}", true, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.paired = c.paired;
    ASSERT_TRUE(base::WriteFileAtomic(fx.File(), c.file));
    fx.account->Load();
    EXPECT_EQ(base::ReadFile(fx.File()).value_or(""), c.after);
    EXPECT_EQ(fx.account->SessionAccessToken().has_value(), c.session);
    if (c.session) {
      EXPECT_EQ(*fx.account->SessionAccessToken(), "a1");
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fx.svc.LoggedOut() == c.logged_out; }));
  }
  // An e-mail alone: the page asks for a new sign-in unless the computer is paired.
  Fixture fx;
  ASSERT_TRUE(base::WriteFileAtomic(fx.File(), R"({"email":"a\"b\\c"})"));
  EXPECT_EQ(base::EncodeJSON(fx.account->Get()), R"({"email":"a\"b\\c","needsSignIn":true})");
  fx.paired = true;
  EXPECT_EQ(base::EncodeJSON(fx.account->Get()), R"({"email":"a\"b\\c","needsSignIn":false})");
}

TEST(Pairing, OnPairedLinksTheMinterThenLogsTheSessionOut) {
  Fixture fx;
  ASSERT_TRUE(fx.SignInByMail("ada@example.com"));
  const std::string access = *fx.account->SessionAccessToken();
  fx.account->OnPaired();
  EXPECT_FALSE(fx.account->SessionAccessToken());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fx.svc.LoggedOut().empty(); }));
  EXPECT_EQ(fx.Linked(), std::vector<std::string>{access});
  EXPECT_EQ(fx.svc.LoggedOut(), std::vector<std::string>{"refresh-" + access.substr(7)});
  // Nothing held: nothing to do.
  fx.account->OnPaired();
  EXPECT_EQ(fx.Linked().size(), 1u);
}

}  // namespace
}  // namespace quenlor::desktop::account
