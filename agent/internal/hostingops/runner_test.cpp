// The runner's common parts against real parts: the request function
// against the loopback stand-in (answers, errors, headers, the answer cap,
// the stop), the project-folder rule on a real folder with links, the
// arguments and the common steps of Run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/internal/hostingops/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::hostingops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::StandIn;
using testsupport::TempDir;
using Reply = StandIn::Reply;

Runner RunnerFor(const StandIn& srv) {
  Runner r;
  r.APIURL = srv.URL() + "//";  // trailing slashes are dropped
  r.DeviceToken = "dev-token";
  r.HTTP = std::make_shared<httpc::Client>();
  return r;
}

TEST(HostingOpsDo, AnswersBecomeValuesOrErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string value;  ///< the value as JSON text, "" for an error
    std::string err;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"empty success", Reply(204, ""), R"({"ok":true})", "", 0, ""},
      {"blank success", Reply(200, " \n\t"), R"({"ok":true})", "", 0, ""},
      {"JSON success", Reply::JSON(200, R"( {"b":1,"a":[2]} )"), R"({"b":1,"a":[2]})", "", 0, ""},
      {"text success", Reply(200, "  all good\n"), R"("all good")", "", 0, ""},
      {"HTML page", Reply(502, "\n<html>\n<b>Bad gateway</b>\n</html>\n"), "",
       "GET /v1/hosting/x: 502 <html>\n<b>Bad gateway</b>\n</html>", 502, ""},
      {"message and code", Reply::JSON(400, R"({"error":"","message":"bad name","code":"invalid_slug"})"), "",
       "GET /v1/hosting/x: 400 bad name (invalid_slug)", 400, "bad name"},
      {"error wins over message", Reply::JSON(409, R"({"error":"taken","message":"other"})"), "",
       "GET /v1/hosting/x: 409 taken", 409, "taken"},
      {"non-text error", Reply::JSON(404, R"({"error":5,"message":"gone","code":7})"), "",
       "GET /v1/hosting/x: 404 gone", 404, "gone"},
      {"object without message", Reply::JSON(500, R"( {"detail":1} )"), "", R"(GET /v1/hosting/x: 500 {"detail":1})",
       500, ""},
      {"a code alone", Reply::JSON(429, R"({"code":"slow_down"})"), "", "GET /v1/hosting/x: 429  (slow_down)", 429, ""},
      {"ticket code", Reply::JSON(403, R"({"error":"no ticket","code":"deploy_ticket_required"})"), "", kTicketRefusal,
       403, "no ticket"},
      {"ticket in text", Reply(401, "deploy_ticket_required\n"), "", kTicketRefusal, 401, ""},
  };
  StandIn srv;
  const Runner r = RunnerFor(srv);
  base::Stop stop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Script("GET", "/v1/hosting/x", {c.reply});
    auto got = Do(r, stop, "GET", "/v1/hosting/x", std::nullopt, "");
    if (!c.value.empty()) {
      ASSERT_TRUE(got) << got.error().err.message();
      EXPECT_EQ(got->dump(), c.value);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().err.message(), c.err);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().msg, c.msg);
  }
}

TEST(HostingOpsDo, SendsItsHeadersAndTheTicketOnlyWhenGiven) {
  StandIn srv;
  srv.Route("*", "/v1/hosting/*", [](const StandIn::Request&) { return Reply::JSON(200, "{}"); });
  const Runner r = RunnerFor(srv);
  base::Stop stop;
  ASSERT_TRUE(Do(r, stop, "POST", "/v1/hosting/sites/a/env", Value{{"name", "K"}, {"value", "<v>"}}, "tick-1"));
  ASSERT_TRUE(Do(r, stop, "GET", "/v1/hosting/sites", std::nullopt, ""));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/hosting/sites/a/env");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer dev-token");
  EXPECT_EQ(reqs[0].Header("X-Quenlor-Deploy-Ticket"), "tick-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"name":"K","value":"\u003cv\u003e"})");
  EXPECT_EQ(reqs[1].target, "/v1/hosting/sites");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer dev-token");
  for (const auto& [name, value] : reqs[1].headers) {
    EXPECT_NE(base::ToLower(name), "x-quenlor-deploy-ticket");
    EXPECT_NE(base::ToLower(name), "content-type");
  }
}

TEST(HostingOpsDo, ReadsAtMostFourMebibytesAndFailsOnBrokenAnswers) {
  StandIn srv;
  const Runner r = RunnerFor(srv);
  base::Stop stop;
  // A JSON text longer than the cap: only its start is read, which is no
  // longer JSON, so the value is that start as text.
  std::string big = "\"" + std::string(5u << 20, 'x') + "\"";
  srv.Script("GET", "/v1/hosting/big", {Reply(200, big)});
  auto got = Do(r, stop, "GET", "/v1/hosting/big", std::nullopt, "");
  ASSERT_TRUE(got) << got.error().err.message();
  ASSERT_TRUE(got->is_string());
  EXPECT_EQ(got->get<std::string>(), big.substr(0, 4u << 20));

  // An answer cut off on the way was not read: an error, no status.
  srv.Script("GET", "/v1/hosting/cut", {Reply::CutOff(R"({"sites":[)", 100)});
  auto cut = Do(r, stop, "GET", "/v1/hosting/cut", std::nullopt, "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 0);
  EXPECT_NE(cut.error().err.message().find("/v1/hosting/cut"), std::string::npos) << cut.error().err.message();
}

TEST(HostingOpsDo, TheStopEndsTheCallInFlight) {
  StandIn srv;
  base::Stop arrived, release;
  // The server's thread may still be leaving the handler when the test
  // ends: it holds its own handles on the two stops.
  srv.Route("GET", "/v1/hosting/slow", [arrived, release](const StandIn::Request&) {
    arrived.Raise();
    release.WaitFor(30s);
    return Reply::JSON(200, "{}");
  });
  const Runner r = RunnerFor(srv);
  base::Stop stop;
  std::thread raiser([&] {
    arrived.WaitFor(30s);
    stop.Raise();
  });
  auto got = Do(r, stop, "GET", "/v1/hosting/slow", std::nullopt, "");
  release.Raise();
  raiser.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().err.Is(httpc::kCanceled)) << got.error().err.message();
}

TEST(HostingOpsProjectDir, KeepsOperationsInsideTheProject) {
  TempDir t;
  const std::string proj = t.Join("proj");
  fs::create_directories(proj + "/web/dist");
  fs::create_directories(t.Join("elsewhere"));
  t.Write("proj/file.txt", "x");
  fs::create_directory_symlink(t.Join("elsewhere"), proj + "/out");
  fs::create_directory_symlink(proj + "/web", proj + "/alias");
  fs::create_directory_symlink("..", proj + "/web/up");
  fs::create_directory_symlink("../..", proj + "/web/top");

  struct Case {
    std::string cwd, sub;
    std::string dir;  ///< "" for an error
    std::string err;
  };
  const Case cases[] = {
      {"", "", "", "no project directory for this chat"},
      {proj, "", proj, ""},
      {proj + "/", "web/dist/", proj + "/web/dist", ""},
      {proj, "web/../web", proj + "/web", ""},
      {proj, "/web", proj + "/web", ""},
      {proj, "alias", proj + "/alias", ""},
      {proj, "web/up", proj + "/web/up", ""},
      {proj, "..", "", R"(path ".." is outside the project)"},
      {proj, "../elsewhere", "", R"(path "../elsewhere" is outside the project)"},
      {proj, "web/../../proj2", "", R"(path "web/../../proj2" is outside the project)"},
      {proj, "out", "", R"(path "out" is outside the project)"},
      {proj, "web/top", "", R"(path "web/top" is outside the project)"},
      {proj, "file.txt", "", R"(path "file.txt" is not a directory in the project)"},
      {proj, "missing", "", R"(path "missing" is not a directory in the project)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " | " + c.sub);
    auto got = ProjectDir(c.cwd, c.sub);
    if (c.dir.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.dir);
    }
  }
}

TEST(HostingOpsSiteExists, OnlyAReadableListWithoutTheSlugSaysNo) {
  struct Case {
    const char* name;
    Reply reply;
    bool exists;
  };
  const Case cases[] = {
      {"listed", Reply::JSON(200, R"({"sites":[{"slug":"a"},{"slug":"my-site"}]})"), true},
      {"not listed", Reply::JSON(200, R"({"sites":[{"slug":"a"},{"slug":"My-Site"}]})"), false},
      {"empty list", Reply::JSON(200, R"({"sites":[]})"), false},
      {"service failure", Reply::JSON(500, R"({"error":"down"})"), true},
      {"other shape", Reply::JSON(200, R"({"sites":"my-site"})"), true},
      {"a list", Reply::JSON(200, R"([{"slug":"x"}])"), true},
      {"not JSON", Reply(200, "<html>maintenance</html>"), true},
  };
  StandIn srv;
  const Runner r = RunnerFor(srv);
  base::Stop stop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Script("GET", "/v1/hosting/sites", {c.reply});
    EXPECT_EQ(SiteExists(r, stop, "my-site"), c.exists);
  }
  for (const auto& req : srv.Requests()) EXPECT_EQ(req.Header("X-Quenlor-Deploy-Ticket"), "");
}

TEST(HostingOpsArgs, DecodesTheKeysAndRefusesWrongTypes) {
  auto a = DecodeArgs(R"({"slug":"S","path":"web","env":"preview","deployment_id":"d1","name":"K","value":"",
      "from_dotenv":"FD","from_secret":"FS","secret":true,"sql":"select ?","params":["1","x"],"host":"h.example",
      "canonical":true,"since":1.5,"q":"err","minutes":30,"login":"rev","password_secret":"pw","note":"n",
      "home_app":true,"ticket":"never-read","other":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Slug, "S");
  EXPECT_EQ(a->Path, "web");
  EXPECT_EQ(a->Env, "preview");
  EXPECT_EQ(a->DeploymentID, "d1");
  EXPECT_EQ(a->Name, "K");
  EXPECT_EQ(a->Value, std::optional<std::string>(""));
  EXPECT_EQ(a->FromDotenv, "FD");
  EXPECT_EQ(a->FromSecret, "FS");
  EXPECT_TRUE(a->Secret);
  EXPECT_EQ(a->SQL, "select ?");
  EXPECT_EQ(a->Params, (std::optional<std::vector<std::string>>{{"1", "x"}}));
  EXPECT_EQ(a->Host, "h.example");
  EXPECT_TRUE(a->Canonical);
  EXPECT_EQ(a->Since, 1.5);
  EXPECT_EQ(a->Query, "err");
  EXPECT_EQ(a->Minutes, 30);
  EXPECT_EQ(a->Login, "rev");
  EXPECT_EQ(a->PasswordSecret, "pw");
  EXPECT_EQ(a->Note, "n");
  EXPECT_TRUE(a->HomeApp);
  EXPECT_EQ(a->Ticket, "");

  for (const char* empty : {"", " ", "null", "{}", R"({"value":null,"params":null})"}) {
    SCOPED_TRACE(empty);
    auto e = DecodeArgs(empty);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_FALSE(e->Value.has_value());
    EXPECT_FALSE(e->Params.has_value());
  }

  struct Bad {
    const char* json;
    const char* err;
  };
  const Bad bad[] = {
      {R"({"slug":5})", "slug must be a string"},
      {R"({"value":false})", "value must be a string"},
      {R"({"home_app":"yes"})", "home_app must be true or false"},
      {R"({"since":"5"})", "since must be a number"},
      {R"({"params":["a",1]})", "params must be a list of strings"},
      {R"({"params":"a"})", "params must be a list of strings"},
      {R"(["deploy"])", "the arguments must be a JSON object"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    auto e = DecodeArgs(b.json);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), b.err);
  }
  EXPECT_FALSE(DecodeArgs("{\"slug\":"));
}

TEST(HostingOpsRun, SignInFirstThenTheOperationByItsExactName) {
  StandIn srv;
  TempDir proj;
  base::Stop stop;
  const std::string signIn = "this PC isn't signed in to Quenlor (no device token) — sign in on the desktop app";
  for (auto blank : {&Runner::APIURL, &Runner::DeviceToken}) {
    Runner r = RunnerFor(srv);
    r.*blank = "";
    for (const char* op : {"detect", "sites", "deploy", "home_app_slug", "nope"}) {
      SCOPED_TRACE(op);
      auto got = r.Run(stop, op, proj.path(), Args{});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), signIn);
    }
  }
  EXPECT_TRUE(srv.Requests().empty());

  const Runner r = RunnerFor(srv);
  for (const char* op : {"nope", "Deploy", "deploy "}) {
    SCOPED_TRACE(op);
    auto got = r.Run(stop, op, proj.path(), Args{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              base::Format("unknown op %q (one of: plan, sites, detect, deploy, deployments, rollback, promote, "
                           "env_list, env_set, env_delete, db_status, db_usage, db_tables, db_create, db_query, "
                           "storage_status, storage_enable, domains, domain_check, domain_attach, logs, "
                           "logs_enable, logs_disable, store_reviewer)",
                           op));
  }
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace quenlor::hostingops
