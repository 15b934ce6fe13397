// The terminal-workspace tool through the control channel, against the real
// watcher over the stand-in herdr and herdr-core servers (real tmux panes),
// the real terminal manager with real pseudo-terminals and a real files
// root: the terminal list with the tool's agents and their views, attaching
// to a pane or a herdr-core terminal, the agents' actions, and the "herdr_"
// operations of the workspaces call.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/files/files.h"
#include "agent/internal/herdr/fixture_test.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/herdr_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using testsupport::CoreStandin;
using testsupport::HerdrStandin;
using testsupport::Tmux;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

std::string Output(FakeChannel& ch) {
  std::string all;
  for (auto& m : ch.Sent()) all += m;
  return all;
}

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void ExpectError(const A& r, int code, std::string_view msg) {
  ASSERT_EQ(r.body_case(), A::kError) << r.ShortDebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code);
  EXPECT_EQ(r.error().message(), msg);
}

/// The outcome of one workspaces call.
struct Outcome {
  std::string json, error;
};

class CtlHerdr : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::shared_ptr<Tmux>(Tmux::Start());
    if (!tmux_) GTEST_SKIP() << "tmux is missing";
    env_ = std::make_unique<herdr::HerdrEnv>();
    root_ = fs::weakly_canonical(tmp_.Join("root")).string();
    fs::create_directories(root_ + "/app");
    outside_ = fs::weakly_canonical(tmp_.Join("outside")).string();
    fs::create_directories(outside_);
    cfg_ = tmp_.Join("cfg");
    fs::create_directories(cfg_);
    auto s = files::Service::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    files_ = *s;
    term::Options o;
    o.start = term::Start;
    o.view_grace = 0ms;
    manager_ = std::make_shared<term::Manager>(o);
    service_ = std::make_shared<ManagerTerminals>(manager_);
    watcher_ = std::make_shared<herdr::Watcher>(herdr::WatcherOptions{env_->dir(), log_, {}});
    watcher_->WatchCore(herdr::CoreStateDir(), herdr::CoreRuntimeDirs());
    // As the daemon does: a pane whose terminal a client has open is viewed,
    // so a finish seen after the attach is read too.
    watcher_->SetViewed([m = std::weak_ptr<term::Manager>(manager_)](const std::string& id) {
      auto t = m.lock();
      if (!t) return false;
      for (const auto& info : t->List())
        if (info.session_id() == id && info.attached()) return true;
      return false;
    });
    mirror_ = std::make_shared<herdr::MirrorSetting>(cfg_);
  }
  void TearDown() override {
    for (auto& c : clients_) (void)c.ch->Close();
    stop_.Raise();
    if (runner_.joinable()) runner_.join();
    if (manager_) manager_->Close();
    herdr_.reset();
    core_.reset();
  }

  /// The default herdr session, served by the stand-in.
  HerdrStandin& Herdr() {
    if (!herdr_) herdr_ = HerdrStandin::Start({.socket = env_->socket(), .tmux = tmux_});
    return *herdr_;
  }
  /// herdr-core's default session, served by the stand-in.
  CoreStandin& Core() {
    if (!core_) {
      auto dirs = herdr::CoreRuntimeDirs();
      EXPECT_FALSE(dirs.empty());
      std::string sock =
          base::JoinPath(dirs.at(0), "herdr-core-" + herdr::alnum(base::Getenv("USER")) + "-default.sock");
      core_ = CoreStandin::Start({.socket = sock, .tmux = tmux_});
    }
    return *core_;
  }
  void Watch() {
    runner_ = std::thread([w = watcher_, s = stop_] { w->Run(s); });
  }
  std::optional<herdr::Agent> WaitAgent(const std::string& id, const std::string& status = "") {
    std::optional<herdr::Agent> a;
    EXPECT_TRUE(WaitUntil(
        [&] {
          a = watcher_->Get(id);
          return a && (status.empty() || a->Status == status);
        },
        15s))
        << "the watcher never showed " << id << " " << status;
    return a;
  }

  struct Client {
    std::shared_ptr<FakeChannel> ch;
    std::shared_ptr<FakeOpener> opener;
    std::shared_ptr<Ctl> ctl;
    uint64_t next = 1;

    uint64_t Send(R req) {
      const uint64_t id = next++;
      req.set_req_id(id);
      ch->Deliver(req.SerializeAsString());
      return id;
    }
    A AnswerTo(uint64_t id) {
      A out;
      EXPECT_TRUE(WaitUntil(
          [&] {
            for (auto& m : ch->Sent()) {
              A r;
              if (r.ParseFromString(m) && r.req_id() == id) {
                out = r;
                return true;
              }
            }
            return false;
          },
          60s))
          << "no answer to " << id;
      return out;
    }
    A Call(R req) { return AnswerTo(Send(std::move(req))); }

    std::vector<v1::TerminalSessionInfo> List(bool with_herdr) {
      R req;
      req.mutable_terminal_list()->set_include_herdr(with_herdr);
      A a = Call(req);
      EXPECT_EQ(a.body_case(), A::kTerminalListResult) << a.ShortDebugString();
      return {a.terminal_list_result().sessions().begin(), a.terminal_list_result().sessions().end()};
    }
    A Attach(const std::string& sid, const std::string& client, uint32_t cols = 80, uint32_t rows = 24) {
      R req;
      auto* at = req.mutable_terminal_attach();
      at->set_session_id(sid);
      at->set_client(client);
      at->set_cols(cols);
      at->set_rows(rows);
      return Call(req);
    }
    A Action(const std::string& sid, int kind, const std::string& text = "") {
      R req;
      auto* h = req.mutable_herdr_action();
      h->set_session_id(sid);
      h->set_kind(static_cast<v1::HerdrAction::Kind>(kind));
      h->set_text(text);
      return Call(req);
    }
    Outcome Op(const std::string& op, const std::string& body = "") {
      R req;
      req.mutable_workspaces_call()->set_op(op);
      req.mutable_workspaces_call()->set_json(body);
      A a = Call(req);
      EXPECT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
      return {a.workspaces_result().json(), a.workspaces_result().error()};
    }
    json Answer(const std::string& op, const std::string& body = "") {
      Outcome o = Op(op, body);
      EXPECT_EQ(o.error, "") << op << " " << body;
      auto j = base::ParseJSON(o.json);
      EXPECT_TRUE(j) << o.json;
      return j ? *j : json();
    }
  };

  struct ClientOpts {
    bool herdr = true;
    bool files = true;
    bool mirror = true;
  };
  Client& NewClient(ClientOpts o) {
    auto& c = clients_.emplace_back();
    c.ch = std::make_shared<FakeChannel>("ctl");
    c.opener = std::make_shared<FakeOpener>();
    Deps deps;
    deps.Term = service_;
    deps.Features.Files = o.files;
    deps.Files = files_;
    if (o.herdr) deps.Herdr = watcher_;
    if (o.mirror) deps.HerdrMirror = mirror_;
    c.ctl = ServeCtl(c.ch, deps, c.opener, log_, nullptr);
    return c;
  }
  Client& NewClient() { return NewClient(ClientOpts{}); }

  std::optional<v1::TerminalSessionInfo> Own(const std::string& id) {
    for (auto& s : manager_->List())
      if (s.session_id() == id) return s;
    return std::nullopt;
  }
  int Count(const std::string& id) {
    int n = 0;
    for (auto& s : manager_->List()) n += s.session_id() == id;
    return n;
  }
  static const v1::TerminalSessionInfo* Find(const std::vector<v1::TerminalSessionInfo>& list, const std::string& id) {
    const v1::TerminalSessionInfo* found = nullptr;
    for (const auto& s : list) {
      if (s.session_id() != id) continue;
      EXPECT_EQ(found, nullptr) << id << " is listed twice";
      found = &s;
    }
    return found;
  }

  // herdr-core names its sockets after the user.
  testsupport::ScopedEnv user_{"USER", "tester"};
  testsupport::TempDir tmp_;
  base::Logger log_;
  std::shared_ptr<Tmux> tmux_;
  std::unique_ptr<herdr::HerdrEnv> env_;
  std::string root_, outside_, cfg_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<term::Manager> manager_;
  std::shared_ptr<ManagerTerminals> service_;
  std::shared_ptr<herdr::Watcher> watcher_;
  std::shared_ptr<herdr::MirrorSetting> mirror_;
  std::unique_ptr<HerdrStandin> herdr_;
  std::unique_ptr<CoreStandin> core_;
  base::Stop stop_;
  std::thread runner_;
  std::deque<Client> clients_;
};

TEST_F(CtlHerdr, TheListMergesAgentsWithTheirViewsAndConvertsFolders) {
  HerdrStandin& h = Herdr();
  std::string ws = h.AddWorkspace("shop", root_ + "/app");
  std::string tab = h.AddTab(ws, "main");
  std::string asking = h.AddPane(tab, root_ + "/app", "echo 'Allow edits to main.go?'; exec sleep 600", "claude");
  std::string busy = h.AddPane(tab, outside_, "exec sleep 600", "codex");
  h.SetStatus(asking, "blocked");
  h.SetStatus(busy, "working");
  const std::string askingID = herdr::PaneSessionID("", asking), busyID = herdr::PaneSessionID("", busy);
  Watch();
  WaitAgent(askingID, "needs_you");
  WaitAgent(busyID, "working");

  Client& c = NewClient();
  R create;
  create.mutable_terminal_create()->set_command("cat");
  create.mutable_terminal_create()->set_cwd("/app");
  A made = c.Call(create);
  ASSERT_EQ(made.body_case(), A::kTerminalCreated) << made.ShortDebugString();
  const std::string own = made.terminal_created().session_id();

  // The question shows once the pane has printed it.
  std::vector<v1::TerminalSessionInfo> list;
  EXPECT_TRUE(WaitUntil(
      [&] {
        list = c.List(true);
        auto* e = Find(list, askingID);
        return e && e->last_line() == "Allow edits to main.go?";
      },
      15s));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].session_id(), own) << "own terminals come first";
  EXPECT_EQ(list[0].cwd(), "/app");
  const auto* a = Find(list, askingID);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->command(), "herdr");
  EXPECT_EQ(a->status(), "needs_you");
  EXPECT_EQ(a->cwd(), "/app");
  EXPECT_FALSE(a->attached());
  EXPECT_GT(a->created_unix(), 0);
  EXPECT_GE(a->last_activity_unix(), a->created_unix());
  EXPECT_EQ(a->herdr().kind(), "claude");
  EXPECT_EQ(a->herdr().workspace_id(), ws);
  EXPECT_EQ(a->herdr().workspace_label(), "shop");
  EXPECT_EQ(a->herdr().workspace_cwd(), "/app");
  EXPECT_EQ(a->herdr().tab_id(), tab);
  EXPECT_EQ(a->herdr().tab_label(), "main");
  EXPECT_EQ(a->herdr().pane_id(), asking);
  EXPECT_FALSE(a->herdr().title().empty());
  EXPECT_FALSE(a->herdr().core());
  EXPECT_GT(a->herdr().width(), 0);
  const auto* b = Find(list, busyID);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status(), "working");
  EXPECT_EQ(b->cwd(), "") << "a folder outside the files root is not shown";
  EXPECT_EQ(b->last_line(), "") << "only an agent that needs the user gets a screen read";

  // With the files switch off, folders are this computer's own.
  Client& plain = NewClient({.files = false});
  auto raw = plain.List(true);
  ASSERT_NE(Find(raw, busyID), nullptr);
  EXPECT_EQ(Find(raw, busyID)->cwd(), outside_);
  EXPECT_EQ(Find(raw, askingID)->herdr().workspace_cwd(), root_ + "/app");

  // A view attached from the desktop: the agent is listed once, with the
  // view's screen; the view itself is never listed on its own.
  A att = c.Attach(askingID, "desktop", 100, 30);
  ASSERT_EQ(att.body_case(), A::kTerminalAttached) << att.ShortDebugString();
  ASSERT_TRUE(Own(askingID));
  EXPECT_EQ(Own(askingID)->command(), "view");
  list = c.List(true);
  ASSERT_EQ(list.size(), 3u);
  a = Find(list, askingID);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->command(), "herdr");
  EXPECT_TRUE(a->attached());
  EXPECT_EQ(a->attached_client(), "desktop");
  EXPECT_EQ(a->cols(), 100u);
  EXPECT_EQ(a->rows(), 30u);
  list = c.List(false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].session_id(), own);

  // Without the tool's support the manager's list is shown as it is.
  Client& none = NewClient({.herdr = false});
  list = none.List(true);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_NE(Find(list, askingID), nullptr);
  EXPECT_EQ(Find(list, askingID)->command(), "view");

  // A view whose agent the watcher no longer knows is not listed at all.
  h.RemovePane(asking);
  EXPECT_TRUE(WaitUntil([&] { return !watcher_->Get(askingID); }, 15s));
  list = c.List(true);
  EXPECT_EQ(Find(list, askingID), nullptr);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(CtlHerdr, ListsOfManyWaitingAgentsOnASilentSocketKeepToOneLimitAndLeaveTheChannelItsWorkers) {
  // Twenty agents wait for the user, and herdr never answers a screen read.
  constexpr int kAsking = 20;
  HerdrStandin& h = Herdr();
  std::string tab = h.AddTab(h.AddWorkspace("shop", root_ + "/app"), "main");
  std::vector<std::string> ids;
  for (int i = 0; i < kAsking; ++i) {
    std::string pane = h.AddPane(tab, root_ + "/app", "exec sleep 600", "claude");
    h.SetStatus(pane, "blocked");
    ids.push_back(herdr::PaneSessionID("", pane));
  }
  h.Delay("pane.read", 10min);
  Watch();
  for (const auto& id : ids) WaitAgent(id, "needs_you");

  // The phone polls the list four times at once, then asks for something
  // else on the same channel.
  Client& c = NewClient();
  R list;
  list.mutable_terminal_list()->set_include_herdr(true);
  R search;
  search.mutable_terminal_search()->set_query("anything");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint64_t> lists;
  for (int i = 0; i < 4; ++i) lists.push_back(c.Send(list));
  const uint64_t other = c.Send(search);
  EXPECT_EQ(c.AnswerTo(other).body_case(), A::kTerminalSearchResult);
  // The lists still wait on their reads: they hold no more than a worker.
  for (const std::string& m : c.ch->Sent()) {
    A r;
    if (!r.ParseFromString(m)) continue;
    EXPECT_NE(r.body_case(), A::kTerminalListResult) << "a list came before the other request's answer";
  }

  for (uint64_t id : lists) {
    A a = c.AnswerTo(id);
    ASSERT_EQ(a.body_case(), A::kTerminalListResult) << a.ShortDebugString();
    ASSERT_EQ(a.terminal_list_result().sessions_size(), kAsking);
    for (const auto& s : a.terminal_list_result().sessions()) {
      EXPECT_EQ(s.status(), "needs_you");
      EXPECT_EQ(s.last_line(), "") << "a read not done in time gives no question";
    }
  }
  // All of a list's reads share one second: the four lists are answered in
  // two builds, not after a second for each agent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_FALSE(h.Requests("pane.read").empty()) << "the screens were asked for";
}

TEST_F(CtlHerdr, AttachingWaitsForThePaneAndASecondScreenJoinsTheView) {
  HerdrStandin& h = Herdr();
  Watch();
  Client& c = NewClient();
  Client& d = NewClient();

  // The phone may know a pane a moment before the watcher does.
  std::string ws = h.AddWorkspace("late", root_);
  std::string tab = h.AddTab(ws, "t");
  const std::string expected = herdr::PaneSessionID("", tab + ":p1");
  R req;
  req.mutable_terminal_attach()->set_session_id(expected);
  req.mutable_terminal_attach()->set_client("phone");
  const uint64_t pending = c.Send(req);
  // The attach's task holds the channel while it looks the pane up; the pane
  // turns up only once that task runs and the watcher does not know it (the
  // watcher learns of a new pane a fold and a snapshot later).
  ASSERT_TRUE(WaitUntil([&] { return c.ch->Holds() > 0; }, 10s));
  ASSERT_FALSE(watcher_->Get(expected));
  std::string pane = h.AddPane(tab, root_, "echo hello-from-the-pane; exec sleep 600", "claude");
  ASSERT_EQ(herdr::PaneSessionID("", pane), expected);
  h.SetStatus(pane, "done");
  A att = c.AnswerTo(pending);
  ASSERT_EQ(att.body_case(), A::kTerminalAttached) << att.ShortDebugString();
  EXPECT_EQ(att.terminal_attached().session_id(), expected);
  ASSERT_EQ(c.opener->Labels(), std::vector<std::string>{"term-" + expected});
  auto screen = c.opener->Opened().at(0);
  EXPECT_TRUE(WaitUntil([&] { return Has(Output(*screen), "hello-from-the-pane"); }, 60s)) << Output(*screen);
  // Looking at a finished agent reads it.
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Get(expected) && watcher_->Get(expected)->Status == "idle"; }, 10s));

  // Typing on the screen goes into the pane.
  screen->Deliver("typed-on-the-phone");
  EXPECT_TRUE(WaitUntil([&] { return Has(h.tmux().Capture(h.TmuxPane(pane), false), "typed-on-the-phone"); }, 10s));

  // A second screen joins the same view.
  A again = d.Attach(expected, "desktop");
  ASSERT_EQ(again.body_case(), A::kTerminalAttached) << again.ShortDebugString();
  EXPECT_EQ(Count(expected), 1);

  // A pane that never shows up fails after the lookups, as not found.
  const auto t0 = std::chrono::steady_clock::now();
  A gone = c.Attach(herdr::PaneSessionID("", "w9:t9:p9"), "phone");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  ExpectError(gone, kCodeNotFound, "that terminal isn't in herdr any more: term: session not found");
  EXPECT_FALSE(Own(herdr::PaneSessionID("", "w9:t9:p9")));
}

TEST_F(CtlHerdr, AttachingToACoreTerminalRunsTheToolsAttachInAView) {
  CoreStandin& core = Core();
  std::string address = core.AddTerminal(root_ + "/app", {});
  const std::string id = herdr::CoreSessionID("", address);
  Watch();
  auto a = WaitAgent(id);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Core);

  Client& c = NewClient();
  A att = c.Attach(id, "phone", 90, 20);
  ASSERT_EQ(att.body_case(), A::kTerminalAttached) << att.ShortDebugString();
  ASSERT_TRUE(Own(id));
  EXPECT_EQ(Own(id)->command(), "view");
  auto screen = c.opener->Opened().at(0);
  // The view starts the tool's attach in a terminal of its own: on a loaded
  // machine that takes a while.
  EXPECT_TRUE(WaitUntil([&] { return Has(Output(*screen), "attached " + address + " in default"); }, 60s))
      << Output(*screen);
  screen->Deliver("echo-me\n");
  EXPECT_TRUE(WaitUntil([&] { return Has(Output(*screen), "echo-me"); }, 30s));

  // The list shows it as a herdr-core terminal with its view's screen.
  auto list = c.List(true);
  const auto* e = Find(list, id);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->herdr().core());
  EXPECT_TRUE(e->attached());
  EXPECT_EQ(e->cols(), 90u);
}

TEST_F(CtlHerdr, ActionsPromptApproveAndDeny) {
  HerdrStandin& h = Herdr();
  std::string ws = h.AddWorkspace("w", root_);
  std::string tab = h.AddTab(ws, "t");
  std::string claude = h.AddPane(tab, root_, "exec sleep 600", "claude");
  std::string codex = h.AddPane(tab, root_, "exec sleep 600", "codex");
  const std::string claudeID = herdr::PaneSessionID("", claude), codexID = herdr::PaneSessionID("", codex);
  Watch();
  WaitAgent(claudeID);
  WaitAgent(codexID);
  Client& c = NewClient();

  struct Refusal {
    const char* name;
    std::string id;
    int kind;
    std::string text;
    int code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"blank prompt", claudeID, v1::HerdrAction::KIND_PROMPT, " \t\n ", kCodeInvalidArgument, "nothing to send"},
      {"no kind", claudeID, v1::HerdrAction::KIND_UNSPECIFIED, "hi", kCodeInvalidArgument, "unknown action"},
      {"unknown kind", claudeID, 9, "hi", kCodeInvalidArgument, "unknown action"},
      {"unknown agent", "herdr.default.w7.t7.p7", v1::HerdrAction::KIND_APPROVE, "", kCodeNotFound,
       "that agent isn't in herdr any more"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ExpectError(c.Action(r.id, r.kind, r.text), r.code, r.message);
  }
  EXPECT_TRUE(h.Requests("agent.prompt").empty());
  EXPECT_TRUE(h.Requests("agent.send_keys").empty());

  // The prompt goes as given, untrimmed.
  EXPECT_TRUE(c.Action(claudeID, v1::HerdrAction::KIND_PROMPT, "  fix the tests\n").has_ok());
  auto prompts = h.Requests("agent.prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["params"]["text"], "  fix the tests\n");
  EXPECT_EQ(prompts[0]["params"]["target"], claude);

  // herdr's refusals of a prompt.
  h.Fail("agent.prompt", "agent_blocked", "blocked on a question", 1);
  ExpectError(c.Action(claudeID, v1::HerdrAction::KIND_PROMPT, "go"), kCodeConflict,
              "It's waiting for an answer first.");
  h.Fail("agent.prompt", "agent_not_ready", "starting", 1);
  ExpectError(c.Action(claudeID, v1::HerdrAction::KIND_PROMPT, "go"), kCodeConflict,
              "It isn't ready for a message right now. Open it to see why.");
  h.Fail("agent.prompt", "pane_gone", "no such pane", 1);
  A other = c.Action(claudeID, v1::HerdrAction::KIND_PROMPT, "go");
  ASSERT_EQ(other.body_case(), A::kError);
  EXPECT_EQ(static_cast<int>(other.error().code()), kCodeInternal);
  EXPECT_TRUE(Has(other.error().message(), "no such pane")) << other.error().message();

  // Approving and denying send one key each; codex approves with "y".
  EXPECT_TRUE(c.Action(claudeID, v1::HerdrAction::KIND_APPROVE).has_ok());
  EXPECT_TRUE(c.Action(codexID, v1::HerdrAction::KIND_APPROVE).has_ok());
  EXPECT_TRUE(c.Action(claudeID, v1::HerdrAction::KIND_DENY).has_ok());
  auto keys = h.Requests("agent.send_keys");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]["params"]["keys"], json::array({"enter"}));
  EXPECT_EQ(keys[1]["params"]["keys"], json::array({"y"}));
  EXPECT_EQ(keys[1]["params"]["target"], codex);
  EXPECT_EQ(keys[2]["params"]["keys"], json::array({"esc"}));
}

TEST_F(CtlHerdr, TheMirrorSettingIsReadAndWritten) {
  Client& c = NewClient();
  // Nothing of the tool runs yet.
  EXPECT_EQ(c.Answer("herdr_mirror_get"), json({{"herdr", false}, {"on", false}}));

  // An empty body is not JSON: nothing changes.
  Outcome bad = c.Op("herdr_mirror_set", "");
  EXPECT_TRUE(base::HasPrefix(bad.error, "invalid JSON")) << bad.error;
  EXPECT_FALSE(base::FileExists(mirror_->file()));
  EXPECT_TRUE(base::HasPrefix(c.Op("herdr_mirror_set", R"({"on": "yes"})").error, "invalid JSON"));
  EXPECT_FALSE(base::FileExists(mirror_->file()));

  // Keys match whatever their case; a herdr-core session alone makes the tool usable.
  Core();
  Watch();
  Outcome on = c.Op("herdr_mirror_set", R"({"ON": true, "other": 1})");
  ASSERT_EQ(on.error, "");
  EXPECT_EQ(on.json, R"({"herdr":true,"on":true})");
  EXPECT_TRUE(base::FileExists(mirror_->file()));
  EXPECT_TRUE(mirror_->On());
  EXPECT_EQ(c.Answer("herdr_mirror_get")["on"], true);
  EXPECT_EQ(c.Answer("herdr_mirror_set", R"({"on": false})")["on"], false);
  EXPECT_FALSE(base::FileExists(mirror_->file()));
  EXPECT_EQ(c.Op("herdr_mirror_x").error, "unknown op herdr_mirror_x");

  Client& without = NewClient({.mirror = false});
  EXPECT_EQ(without.Op("herdr_mirror_get").error, "this computer can't show terminals in herdr");
}

TEST_F(CtlHerdr, InfoAndSessions) {
  Client& c = NewClient();
  {
    // herdr is not installed: nothing to show, and lists stay lists.
    testsupport::ScopedEnv path("PATH", tmp_.Join("no-bin"));
    json info = c.Answer("herdr_info");
    EXPECT_EQ(info["installed"], false);
    EXPECT_EQ(info["version"], "");
    EXPECT_EQ(info["attach"], false);
    EXPECT_EQ(info["kinds"], json::array());
    ASSERT_TRUE(info["sessions"].is_array());
    ASSERT_FALSE(info["sessions"].empty());
    EXPECT_EQ(info["sessions"][0], json({{"name", ""}, {"running", false}}));
  }

  HerdrStandin& h = Herdr();
  h.SetManifests({"claude", "codex"});
  Watch();
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Running(); }, 15s));
  json info = c.Answer("herdr_info");
  EXPECT_EQ(info["installed"], true);
  EXPECT_EQ(info["version"], "0.4.1");
  EXPECT_EQ(info["sessions"][0], json({{"name", ""}, {"running", true}}));
  ASSERT_TRUE(info["kinds"].is_array());
  std::vector<std::string> kinds;
  for (const auto& k : info["kinds"]) {
    kinds.push_back(k["kind"]);
    EXPECT_TRUE(k.contains("name") && k.contains("available"));
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "claude"), kinds.end()) << info.dump();

  // A named session through the programs, in a folder of the files root.
  Outcome escaped = c.Op("herdr_session_start", R"({"session": "work", "cwd": "/app\nelsewhere"})");
  EXPECT_TRUE(Has(escaped.error, "files:")) << escaped.error;
  EXPECT_FALSE(watcher_->Socket("work"));
  ASSERT_EQ(c.Op("herdr_session_start", R"({"Session": "work", "CWD": "/app"})").json, "{}");
  EXPECT_TRUE(watcher_->Socket("work"));
  bool listed = false;
  json again = c.Answer("herdr_info");
  for (const auto& s : again["sessions"]) listed |= s == json({{"name", "work"}, {"running", true}});
  EXPECT_TRUE(listed);
  EXPECT_EQ(c.Op("herdr_session_stop", R"({"session": "work"})").json, "{}");
  EXPECT_FALSE(watcher_->Socket("work"));
  EXPECT_EQ(c.Op("herdr_session_delete", R"({"session": "work"})").json, "{}");
  EXPECT_NE(c.Op("herdr_session_delete", R"({"session": "work"})").error, "");

  // A body of the wrong kinds fails as the reader says.
  EXPECT_TRUE(base::HasPrefix(c.Op("herdr_info", R"({"args": "x"})").error, "invalid JSON"));
  EXPECT_TRUE(base::HasPrefix(c.Op("herdr_info", "[1]").error, "invalid JSON"));
}

TEST_F(CtlHerdr, OpsOnTheSessionsSocket) {
  Client& c = NewClient();
  Watch();
  // Without a running herdr every op on the socket fails for it, even one
  // that no row knows.
  Outcome down = c.Op("herdr_nonsense");
  EXPECT_NE(down.error, "");
  EXPECT_NE(down.error, "unknown op herdr_nonsense");
  EXPECT_EQ(c.Op("herdr_agent_start", R"({"paneId": "w1:t1:p1"})").error, down.error);

  HerdrStandin& h = Herdr();
  std::string ws = h.AddWorkspace("w", root_);
  std::string tab = h.AddTab(ws, "t");
  std::string pane = h.AddPane(tab, root_, "exec sleep 600");
  EXPECT_TRUE(WaitUntil([&] { return watcher_->Running(); }, 15s));
  EXPECT_EQ(c.Op("herdr_nonsense").error, "unknown op herdr_nonsense");
  EXPECT_EQ(c.Op("herdr_agent_start", R"({"paneId": ")" + pane + R"("})").error, "which terminal, and which agent?");
  EXPECT_EQ(c.Op("herdr_agent_start", R"({"kind": "claude"})").error, "which terminal, and which agent?");
  json started = c.Answer("herdr_agent_start", R"({"PANEID": ")" + pane + R"(", "kind": "claude"})");
  EXPECT_TRUE(started.contains("name") && started["name"].is_string()) << started.dump();
  EXPECT_NE(started["name"], "");

  // One allowed method, with its folders made this computer's and no focus taken.
  Outcome made = c.Op("herdr_call", R"({"method": "workspace.create", "params": {"cwd": "/app", "label": "x"}})");
  EXPECT_EQ(made.error, "");
  auto sent = h.Requests("workspace.create");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["params"]["cwd"], root_ + "/app");
  EXPECT_EQ(sent.back()["params"]["focus"], false);
  EXPECT_NE(c.Op("herdr_call", R"({"method": "server.stop"})").error, "");
  EXPECT_FALSE(h.Stopped());
  EXPECT_TRUE(
      Has(c.Op("herdr_call", R"({"method": "workspace.create", "params": {"cwd": "/app\nx"}})").error, "files:"));

  // worktree.list answers with its paths in the files root's form.
  json listed = {{"worktrees", json::array({json{{"path", root_ + "/app/wt"}, {"branch", "b"}},
                                            json{{"path", outside_ + "/wt"}}, json(3)})},
                 {"source",
                  {{"repo_root", root_ + "/app"},
                   {"repo_key", "shop-key"},
                   {"source_checkout_path", "C:\\elsewhere"},
                   {"other", root_}}}};
  h.Script("worktree.list", {json{{"id", "rq"}, {"result", listed}}.dump()});
  json wt = c.Answer("herdr_call", R"({"method": "worktree.list"})");
  EXPECT_EQ(wt["worktrees"][0]["path"], "/app/wt");
  EXPECT_EQ(wt["worktrees"][0]["branch"], "b");
  EXPECT_EQ(wt["worktrees"][1]["path"], "");
  EXPECT_EQ(wt["worktrees"][2], 3);
  EXPECT_EQ(wt["source"]["repo_root"], "/app");
  EXPECT_EQ(wt["source"]["repo_key"], "shop-key");
  EXPECT_EQ(wt["source"]["source_checkout_path"], "");
  EXPECT_EQ(wt["source"]["other"], root_);

  // A new workspace with its agent; one whose agent does not start still
  // answers its ids, with the error.
  json fresh = c.Answer("herdr_new", R"({"where": "workspace", "Cwd": "/app", "label": "new one"})");
  ASSERT_TRUE(fresh["paneId"].is_string());
  EXPECT_NE(fresh["paneId"], "");
  EXPECT_EQ(fresh["sessionId"], herdr::PaneSessionID("", fresh["paneId"].get<std::string>()));
  EXPECT_FALSE(fresh.contains("error"));
  h.Fail("agent.start", "agent_failed", "it would not start", 1);
  json half = c.Answer("herdr_new", R"({"where": "tab", "workspaceId": ")" + ws + R"(", "agent": "claude"})");
  EXPECT_NE(half["paneId"], "");
  EXPECT_EQ(half["sessionId"], herdr::PaneSessionID("", half["paneId"].get<std::string>()));
  ASSERT_TRUE(half["error"].is_string()) << half.dump();
  EXPECT_TRUE(Has(half["error"].get<std::string>(), "it would not start"));
  h.Fail("workspace.create", "bad", "no workspace today", 1);
  EXPECT_TRUE(Has(c.Op("herdr_new", R"({"where": "workspace"})").error, "no workspace today"));
}

TEST_F(CtlHerdr, CoreOps) {
  Client& c = NewClient();
  Watch();
  EXPECT_EQ(c.Op("herdr_core_call", R"({"method": "terminal.read"})").error,
            "herdr-core isn't running on this computer");

  CoreStandin& core = Core();
  std::string address = core.AddTerminal(root_ + "/app", {"sh", "-c", "echo core-history-line; exec sleep 600"});
  const std::string id = herdr::CoreSessionID("", address);
  auto a = WaitAgent(id);
  ASSERT_TRUE(a);

  json info = c.Answer("herdr_core_info");
  EXPECT_EQ(info["installed"], true);
  EXPECT_NE(info["version"], "");
  ASSERT_TRUE(info["kinds"].is_array());
  EXPECT_FALSE(info["kinds"].empty());
  bool running = false;
  for (const auto& s : info["sessions"]) running |= s == json({{"name", "default"}, {"running", true}});
  EXPECT_TRUE(running) << info.dump();

  EXPECT_EQ(c.Op("herdr_core_history", "{}").error, "which terminal?");
  struct Lines {
    std::string given;
    int read;
  };
  const std::vector<Lines> cases = {{"0", 2000}, {"20000", 2000}, {"10000", 10000}, {"1", 1}};
  for (const auto& l : cases) {
    SCOPED_TRACE(l.given);
    json h = c.Answer("herdr_core_history", R"({"terminal": ")" + address + R"(", "lines": )" + l.given + "}");
    auto attach = core.Requests("terminal.attach");
    ASSERT_FALSE(attach.empty());
    EXPECT_EQ(attach.back()["params"]["history"], l.read);
    EXPECT_EQ(h["cols"], a->rect.W);
    EXPECT_EQ(h["rows"], a->rect.H);
    auto data = base::Base64Decode(h["data"].get<std::string>());
    ASSERT_TRUE(data);
    if (l.read > 1) {
      EXPECT_TRUE(Has(*data, "core-history-line"));
    }
  }
  // herdr-core's refusal is the op's error.
  EXPECT_TRUE(Has(c.Op("herdr_core_history", R"({"terminal": "t99"})").error, "t99"));

  json made = c.Answer("herdr_core_new", R"({"CWD": "/app", "agent": "claude"})");
  ASSERT_TRUE(made["sessionId"].is_string());
  EXPECT_TRUE(base::HasPrefix(made["sessionId"].get<std::string>(), "herdr.hc~default.")) << made.dump();
  auto runs = core.Requests("terminal.run");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()["params"].dump().find(root_ + "/app") != std::string::npos, true) << runs.back().dump();
  EXPECT_TRUE(Has(c.Op("herdr_core_new", R"({"cwd": "/app\nx"})").error, "files:"));

  core.Script("terminal.label", {R"({"jsonrpc":"2.0","id":1,"result":null})"});
  EXPECT_EQ(c.Op("herdr_core_call", R"({"method": "terminal.label", "params": {"terminal": ")" + address +
                                        R"(", "key": "k", "value": "v"}})")
                .json,
            "{}");
  EXPECT_NE(c.Op("herdr_core_call", R"({"method": "server.stop"})").error, "");
  EXPECT_EQ(c.Op("herdr_core_nonsense").error, "unknown op herdr_core_nonsense");
  EXPECT_EQ(c.Op("herdr_core_session_start", R"({"session": 5})").error.substr(0, 12), "invalid JSON");
}

}  // namespace
}  // namespace quenlor::ctl
