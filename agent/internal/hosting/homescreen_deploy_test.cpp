// Deploys to a home-screen app address against the loopback stand-in of the
// hosting service: the package the service receives, unpacked with tar,
// holds the home-screen files and its pages carry the tags.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/picture/picture.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

namespace fs = std::filesystem;
using testsupport::HostingService;
using testsupport::TempDir;

// Stands in for npx: writes what wrangler's dry run leaves.
constexpr const char* kFakeNpx = R"(#!/bin/sh
mkdir -p .quenlor-worker
echo 'export default { fetch() { return new Response("hi") } }' > .quenlor-worker/index.js
)";

struct DeployRun {
  std::vector<Event> events;
  Event Last() const { return events.empty() ? Event{} : events.back(); }
};

DeployRun DeployTo(const Options& o) {
  DeployRun r;
  std::mutex mu;
  Deployer deployer({.pack = WriteTarGz});
  deployer.Deploy(base::Stop(), o, [&](const Event& e) {
    std::lock_guard lock(mu);
    r.events.push_back(e);
  });
  return r;
}

/// The one package the service received, unpacked into out.
void Unpack(HostingService& svc, const TempDir& out) {
  auto pkgs = svc.Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  ASSERT_EQ(pkgs[0].bytes.size(), pkgs[0].size);
  const std::string tgz = out.Write("package.tgz", pkgs[0].bytes);
  base::Command tar;
  tar.program = "tar";
  tar.args = {"-xzf", tgz, "-C", out.Join("files")};
  fs::create_directories(out.Join("files"));
  auto done = base::RunCapture(tar, std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_TRUE(done->status.ok()) << done->err;
}

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing " + path + ">"); }

/// The side of a square PNG; 0 when it isn't one.
int Side(const std::string& path) {
  auto img = picture::Decode(Read(path));
  if (!img || img->width != img->height) return 0;
  return img->width;
}

std::string SolidPNG(int side) {
  picture::Image img = picture::Image::New(side, side);
  picture::Fill(img, {20, 160, 90, 255});
  return picture::EncodePNG(img).value_or("");
}

Options For(const HostingService& svc, const std::string& path) {
  Options o;
  o.Path = path;
  o.Slug = "app-abcdefghij";
  o.APIURL = svc.URL();
  o.DeviceToken = "device-token";
  return o;
}

TEST(HostingHomeDeploy, AStaticSiteAtAnAppAddressCarriesTheHomeScreenFilesAndTags) {
  HostingService svc;
  TempDir site, out;
  site.Write("index.html", "<!doctype html><html><head><title>Deck &amp; Dice</title></head><body></body></html>");
  site.Write("rules/Index.HTML", "<p>rules</p>");
  site.Write("img/apple-touch-icon.png", SolidPNG(256));
  const DeployRun r = DeployTo(For(svc, site.path()));
  ASSERT_EQ(r.Last().Type, "done") << r.Last().Message;
  EXPECT_TRUE(r.Last().Warnings.empty());
  // The files named in the "done" count: three pages and pictures, five added.
  EXPECT_EQ(r.Last().FileCount, 8);
  ASSERT_NO_FATAL_FAILURE(Unpack(svc, out));
  EXPECT_NE(svc.Packages()[0].query.find("app_name=Deck+%26+Dice"), std::string::npos) << svc.Packages()[0].query;

  const std::string f = out.Join("files/");
  auto manifest = nlohmann::json::parse(Read(f + "__quenlor/manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["name"], "Deck & Dice");
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(Side(f + "__quenlor/icon-180.png"), 180);
  EXPECT_EQ(Side(f + "__quenlor/icon-192.png"), 192);
  EXPECT_EQ(Side(f + "__quenlor/icon-512.png"), 512);
  // Drawn from the project's own icon, not a letter.
  auto icon = picture::Decode(Read(f + "__quenlor/icon-512.png"));
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->At(256, 256), (picture::Color{20, 160, 90, 255}));
  EXPECT_NE(Read(f + "__quenlor/add.js").find("var deployedName = \"Deck \\u0026 Dice\";"), std::string::npos);
  for (const char* page : {"index.html", "rules/Index.HTML"}) {
    const std::string text = Read(f + page);
    EXPECT_NE(text.find("<link rel=\"manifest\" href=\"/__quenlor/manifest.json\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<script src=\"/__quenlor/add.js\" defer></script>"), std::string::npos) << text;
  }
}

TEST(HostingHomeDeploy, AServerRenderedSiteGetsTheFilesBelowItsAssetsAndKeepsItsPages) {
  TempDir bin, out, worker;
  const std::string npx = bin.Write("npx", kFakeNpx);
  fs::permissions(npx, fs::perms::owner_all);
  worker.Write("wrangler.toml", "name = \"w\"\nmain = \"src/index.js\"\n[assets]\ndirectory = \"public\"\n");
  worker.Write("src/index.js", "export default { fetch() { return new Response('hi') } }\n");
  worker.Write("public/index.html", "<title>Ignored</title><p>page</p>");
  worker.Write("package.json", "{\"name\":\"@acme/ticket-desk\"}");
  HostingService svc;
  Options o = For(svc, worker.path());
  o.Caps.SSR = true;
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    if (!base::HasPrefix(*e, "PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + bin.path() + ":" + base::Getenv("PATH"));
  o.BuildEnv = env;
  const DeployRun r = DeployTo(o);
  ASSERT_EQ(r.Last().Type, "done") << r.Last().Message;
  ASSERT_NO_FATAL_FAILURE(Unpack(svc, out));
  EXPECT_TRUE(svc.Packages()[0].ssr);

  const std::string f = out.Join("files/assets/");
  auto manifest = nlohmann::json::parse(Read(f + "__quenlor/manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["name"], "Ticket Desk");
  EXPECT_EQ(manifest["theme_color"], "#ffffff");
  for (int side : {180, 192, 512}) {
    EXPECT_EQ(Side(f + "__quenlor/icon-" + std::to_string(side) + ".png"), side);
  }
  EXPECT_NE(Read(f + "__quenlor/add.js").find("\"Ticket Desk\""), std::string::npos);
  EXPECT_EQ(Read(f + "index.html"), "<title>Ignored</title><p>page</p>");
  EXPECT_FALSE(fs::exists(out.Join("files/__quenlor")));
}

}  // namespace
}  // namespace quenlor::hosting
