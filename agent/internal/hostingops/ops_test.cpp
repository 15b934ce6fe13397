// The operations on the account and on one website, run through Runner::Run
// against the loopback stand-in of the hosting service.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "agent/internal/hosting/worktree_fixture.h"
#include "agent/internal/hostingops/hostingops.h"
#include "agent/internal/hostingops/internal.h"
#include "pkg/base/json.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::hostingops {
namespace {

using Json = nlohmann::ordered_json;
using Req = testsupport::StandIn::Request;

const char* const kSecretValue = "s3cr3t-value-from-the-vault";

/// A runner on the stand-in with one site, "shop", and a vault that
/// counts its reads.
class SiteOps {
 public:
  SiteOps() {
    svc.AddSite("shop");
    r.APIURL = svc.URL() + "/";
    r.DeviceToken = "device-token";
    r.Secret = [this](const std::string& name) -> std::optional<std::string> {
      ++vaultReads;
      if (name == "stripe_key" || name == "reviewer_pw") return kSecretValue;
      return std::nullopt;
    };
  }

  base::Result<Value> Run(const std::string& op, Args a, const std::string& cwd = "") {
    return r.Run(stop, op, cwd.empty() ? project.path() : cwd, std::move(a));
  }

  /// The requests the hosting tool sent (the stand-in records nothing else).
  std::vector<Req> Sent() { return svc.server().Requests(); }

  testsupport::HostingService svc;
  testsupport::TempDir project;
  Runner r;
  base::Stop stop;
  std::atomic<int> vaultReads{0};
};

Args Site(std::string slug = " Shop ") {
  Args a;
  a.Slug = std::move(slug);
  a.Ticket = "ticket-1";
  return a;
}

std::string Body(const Req& q) { return q.body.empty() ? "" : base::EncodeJSON(*base::ParseOrderedJSON(q.body)); }

TEST(HostingOpsSiteCalls, EveryOperationSendsItsRequest) {
  struct Row {
    std::string op;
    std::function<void(Args&)> set;
    std::string method, target, body;  // body as compact JSON, "" for none
    bool ticket = true;
  };
  auto none = [](Args&) {};
  const std::vector<Row> rows = {
      {"plan", none, "GET", "/v1/hosting/plan", "", false},
      {"sites", none, "GET", "/v1/hosting/sites", "", false},
      {"db_usage", none, "GET", "/v1/hosting/databases", "", false},
      {"deployments", none, "GET", "/v1/hosting/sites/shop/deployments", ""},
      {"rollback", [](Args& a) { a.DeploymentID = "dep 7"; }, "POST", "/v1/hosting/sites/shop/rollback",
       R"({"deployment_id":"dep 7"})"},
      {"promote", none, "POST", "/v1/hosting/sites/shop/promote", ""},
      {"env_list", none, "GET", "/v1/hosting/sites/shop/env", ""},
      {"env_set",
       [](Args& a) {
         a.Name = " my var/$&+=:@-._~\xc3\xa9 ";
         a.Value = "v1";
       },
       "PUT", "/v1/hosting/sites/shop/env/my%20var%2F$&+=:@-._~%C3%A9", R"({"value":"v1","secret":false})"},
      {"env_delete", [](Args& a) { a.Name = " my var/$&+=:@-._~\xc3\xa9 "; }, "DELETE",
       "/v1/hosting/sites/shop/env/my%20var%2F$&+=:@-._~%C3%A9", ""},
      {"env_set (empty value)", [](Args& a) {
         a.Name = "EMPTY";
         a.Value = "";
       }, "PUT",
       "/v1/hosting/sites/shop/env/EMPTY", R"({"value":"","secret":false})"},
      {"env_set (empty value, secret)",
       [](Args& a) {
         a.Name = "EMPTY";
         a.Value = "";
         a.Secret = true;
       },
       "PUT", "/v1/hosting/sites/shop/env/EMPTY", R"({"value":"","secret":true})"},
      {"env_set (from the vault)",
       [](Args& a) {
         a.Name = "STRIPE";
         a.FromSecret = " stripe_key ";
       },
       "PUT", "/v1/hosting/sites/shop/env/STRIPE", std::string(R"({"value":")") + kSecretValue + R"(","secret":true})"},
      {"db_status", none, "GET", "/v1/hosting/sites/shop/database", ""},
      {"db_tables", none, "GET", "/v1/hosting/sites/shop/database/tables", ""},
      {"db_create", none, "POST", "/v1/hosting/sites/shop/database", ""},
      {"db_query",
       [](Args& a) {
         a.SQL = "  select ? ";
         a.Params = std::vector<std::string>{"a", ""};
       },
       "POST", "/v1/hosting/sites/shop/database/query", R"({"sql":"  select ? ","params":["a",""]})"},
      {"db_query (no params)", [](Args& a) { a.SQL = "select 1"; }, "POST", "/v1/hosting/sites/shop/database/query",
       R"({"sql":"select 1","params":null})"},
      {"storage_status", none, "GET", "/v1/hosting/sites/shop/storage", ""},
      {"storage_enable", none, "POST", "/v1/hosting/sites/shop/storage", ""},
      {"domains", none, "GET", "/v1/hosting/sites/shop/domains", ""},
      {"domain_check", [](Args& a) { a.Host = "my shop.example&x=1"; }, "GET",
       "/v1/hosting/sites/shop/domains/check?host=my+shop.example%26x%3D1", ""},
      {"domain_attach",
       [](Args& a) {
         a.Host = "www.shop.example";
         a.Canonical = true;
       },
       "POST", "/v1/hosting/sites/shop/domains", R"({"host":"www.shop.example","canonical":true})"},
      {"logs", none, "GET", "/v1/hosting/sites/shop/logs", ""},
      {"logs_enable", none, "POST", "/v1/hosting/sites/shop/logs", R"({"minutes":60})"},
      {"logs_disable", none, "DELETE", "/v1/hosting/sites/shop/logs", ""},
      {"store_reviewer",
       [](Args& a) {
         a.Login = " review@shop.example ";
         a.Note = " two-factor is off ";
         a.PasswordSecret = " reviewer_pw ";
       },
       "PUT", "/v1/hosting/sites/shop/listing/reviewer",
       std::string(R"({"login":"review@shop.example","note":"two-factor is off","password":")") + kSecretValue +
           R"("})"},
      {"store_reviewer (no password)", none, "PUT", "/v1/hosting/sites/shop/listing/reviewer",
       R"({"login":"","note":""})"},
  };
  SiteOps t;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    Args a = Site();
    row.set(a);
    size_t before = t.Sent().size();
    auto res = t.Run(row.op.substr(0, row.op.find(' ')), a);
    ASSERT_TRUE(res) << res.error().message();
    auto sent = t.Sent();
    ASSERT_EQ(sent.size(), before + 1);
    const Req& q = sent.back();
    EXPECT_EQ(q.method, row.method);
    EXPECT_EQ(q.target, row.target);
    EXPECT_EQ(Body(q), row.body);
    EXPECT_EQ(q.Header("Content-Type"), row.body.empty() ? "" : "application/json");
    EXPECT_EQ(q.Header("X-Quenlor-Deploy-Ticket"), row.ticket ? "ticket-1" : "");
    EXPECT_EQ(res->dump().find(kSecretValue), std::string::npos) << "the answer shows the secret";
  }
  EXPECT_EQ(t.vaultReads, 2);
}

TEST(HostingOpsSiteCalls, AnswersPassThrough) {
  SiteOps t;
  auto sites = t.Run("sites", {});
  ASSERT_TRUE(sites);
  EXPECT_EQ(sites->dump(), R"({"sites":[{"slug":"shop"}]})");

  Args a = Site();
  a.DeploymentID = "dep-3";
  auto rb = t.Run("rollback", a);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->dump(), R"({"ok":true,"deployment_id":"dep-3"})");

  // A variable set through the tool is what the service lists afterwards.
  a = Site();
  a.Name = "MODE";
  a.Value = "live";
  ASSERT_TRUE(t.Run("env_set", a));
  auto list = t.Run("env_list", Site());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), R"({"env":[{"name":"MODE","secret":false}]})");
}

TEST(HostingOpsSiteChecks, ArgumentErrorsComeFirstAndSendNothing) {
  struct Row {
    std::string name, op;
    std::function<void(Args&)> set;
    std::string want;
  };
  const std::string needsValue =
      "env_set needs value, from_secret (a vault secret from request_user_secret) or from_dotenv (a key in the "
      "project's .env files)";
  const std::vector<Row> rows = {
      {"rollback without id or slug", "rollback", [](Args&) {}, "rollback needs deployment_id (see op \"deployments\")"},
      {"rollback without slug", "rollback", [](Args& a) { a.DeploymentID = "d"; },
       "rollback needs slug (the website's name; see op \"sites\")"},
      {"name of blanks before all else", "env_set",
       [](Args& a) {
         a.Name = " \t ";
         a.FromSecret = "stripe_key";
         a.FromDotenv = "K";
       },
       "env_set needs name"},
      {"no value at all", "env_set", [](Args& a) { a.Name = "K"; }, needsValue},
      {"both sources", "env_set",
       [](Args& a) {
         a.Name = "K";
         a.FromSecret = "stripe_key";
         a.FromDotenv = "K";
         a.Ticket = "t";
       },
       "env_set takes from_secret or from_dotenv, not both"},
      {"value but no slug", "env_set",
       [](Args& a) {
         a.Name = "K";
         a.Value = "v";
       },
       "env_set needs slug (the website's name; see op \"sites\")"},
      {"unknown secret", "env_set",
       [](Args& a) {
         a.Name = "K";
         a.FromSecret = " api_key ";
         a.Ticket = "t";
       },
       "no secret named api_key in this PC's vault — ask the user for it with request_user_secret (name \"api_key\"), "
       "then retry"},
      {"env_delete without name", "env_delete", [](Args& a) { a.Name = "  "; }, "env_delete needs name"},
      {"db_query of blanks", "db_query", [](Args& a) { a.SQL = " \n "; }, "db_query needs sql"},
      {"domain_check without host", "domain_check", [](Args&) {}, "domain_check needs host"},
      {"domain_attach without host", "domain_attach", [](Args&) {}, "domain_attach needs host"},
      {"unknown reviewer password", "store_reviewer",
       [](Args& a) {
         a.Login = "rev";
         a.PasswordSecret = "nope";
         a.Ticket = "t";
       },
       "no secret named nope in this PC's vault — ask the user for the reviewer's password with request_user_secret "
       "(name \"nope\"), then retry"},
      {"website call without slug", "logs_disable", [](Args&) {},
       "logs_disable needs slug (the website's name; see op \"sites\")"},
  };
  SiteOps t;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Args a;
    row.set(a);
    auto res = t.Run(row.op, a);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), row.want);
  }
  EXPECT_TRUE(t.Sent().empty());
}

TEST(HostingOpsSiteSecrets, TheVaultIsReadOnlyWithATicket) {
  SiteOps t;
  Args env = Site();
  env.Name = "STRIPE";
  env.FromSecret = "stripe_key";
  Args reviewer = Site();
  reviewer.Login = "rev";
  reviewer.PasswordSecret = "reviewer_pw";

  for (auto* a : {&env, &reviewer}) {
    Args unticketed = *a;
    unticketed.Ticket.clear();
    auto res = t.Run(a == &env ? "env_set" : "store_reviewer", unticketed);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), kTicketRefusal);
  }
  EXPECT_EQ(t.vaultReads, 0);
  EXPECT_TRUE(t.Sent().empty());

  // Without a login no password is sent, so nothing needs the vault or a ticket.
  Args noLogin = reviewer;
  noLogin.Login = "  ";
  noLogin.Ticket.clear();
  ASSERT_TRUE(t.Run("store_reviewer", noLogin));
  EXPECT_EQ(t.vaultReads, 0);
  EXPECT_EQ(Body(t.Sent().back()), R"({"login":"","note":""})");

  // With the ticket the value goes to the service under that ticket, which
  // decides whether the change belongs to the site.
  t.svc.server().Script("PUT", "/v1/hosting/sites/*",
                        {testsupport::StandIn::Reply::JSON(403, R"({"error":"ticket is for another site","code":"x"})")});
  auto refused = t.Run("env_set", env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "PUT /v1/hosting/sites/shop/env/STRIPE: 403 ticket is for another site (x)");
  EXPECT_EQ(t.Sent().back().Header("X-Quenlor-Deploy-Ticket"), "ticket-1");
  EXPECT_EQ(t.vaultReads, 1);

  // A computer without a vault says so, whatever the ticket.
  t.r.Secret = nullptr;
  auto noVault = t.Run("store_reviewer", reviewer);
  ASSERT_FALSE(noVault);
  EXPECT_EQ(noVault.error().message(), "this PC has no Quenlor vault to read reviewer_pw from");
}

/// The value that "env_set" with from_dotenv sends, or the error's text.
std::string DotenvValue(SiteOps& t, const std::string& cwd, const std::string& path, const std::string& key) {
  Args a = Site();
  a.Name = "X";
  a.FromDotenv = key;
  a.Path = path;
  auto res = t.Run("env_set", a, cwd);
  if (!res) return "error: " + res.error().message();
  auto body = base::ParseJSON(t.Sent().back().body);
  EXPECT_TRUE(body && (*body)["secret"] == true);
  return body ? (*body)["value"].get<std::string>() : "";
}

TEST(HostingOpsSiteDotenv, FilesAndFolders) {
  const std::string notFound =
      "error: K not found in the project's .env / .env.local / .env.production / .env.production.local (also checked "
      "the deployed folder and, in a worktree, the main checkout). If the user stored it with request_user_secret, "
      "use from_secret instead";
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // below the project
    std::string path, want;
  };
  const std::string longLine(64 * 1024 + 1, 'x');
  const std::vector<Row> rows = {
      {"the later file wins", {{".env", "K=base\n"}, {".env.local", "K=local\n"}, {".env.production", "J=1\n"}}, "",
       "local"},
      {"the last line of a file wins", {{".env", "K=one\nK=two\n"}}, "", "two"},
      {"export, blanks and single quotes", {{".env", "  export K =  'a # b'  \r\n"}}, "", "a # b"},
      {"double quotes, nothing unescaped", {{".env", "K=\"a\\nb\" \n"}}, "", "a\\nb"},
      {"a quote at one end stays", {{".env", "K=\"abc\n"}}, "", "\"abc"},
      {"a comment line is skipped", {{".env", "#K=hidden\n"}}, "", notFound},
      {"a line without = is skipped", {{".env", "K\n"}}, "", notFound},
      {"the key is exact", {{".env", "k=lower\nKK=double\n"}}, "", notFound},
      {"empty value", {{".env", "K=\n"}}, "", ""},
      {"the last line needs no line break", {{".env", "K=end"}}, "", "end"},
      {"a line over 64 KiB ends the file", {{".env", "K=before\n" + longLine + "\nK=after\n"}}, "", "before"},
      {"a line of 64 KiB is read", {{".env", std::string(64 * 1024, 'y') + "\nK=after\n"}}, "", "after"},
      {"the deployed folder before the chat folder",
       {{"site/.env", "K=site\n"}, {".env.production.local", "K=root\n"}}, "site", "site"},
      {"the chat folder when the deployed folder lacks it", {{"site/.env", "J=1\n"}, {".env", "K=root\n"}}, "site",
       "root"},
      {"a deployed folder that is missing still leaves the chat folder", {{".env", "K=root\n"}}, "nowhere", "root"},
  };
  SiteOps t;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    dir.Write(".keep", "");
    for (const auto& [name, content] : row.files) dir.Write(name, content);
    EXPECT_EQ(DotenvValue(t, dir.path(), row.path, "K"), row.want);
  }
}

TEST(HostingOpsSiteDotenv, MainCheckoutOfAChatWorktree) {
  hosting::WorktreeFixture fx(hosting::WorktreeFixture::Files{{"site/index.html", "x"}});
  const auto& tmp = fx.tmp();
  tmp.Write("main/site/.env", "SHARED=main-site\nONLY_MAIN=from-main\n");
  tmp.Write("main/.env.local", "ROOT_ONLY=main-root\n");
  tmp.Write("wt/site/.env.local", "SHARED=worktree\n");

  SiteOps t;
  EXPECT_EQ(DotenvValue(t, fx.wt(), "site", "SHARED"), "worktree");
  EXPECT_EQ(DotenvValue(t, fx.wt(), "site", "ONLY_MAIN"), "from-main");
  EXPECT_EQ(DotenvValue(t, fx.wt(), "site", "ROOT_ONLY"), "main-root");
  // The main checkout itself is no worktree: it reads only its own files.
  EXPECT_EQ(DotenvValue(t, fx.main(), "", "SHARED").substr(0, 30), "error: SHARED not found in the");
}

TEST(HostingOpsSiteLogs, QueryAndMinutes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double since;
    std::string q, target;
  };
  const std::vector<Row> logs = {
      {0.4, "", "/v1/hosting/sites/shop/logs?since=1"},
      {0, "", "/v1/hosting/sites/shop/logs"},
      {-3, "", "/v1/hosting/sites/shop/logs"},
      {nan, "", "/v1/hosting/sites/shop/logs"},
      {inf, "", "/v1/hosting/sites/shop/logs"},
      {2.5, "", "/v1/hosting/sites/shop/logs?since=3"},
      {90.49, "GET /a b&c", "/v1/hosting/sites/shop/logs?q=GET+%2Fa+b%26c&since=90"},
      {0, "error", "/v1/hosting/sites/shop/logs?q=error"},
  };
  SiteOps t;
  for (const auto& row : logs) {
    SCOPED_TRACE(row.target);
    Args a = Site();
    a.Since = row.since;
    a.Query = row.q;
    ASSERT_TRUE(t.Run("logs", a));
    EXPECT_EQ(t.Sent().back().target, row.target);
  }
  const std::vector<std::pair<double, std::string>> enable = {
      {2.5, R"({"minutes":3})"}, {0, R"({"minutes":60})"},  {0.2, R"({"minutes":1})"},
      {-5, R"({"minutes":60})"}, {nan, R"({"minutes":60})"}, {1440, R"({"minutes":1440})"}};
  for (const auto& [minutes, body] : enable) {
    SCOPED_TRACE(minutes);
    Args a = Site();
    a.Minutes = minutes;
    ASSERT_TRUE(t.Run("logs_enable", a));
    EXPECT_EQ(Body(t.Sent().back()), body);
  }
}

TEST(HostingOpsSiteWarning, DatabaseOrStorageOnAStaticWebsite) {
  SiteOps t;
  testsupport::TempDir ssr;
  ssr.Write("web/package.json", R"({"dependencies":{"@remix-run/cloudflare":"2"}})");
  t.project.Write("web/index.html", "<p>hi</p>");

  Args a = Site();
  a.Path = "web";
  auto db = t.Run("db_create", a);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dump(),
            R"({"database":{"enabled":true},"warning":"This project deploys as a STATIC website (plain-static): )"
            R"(a database (env.DB) only works for dynamic websites, whose server code uses it. Static pages can't )"
            R"(reach it from the browser."})");
  auto storage = t.Run("storage_enable", a);
  ASSERT_TRUE(storage);
  EXPECT_NE((*storage)["warning"].get<std::string>().find("): file storage only works for dynamic websites"),
            std::string::npos);

  // A server-rendered project gets the answer alone, and so does a folder
  // that can't be looked at.
  auto dynamic = t.Run("db_create", a, ssr.path());
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(dynamic->dump(), R"({"database":{"enabled":true}})");
  Args nowhere = a;
  nowhere.Path = "../elsewhere";
  auto outside = t.Run("storage_enable", nowhere);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->dump(), R"({"storage":{"enabled":true}})");

  // A failed call is the error alone; the call is made before the project is looked at.
  Args gone = a;
  gone.Slug = "gone";
  auto failed = t.Run("db_create", gone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("This project"), std::string::npos);
  EXPECT_EQ(t.Sent().back().target, "/v1/hosting/sites/gone/database");

  // An answer that is no object keeps its shape.
  t.svc.server().Script("POST", "/v1/hosting/sites/*", {testsupport::StandIn::Reply(200, "[1]")});
  auto list = t.Run("db_create", a);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), "[1]");
}

TEST(HostingOpsSiteNotFound, UnknownWebsiteGetsTheNextStep) {
  SiteOps t;
  auto gone = t.Run("deployments", Site(" Old-Site "));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "website old-site doesn't exist yet — deploy it first (op \"deploy\" creates it), or pick one from op "
            "\"sites\"");

  // Another 404 of a known website stays the service's error.
  Args a = Site();
  a.Name = "NEVER_SET";
  auto other = t.Run("env_delete", a);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "DELETE /v1/hosting/sites/shop/env/NEVER_SET: 404 no such variable");

  // The bare message decides, not the code that comes with it.
  t.svc.server().Script("GET", "/v1/hosting/sites/*",
                        {testsupport::StandIn::Reply::JSON(404, R"({"error":"no such site","code":"gone"})"),
                         testsupport::StandIn::Reply::JSON(410, R"({"error":"no such site"})")});
  auto coded = t.Run("domains", Site());
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().message().substr(0, 22), "website shop doesn't e");
  auto status = t.Run("domains", Site());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "GET /v1/hosting/sites/shop/domains: 410 no such site");
}

TEST(HostingOpsSiteDetect, PlanOfTheFolder) {
  SiteOps t;
  t.project.Write("app/package.json", R"({"dependencies":{"@remix-run/cloudflare":"2"}})");
  t.project.Write("docs/index.html", "x");
  Args a;
  a.Path = "app";
  auto ssr = t.Run("detect", a);
  ASSERT_TRUE(ssr) << ssr.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ssr->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Mode", "Kind", "Framework", "BuildCommand", "Install", "OutputDir",
                                            "Reason", "Deployable", "SSR"}));
  // Server-rendered websites are allowed, so the plan is deployable and carries its build.
  EXPECT_EQ((*ssr)["Kind"], "ssr");
  EXPECT_EQ((*ssr)["Deployable"], true);
  ASSERT_TRUE((*ssr)["SSR"].is_object());
  EXPECT_EQ((*ssr)["SSR"]["Framework"], "remix");

  a.Path = "docs";
  auto plain = t.Run("detect", a);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["Kind"], "static");
  EXPECT_TRUE((*plain)["SSR"].is_null());

  a.Path = "docs/index.html";
  auto file = t.Run("detect", a);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "path \"docs/index.html\" is not a directory in the project");
  EXPECT_TRUE(t.Sent().empty());
}

}  // namespace
}  // namespace quenlor::hostingops
