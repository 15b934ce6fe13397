// The running agent inspects and publishes websites for local clients: a
// hosting_detect answers the plan (refusing paths outside the files root),
// and a hosting_deploy answers the label of a channel of its own, on which
// the deploy's events arrive as JSON lines (long ones in several messages)
// against the stand-in of the hosting service. A client that closes that
// channel leaves the deploy running; the agent's stop ends it, and so does a
// spell without progress, while a slow deploy that goes on making progress
// runs to its end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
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
using namespace std::chrono_literals;
using testsupport::HostingService;
using testsupport::TempDir;
using testsupport::WaitUntil;

v1::CtlRequest Detect(const std::string& path, bool ssr) {
  v1::CtlRequest r;
  r.mutable_hosting_detect()->set_path(path);
  r.mutable_hosting_detect()->set_allow_ssr(ssr);
  return r;
}

v1::CtlRequest DeployReq(const std::string& path, const std::string& slug) {
  v1::CtlRequest r;
  r.mutable_hosting_deploy()->set_path(path);
  r.mutable_hosting_deploy()->set_slug(slug);
  r.mutable_hosting_deploy()->set_env("production");
  return r;
}

// A static site whose build prints a line of n letters, waits for a file
// "release" beside the project when told to, and writes its page.
std::string BuildSettings(size_t n, bool wait) {
  // The build's process id is in place before its first line comes out.
  std::string build = "echo $$ > ../build.pid.tmp && mv ../build.pid.tmp ../build.pid; printf '%" + std::to_string(n) +
                      "s\\\\n' '' | tr ' ' x; ";
  if (wait) build += "while [ ! -e ../release ]; do sleep 0.02; done; ";
  build += "mkdir -p out && echo hi > out/index.html";
  return "{\"hosting\":{\"build\":\"" + build + "\",\"output\":\"out\"}}\n";
}

struct Agent {
  HostingService svc;
  TempDir dir, root, outside;
  std::unique_ptr<AgentProcess> proc;

  explicit Agent(std::vector<std::string> env = {}) {
    fs::create_symlink(outside.path(), root.Join("escape"));
    const std::string cfg =
        dir.Write("config.toml", "device_id = \"dev-hosting\"\ndevice_token = \"tok\"\napi_url = \"" + svc.URL() +
                                     "\"\n[files]\nroot = \"" + root.path() + "\"\n");
    proc = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"}, std::move(env));
  }
  bool Up() { return proc->Saw("msg=\"local client socket listening\""); }
};

std::vector<nlohmann::json> EventLines(const std::string& stream) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : base::Split(stream, '\n')) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

TEST(HostingE2E, DetectAnswersThePlanAndRefusesAPathOutsideTheRoot) {
  Agent a;
  a.root.Write("worker/wrangler.toml", "name = \"w\"\nmain = \"src/index.js\"\n");
  a.root.Write("worker/src/index.js", "export default { fetch() { return new Response('hi') } }\n");
  a.root.Write("site/index.html", "<h1>hi</h1>\n");
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();

  auto r = c.Call(Detect("/worker", true));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDetectResult) << (r ? r->ShortDebugString() : "none");
  const auto& ssr = r->hosting_detect_result();
  EXPECT_EQ(ssr.kind(), "ssr");
  EXPECT_EQ(ssr.framework(), "worker");
  EXPECT_TRUE(ssr.deployable());
  EXPECT_EQ(ssr.compat_date(), "2025-04-01");
  EXPECT_EQ(ssr.worker_dir(), ".quenlor-worker");
  EXPECT_EQ(ssr.main_module(), "index.js");
  EXPECT_FALSE(ssr.ssr_note().empty());

  r = c.Call(Detect("site", false));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDetectResult) << (r ? r->ShortDebugString() : "none");
  EXPECT_EQ(r->hosting_detect_result().kind(), "static");
  EXPECT_EQ(r->hosting_detect_result().framework(), "plain-static");
  EXPECT_EQ(r->hosting_detect_result().output_dir(), ".");
  EXPECT_TRUE(r->hosting_detect_result().deployable());
  EXPECT_EQ(r->hosting_detect_result().compat_date(), "");
  EXPECT_EQ(r->hosting_detect_result().worker_dir(), "");

  // A path in the root need not exist: the deploy says what became of it.
  r = c.Call(DeployReq("/nowhere", "my-site"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  auto stream = c.Stream(r->hosting_deploy_start().channel_label());
  ASSERT_TRUE(stream.has_value()) << a.proc->err();
  auto events = EventLines(*stream);
  ASSERT_EQ(events.size(), 2u) << *stream;
  EXPECT_EQ(events[0]["phase"], "detecting");
  EXPECT_EQ(events[1]["type"], "error");

  // A link out of the root is refused, also for a folder below it that isn't there.
  for (const auto& req : {Detect("/escape", false), DeployReq("/escape", "my-site"), DeployReq("/escape/new", "my-site")}) {
    SCOPED_TRACE(req.ShortDebugString());
    r = c.Call(req);
    ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kError) << (r ? r->ShortDebugString() : "none");
    EXPECT_EQ(static_cast<int>(r->error().code()), 2);
    EXPECT_EQ(r->error().message(), "files: path escapes root");
  }
  for (const auto& req : a.svc.server().Requests()) EXPECT_FALSE(base::HasPrefix(req.path, "/v1/hosting/")) << req.path;
  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();
}

TEST(HostingE2E, ADeployStreamsItsEventsAsJSONLinesOnItsOwnChannelEndingWithDone) {
  Agent a;
  // The build's long line is an event line of exactly 40,000 bytes:
  // {"type":"log","data":"x…x\n"} and its line feed.
  a.root.Write("shop/quenlor.json", BuildSettings(39973, false));
  a.svc.server().Route("POST", "/v1/telemetry", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply(200, R"({"accepted":1})");
  });
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();

  auto r = c.Call(DeployReq("/shop", " Shop "));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  const std::string label = "hosting-" + std::to_string(r->req_id());
  EXPECT_EQ(r->hosting_deploy_start().channel_label(), label);
  // The answer came before any event.
  EXPECT_EQ(c.Frames(label), 0);

  auto stream = c.Stream(label);
  ASSERT_TRUE(stream.has_value()) << a.proc->err();
  ASSERT_TRUE(base::HasSuffix(*stream, "\n"));
  std::vector<std::string> steps;
  for (const auto& e : EventLines(*stream)) {
    ASSERT_TRUE(e.is_object()) << *stream;
    std::string t = e["type"];
    steps.push_back(t == "phase" ? "phase:" + e["phase"].get<std::string>() : t);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"phase:detecting", "phase:creating", "phase:building", "log",
                                             "phase:packaging", "phase:uploading", "done"}));
  const auto done = EventLines(*stream).back();
  EXPECT_EQ(done["label"], "Deployed to production.");
  EXPECT_EQ(done["fileCount"], 1);
  EXPECT_FALSE(done.contains("warnings"));

  // The 40,000-byte line came in messages of 15,360, 15,360 and 9,280 bytes.
  const std::string longLine = "{\"type\":\"log\",\"data\":\"" + std::string(39973, 'x') + "\\n\"}\n";
  ASSERT_EQ(longLine.size(), 40000u);
  EXPECT_NE(stream->find(longLine), std::string::npos);
  const auto sizes = c.FrameSizes(label);
  const std::vector<size_t> pieces{15360, 15360, 9280};
  EXPECT_NE(std::search(sizes.begin(), sizes.end(), pieces.begin(), pieces.end()), sizes.end());
  for (size_t s : sizes) EXPECT_LE(s, 15360u);

  auto pkgs = a.svc.Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].slug, "shop");
  // The program packs through its store module: tar reads the build's page.
  base::Command tar;
  tar.program = "tar";
  tar.args = {"-xzOf", a.dir.Write("package.tgz", pkgs[0].bytes), "index.html"};
  auto page = base::RunCapture(tar, 30s);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->status.ok()) << page->err;
  EXPECT_EQ(page->out, "hi\n");
  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();

  // The uploader's last send carries the deploy's metric.
  std::string sent;
  for (const auto& req : a.svc.server().RequestsTo("POST", "/v1/telemetry")) sent += req.body;
  const size_t at = sent.find("\"hosting_deploy\"");
  ASSERT_NE(at, std::string::npos) << sent;
  const std::string metric = sent.substr(sent.rfind('{', at), 300);
  EXPECT_NE(metric.find("\"kind\":\"static\""), std::string::npos) << metric;
  EXPECT_NE(metric.find("\"result\":\"ok\""), std::string::npos) << metric;
}

TEST(HostingE2E, ClosingTheProgressChannelLeavesTheDeployRunning) {
  Agent a;
  a.root.Write("shop/quenlor.json", BuildSettings(10, true));
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();

  auto r = c.Call(DeployReq("/shop", "shop"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  const std::string label = r->hosting_deploy_start().channel_label();
  ASSERT_TRUE(c.ReadUntil(label, "xxxxxxxxxx\\n")) << a.proc->err();
  ASSERT_TRUE(c.CloseChannel(label));
  const int frames = c.Frames(label);

  a.root.Write("release", "");
  ASSERT_TRUE(WaitUntil([&] { return a.svc.Packages().size() == 1; }, 30s)) << a.proc->err();
  ASSERT_TRUE(a.proc->Saw("msg=\"hosting deploy ended\"")) << a.proc->err();
  EXPECT_NE(a.proc->err().find("outcome=done"), std::string::npos) << a.proc->err();
  // A round trip on "ctl" after the deploy's end: nothing more came on the
  // closed channel.
  r = c.Call(Detect("/shop", false));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDetectResult);
  EXPECT_EQ(c.Frames(label), frames);
  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();
}

TEST(HostingE2E, TheAgentsStopEndsARunningDeployAndItsBuild) {
  Agent a;
  a.root.Write("shop/quenlor.json", BuildSettings(10, true));
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();

  auto r = c.Call(DeployReq("/shop", "shop"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  ASSERT_TRUE(c.ReadUntil(r->hosting_deploy_start().channel_label(), "xxxxxxxxxx\\n")) << a.proc->err();
  auto pid = base::ReadFile(a.root.Join("build.pid"));
  ASSERT_TRUE(pid.has_value());
  const std::string proc = "/proc/" + std::string(base::TrimSpace(*pid));
  ASSERT_TRUE(fs::exists(proc));

  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();
  EXPECT_NE(a.proc->err().find("outcome=error"), std::string::npos) << a.proc->err();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(proc); })) << proc;
  EXPECT_TRUE(a.svc.Packages().empty());
}

TEST(HostingE2E, ASlowDeployRunsOnWhileItMakesProgressAndAStalledOneIsEnded) {
  // Two seconds: a loaded machine's first call to the service must not pass
  // for a stall.
  const auto stall = std::chrono::seconds(2);
  Agent a({"QUENLOR_DEPLOY_STALL=2s"});
  // A line a quarter of a second: 8 s in all, four times the stall limit.
  a.root.Write("slow/quenlor.json",
               "{\"hosting\":{\"build\":\"i=1; while [ $i -le 32 ]; do echo step $i; sleep 0.25; i=$((i+1)); done; "
               "mkdir -p out && echo hi > out/index.html\",\"output\":\"out\"}}\n");
  // One line, then nothing until a release that never comes.
  a.root.Write("stuck/quenlor.json", BuildSettings(10, true));
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();

  const auto start = std::chrono::steady_clock::now();
  auto r = c.Call(DeployReq("/slow", "slow"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  auto stream = c.Stream(r->hosting_deploy_start().channel_label());
  ASSERT_TRUE(stream.has_value()) << a.proc->err();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * stall);
  auto events = EventLines(*stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done") << *stream;
  EXPECT_NE(stream->find("step 32"), std::string::npos) << *stream;
  ASSERT_EQ(a.svc.Packages().size(), 1u);

  r = c.Call(DeployReq("/stuck", "stuck"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  stream = c.Stream(r->hosting_deploy_start().channel_label());
  ASSERT_TRUE(stream.has_value()) << a.proc->err();
  events = EventLines(*stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error") << *stream;
  EXPECT_TRUE(base::HasPrefix(events.back().value("message", ""),
                              "The deploy made no progress for 2s, so it was stopped: "))
      << *stream;
  // Its build is ended with it, and nothing more was sent to the service.
  auto pid = base::ReadFile(a.root.Join("build.pid"));
  ASSERT_TRUE(pid.has_value());
  const std::string proc = "/proc/" + std::string(base::TrimSpace(*pid));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(proc); })) << proc;
  EXPECT_EQ(a.svc.Packages().size(), 1u);
  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();
}

TEST(HostingE2E, ARunningDeployKeepsTheComputerBusy) {
  // A managed computer's heartbeat carries the busy reasons, often; the
  // processors' load is read from a file that says idle.
  TempDir load;
  Agent a({"QUENLOR_MANAGED=1", "QUENLOR_E2E=1", "QUENLOR_E2E_HEARTBEAT_MS=20",
           "QUENLOR_LOADAVG_FILE=" + load.Write("loadavg", "0.00 0.00 0.00 1/100 1\n")});
  a.svc.server().Route("POST", "/v1/desktops/heartbeat",
                       [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(200, "{}"); });
  a.root.Write("shop/quenlor.json", BuildSettings(10, true));
  ASSERT_TRUE(a.Up()) << a.proc->err();
  FrameClient c(a.dir.path(), "hosting test");
  ASSERT_TRUE(c.ready()) << a.proc->err();
  auto beats = [&](std::string_view busy) {
    size_t n = 0;
    for (const auto& r : a.svc.server().RequestsTo("POST", "/v1/desktops/heartbeat")) {
      n += r.body.find(busy) != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return beats("\"busy\":null") > 0; }, 20s)) << a.proc->err();

  auto r = c.Call(DeployReq("/shop", "shop"));
  ASSERT_TRUE(r && r->body_case() == v1::CtlResponse::kHostingDeployStart) << (r ? r->ShortDebugString() : "none");
  const std::string label = r->hosting_deploy_start().channel_label();
  ASSERT_TRUE(c.ReadUntil(label, "xxxxxxxxxx\\n")) << a.proc->err();
  ASSERT_TRUE(WaitUntil([&] { return beats("\"busy\":[\"deploy\"]") > 0; }, 20s)) << a.proc->err();

  a.root.Write("release", "");
  ASSERT_TRUE(c.Stream(label).has_value());
  const size_t idle = beats("\"busy\":null");
  EXPECT_TRUE(WaitUntil([&] { return beats("\"busy\":null") > idle; }, 20s)) << a.proc->err();
  EXPECT_EQ(a.proc->Stop(), 0) << a.proc->err();
}

}  // namespace
}  // namespace quenlor::cmd
