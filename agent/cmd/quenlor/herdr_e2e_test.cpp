// The terminal-workspace tool through the running agent program: a herdr
// session (the stand-in, over real tmux panes) in the configuration folder
// that the agent finds through HERDR_CONFIG_DIR is followed by the daemon's
// watcher; its coding agent shows up in the terminal list of a local client
// that asks for herdr's panes too, its status changes arrive as
// "terminalStatus" events, a status that needs the user alerts after the
// hold, and turning the mirror on through the control channel shows the
// agent's own terminals as tabs of a "Quenlor terminals" workspace, which
// the list itself leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/herdr_standin.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-herdr";
constexpr const char* kToken = "tok-herdr";

class HerdrE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<testsupport::Tmux> tmux = testsupport::Tmux::Start();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    tmux_ = tmux;
    for (const char* sub : {"cfg", "run", "herdr"}) {
      fs::create_directories(tmp_.Join(sub));
      ::chmod(tmp_.Join(sub).c_str(), 0700);
    }
    herdrDir_ = tmp_.Join("herdr");
    herdr_ = testsupport::HerdrStandin::Start({herdr::socketPath(herdrDir_, ""), tmux_});
    ASSERT_TRUE(herdr_);
    std::string ws = herdr_->AddWorkspace("proj", tmp_.path());
    std::string tab = herdr_->AddTab(ws, "main");
    pane_ = herdr_->AddPane(tab, tmp_.path(),
                            "printf 'Edit main.go\\nDo you want to make this edit?\\n'; exec sleep 600", "claude");
    herdr_->SetStatus(pane_, "working");
    id_ = herdr::PaneSessionID("", pane_);

    signal_.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
    cfg_ = base::JoinPath(tmp_.Join("cfg"), "config.toml");
    ASSERT_TRUE(base::WriteFileAtomic(cfg_, "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) +
                                                "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api_.URL() +
                                                "\"\n"));
    ::chmod(cfg_.c_str(), 0600);
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--config", cfg_, "run"},
        std::vector<std::string>{"HERDR_CONFIG_DIR=" + herdrDir_, "XDG_RUNTIME_DIR=" + tmp_.Join("run")});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    auto client = localclient::Dial(tmp_.Join("cfg"), "herdr test");
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    auto events = client_->Open("events");
    ASSERT_TRUE(events) << events.error().message();
    events_ = *events;
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (agent_) {
      EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
    }
  }

  // The next event of the kind whose data passes the test, skipping others.
  json next(const std::string& kind, const std::function<bool(const json&)>& want, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = events_->Msgs.RecvFor(1s);
      if (!m) continue;
      json j = json::parse(*m, nullptr, false);
      if (j.is_object() && j["kind"] == kind && want(j["data"])) return j["data"];
    }
    return nullptr;
  }

  // The terminal list with herdr's panes.
  std::vector<v1::TerminalSessionInfo> list() {
    v1::CtlRequest r;
    r.mutable_terminal_list()->set_include_herdr(true);
    auto a = client_->Call(r, 10s);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return {};
    return {a->terminal_list_result().sessions().begin(), a->terminal_list_result().sessions().end()};
  }
  bool listed(const std::string& id, const std::string& status = "") {
    for (auto& t : list()) {
      if (t.session_id() == id && (status.empty() || t.status() == status)) return true;
    }
    return false;
  }

  // The phone's side: alerts reach it through the signalling service.
  testsupport::StandIn api_{testsupport::StandIn::Options{.tls = false}};
  testsupport::SignalService signal_{api_};
  testsupport::TempDir tmp_;
  std::shared_ptr<testsupport::Tmux> tmux_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string herdrDir_, pane_, id_, cfg_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<localclient::Client> client_;
  std::shared_ptr<localclient::Channel> events_;
};

TEST_F(HerdrE2E, AgentsAreListedAnnouncedAndAlert) {
  EXPECT_TRUE(WaitUntil([&] { return listed(id_); }, 20s)) << agent_->err();

  // The agent now waits for the user: the change is announced, and once it
  // has lasted the hold an alert with its question goes out.
  herdr_->SetStatus(pane_, "blocked");
  // An earlier announcement of the pane (still working) may come first.
  json status = next("terminalStatus", [&](const json& d) {
    return d.value("sessionId", "") == id_ && d.value("status", "") != "working";
  });
  ASSERT_FALSE(status.is_null()) << agent_->err();
  EXPECT_EQ(status["status"], "needs_you") << status;

  json alert = next("notify", [&](const json& d) { return d.value("terminalSessionId", "") == id_; });
  ASSERT_FALSE(alert.is_null()) << agent_->err();
  EXPECT_TRUE(alert.value("title", "").ends_with(" needs you")) << alert;
  EXPECT_NE(alert.value("body", "").find("make this edit?"), std::string::npos) << alert;
  EXPECT_TRUE(listed(id_, "needs_you"));
  // The phone gets it too, grouped by the agent.
  auto pushed = signal_.WaitFor(
      kDevice, [&](const v1::Envelope& e) { return e.has_notify() && e.notify().terminal_session_id() == id_; }, 20s);
  ASSERT_TRUE(pushed) << agent_->err();
  EXPECT_EQ(pushed->notify().dedupe_key(), "herdr:" + id_);
  EXPECT_TRUE(pushed->notify().title().ends_with(" needs you")) << pushed->notify().title();
}

TEST_F(HerdrE2E, AnAgentOnAScreenIsReadAndNotAlerted) {
  ASSERT_TRUE(WaitUntil([&] { return listed(id_); }, 20s)) << agent_->err();
  // A second agent that nobody looks at.
  const std::string other = herdr_->AddPane(herdr_->AddTab(herdr_->AddWorkspace("other", tmp_.path()), "main"),
                                            tmp_.path(), "exec sleep 600", "claude");
  herdr_->SetStatus(other, "working");
  const std::string otherID = herdr::PaneSessionID("", other);
  ASSERT_TRUE(WaitUntil([&] { return listed(otherID, "working"); }, 20s)) << agent_->err();

  // A screen of the local client shows the first agent's pane.
  v1::CtlRequest attach;
  attach.mutable_terminal_attach()->set_session_id(id_);
  attach.mutable_terminal_attach()->set_client("desktop");
  auto attached = client_->Call(attach, 20s);
  ASSERT_TRUE(attached) << attached.error().message();
  ASSERT_EQ(attached->terminal_attached().session_id(), id_) << attached->ShortDebugString();
  auto screen = client_->TakeOpened(10s);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->Label, "term-" + id_);

  // It finishes on the screen: read at once, so idle, and no alert.
  herdr_->SetStatus(pane_, "done");
  json status = next("terminalStatus", [&](const json& d) {
    return d.value("sessionId", "") == id_ && d.value("status", "") != "working";
  });
  ASSERT_FALSE(status.is_null()) << agent_->err();
  EXPECT_EQ(status["status"], "idle") << status;
  EXPECT_TRUE(listed(id_, "idle"));
  // The other one finishes later and alerts; the first one's alert, had
  // there been one, would have come before it.
  herdr_->SetStatus(other, "done");
  json alert = next("notify", [&](const json& d) {
    EXPECT_NE(d.value("terminalSessionId", ""), id_) << d;
    return d.value("terminalSessionId", "") == otherID;
  });
  ASSERT_FALSE(alert.is_null()) << agent_->err();
  EXPECT_TRUE(alert.value("title", "").ends_with(" finished")) << alert;
}

TEST_F(HerdrE2E, TheMirrorShowsOwnTerminalsAsTabsOfItsWorkspace) {
  ASSERT_TRUE(WaitUntil([&] { return listed(id_); }, 20s)) << agent_->err();
  std::vector<std::string> own;
  for (int i = 0; i < 2; ++i) {
    v1::CtlRequest create;
    create.mutable_terminal_create()->set_command("sh");
    create.mutable_terminal_create()->set_cwd(tmp_.path());
    auto created = client_->Call(create, 10s);
    ASSERT_TRUE(created) << created.error().message();
    own.push_back(created->terminal_created().session_id());
  }
  // A pass has looked at both, and the mirror is off: no workspace.
  auto offForBoth = [&] {
    for (const auto& line : base::Split(agent_->err(), '\n')) {
      if (line.find("msg=\"herdr mirror: off\"") != std::string::npos && line.ends_with(" terminals=2")) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(offForBoth, 20s)) << agent_->err();
  EXPECT_TRUE(herdr_->Requests("workspace.create").empty()) << "the mirror is off";

  v1::CtlRequest set;
  set.mutable_workspaces_call()->set_op("herdr_mirror_set");
  set.mutable_workspaces_call()->set_json(R"({"on": true})");
  auto answer = client_->Call(set, 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->workspaces_result().error(), "");
  EXPECT_EQ(json::parse(answer->workspaces_result().json()).value("on", false), true);
  EXPECT_TRUE(base::FileExists(base::JoinPath(tmp_.Join("cfg"), "herdr-mirror")));

  // Within a pass: one workspace, one tab for each own terminal, each
  // typing the attach command for its terminal.
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Requests("pane.send_text").size() >= 2; }, 20s)) << agent_->err();
  auto made = herdr_->Requests("workspace.create");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["params"]["label"], "Quenlor terminals");
  EXPECT_EQ(herdr_->Requests("tab.create").size(), 1u);
  std::vector<std::string> typed;
  for (auto& r : herdr_->Requests("pane.send_text")) typed.push_back(r["params"]["text"]);
  for (auto& id : own) {
    bool found = false;
    for (auto& t : typed) {
      found = found || (t.find(" attach --herdr '" + id + "'; exit\r") != std::string::npos &&
                        t.find(" --config '" + cfg_ + "'") != std::string::npos && t.starts_with("clear; "));
    }
    EXPECT_TRUE(found) << id;
  }

  // A new terminal is mirrored by the pass that the terminal list's change
  // asks for, well before the next 5-second tick after a pass.
  const size_t lists = herdr_->Requests("tab.list").size();
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Requests("tab.list").size() > lists; }, 20s)) << agent_->err();
  const auto passed = std::chrono::steady_clock::now();
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->set_cwd(tmp_.path());
  auto created = client_->Call(create, 10s);
  ASSERT_TRUE(created) << created.error().message();
  own.push_back(created->terminal_created().session_id());
  EXPECT_TRUE(
      WaitUntil([&] { return herdr_->Requests("tab.create").size() == 2; },
                std::chrono::duration_cast<std::chrono::milliseconds>(passed + 3s - std::chrono::steady_clock::now())))
      << "no tab within 3 s of the last pass";

  // The mirror's own panes stay out of the list: once the watcher has
  // seen a later change, only the agent's pane of herdr is there.
  herdr_->SetStatus(pane_, "done");
  ASSERT_TRUE(WaitUntil([&] { return listed(id_, "done"); }, 20s)) << agent_->err();
  int herdrRows = 0;
  for (auto& t : list()) herdrRows += t.session_id().starts_with("herdr.") ? 1 : 0;
  EXPECT_EQ(herdrRows, 1);

  // Turning it off closes the workspace.
  set.mutable_workspaces_call()->set_json(R"({"on": false})");
  ASSERT_TRUE(client_->Call(set, 10s));
  EXPECT_TRUE(herdr_->WaitRequest("workspace.close", 20s)) << agent_->err();
}

}  // namespace
}  // namespace quenlor::cmd
