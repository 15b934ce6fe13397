// Deploys against the loopback stand-in of the hosting service: the events
// in their order, the refusals made before any request, real builds (npm
// and a shim of the outside Worker tool), the announced sizes, home-screen
// app slugs, warnings, and two deploys of one worktree folder at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/worktree_fixture.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HostingService;
using testsupport::TempDir;

constexpr const char* kChecking = "Your website is getting a quick automatic check and will be online in a few minutes.";

// The events of one deploy, safe to read while it runs.
struct Events {
  std::mutex mu;
  std::vector<Event> all;
  EventFunc Func() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      all.push_back(e);
    };
  }
  std::vector<Event> Get() {
    std::lock_guard lock(mu);
    return all;
  }
  // "phase:<phase>", "log", "error" or "done" per event, logs of a row folded into one.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const Event& e : Get()) {
      std::string s = e.Type == "phase" ? "phase:" + e.Phase : e.Type;
      if (s == "log" && !out.empty() && out.back() == "log") continue;
      out.push_back(s);
    }
    return out;
  }
  std::string Logs() {
    std::string out;
    for (const Event& e : Get()) {
      if (e.Type == "log") out += e.Data;
    }
    return out;
  }
  bool Has(const std::string& type) {
    for (const Event& e : Get()) {
      if (e.Type == type) return true;
    }
    return false;
  }
  Event Last() {
    auto all = Get();
    return all.empty() ? Event{} : all.back();
  }
  std::vector<std::string> Labels(const std::string& phase) {
    std::vector<std::string> out;
    for (const Event& e : Get()) {
      if (e.Type == "phase" && e.Phase == phase) out.push_back(e.Label);
    }
    return out;
  }
};

Options For(const HostingService& svc, const std::string& path, std::string slug = "my-site") {
  Options o;
  o.Path = path;
  o.Slug = std::move(slug);
  o.APIURL = svc.URL();
  o.DeviceToken = "device-token";
  return o;
}

std::vector<std::string> RequestPaths(HostingService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.server().Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

bool AnyPathEndsWith(HostingService& svc, std::string_view suffix) {
  for (const auto& p : RequestPaths(svc)) {
    if (base::HasSuffix(p, suffix)) return true;
  }
  return false;
}

// The agent's PATH with the folder in front.
std::vector<std::string> EnvWithPath(const std::string& front) {
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    if (!base::HasPrefix(*e, "PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + front + ":" + base::Getenv("PATH"));
  return env;
}

TEST(HostingDeploy, RefusalsComeBeforeAnyRequestWithTheirEvents) {
  Deployer deployer({.pack = WriteTarGz});
  HostingService svc;
  TempDir empty, worker, plain;
  worker.Write("wrangler.toml", "name = \"w\"\nmain = \"src/index.js\"\n");
  worker.Write("src/index.js", "export default { fetch() { return new Response('hi') } }\n");
  plain.Write("index.html", "<h1>hi</h1>\n");
  const Plan emptyPlan = Detect(empty.path(), {});
  ASSERT_FALSE(emptyPlan.Deployable);

  struct Case {
    const char* name;
    Options opts;
    std::vector<std::string> steps;
    std::string message;
  };
  Options workerPreview = For(svc, worker.path());
  workerPreview.Caps.SSR = true;
  workerPreview.Env = "preview";
  Options noToken = For(svc, plain.path());
  noToken.DeviceToken = "";
  Options noAPI = For(svc, plain.path());
  noAPI.APIURL = "";
  const std::string notSignedIn =
      "This agent isn't signed in to Quenlor hosting (no device token). Sign in on the desktop and retry.";
  const Case cases[] = {
      {"not deployable", For(svc, empty.path()), {"phase:detecting", "error"}, emptyPlan.Reason},
      {"server-rendered preview",
       workerPreview,
       {"phase:detecting", "error"},
       "Dynamic websites have no preview yet — a preview deploy would replace the live website. Deploy to production, "
       "or to a separate test website (another slug)."},
      {"no device token", noToken, {"phase:detecting", "phase:creating", "error"}, notSignedIn},
      {"no API address", noAPI, {"phase:detecting", "phase:creating", "error"}, notSignedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    deployer.Deploy(base::Stop(), c.opts, ev.Func());
    EXPECT_EQ(ev.Steps(), c.steps);
    EXPECT_EQ(ev.Last().Message, c.message);
    EXPECT_EQ(ev.Last().Code, "");
  }
  EXPECT_TRUE(svc.server().Requests().empty()) << base::Join(RequestPaths(svc), '\n');
  EXPECT_EQ(deployer.Active(), 0);
}

TEST(HostingDeploy, ASiteWithoutABuildGoesStraightToPackagingAndIsAnnouncedInWholeKB) {
  Deployer deployer({.pack = WriteTarGz});
  struct Case {
    size_t bytes;
    std::string uploading;
  } cases[] = {{1024, "Uploading 1 files (1 KB)…"}, {1025, "Uploading 1 files (2 KB)…"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HostingService svc;
    TempDir site;
    site.Write("index.html", "<!doctype html>" + std::string(c.bytes - 15, 'x'));
    Events ev;
    // Blanks around and capitals in the slug.
    deployer.Deploy(base::Stop(), For(svc, site.path(), " My-Site "), ev.Func());
    EXPECT_EQ(ev.Steps(), (std::vector<std::string>{"phase:detecting", "phase:creating", "phase:packaging",
                                                    "phase:uploading", "done"}));
    EXPECT_EQ(ev.Labels("uploading"), std::vector<std::string>{c.uploading});
    const Event done = ev.Last();
    EXPECT_EQ(done.Label, "Deployed to production.");
    EXPECT_FALSE(done.URL.empty());
    EXPECT_EQ(done.FileCount, 1);
    EXPECT_EQ(done.Bytes, static_cast<int64_t>(c.bytes));
    EXPECT_TRUE(done.Warnings.empty());
    // A "done" without warnings has no "warnings" key at all.
    EXPECT_EQ(EventJSON(done).find("warnings"), std::string::npos) << EventJSON(done);
    EXPECT_EQ(svc.Sites(), std::vector<std::string>{"my-site"});
    auto pkgs = svc.Packages();
    ASSERT_EQ(pkgs.size(), 1u);
    EXPECT_EQ(pkgs[0].slug, "my-site");
    EXPECT_FALSE(pkgs[0].ssr);
  }
}

TEST(HostingDeploy, TheAutomaticCheckWarningComesLastAndAPreviewSaysSo) {
  Deployer deployer({.pack = WriteTarGz});
  HostingService svc;
  svc.SetChecking(true);
  TempDir site;
  site.Write("index.html", "<h1>hi</h1>\n");
  site.Write("app.js", "const key = 'sk_live_" + std::string(24, 'a') + "';\n");
  Events ev;
  Options o = For(svc, site.path());
  o.Env = "preview";
  deployer.Deploy(base::Stop(), o, ev.Func());
  const Event done = ev.Last();
  ASSERT_EQ(done.Type, "done") << done.Message;
  EXPECT_EQ(done.Label, "Deployed to preview.");
  ASSERT_EQ(done.Warnings.size(), 2u);
  EXPECT_EQ(done.Warnings[0], "app.js: looks like a live Stripe secret key (sk_live_…).");
  EXPECT_EQ(done.Warnings[1], kChecking);
}

TEST(HostingDeploy, ARealNpmBuildStreamsItsOutputAndAFailedOneEndsWithItsExitCode) {
  Deployer deployer({.pack = WriteTarGz});
  struct Case {
    const char* name;
    std::string script;
    std::string last;
    std::string message;
  } cases[] = {
      {"builds",
       "node -e \\\"require('fs').mkdirSync('build',{recursive:true});require('fs').writeFileSync('build/"
       "index.html','<h1>built</h1>');console.log('built by node')\\\"",
       "done", ""},
      {"exit 2", "node -e \\\"console.log('about to fail');process.exit(2)\\\"", "error",
       "Build failed (exit 2). Check the log above."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    TempDir project;
    project.Write("package.json",
                  "{\"name\":\"tiny\",\"version\":\"1.0.0\",\"dependencies\":{\"react-scripts\":\"5.0.1\"},"
                  "\"scripts\":{\"build\":\"" + c.script + "\"}}");
    // Installed already: the install step is skipped and nothing is fetched.
    fs::create_directories(project.Join("node_modules"));
    Events ev;
    deployer.Deploy(base::Stop(), For(svc, project.path()), ev.Func());
    EXPECT_EQ(ev.Labels("building"), std::vector<std::string>{"Building (cra)…"});
    ASSERT_EQ(ev.Last().Type, c.last) << ev.Last().Message << "\n" << ev.Logs();
    if (c.last == "done") {
      EXPECT_NE(ev.Logs().find("built by node\n"), std::string::npos) << ev.Logs();
      EXPECT_EQ(ev.Steps(), (std::vector<std::string>{"phase:detecting", "phase:creating", "phase:building", "log",
                                                      "phase:packaging", "phase:uploading", "done"}));
      EXPECT_EQ(ev.Last().FileCount, 1);
      EXPECT_EQ(ev.Last().Bytes, 14);
      EXPECT_EQ(svc.Packages().size(), 1u);
    } else {
      // Every line of the build came before the error.
      EXPECT_NE(ev.Logs().find("about to fail\n"), std::string::npos) << ev.Logs();
      EXPECT_EQ(ev.Last().Message, c.message);
      EXPECT_FALSE(AnyPathEndsWith(svc, "/deployments"));
    }
  }
}

// Stands in for npx: records its arguments and writes what wrangler's dry
// run leaves, or fails with 2 when FAIL is set.
constexpr const char* kFakeNpx = R"(#!/bin/sh
echo "npx $*" >> "$NPX_LOG"
echo "wrangler says hello"
if [ -n "$FAIL" ]; then exit 2; fi
mkdir -p .quenlor-worker
echo 'export default { fetch() { return new Response("hi") } }' > .quenlor-worker/index.js
)";

TEST(HostingDeploy, AServerRenderedBuildRunsTheOutsideToolAndAFailureCarriesTheNote) {
  Deployer deployer({.pack = WriteTarGz});
  TempDir bin;
  const std::string npx = bin.Write("npx", kFakeNpx);
  fs::permissions(npx, fs::perms::owner_all);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "fails" : "builds");
    HostingService svc;
    TempDir worker;
    worker.Write("wrangler.toml", "name = \"w\"\nmain = \"src/index.js\"\n");
    worker.Write("src/index.js", "export default { fetch() { return new Response('hi') } }\n");
    const Plan plan = Detect(worker.path(), {.SSR = true});
    ASSERT_EQ(plan.Kind, "ssr");
    ASSERT_TRUE(plan.SSR);
    Options o = For(svc, worker.path());
    o.Caps.SSR = true;
    o.BuildEnv = EnvWithPath(bin.path());
    o.BuildEnv->push_back("NPX_LOG=" + bin.Join("npx.log"));
    if (fail) o.BuildEnv->push_back("FAIL=1");
    Events ev;
    deployer.Deploy(base::Stop(), o, ev.Func());
    EXPECT_EQ(ev.Labels("building"), std::vector<std::string>{"Building (worker → Cloudflare)…"});
    EXPECT_NE(ev.Logs().find("wrangler says hello\n"), std::string::npos) << ev.Logs();
    auto args = base::ReadFile(bin.Join("npx.log"));
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args,
              "npx -y wrangler@4 deploy src/index.js --dry-run --outdir .quenlor-worker --name quenlor-build "
              "--compatibility-date 2025-04-01 --compatibility-flags nodejs_compat\n");
    fs::remove(bin.Join("npx.log"));
    const Event last = ev.Last();
    if (fail) {
      ASSERT_EQ(last.Type, "error");
      EXPECT_EQ(last.Message, "Build failed (exit 2). Check the log above. Note: " + plan.SSR->Note);
      EXPECT_TRUE(svc.Packages().empty());
    } else {
      ASSERT_EQ(last.Type, "done") << last.Message;
      EXPECT_EQ(last.Label, "Deployed (dynamic).");
      auto pkgs = svc.Packages();
      ASSERT_EQ(pkgs.size(), 1u);
      EXPECT_TRUE(pkgs[0].ssr);
    }
  }
}

TEST(HostingDeploy, OnlyAProductionDeployOfAHomeScreenAppSlugSharesTheSource) {
  Deployer deployer({.pack = WriteTarGz});
  struct Case {
    std::string slug;
    std::string env;
    bool shares;
  } cases[] = {
      {"APP-0123456789", "", true},
      {"app-0123456789", "preview", false},
      {"app-0123456789a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.env);
    HostingService svc;
    svc.SetListing(true, true);
    TempDir site;
    site.Write("index.html", "<h1>hi</h1>\n");
    Options o = For(svc, site.path(), c.slug);
    o.Env = c.env;
    Events ev;
    deployer.Deploy(base::Stop(), o, ev.Func());
    ASSERT_EQ(ev.Last().Type, "done") << ev.Last().Message;
    EXPECT_EQ(svc.Sites(), std::vector<std::string>{base::ToLower(c.slug)});
    EXPECT_EQ(svc.Sources().size(), c.shares ? 1u : 0u) << base::Join(RequestPaths(svc), '\n');
  }
}

TEST(HostingDeploy, HomeScreenAppSlugs) {
  struct Case {
    const char* slug;
    bool home;
  } cases[] = {
      {"app-0123456789", true},  {"app-abcdefghij", true},   {"app-012345678", false}, {"app-0123456789a", false},
      {"APP-0123456789", false}, {"xapp-0123456789", false}, {"app_0123456789", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHomeAppSlug(c.slug), c.home) << c.slug;
}

TEST(HostingDeploy, ALargeFileIsUploadedOnItsOwnAndAnnouncedInWholeMB) {
  Deployer deployer({.pack = WriteTarGz});
  HostingService svc;
  TempDir site;
  site.Write("index.html", "<video src=\"big.bin\"></video>\n");
  {
    const std::string big = site.Write("big.bin", "");
    ASSERT_EQ(::truncate(big.c_str(), 52428799), 0);
  }
  Events ev;
  deployer.Deploy(base::Stop(), For(svc, site.path()), ev.Func());
  ASSERT_EQ(ev.Last().Type, "done") << ev.Last().Message;
  auto labels = ev.Labels("uploading");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[1], "Uploading large file 1/1: big.bin (49 MB)…");
  EXPECT_EQ(ev.Last().FileCount, 2);
  EXPECT_TRUE(AnyPathEndsWith(svc, "/large-objects")) << base::Join(RequestPaths(svc), '\n');
}

TEST(HostingDeploy, TwoDeploysOfOneWorktreeFolderBothBuildWithTheBorrowedEnvFile) {
  Deployer deployer({.pack = WriteTarGz});
  HostingService svc;
  WorktreeFixture repo({{"quenlor.json",
                         "{\"hosting\":{\"build\":\"cat .env; while [ ! -e \\\"$RELEASE\\\" ]; do sleep 0.02; done; "
                         "mkdir -p out && echo hi > out/index.html\",\"output\":\"out\"}}\n"},
                        {".gitignore", ".env\nout/\n"}});
  repo.tmp().Write("main/.env", "SECRET_FROM_MAIN=1\n");
  TempDir flags;
  Options o = For(svc, repo.wt());
  o.BuildEnv = EnvWithPath("/usr/bin");
  o.BuildEnv->push_back("RELEASE=" + flags.Join("release"));

  Events first, second;
  auto a = std::async(std::launch::async, [&] { deployer.Deploy(base::Stop(), o, first.Func()); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return first.Logs().find("SECRET_FROM_MAIN=1") != std::string::npos; }))
      << first.Logs();
  auto b = std::async(std::launch::async, [&] { deployer.Deploy(base::Stop(), o, second.Func()); });
  // The second has asked for its site: it waits for its turn at the folder.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    int creates = 0;
    for (const auto& p : RequestPaths(svc)) creates += p == "POST /v1/hosting/sites";
    return creates == 2;
  }));
  EXPECT_EQ(deployer.Active(), 2);
  EXPECT_EQ(deployer.ActiveDirs(), (std::vector<std::string>{repo.wt(), repo.wt()}));
  flags.Write("release", "");
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);

  for (Events* ev : {&first, &second}) {
    EXPECT_EQ(ev->Last().Type, "done") << ev->Last().Message;
    EXPECT_NE(ev->Logs().find("Using .env from the main checkout for this build.\n"), std::string::npos) << ev->Logs();
    EXPECT_NE(ev->Logs().find("SECRET_FROM_MAIN=1\n"), std::string::npos) << ev->Logs();
  }
  EXPECT_FALSE(fs::exists(fs::path(repo.wt()) / ".env"));
  EXPECT_TRUE(fs::exists(fs::path(repo.main()) / ".env"));
  EXPECT_EQ(deployer.Active(), 0);
  EXPECT_TRUE(deployer.ActiveDirs().empty());
}

}  // namespace
}  // namespace quenlor::hosting
