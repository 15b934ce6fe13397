// The daemon's links with the desktop application and, on a managed cloud
// computer, with the service's heartbeat, through the real agent program:
// `run` in a folder of its own against the service stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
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

constexpr const char* kDevice = "dev-d";
constexpr const char* kToken = "tok-d-71f0a2";

struct Service {
  Service() : signal(api) { signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 'd')}); }
  StandIn api{StandIn::Options{.tls = false}};
  SignalService signal;
};

// The agent as the desktop application starts it: its standard input is a
// pipe the test holds (the replies), its standard error is collected (the
// log and the requests). The machine's load and background jobs are the
// test's own, so the agent is idle.
class DesktopAgent {
 public:
  /// files: written into the configuration folder before the agent starts.
  DesktopAgent(const std::string& api_url, std::vector<std::string> env,
               const std::vector<std::pair<std::string, std::string>>& files = {})
      : config_(Config(dir_, api_url, files)),
        agent_({"--config", config_, "run"}, Env(dir_, std::move(env)), true) {}

  std::string err() { return agent_.err(); }
  bool Saw(const std::string& text) { return agent_.Saw(text); }
  int Stop() { return agent_.Stop(); }
  const std::string& dir() const { return dir_.path(); }
  /// Writes a reply line on the agent's standard input.
  bool Reply(const std::string& line) { return agent_.WriteIn(line + "\n"); }
  /// The id of the first request line of kind t whose id is not in seen.
  std::string RequestID(const std::string& t, const std::vector<std::string>& seen = {}) {
    std::string id;
    WaitUntil([&] {
      std::string all = err();
      const std::string head = "quenlor-desktop-ipc {\"t\":\"" + t + "\",\"id\":\"";
      for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
        size_t from = at + head.size(), to = all.find('"', from);
        if (to == std::string::npos) continue;
        std::string got = all.substr(from, to - from);
        if (std::find(seen.begin(), seen.end(), got) == seen.end()) {
          id = got;
          return true;
        }
      }
      return false;
    }, 20s);
    return id;
  }

 private:
  static std::string Config(TempDir& dir, const std::string& api_url,
                            const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) dir.Write(name, content);
    std::string path = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"" + std::string(kDevice) +
                                                    "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" +
                                                    api_url + "\"\n");
    ::chmod(path.c_str(), 0600);
    return path;
  }
  static std::vector<std::string> Env(TempDir& dir, std::vector<std::string> env) {
    env.push_back("QUENLOR_LOADAVG_FILE=" + dir.Write("loadavg", "0.00 0.00 0.00 1/100 1\n"));
    env.push_back("QUENLOR_BG_DIR=" + dir.Join("bg"));
    return env;
  }

  TempDir dir_;
  std::string config_;
  AgentProcess agent_;
};

TEST(DaemonDesktop, StartedByTheDesktopAppItReportsBusyAtOnce) {
  Service service;
  DesktopAgent agent(service.api.URL(), {"QUENLOR_DESKTOP_IPC=1"});
  // A line of its own among the log records, at once: no peer, no terminal.
  const std::string busy = "quenlor-desktop-ipc {\"t\":\"busy\",\"reasons\":[]}\n";
  ASSERT_TRUE(WaitUntil([&] { return agent.err().starts_with(busy) || agent.err().find("\n" + busy) != std::string::npos; },
                        20s))
      << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"signaling connected\"")) << agent.err();
  EXPECT_EQ(agent.err().find("managed cloud-desktop heartbeat enabled"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonDesktop, AManagedComputerPostsHeartbeats) {
  Service service;
  service.api.Route("POST", "/v1/desktops/heartbeat",
                    [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"storage_gb":40})"); });
  TempDir home;
  DesktopAgent agent(service.api.URL() + "/",
                     {"QUENLOR_MANAGED=1", "QUENLOR_E2E=1", "QUENLOR_E2E_HEARTBEAT_MS=20", "HOME=" + home.path()});
  ASSERT_TRUE(agent.Saw("msg=\"managed cloud-desktop heartbeat enabled\"")) << agent.err();
  ASSERT_TRUE(WaitUntil([&] { return service.api.RequestsTo("POST", "/v1/desktops/heartbeat").size() >= 3; }, 20s))
      << agent.err();
  // The answer's storage size is kept in the plan record of the home folder.
  EXPECT_EQ(base::ReadFile(home.Join(".quenlor/cloud-plan.json"), 4096).value_or(""), R"({"storage_gb":40})");
  for (const StandIn::Request& r : service.api.RequestsTo("POST", "/v1/desktops/heartbeat")) {
    EXPECT_EQ(r.target, "/v1/desktops/heartbeat");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.body, R"({"active":false,"automations":0,"busy":null,"next_wake_at":0,"used_bytes":0})");
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  // Without the desktop application there is no busy line; the token is never logged.
  EXPECT_EQ(agent.err().find("quenlor-desktop-ipc"), std::string::npos);
  EXPECT_EQ(agent.err().find(kToken), std::string::npos);
}

TEST(DaemonDesktop, ControlRequestsAreAskedOfTheDesktopAppAndAnsweredWithItsReply) {
  Service service;
  DesktopAgent agent(service.api.URL(), {"QUENLOR_DESKTOP_IPC=2", "QUENLOR_DESKTOP_CAPS=check,update"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(agent.dir(), "desktop test");
  ASSERT_TRUE(client) << client.error().message() << agent.err();

  // The call waits on its own thread while the test plays the desktop app.
  auto call = [&](v1::CtlRequest req, const std::string& kind, const std::string& reply_fields,
                  std::vector<std::string>& seen) {
    std::optional<base::Result<v1::CtlResponse>> answer;
    std::thread t([&] { answer.emplace((*client)->Call(req, 30s)); });
    std::string id = agent.RequestID(kind, seen);
    EXPECT_FALSE(id.empty()) << agent.err();
    seen.push_back(id);
    // Garbage and a reply to nobody first: both are skipped.
    EXPECT_TRUE(agent.Reply("not json at all"));
    EXPECT_TRUE(agent.Reply(R"({"t":"hosting_approvals","id":"a999","linked":true})"));
    EXPECT_TRUE(agent.Reply(R"({"t":"desktop_update","id":")" + id + "\"" + reply_fields + "}"));
    t.join();
    return std::move(*answer);
  };
  std::vector<std::string> seen;

  v1::CtlRequest get;
  get.mutable_desktop_approvals_get();
  auto a = call(get, "hosting_approvals_get", R"(,"linked":true,"auto_approve":true)", seen);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->desktop_approvals_result().available());
  EXPECT_TRUE(a->desktop_approvals_result().linked());
  EXPECT_TRUE(a->desktop_approvals_result().auto_approve());

  v1::CtlRequest set;
  set.mutable_desktop_approvals_set()->set_minter("m-1");
  auto s = call(set, "hosting_approvals_set", R"(,"error":"the user said no")", seen);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the user said no");
  EXPECT_NE(agent.err().find(R"("minter":"m-1","auto_approve":false})"), std::string::npos) << agent.err();

  v1::CtlRequest up;
  up.mutable_desktop_update()->set_action("status");
  auto u = call(up, "desktop_update", R"(,"current":"1.2.3","busy":["agent"],"checked_at":17)", seen);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->desktop_update_result().available());
  EXPECT_EQ(u->desktop_update_result().current_version(), "1.2.3");
  EXPECT_EQ(u->desktop_update_result().checked_at(), 17);
  ASSERT_EQ(u->desktop_update_result().busy_size(), 1);

  up.mutable_desktop_update()->set_action("Check");
  auto bad = (*client)->Call(up, 10s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "action must be status, check or apply");
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonDesktop, AnAssistantsDeployTicketIsAskedOfTheDesktopApp) {
  Service service;
  DesktopAgent agent(service.api.URL(), {"QUENLOR_DESKTOP_IPC=1"});
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();
  const std::string pipe = agent.dir() + "/agent.sock";
  auto answer = std::async(std::launch::async, [&] {
    return PipeCall(pipe, R"({"type":"hosting_ticket","slug":"site","chatTitle":"Landing page"})");
  });
  const std::string id = agent.RequestID("hosting_ticket_request");
  ASSERT_FALSE(id.empty()) << agent.err();
  EXPECT_NE(agent.err().find(R"("slug":"site")"), std::string::npos) << agent.err();
  EXPECT_TRUE(agent.Reply(R"({"t":"hosting_ticket","id":")" + id +
                          R"(","ticket":"tk-1","expires_at":"2030-01-01T00:00:00Z","error":"","final":true})"));
  nlohmann::json a = ParsedJSON(answer.get());
  EXPECT_EQ(a.value("ok", false), true) << a.dump() << agent.err();
  EXPECT_EQ(a.value("ticket", ""), "tk-1");
  EXPECT_EQ(a.value("expires_at", ""), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(agent.Saw("msg=\"desktop ticket\"")) << agent.err();
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonDesktop, AReplyLineOverTheLimitEndsTheLinkAndTheWaitingRequest) {
  Service service;
  DesktopAgent agent(service.api.URL(), {"QUENLOR_DESKTOP_IPC=2", "QUENLOR_DESKTOP_CAPS=update"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(agent.dir(), "desktop test");
  ASSERT_TRUE(client) << client.error().message() << agent.err();

  v1::CtlRequest up;
  up.mutable_desktop_update()->set_action("status");
  std::optional<base::Result<v1::CtlResponse>> answer;
  const auto asked = std::chrono::steady_clock::now();
  std::thread t([&] { answer.emplace((*client)->Call(up, 30s)); });
  const std::string id = agent.RequestID("desktop_update");
  EXPECT_FALSE(id.empty()) << agent.err();
  // 70,000 bytes on one line, naming the waiting request.
  EXPECT_TRUE(agent.Reply(R"({"t":"desktop_update","id":")" + id + R"(","notes":")" + std::string(70000, 'n') + "\"}"));
  t.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message(), "the Quenlor desktop app closed");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << "the request waited out its limit";
  EXPECT_TRUE(agent.Saw("msg=\"desktop reply line too long; the desktop link is closed\"")) << agent.err();

  // Later requests fail at once, and a reply that fits no longer counts.
  EXPECT_TRUE(agent.Reply(R"({"t":"desktop_update","id":"u2","current":"9.9.9"})"));
  auto again = (*client)->Call(up, 10s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the Quenlor desktop app closed");
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonDesktop, WithoutTheDesktopAppTheControlRequestsSayUnavailable) {
  Service service;
  DesktopAgent agent(service.api.URL(), {});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  // The control pipe starts on its own task, maybe after the socket.
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();
  auto client = localclient::Dial(agent.dir(), "desktop test");
  ASSERT_TRUE(client) << client.error().message();
  v1::CtlRequest get;
  get.mutable_desktop_approvals_get();
  auto a = (*client)->Call(get, 10s);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->has_desktop_approvals_result());
  EXPECT_FALSE(a->desktop_approvals_result().available());
  v1::CtlRequest up;
  up.mutable_desktop_update()->set_action("status");
  auto u = (*client)->Call(up, 10s);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->has_desktop_update_result());
  EXPECT_FALSE(u->desktop_update_result().available());
  nlohmann::json t = ParsedJSON(PipeCall(agent.dir() + "/agent.sock", R"({"type":"hosting_ticket","slug":"s"})"));
  EXPECT_EQ(t.value("error", ""), "no Quenlor desktop app is running on this computer") << t.dump();
}

// The heartbeat tells the service when the automations next need the
// computer; woken for them, the agent charges the time it is awake to the
// automations the wake was planned for, when it stops.
TEST(DaemonDesktop, AManagedComputerPlansItsAutomationsWakesAndChargesTheWakeAtShutdown) {
  Service service;
  service.api.Route("POST", "/v1/desktops/heartbeat",
                    [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"woke_for":"automation"})"); });
  TempDir state;
  ::chmod(state.path().c_str(), 0700);
  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("quenlor/automations-approval.key"), key));
  // A schedule that fired an hour ago and fires every two hours; and a
  // disabled one.
  const int64_t lastFire = (std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() - 3600) * 1000;
  automations::File file;
  automations::Automation a;
  a.ID = "a_nightly";
  a.Name = "Nightly";
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Src.Type = "schedule";
  a.Src.EverySec = 7200;
  a.St.LastFireAt = lastFire;
  automations::Action notify;
  notify.Type = "notify";
  a.Actions.push_back(notify);
  a.Approval = automations::signature(key, a);
  file.Automations.push_back(a);
  automations::Automation off = a;
  off.ID = "a_off";
  off.Enabled = false;
  off.Approval = automations::signature(key, off);
  file.Automations.push_back(off);
  // The plan made before the computer slept: a wake for a_nightly now.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  DesktopAgent agent(service.api.URL(),
                     {"QUENLOR_MANAGED=1", "QUENLOR_E2E=1", "QUENLOR_E2E_HEARTBEAT_MS=20",
                      "XDG_STATE_HOME=" + state.path()},
                     {{"automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2})},
                      {"automations-next-wake.json",
                       R"({"at":)" + std::to_string(nowMs) + R"(,"ids":["a_nightly"]})"}});
  ASSERT_TRUE(WaitUntil([&] { return service.api.RequestsTo("POST", "/v1/desktops/heartbeat").size() >= 3; }, 20s))
      << agent.err();
  const int64_t wakeAt = lastFire / 1000 + 7200;
  for (const StandIn::Request& r : service.api.RequestsTo("POST", "/v1/desktops/heartbeat"))
    EXPECT_EQ(r.body, R"({"active":false,"automations":1,"busy":null,"next_wake_at":)" + std::to_string(wakeAt) +
                          R"(,"used_bytes":0})");
  EXPECT_EQ(*base::ReadFile(agent.dir() + "/automations-next-wake.json"),
            R"({"at":)" + std::to_string(wakeAt * 1000) + R"(,"ids":["a_nightly"]})");
  EXPECT_EQ(agent.Stop(), 0) << agent.err();

  auto stored = base::ParseJSON(*base::ReadFile(agent.dir() + "/automations.json"));
  ASSERT_TRUE(stored);
  const auto& list = (*stored)["automations"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["enabled"], true) << agent.err();
  ASSERT_TRUE(list[0]["state"].contains("usage")) << list[0].dump();
  EXPECT_EQ(list[0]["state"]["usage"]["runs"], 0);
  EXPECT_GT(list[0]["state"]["usage"]["activeMs"].get<int64_t>(), 40);
  EXPECT_FALSE(list[1]["state"].contains("usage"));
}

}  // namespace
}  // namespace quenlor::cmd
