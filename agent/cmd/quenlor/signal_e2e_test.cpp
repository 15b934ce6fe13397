// The daemon's signalling connection through the real agent program: `run`
// in a folder of its own against the service stand-in, which records what
// reaches it on the websocket and over HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-s";
constexpr const char* kToken = "tok-s-3c9e1b";

/// The service stand-in with this agent registered.
struct Service {
  explicit Service(uint16_t port = 0) : api(StandIn::Options{.tls = false, .port = port}), signal(api) {
    signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
  }
  StandIn api;
  SignalService signal;
};

/// A signed-in configuration folder whose API address is the given one.
struct Folder {
  explicit Folder(const std::string& api_url) {
    config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"" + std::string(kDevice) +
                                          "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api_url + "\"\n");
    ::chmod(config.c_str(), 0600);
  }
  std::vector<std::string> Run() const { return {"--config", config, "run"}; }
  /// Runs one of the agent's short commands against this folder.
  base::Result<base::Output> Command(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = {"--config", config};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = AgentEnv({});
    return base::RunCapture(cmd, 20s);
  }
  TempDir dir;
  std::string config;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DaemonSignal, ConnectsAndComesBackAfterTheServiceRestarts) {
  auto service = std::make_unique<Service>();
  const uint16_t port = service->api.Port();
  Folder f(service->api.URL());
  AgentProcess agent(f.Run());
  ASSERT_TRUE(agent.Saw("msg=\"signaling connected\" component=signal device_id=dev-s ice_servers=0")) << agent.err();
  ASSERT_TRUE(service->signal.WaitConnected(kDevice));
  auto hello = service->signal.Received(kDevice).at(0);
  EXPECT_EQ(hello.hello().auth_token(), kToken);
  EXPECT_EQ(hello.hello().device_kind(), v1::DEVICE_KIND_AGENT);

  service.reset();
  ASSERT_TRUE(agent.Saw("msg=\"signaling disconnected; reconnecting\" component=signal")) << agent.err();
  Service again(port);
  EXPECT_TRUE(again.signal.WaitConnected(kDevice, 20s)) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return Count(agent.err(), "msg=\"signaling connected\"") == 2; })) << agent.err();
  EXPECT_EQ(agent.err().find(kToken), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonSignal, PushesThroughThePipeReachTheService) {
  Service service;
  Folder f(service.api.URL());
  AgentProcess agent(f.Run());
  ASSERT_TRUE(service.signal.WaitConnected(kDevice, 20s)) << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();

  struct Case {
    std::vector<std::string> args;
    std::string title, body, kind, level, source;
  } cases[] = {
      {{"notify", "--title", "Build", "tests are green"}, "Build", "tests are green", "", "", ""},
      {{"alert", "Disk nearly full", "--body", "2 GB left", "--level", "high", "--source", "df"},
       "Disk nearly full", "2 GB left", "alert", "high", "df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = f.Command(c.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 0) << out->err;
    auto got = service.signal.WaitFor(kDevice, [&](const v1::Envelope& e) { return e.notify().title() == c.title; });
    ASSERT_TRUE(got) << agent.err();
    EXPECT_EQ(got->notify().body(), c.body);
    EXPECT_EQ(got->notify().kind(), c.kind);
    EXPECT_EQ(got->notify().level(), c.level);
    EXPECT_EQ(got->notify().source(), c.source);
    EXPECT_EQ(got->msg_id().size(), 16u);
  }

  // The sign-in code the service sends is for the desktop application's eyes.
  v1::Envelope code;
  code.mutable_notify()->set_title("__login_code__");
  code.mutable_notify()->set_body("482-913");
  ASSERT_TRUE(service.signal.Send(kDevice, code));
  EXPECT_TRUE(agent.Saw("level=INFO msg=login_code code=482-913\n")) << agent.err();
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonSignal, TelemetryTakesTheWebsocketWhenTheServiceAllowsIt) {
  struct Case {
    bool allowed;
  } cases[] = {{true}, {false}};
  std::vector<std::unique_ptr<Service>> services;
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const auto& c : cases) {
    auto s = std::make_unique<Service>();
    s->signal.SetTelemetry(c.allowed);
    // The batch a crash left behind goes first, before the connection is
    // up; holding its answer until the agent has taken the connection makes
    // the next batch (the start event) meet it.
    auto running = std::make_shared<std::atomic<AgentProcess*>>(nullptr);
    auto first = std::make_shared<std::atomic<bool>>(true);
    s->api.Route("POST", "/v1/telemetry", [running, first](const StandIn::Request&) {
      if (first->exchange(false)) {
        (void)WaitUntil([&] { return running->load() != nullptr; }, 20s);
        if (AgentProcess* a = running->load()) (void)a->Saw("msg=\"signaling connected\"", 20s);
      }
      return StandIn::Reply::JSON(200, R"({"accepted":1})");
    });
    auto f = std::make_unique<Folder>(s->api.URL());
    f->dir.Write("telemetry/pinned.json", R"({"client":{"kind":"agent"},"events":[],"left":"by a crash"})");
    agents.push_back(std::make_unique<AgentProcess>(f->Run()));
    running->store(agents.back().get());
    services.push_back(std::move(s));
    folders.push_back(std::move(f));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].allowed ? "allowed" : "not allowed");
    Service& s = *services[i];
    AgentProcess& agent = *agents[i];
    auto byHTTPS = [&] {
      for (const auto& r : s.api.RequestsTo("POST", "/v1/telemetry"))
        if (r.body.find("\"agent_start\"") != std::string::npos) return true;
      return false;
    };
    auto onSocket = [&](const v1::Envelope& e) { return e.telemetry().body().find("\"agent_start\"") != std::string::npos; };
    if (cases[i].allowed) {
      EXPECT_TRUE(s.signal.WaitFor(kDevice, onSocket, 20s)) << agent.err();
      EXPECT_FALSE(byHTTPS());
    } else {
      EXPECT_TRUE(WaitUntil(byHTTPS, 20s)) << agent.err();
      EXPECT_FALSE(s.signal.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_telemetry(); }, 0ms));
    }
    EXPECT_EQ(agent.Stop(), 0) << agent.err();
  }
}

TEST(DaemonSignal, AnAddressItCannotUseEndsRun) {
  struct Case {
    std::string api, err;
  } cases[] = {
      {"ftp://127.0.0.1:1", "quenlor: unsupported api url scheme \"ftp\"\n"},
      {"127.0.0.1:1", "quenlor: parse api url: first path segment in URL cannot contain colon\n"},
      // Not this computer (0.0.0.0 is no loopback address), and not encrypted.
      {"http://0.0.0.0:1", "quenlor: api url \"http://0.0.0.0:1\" is not encrypted: the device token would travel in "
                           "the clear; use https (plain http only for a loopback address)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    Folder f(c.api);
    auto out = f.Command({"run"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 1) << out->err;
    EXPECT_NE(out->err.find(c.err), std::string::npos) << out->err;
    EXPECT_EQ(out->err.find("quenlor agent starting"), std::string::npos) << out->err;
    EXPECT_FALSE(base::FileExists(f.dir.Join("telemetry"))) << "telemetry started";
  }
}

}  // namespace
}  // namespace quenlor::cmd
