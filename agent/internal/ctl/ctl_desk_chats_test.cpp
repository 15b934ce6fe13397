// Desk chats: their titles and request files, and how a chat is shown
// through the control channel: in a herdr workspace, in a herdr-core
// terminal with a window on it, or in a plain window, against the real
// watcher over the stand-in servers (real tmux panes that run the typed
// attach line), the real terminal manager, a real files root and the real
// window opener with a recording terminal program.
#include "agent/internal/ctl/ctl_desk_chats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/files/files.h"
#include "agent/internal/herdr/fixture_test.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/tasks/settings.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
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
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(DeskChats, TheWindowTitleIsTrimmedDefaultedAndCutAtACharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My chat \n", "My chat"},
      {"   ", "Quenlor chat"},
      {"", "Quenlor chat"},
      {std::string(100, 'a'), std::string(80, 'a')},
      // A two-byte character at bytes 80 and 81 goes whole; one ending at byte 80 stays.
      {std::string(79, 'a') + "\xc3\xa9z", std::string(79, 'a')},
      {std::string(78, 'a') + "\xc3\xa9z", std::string(78, 'a') + "\xc3\xa9"},
      // A four-byte character across the cut.
      {std::string(77, 'a') + "\xf0\x9f\x98\x80z", std::string(77, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(deskTitle(c.in), c.want) << c.in;
}

TEST(DeskChats, RecentLinesSkipBlanksAndABrokenFirstLine) {
  TempDir tmp;
  EXPECT_TRUE(deskLines(tmp.Join("missing")).empty());
  const std::string f = tmp.Write("a.jsonl", "not json\n\n  {\"a\":1}  \r\n\n{\"b\":2}");
  EXPECT_EQ(deskLines(f), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  const std::string g = tmp.Write("b.jsonl", "{\"first\":1}\nsecond\n");
  EXPECT_EQ(deskLines(g), (std::vector<std::string>{"{\"first\":1}", "second"}));
}

TEST(DeskChats, ALargeFramesFileIsReadFromItsLastMebibyte) {
  TempDir tmp;
  // 3 MiB of old requests, then a line that the 1 MiB window cuts in two,
  // then the recent request.
  const std::string old = "{\"t\":\"ask\",\"id\":\"old\"}\n";
  std::string text;
  while (text.size() < 3 * kDeskLinesWindow) text += old;
  const std::string recent = "{\"t\":\"ask\",\"id\":\"new\"}\n";
  // The window begins inside this line's padding.
  text += "{\"t\":\"ask\",\"id\":\"cut\",\"pad\":\"" + std::string(kDeskLinesWindow, 'p') + "\"}\n";
  text += recent;
  const std::string frames = tmp.Write("c.frames.jsonl", text);
  auto lines = deskLines(frames);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"t\":\"ask\",\"id\":\"new\"}");
  EXPECT_EQ(deskRequests(frames, tmp.Join("none")), lines);
}

TEST(DeskChats, ARequestIsPendingUntilItsIdIsAnswered) {
  TempDir tmp;
  const std::string frames = tmp.Write("f.jsonl",
                                       "{\"t\":\"ask\",\"id\":\"1\"}\n"
                                       "{\"id\":\"2\"}\n"
                                       "{\"t\":\"\",\"id\":\"3\"}\n"
                                       "{\"t\":\"ask\",\"id\":4}\n"
                                       "[1]\n"
                                       "{broken\n"
                                       "{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}\n"
                                       "{\"t\":\"ask\",\"id\":\"6\"}\n");
  const std::string answers = tmp.Join("a.jsonl");
  EXPECT_EQ(
      deskRequests(frames, answers),
      (std::vector<std::string>{"{\"t\":\"ask\",\"id\":\"1\"}", "{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}",
                                "{\"t\":\"ask\",\"id\":\"6\"}"}));
  ASSERT_TRUE(base::WriteFileAtomic(answers,
                                    "{\"id\":\"1\",\"t\":\"ok\"}\n{nope\n{\"id\":\"\",\"t\":\"ok\"}\n"
                                    "{\"id\":\"6\",\"t\":\"no\"}\n"));
  EXPECT_EQ(deskRequests(frames, answers),
            (std::vector<std::string>{"{\"t\":\"tool\",\"id\":\"5\",\"z\":1,\"a\":[true]}"}));
}

TEST(DeskChats, TheAttachLineQuotesEveryArgumentForTheShell) {
  EXPECT_EQ(deskAttachLine({"/opt/q/quenlor", "--config", "/home/b/cfg", "attach", "t-1"}),
            "clear; '/opt/q/quenlor' '--config' '/home/b/cfg' 'attach' 't-1'; exit");
  // A quote closes, is written escaped and opens again; nothing else is special inside.
  EXPECT_EQ(deskAttachLine({"/a b/it's", R"($(rm -rf ~); `x` \)"}),
            R"(clear; '/a b/it'\''s' '$(rm -rf ~); `x` \'; exit)");
}

std::vector<std::string> Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto lines = base::Split(*text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

/// A control channel with desk chats over the real terminal manager and
/// files root, and the watcher over stand-in servers that a test starts.
class DeskShow : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::shared_ptr<testsupport::Tmux>(testsupport::Tmux::Start());
    if (!tmux_) GTEST_SKIP() << "tmux is missing";
    env_ = std::make_unique<herdr::HerdrEnv>();
    // herdr-core's socket names carry the user's name.
    user_ = std::make_unique<testsupport::ScopedEnv>("USER", "desk.tester");
    root_ = fs::weakly_canonical(tmp_.Join("root")).string();
    fs::create_directories(root_ + "/app");
    // A quote in the configuration's path must survive the typed line.
    cfgDir_ = tmp_.Join("it's cfg");
    fs::create_directories(cfgDir_);
    cfg_ = cfgDir_ + "/config.toml";
    rec_ = tmp_.Join("rec");
    fs::create_directories(rec_);
    // The agent program in the attach line records its arguments and waits.
    program_ = fake("quenlor", "#!/bin/sh\n: > '" + rec_ +
                                   "/attach.tmp'\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                   rec_ +
                                   "/attach.tmp'; done\n"
                                   "mv '" +
                                   rec_ + "/attach.tmp' '" + rec_ + "/attach.args'\nread -r line\n");
    const std::string claude = fake("claude", "#!/bin/sh\nread -r line\n");
    shell_ = std::make_unique<testsupport::ScopedEnv>(
        "SHELL", fake("loginsh", "#!/bin/sh\ncase $1 in -lic) exec /bin/sh -c \"$2\" ;; esac\nexit 0\n").c_str());
    window_ = std::make_unique<testsupport::ScopedEnv>(
        "TERMINAL", fake("window",
                         "#!/bin/sh\nl=window; for a in \"$@\"; do l=\"$l [$a]\"; done\n"
                         "printf '%s\\n' \"$l\" >> '" +
                             rec_ + "/windows.log'\n")
                        .c_str());

    auto files = files::Service::New(root_);
    ASSERT_TRUE(files) << files.error().message();
    files_ = *files;
    term::Options o;
    o.start = term::Start;
    manager_ = std::make_shared<term::Manager>(o);
    service_ = std::make_shared<ManagerTerminals>(manager_);
    tasks::Settings ts;
    ts.DeskChatSetup = [claude](const std::string&) -> base::Result<tasks::DeskSetup> {
      tasks::DeskSetup d;
      d.Claude = claude;
      return d;
    };
    tasks_ = std::make_shared<tasks::Tasks>(ts);
    registry_ = std::make_shared<DeskChatRegistry>();
    watcher_ = std::make_shared<herdr::Watcher>(herdr::WatcherOptions{env_->dir(), log_, {}});
    watcher_->WatchCore(herdr::CoreStateDir(), herdr::CoreRuntimeDirs());
    // As the daemon hides them: the workspaces and terminals that show desk chats.
    watcher_->Hide(
        [r = registry_](const std::string& socket, const std::string& id) { return r->IsDeskWorkspace(socket, id); });

    ch_ = std::make_shared<peer::testing::FakeChannel>("ctl");
    Deps deps;
    deps.Term = service_;
    deps.Files = files_;
    deps.Features.Files = true;
    deps.Herdr = watcher_;
    deps.TaskScripts = tasks_;
    deps.DeskChats = registry_;
    deps.DeskDir = cfgDir_ + "/desk-chats";
    deps.DeskExe = program_;
    deps.ConfigPath = cfg_;
    ctl_ = ServeCtl(ch_, deps, std::make_shared<peer::testing::FakeOpener>(), log_, nullptr);
  }
  void TearDown() override {
    if (ch_) (void)ch_->Close();
    stop_.Raise();
    if (runner_.joinable()) runner_.join();
    if (manager_) manager_->Close();
    herdr_.reset();
    core_.reset();
  }

  std::string fake(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Write("bin/" + name, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testsupport::HerdrStandin& Herdr() {
    if (!herdr_) herdr_ = testsupport::HerdrStandin::Start({.socket = env_->socket(), .tmux = tmux_});
    return *herdr_;
  }
  testsupport::CoreStandin& Core() {
    if (!core_) {
      const std::string sock = base::JoinPath(herdr::CoreRuntimeDirs().at(0),
                                              "herdr-core-" + herdr::alnum(base::Getenv("USER")) + "-default.sock");
      core_ = testsupport::CoreStandin::Start({.socket = sock, .tmux = tmux_});
    }
    return *core_;
  }
  void Watch() {
    runner_ = std::thread([w = watcher_, s = stop_] { w->Run(s); });
  }

  struct Outcome {
    std::string json, error;
  };
  Outcome Call(const std::string& op, const json& body) {
    v1::CtlRequest req;
    const uint64_t id = next_++;
    req.set_req_id(id);
    req.mutable_workspaces_call()->set_op(op);
    req.mutable_workspaces_call()->set_json(body.dump());
    ch_->Deliver(req.SerializeAsString());
    v1::CtlResponse out;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (auto& m : ch_->Sent()) {
            v1::CtlResponse r;
            if (r.ParseFromString(m) && r.req_id() == id) {
              out = r;
              return true;
            }
          }
          return false;
        },
        40s))
        << "no answer to " << op;
    return {out.workspaces_result().json(), out.workspaces_result().error()};
  }
  json Answer(const std::string& op, const json& body) {
    Outcome o = Call(op, body);
    EXPECT_EQ(o.error, "") << op;
    return json::parse(o.json.empty() ? "{}" : o.json);
  }
  json Start(const std::string& chat) {
    return Answer("desk_chat_start",
                  {{"chatId", chat}, {"sessionId", "s-1"}, {"cwd", "/app"}, {"title", "Bob's chat"}});
  }
  std::vector<std::string> Attach(const std::string& terminal) const {
    return {program_, "--config", cfg_, "attach", terminal};
  }
  bool Listed(const std::string& workspace_id) const {
    auto agents = watcher_->Agents();
    return std::any_of(agents.begin(), agents.end(),
                       [&](const herdr::Agent& a) { return a.WorkspaceID == workspace_id || a.ID == workspace_id; });
  }

  TempDir tmp_;
  base::Logger log_;
  base::Stop stop_;
  std::thread runner_;
  std::shared_ptr<testsupport::Tmux> tmux_;
  std::unique_ptr<herdr::HerdrEnv> env_;
  std::unique_ptr<testsupport::ScopedEnv> user_, shell_, window_;
  std::string root_, cfgDir_, cfg_, rec_, program_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<term::Manager> manager_;
  std::shared_ptr<ManagerTerminals> service_;
  std::shared_ptr<tasks::Tasks> tasks_;
  std::shared_ptr<DeskChatRegistry> registry_;
  std::shared_ptr<herdr::Watcher> watcher_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::unique_ptr<testsupport::CoreStandin> core_;
  std::shared_ptr<peer::testing::FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t next_ = 1;
};

TEST_F(DeskShow, AHerdrWorkspaceShowsTheChatIsHiddenFocusedAgainAndClosesWithIt) {
  Herdr();
  Watch();
  ASSERT_TRUE(WaitUntil([&] { return watcher_->DefaultSocket() == env_->socket(); }));

  json started = Start("c1");
  ASSERT_EQ(started["running"], true) << started;
  EXPECT_EQ(started["where"], "herdr");
  const std::string terminal = started["terminal"];
  auto create = Herdr().WaitRequest("workspace.create");
  ASSERT_TRUE(create);
  EXPECT_EQ(*create, json({{"label", "Bob's chat"}, {"cwd", root_ + "/app"}, {"focus", true}}));
  auto typed = Herdr().WaitRequest("pane.send_text");
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["text"], deskAttachLine(Attach(terminal)) + "\r");
  // The pane's shell ran the line: the program got its arguments whole.
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(rec_ + "/attach.args"); }));
  EXPECT_EQ(Lines(rec_ + "/attach.args"), (std::vector<std::string>{"--config", cfg_, "attach", terminal}));

  // The workspace is the desk chat's, on that socket only, and the watcher
  // does not list it, while it lists the user's own.
  const std::string space = "w1";
  EXPECT_TRUE(registry_->IsDeskWorkspace(env_->socket(), space));
  EXPECT_FALSE(registry_->IsDeskWorkspace(env_->socket() + ".other", space));
  EXPECT_FALSE(registry_->IsDeskWorkspace(env_->socket(), ""));
  const std::string own = Herdr().AddWorkspace("mine", root_);
  Herdr().AddPane(Herdr().AddTab(own, "t"), root_, "sleep 60");
  ASSERT_TRUE(WaitUntil([&] { return Listed(own); }, 15s));
  EXPECT_FALSE(Listed(space));

  // Starting the running chat again focuses its workspace.
  json again = Start("c1");
  EXPECT_EQ(again["terminal"], terminal);
  EXPECT_EQ(again["where"], "herdr");
  auto focus = Herdr().WaitRequest("workspace.focus");
  ASSERT_TRUE(focus);
  EXPECT_EQ((*focus)["workspace_id"], space);
  EXPECT_EQ(Herdr().Requests("workspace.create").size(), 1u);

  // A stop closes the workspace with the terminal.
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "c1"}}), json({{"running", false}}));
  auto closed = Herdr().WaitRequest("workspace.close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["workspace_id"], space);
  EXPECT_FALSE(registry_->IsDeskWorkspace(env_->socket(), space));
  EXPECT_TRUE(WaitUntil([&] { return !Ctl::termExists(*service_, terminal); }));
}

TEST_F(DeskShow, AChatWhoseTerminalEndedClosesItsWorkspaceWhenChecked) {
  Herdr();
  Watch();
  ASSERT_TRUE(WaitUntil([&] { return watcher_->DefaultSocket() == env_->socket(); }));
  json started = Start("c2");
  ASSERT_EQ(started["where"], "herdr") << started;
  ASSERT_TRUE(service_->Kill(started["terminal"]));
  ASSERT_TRUE(WaitUntil([&] { return !Ctl::termExists(*service_, started["terminal"]); }));
  EXPECT_TRUE(Herdr().Requests("workspace.close").empty());
  EXPECT_EQ(Answer("desk_chat_status", {{"chatId", "c2"}}), json({{"running", false}}));
  auto closed = Herdr().WaitRequest("workspace.close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["workspace_id"], "w1");
  EXPECT_FALSE(registry_->IsDeskWorkspace(env_->socket(), "w1"));
}

TEST_F(DeskShow, AWorkspaceThatCannotBeFocusedIsNoLongerTheChats) {
  Herdr();
  Watch();
  ASSERT_TRUE(WaitUntil([&] { return watcher_->DefaultSocket() == env_->socket(); }));
  json started = Start("c5");
  ASSERT_EQ(started["where"], "herdr") << started;
  const std::string space = "w1";
  ASSERT_TRUE(registry_->IsDeskWorkspace(env_->socket(), space));

  // herdr restarts: the chat's workspace is gone, and the new server
  // refuses a new one, so the chat is shown in a plain window.
  herdr_.reset();
  Herdr().Fail("workspace.create", "internal", "no room");
  json again = Start("c5");
  EXPECT_EQ(again["where"], "window") << again;
  ASSERT_EQ(Herdr().Requests("workspace.focus").size(), 1u);
  EXPECT_EQ(Herdr().Requests("workspace.focus")[0]["params"]["workspace_id"], space);
  // The id that the user's next workspace gets is not hidden as the chat's,
  // and the stop closes nothing in herdr.
  EXPECT_EQ(Herdr().AddWorkspace("mine", root_), space);
  EXPECT_FALSE(registry_->IsDeskWorkspace(env_->socket(), space));
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "c5"}}), json({{"running", false}}));
  EXPECT_TRUE(Herdr().Requests("workspace.close").empty());
}

TEST_F(DeskShow, AHerdrCoreTerminalShowsTheChatWithAWindowOnIt) {
  Core();
  Watch();
  ASSERT_TRUE(WaitUntil([&] { return watcher_->CoreSocket("").has_value(); }));

  json started = Start("c3");
  ASSERT_EQ(started["running"], true) << started;
  EXPECT_EQ(started["where"], "herdr-core");
  const std::string terminal = started["terminal"];
  auto run = Core().WaitRequest("terminal.run");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["argv"], json(Attach(terminal)));
  EXPECT_EQ((*run)["cwd"], root_ + "/app");
  auto label = Core().WaitRequest("terminal.label");
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, json({{"terminal", "t1"}, {"labels", {{"quenlor.title", "Bob's chat"}}}}));
  // The herdr-core terminal runs the attach; a window attaches to that terminal.
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(rec_ + "/attach.args"); }));
  EXPECT_EQ(Lines(rec_ + "/attach.args"), (std::vector<std::string>{"--config", cfg_, "attach", terminal}));
  const std::string window =
      "window [-T] [Bob's chat] [-e] [" + testsupport::StandinBin() + "/herdr-core] [attach] [t1]";
  ASSERT_TRUE(WaitUntil([&] { return !Lines(rec_ + "/windows.log").empty(); }));
  EXPECT_EQ(Lines(rec_ + "/windows.log"), std::vector<std::string>{window});

  // Hidden from the watcher, which lists the user's own terminal.
  const std::string coreID = "herdr.hc~default.t1";
  EXPECT_TRUE(registry_->IsDeskWorkspace(Core().socket(), coreID));
  EXPECT_FALSE(registry_->IsDeskWorkspace(Core().socket(), "herdr.hc~default.t2"));
  const std::string own = Core().AddTerminal(root_, {"sleep", "60"});
  ASSERT_TRUE(WaitUntil([&] { return Listed("herdr.hc~default." + own); }, 15s));
  EXPECT_FALSE(Listed(coreID));

  // Again: one more window on the same terminal, no new terminal.
  EXPECT_EQ(Start("c3")["where"], "herdr-core");
  ASSERT_TRUE(WaitUntil([&] { return Lines(rec_ + "/windows.log").size() == 2; }));
  EXPECT_EQ(Lines(rec_ + "/windows.log")[1], window);
  EXPECT_EQ(Core().Requests("terminal.run").size(), 1u);

  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "c3"}}), json({{"running", false}}));
  auto kill = Core().WaitRequest("terminal.kill");
  ASSERT_TRUE(kill);
  EXPECT_EQ(*kill, json({{"terminal", "t1"}}));
  EXPECT_FALSE(registry_->IsDeskWorkspace(Core().socket(), coreID));
}

TEST_F(DeskShow, APlainWindowWhenTheToolRunsNotOrRefuses) {
  // herdr runs but refuses the workspace; herdr-core does not run.
  Herdr().Fail("workspace.create", "internal", "no room");
  Watch();
  ASSERT_TRUE(WaitUntil([&] { return watcher_->DefaultSocket() == env_->socket(); }));
  json started = Start("c4");
  ASSERT_EQ(started["running"], true) << started;
  EXPECT_EQ(started["where"], "window");
  const std::string terminal = started["terminal"];
  ASSERT_TRUE(WaitUntil([&] { return !Lines(rec_ + "/windows.log").empty(); }));
  std::string want = "window [-T] [Bob's chat] [-e]";
  for (const auto& a : Attach(terminal)) want += " [" + a + "]";
  EXPECT_EQ(Lines(rec_ + "/windows.log"), std::vector<std::string>{want});
  EXPECT_EQ(Herdr().Requests("workspace.create").size(), 1u);
  EXPECT_TRUE(Herdr().Requests("pane.send_text").empty());
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "c4"}}), json({{"running", false}}));
  EXPECT_TRUE(Herdr().Requests("workspace.close").empty());
}

}  // namespace
}  // namespace quenlor::ctl
