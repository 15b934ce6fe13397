// The deploy and home-screen address operations through Run, against the
// loopback stand-in of the hosting service and real project folders: the
// refusals made before any request, one website per project, real static
// deploys with their result record and the recorded website, the ticket
// refusal, the add-to-home-screen address and the build's log tail.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::hostingops {
namespace {

namespace fs = std::filesystem;
using testsupport::HostingService;
using testsupport::TempDir;
using Reply = testsupport::StandIn::Reply;

Runner RunnerFor(const HostingService& svc) {
  Runner r;
  r.APIURL = svc.URL();
  r.DeviceToken = "dev-token";
  r.BuildEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "MARK=from-build-env"}; };
  r.Deploys = std::make_shared<hosting::Deployer>(hosting::Deployer::Deps{.pack = hosting::WriteTarGz});
  return r;
}

Args WithSlug(std::string slug, std::string env = "") {
  Args a;
  a.Slug = std::move(slug);
  a.Env = std::move(env);
  return a;
}

std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

std::string Recorded(const TempDir& proj) { return hosting::RecordedSite(proj.path(), proj.path()); }

TEST(HostingOpsDeploy, RefusalsComeBeforeAnyRequest) {
  HostingService svc;
  TempDir plain, worker;
  plain.Write("index.html", "<h1>hi</h1>\n");
  worker.Write("wrangler.toml", "name = \"w\"\nmain = \"src/index.js\"\n");
  worker.Write("src/index.js", "export default { fetch() { return new Response('hi') } }\n");
  Args homeNoSlug;
  homeNoSlug.HomeApp = true;
  Args outside = WithSlug("my-site");
  outside.Path = "../x";

  struct Case {
    const char* name;
    const TempDir& proj;
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {"home app without slug", plain, homeNoSlug,
       "a web app deploy needs its address: call deploy through the quenlor_hosting tool (it fills it in)"},
      {"no slug", plain, WithSlug("  "),
       "deploy needs slug (an existing website from op \"sites\", or a new name to create)"},
      {"path outside", plain, outside, R"(path "../x" is outside the project)"},
      {"env with a capital", plain, WithSlug("my-site", "Production"), "env must be production or preview"},
      {"unknown env", plain, WithSlug("my-site", "staging"), "env must be production or preview"},
      {"server-rendered preview", worker, WithSlug("my-site", "preview"),
       "Dynamic websites have no preview yet — a preview deploy would replace the live website. Deploy to "
       "production, or to a separate test website (another slug)."},
  };
  const Runner r = RunnerFor(svc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Run(base::Stop(), "deploy", c.proj.path(), c.args);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().message(), c.err);
  }
  EXPECT_TRUE(svc.server().Requests().empty());
  EXPECT_FALSE(base::FileExists(plain.Join("quenlor.json")));
}

TEST(HostingOpsDeploy, AStaticDeployReportsItselfAndRecordsTheSite) {
  HostingService svc;
  TempDir proj;
  proj.Write("index.html", "<h1>hi</h1>\n");
  const Runner r = RunnerFor(svc);
  Args a = WithSlug("  My-Site \n");
  a.Ticket = "tick-7";
  const Args copy = a;

  auto got = r.Run(base::Stop(), "deploy", proj.path(), a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(a.Slug, copy.Slug);  // the caller's record is not changed
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"slug", "env", "phases", "log_tail", "ok", "url", "files", "bytes",
                                                  "recorded"}))
      << got->dump();
  EXPECT_EQ((*got)["slug"], "my-site");
  EXPECT_EQ((*got)["env"], "production");
  EXPECT_TRUE((*got)["ok"].get<bool>());
  EXPECT_EQ((*got)["url"], "https://my-site.quenlor.test");
  EXPECT_EQ((*got)["files"], 1);
  EXPECT_EQ((*got)["bytes"], 12);
  EXPECT_EQ((*got)["recorded"], "quenlor.json hosting.site = my-site");
  ASSERT_TRUE((*got)["phases"].is_array());
  EXPECT_EQ((*got)["phases"].front(), "detecting");
  EXPECT_EQ((*got)["phases"].back(), "uploading");

  ASSERT_EQ(svc.Packages().size(), 1u);
  EXPECT_EQ(svc.Packages()[0].slug, "my-site");
  auto deploys = svc.server().RequestsTo("POST", "/v1/hosting/sites/my-site/deployments");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].Header("X-Quenlor-Deploy-Ticket"), "tick-7");
  EXPECT_EQ(deploys[0].Header("Authorization"), "Bearer dev-token");
  EXPECT_EQ(Recorded(proj), "my-site");

  // Deploying again changes nothing in the project file: no "recorded".
  auto again = r.Run(base::Stop(), "deploy", proj.path(), WithSlug("my-site"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)["ok"].get<bool>());
  EXPECT_FALSE(again->contains("recorded")) << again->dump();

  // A preview never records.
  TempDir fresh;
  fresh.Write("index.html", "<p>x</p>\n");
  auto preview = r.Run(base::Stop(), "deploy", fresh.path(), WithSlug("other", "preview"));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE((*preview)["ok"].get<bool>()) << preview->dump();
  EXPECT_EQ((*preview)["env"], "preview");
  EXPECT_FALSE(preview->contains("recorded"));
  EXPECT_EQ(Recorded(fresh), "");
}

TEST(HostingOpsDeploy, AProjectKeepsItsOneWebsiteWhileItExists) {
  struct Case {
    const char* name;
    bool oldExists;
    bool listFails;
    std::string slug;
    bool refused;
  };
  const Case cases[] = {
      {"another slug while the recorded one exists", true, false, "new-site", true},
      {"the recorded slug in capitals", true, false, "OLD-SITE", false},
      {"the recorded website is gone", false, false, "new-site", false},
      {"the list can't be read", false, true, "new-site", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    if (c.oldExists) svc.AddSite("old-site");
    if (c.listFails) svc.server().Script("GET", "/v1/hosting/sites", {Reply::JSON(503, R"({"error":"busy"})")});
    TempDir proj;
    proj.Write("index.html", "<h1>hi</h1>\n");
    proj.Write("quenlor.json", R"({"hosting":{"site":"Old-Site"}})");
    auto got = RunnerFor(svc).Run(base::Stop(), "deploy", proj.path(), WithSlug(c.slug));
    if (c.refused) {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().message(),
                "this project publishes to \"old-site\" (quenlor.json hosting.site) and a project has one website: "
                "deploy with slug \"old-site\". To change its address, the user renames the website in the Quenlor "
                "app's Publish screen (the old address keeps redirecting)");
      EXPECT_TRUE(svc.Packages().empty());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE((*got)["ok"].get<bool>()) << got->dump();
      EXPECT_EQ(Recorded(proj), base::ToLower(c.slug));
    }
  }
}

TEST(HostingOpsDeploy, AFailedDeployIsAResultAndATicketRefusalIsWordedForTheAssistant) {
  struct Case {
    const char* name;
    Reply answer;
    bool refusal;
  };
  const Case cases[] = {
      {"ticket code", Reply::JSON(403, R"({"error":"this change must be started from the Quenlor app","code":"deploy_ticket_required"})"), true},
      {"ticket in the text", Reply(403, "deploy_ticket_required\n"), true},
      {"another failure", Reply::JSON(500, R"({"error":"storage is down"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    svc.server().Script("POST", "/v1/hosting/sites/my-site/deployments", {c.answer});
    TempDir proj;
    proj.Write("index.html", "<h1>hi</h1>\n");
    auto got = RunnerFor(svc).Run(base::Stop(), "deploy", proj.path(), WithSlug("my-site"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Keys(*got), (std::vector<std::string>{"slug", "env", "phases", "log_tail", "ok", "error"})) << got->dump();
    EXPECT_FALSE((*got)["ok"].get<bool>());
    EXPECT_TRUE((*got)["phases"].is_array());
    const std::string err = (*got)["error"];
    if (c.refusal) {
      EXPECT_EQ(err, kTicketRefusal);
    } else {
      EXPECT_NE(err.find("storage is down"), std::string::npos) << err;
    }
    EXPECT_EQ(Recorded(proj), "");
  }
}

TEST(HostingOpsDeploy, AHomeScreenAppGetsItsAddAddressOnlyInProduction) {
  HostingService svc;
  const std::string slug = "app-abcdefghij";
  svc.server().Route("POST", "/v1/hosting/sites/" + slug + "/deployments", [&](const testsupport::StandIn::Request&) {
    return Reply::JSON(200, R"({"url":"https://app-abcdefghij.quenlor.test//","deployment_id":"d1"})");
  });
  const Runner r = RunnerFor(svc);
  for (const char* env : {"production", "preview"}) {
    SCOPED_TRACE(env);
    TempDir proj;
    proj.Write("index.html", "<h1>app</h1>\n");
    Args a = WithSlug(slug, env);
    a.HomeApp = true;
    auto got = r.Run(base::Stop(), "deploy", proj.path(), a);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE((*got)["ok"].get<bool>()) << got->dump();
    if (std::string(env) == "production") {
      EXPECT_EQ((*got)["add_to_home_screen_url"], "https://app-abcdefghij.quenlor.test/?quenlor-add=1");
      // Right after "url", before the counts.
      auto keys = Keys(*got);
      ASSERT_GE(keys.size(), 7u);
      EXPECT_EQ(keys[5], "url");
      EXPECT_EQ(keys[6], "add_to_home_screen_url");
    } else {
      EXPECT_FALSE(got->contains("add_to_home_screen_url")) << got->dump();
    }
  }
  EXPECT_EQ(AddToHomeScreenURL(""), "");
  EXPECT_EQ(AddToHomeScreenURL("https://a.test"), "https://a.test/?quenlor-add=1");
}

TEST(HostingOpsDeploy, TheLogTailIsTheBuildsLastSixtyLines) {
  HostingService svc;
  TempDir proj;
  proj.Write("quenlor.json",
             R"({"hosting":{"build":"i=1; while [ $i -le 500 ]; do echo line-$i; i=$((i+1)); done; echo mark=$MARK; )"
             R"(mkdir -p out && echo hi > out/index.html","output":"out"}})");
  auto got = RunnerFor(svc).Run(base::Stop(), "deploy", proj.path(), WithSlug("logs"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE((*got)["ok"].get<bool>()) << got->dump();
  auto lines = base::Split((*got)["log_tail"].get<std::string>(), '\n');
  ASSERT_EQ(lines.size(), 60u) << (*got)["log_tail"];
  auto mark = std::find(lines.begin(), lines.end(), "mark=from-build-env");
  ASSERT_NE(mark, lines.end()) << (*got)["log_tail"];  // the build got BuildEnv
  ASSERT_NE(mark, lines.begin());
  EXPECT_EQ(*(mark - 1), "line-500");
  // Everything before the mark is the build's count, up to the cut.
  const long before = mark - lines.begin();
  EXPECT_EQ(lines.front(), "line-" + std::to_string(501 - before));
}

TEST(HostingOpsHomeAppSlug, ARecordedAddressIsKeptAndAnotherWebsiteRefuses) {
  struct Case {
    const char* name;
    std::string recorded;  ///< "" for no project file
    bool exists;
    bool listFails;
    std::string slug;  ///< "" for a new one
    std::string err;
  };
  const std::string refused =
      "this project already publishes as the website \"blog\" (quenlor.json hosting.site); a project has one "
      "address. A website can be added to the Home Screen too: deploy to \"blog\" and give the user its address "
      "with ?quenlor-add=1";
  const Case cases[] = {
      {"recorded app address", "App-Abcdefghij", true, false, "app-abcdefghij", ""},
      {"recorded website exists", "Blog", true, false, "", refused},
      {"the list can't be read", "blog", false, true, "", refused},
      {"recorded website is gone", "blog", false, false, "", ""},
      {"nothing recorded", "", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    if (c.exists) svc.AddSite(base::ToLower(c.recorded));
    if (c.listFails) svc.server().Script("GET", "/v1/hosting/sites", {Reply::JSON(500, "{}")});
    TempDir proj;
    fs::create_directories(proj.Join("web"));
    if (!c.recorded.empty()) proj.Write("web/quenlor.json", R"({"hosting":{"site":")" + c.recorded + R"("}})");
    Args a;
    a.Path = "web";
    auto got = RunnerFor(svc).Run(base::Stop(), "home_app_slug", proj.path(), a);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Keys(*got), (std::vector<std::string>{"slug", "new"}));
    if (!c.slug.empty()) {
      EXPECT_EQ((*got)["slug"], c.slug);
      EXPECT_FALSE((*got)["new"].get<bool>());
      EXPECT_TRUE(svc.server().Requests().empty());  // decided without the service
    } else {
      EXPECT_TRUE(hosting::IsHomeAppSlug((*got)["slug"].get<std::string>())) << got->dump();
      EXPECT_TRUE((*got)["new"].get<bool>());
    }
  }
}

}  // namespace
}  // namespace quenlor::hostingops
