// The running agent publishes a site at a home-screen app address with what
// phones need to install it: the package the stand-in of the hosting
// service receives holds the manifest, the icons and the add-to-home-screen
// script, and the site's page links them. An agent whose picture libraries
// cannot be loaded ends such a deploy with a clear error instead of sending
// icons of no bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::HostingService;
using testsupport::TempDir;

TEST(HostingHomeE2E, ADeployToAnAppAddressCarriesTheHomeScreenFiles) {
  HostingService svc;
  TempDir dir, root, out;
  root.Write("tide-log/index.html", "<html><head><title>Tide Log</title></head><body>hi</body></html>");
  const std::string cfg =
      dir.Write("config.toml", "device_id = \"dev-hosting\"\ndevice_token = \"tok\"\napi_url = \"" + svc.URL() +
                                   "\"\n[files]\nroot = \"" + root.path() + "\"\n");
  AgentProcess proc({"--config", cfg, "run"});
  ASSERT_TRUE(proc.Saw("msg=\"local client socket listening\"")) << proc.err();
  FrameClient c(dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << proc.err();

  v1::CtlRequest req;
  req.mutable_hosting_deploy()->set_path("/tide-log");
  req.mutable_hosting_deploy()->set_slug("app-t1d3l0g000");
  req.mutable_hosting_deploy()->set_env("production");
  auto r = c.Call(req);
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  auto stream = c.Stream(r->hosting_deploy_start().channel_label());
  ASSERT_TRUE(stream.has_value()) << proc.err();
  const std::vector<std::string> lines = base::Split(base::TrimSpace(*stream), '\n');
  ASSERT_FALSE(lines.empty());
  const auto done = nlohmann::json::parse(lines.back(), nullptr, false);
  ASSERT_EQ(done.value("type", ""), "done") << *stream;

  auto pkgs = svc.Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].slug, "app-t1d3l0g000");
  EXPECT_NE(pkgs[0].query.find("app_name=Tide+Log"), std::string::npos) << pkgs[0].query;
  const std::string tgz = out.Write("package.tgz", pkgs[0].bytes);
  fs::create_directories(out.Join("files"));
  base::Command tar;
  tar.program = "tar";
  tar.args = {"-xzf", tgz, "-C", out.Join("files")};
  auto untar = base::RunCapture(tar, std::chrono::seconds(30));
  ASSERT_TRUE(untar && untar->status.ok()) << (untar ? untar->err : untar.error().message());

  for (const char* name : {"manifest.json", "icon-180.png", "icon-192.png", "icon-512.png", "add.js"}) {
    EXPECT_TRUE(fs::is_regular_file(out.Join(std::string("files/__quenlor/") + name))) << name;
  }
  // The icons are drawn by the module that holds the picture libraries.
  for (const char* name : {"icon-180.png", "icon-192.png", "icon-512.png"}) {
    const std::string png = base::ReadFile(out.Join(std::string("files/__quenlor/") + name)).value_or("");
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << name << " holds " << png.size() << " bytes";
  }
  auto manifest = nlohmann::json::parse(base::ReadFile(out.Join("files/__quenlor/manifest.json")).value_or(""),
                                        nullptr, false);
  EXPECT_EQ(manifest.value("name", ""), "Tide Log");
  const std::string page = base::ReadFile(out.Join("files/index.html")).value_or("");
  EXPECT_NE(page.find("<link rel=\"manifest\" href=\"/__quenlor/manifest.json\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<script src=\"/__quenlor/add.js\" defer></script>\n</head>"), std::string::npos) << page;
  EXPECT_EQ(proc.Stop(), 0) << proc.err();
}

TEST(HostingHomeE2E, WithoutThePictureLibrariesTheDeployFailsAndSendsNothing) {
  HostingService svc;
  TempDir dir, root, bin;
  // The agent program in a folder of its own, with every module beside it
  // but the one that holds the picture libraries.
  const std::string program = bin.Join("quenlor-agent");
  if (::link(QUENLOR_AGENT_BIN, program.c_str()) != 0) {
    fs::copy_file(QUENLOR_AGENT_BIN, program);
    ::chmod(program.c_str(), 0755);
  }
  const std::string from = base::DirName(QUENLOR_AGENT_BIN);
  for (const char* m : {"quenlor-agent-full.so", "quenlor-agent-rtc.so", "quenlor-agent-ssh.so"}) {
    if (base::FileExists(base::JoinPath(from, m))) {
      ASSERT_EQ(::symlink(base::JoinPath(from, m).c_str(), bin.Join(m).c_str()), 0) << m;
    }
  }
  ASSERT_FALSE(base::FileExists(bin.Join("quenlor-agent-store.so")));
  root.Write("tide-log/index.html", "<html><head><title>Tide Log</title></head><body>hi</body></html>");
  const std::string cfg =
      dir.Write("config.toml", "device_id = \"dev-hosting\"\ndevice_token = \"tok\"\napi_url = \"" + svc.URL() +
                                   "\"\n[files]\nroot = \"" + root.path() + "\"\n");
  // The wrapper runs the linked program in place of the built one.
  AgentProcess proc({"--config", cfg, "run"}, {}, false,
                    {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", program});
  ASSERT_TRUE(proc.Saw("msg=\"local client socket listening\"")) << proc.err();
  FrameClient c(dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << proc.err();

  v1::CtlRequest req;
  req.mutable_hosting_deploy()->set_path("/tide-log");
  req.mutable_hosting_deploy()->set_slug("app-t1d3l0g000");
  req.mutable_hosting_deploy()->set_env("production");
  auto r = c.Call(req);
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  auto stream = c.Stream(r->hosting_deploy_start().channel_label());
  ASSERT_TRUE(stream.has_value()) << proc.err();
  const std::vector<std::string> lines = base::Split(base::TrimSpace(*stream), '\n');
  ASSERT_FALSE(lines.empty());
  const auto last = nlohmann::json::parse(lines.back(), nullptr, false);
  EXPECT_EQ(last.value("type", ""), "error") << *stream;
  const std::string message = last.value("message", "");
  EXPECT_TRUE(message.starts_with("Could not make the Home Screen icons, so nothing was deployed: the picture "
                                  "libraries: load "))
      << message;
  EXPECT_NE(message.find("quenlor-agent-store.so"), std::string::npos) << message;
  EXPECT_TRUE(svc.Packages().empty());
  EXPECT_EQ(proc.Stop(), 0) << proc.err();
}

}  // namespace
}  // namespace quenlor::cmd
