// The terminal requests against the real terminal manager: programs in real
// pseudo-terminals, screens over in-memory data channels.
#include "agent/internal/ctl/ctl_term.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/files/files.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// The manager's service, remembering which operations were used.
class Recording : public ManagerTerminals {
 public:
  using ManagerTerminals::ManagerTerminals;
  base::Status Resize(const std::string& id, uint32_t c, uint32_t r) override {
    note("Resize");
    return ManagerTerminals::Resize(id, c, r);
  }
  base::Status ResizeFrom(const std::string& id, const term::Channel* ch, uint32_t c, uint32_t r) override {
    note("ResizeFrom");
    return ManagerTerminals::ResizeFrom(id, ch, c, r);
  }
  base::Status Detach(const std::string& id) override {
    note("Detach");
    return ManagerTerminals::Detach(id);
  }
  base::Status DetachChannel(const std::string& id, const term::Channel* ch) override {
    note("DetachChannel");
    return ManagerTerminals::DetachChannel(id, ch);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void note(const char* c) {
    std::lock_guard l(mu_);
    calls_.emplace_back(c);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

/// Only the plain operations: every capability falls back.
class Plain : public TerminalService {
 public:
  explicit Plain(std::shared_ptr<TerminalService> s) : s_(std::move(s)) {}
  base::Result<uint64_t> Attach(const std::string& id, std::shared_ptr<term::Channel> ch, uint32_t c,
                                uint32_t r) override {
    attaches++;
    return s_->Attach(id, std::move(ch), c, r);
  }
  base::Result<std::string> Create(const v1::TerminalCreate& req) override { return s_->Create(req); }
  base::Status Detach(const std::string& id) override { return s_->Detach(id); }
  base::Status Input(const std::string& id, std::string_view d) override {
    inputs++;
    return s_->Input(id, d);
  }
  base::Status Kill(const std::string& id) override { return s_->Kill(id); }
  std::vector<v1::TerminalSessionInfo> List() override { return s_->List(); }
  base::Status Resize(const std::string& id, uint32_t c, uint32_t r) override { return s_->Resize(id, c, r); }
  std::atomic<int> attaches{0}, inputs{0};

 private:
  std::shared_ptr<TerminalService> s_;
};

/// Counts the records of each message.
class CountingHandler : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::lock_guard l(mu_);
    ++counts_[std::string(r.msg)];
  }
  int Count(const std::string& msg) {
    std::lock_guard l(mu_);
    return counts_[msg];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

/// One terminal manager; control objects over in-memory "ctl" channels.
struct Fixture {
  explicit Fixture(term::PTYOptions pty = {}) {
    term::Options o;
    o.start = [pty](const std::string& c, const std::vector<std::string>& a, const std::string& d, uint32_t w,
                    uint32_t h) { return term::StartEnv(c, a, d, w, h, {}, pty); };
    o.scrollback = 1 << 20;
    manager = std::make_shared<term::Manager>(o);
    service = std::make_shared<Recording>(manager);
  }
  ~Fixture() {
    for (auto& c : ctls) (void)c.ch->Close();
    manager->Close();
  }

  struct Client {
    std::shared_ptr<FakeChannel> ch;
    std::shared_ptr<FakeOpener> opener;
    std::shared_ptr<Ctl> ctl;
    uint64_t next = 1;
    std::vector<std::pair<std::string, std::string>> events;
    std::mutex mu;

    v1::CtlResponse Call(v1::CtlRequest req) {
      const uint64_t id = next++;
      req.set_req_id(id);
      ch->Deliver(req.SerializeAsString());
      v1::CtlResponse out;
      EXPECT_TRUE(WaitUntil([&] {
        for (auto& m : ch->Sent()) {
          v1::CtlResponse r;
          if (r.ParseFromString(m) && r.req_id() == id) {
            out = r;
            return true;
          }
        }
        return false;
      })) << "no answer to "
          << req.ShortDebugString();
      return out;
    }
  };

  Client& NewClient(std::shared_ptr<TerminalService> svc = nullptr, core::Features f = {},
                    std::shared_ptr<files::Service> files = nullptr) {
    auto& c = ctls.emplace_back();
    c.ch = std::make_shared<FakeChannel>("ctl");
    c.opener = std::make_shared<FakeOpener>();
    Deps deps;
    deps.Term = svc ? svc : service;
    deps.Features = f;
    deps.Files = std::move(files);
    deps.ConfigPath = config_path;
    deps.TaskScripts = taskScripts;
    c.ctl = ServeCtl(c.ch, deps, c.opener, log, [&c](std::string_view kind, const nlohmann::ordered_json& d) {
          std::lock_guard l(c.mu);
          c.events.emplace_back(std::string(kind), d.dump());
        });
    return c;
  }

  std::string Create(Client& c, const std::string& command, std::vector<std::string> args = {}) {
    v1::CtlRequest req;
    auto* tc = req.mutable_terminal_create();
    tc->set_command(command);
    for (auto& a : args) tc->add_args(a);
    auto r = c.Call(req);
    EXPECT_EQ(r.body_case(), v1::CtlResponse::kTerminalCreated) << r.ShortDebugString();
    return r.terminal_created().session_id();
  }

  v1::CtlResponse Attach(Client& c, const std::string& id, const std::string& client, uint32_t cols = 80,
                         uint32_t rows = 24, bool passive = false) {
    v1::CtlRequest req;
    auto* a = req.mutable_terminal_attach();
    a->set_session_id(id);
    a->set_client(client);
    a->set_cols(cols);
    a->set_rows(rows);
    a->set_passive(passive);
    return c.Call(req);
  }

  std::optional<v1::TerminalSessionInfo> Info(const std::string& id) {
    for (auto& s : manager->List())
      if (s.session_id() == id) return s;
    return std::nullopt;
  }

  static std::string Output(FakeChannel& ch) {
    std::string all;
    for (auto& m : ch.Sent()) all += m;
    return all;
  }

  std::string config_path;
  base::Logger log;
  std::shared_ptr<term::Manager> manager;
  std::shared_ptr<Recording> service;
  std::shared_ptr<tasks::Tasks> taskScripts = std::make_shared<tasks::Tasks>();
  std::deque<Client> ctls;
};

void ExpectError(const v1::CtlResponse& r, int code, std::string_view msg) {
  ASSERT_EQ(r.body_case(), v1::CtlResponse::kError) << r.ShortDebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code);
  EXPECT_EQ(r.error().message(), msg);
}

v1::CtlRequest Resize(const std::string& id, uint32_t cols, uint32_t rows) {
  v1::CtlRequest req;
  auto* r = req.mutable_terminal_resize();
  r->set_session_id(id);
  r->set_cols(cols);
  r->set_rows(rows);
  return req;
}

TEST(CtlTerm, CreateAttachTypeListAndKill) {
  Fixture f;
  auto& c = f.NewClient();
  std::string id = f.Create(c, "cat");
  ASSERT_EQ(id.size(), 32u);

  auto a = f.Attach(c, id, "desktop", 100, 30);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kTerminalAttached) << a.ShortDebugString();
  EXPECT_EQ(a.terminal_attached().session_id(), id);
  EXPECT_EQ(c.opener->Labels(), std::vector<std::string>{"term-" + id});
  auto screen = c.opener->Opened().at(0);

  // Bytes on the "term-" channel are the session's input; its output comes back there.
  screen->Deliver("hello-from-screen\r");
  EXPECT_TRUE(WaitUntil([&] { return Fixture::Output(*screen).find("hello-from-screen") != std::string::npos; }));

  auto info = f.Info(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attached_client(), "desktop");
  EXPECT_EQ(info->cols(), 100u);
  EXPECT_EQ(info->rows(), 30u);

  v1::CtlRequest list;
  list.mutable_terminal_list();
  auto l = c.Call(list);
  ASSERT_EQ(l.terminal_list_result().sessions_size(), 1);
  EXPECT_EQ(l.terminal_list_result().sessions(0).session_id(), id);

  // A second attachment replays what the first one saw.
  auto& other = f.NewClient();
  auto b = f.Attach(other, id, "phone-1");
  ASSERT_EQ(b.body_case(), v1::CtlResponse::kTerminalAttached);
  EXPECT_GT(b.terminal_attached().replayed_bytes(), 0u);
  auto second = other.opener->Opened().at(0);
  EXPECT_TRUE(WaitUntil([&] { return Fixture::Output(*second).find("hello-from-screen") != std::string::npos; }));

  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(id);
  EXPECT_TRUE(c.Call(kill).has_ok());
  EXPECT_TRUE(WaitUntil([&] { return !f.Info(id); }));
  // The session's end closes its screens.
  EXPECT_TRUE(WaitUntil([&] { return screen->Closed() && second->Closed(); }));
  ExpectError(c.Call(kill), kCodeNotFound, "term: session not found");
}

TEST(CtlTerm, BadAttachesAnswerClearErrors) {
  Fixture f;
  auto& c = f.NewClient();

  // Unknown id: the channel is opened, then closed, and the answer is code 1.
  auto r = f.Attach(c, "0123456789abcdef0123456789abcdef", "computer");
  ExpectError(r, kCodeNotFound, "term: session not found");
  ASSERT_EQ(c.opener->Opened().size(), 1u);
  EXPECT_EQ(c.opener->Labels()[0], "term-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(c.opener->Opened()[0]->Closed());

  // A session that has just ended.
  std::string id = f.Create(c, "true");
  EXPECT_TRUE(WaitUntil([&] { return !f.Info(id); }));
  ExpectError(f.Attach(c, id, "computer"), kCodeNotFound, "term: session not found");

  // The channel back to the client does not open.
  std::string live = f.Create(c, "cat");
  c.opener->fail = true;
  ExpectError(f.Attach(c, live, "computer"), kCodeInternal, "open term channel: data channel did not open in time");

  // Panes of the terminal-workspace tool need its watcher, which this agent lacks.
  c.opener->fail = false;
  ExpectError(f.Attach(c, "herdr.w1:t1:p1", "computer"), kCodeNotFound, "term: session not found");
  v1::CtlRequest action;
  action.mutable_herdr_action()->set_session_id("herdr.x");
  ExpectError(c.Call(action), kCodeNotFound, "herdr isn't running on this computer");

  // Input that the session refuses is dropped; the screen stays open.
  auto ok = f.Attach(c, live, "computer");
  ASSERT_TRUE(ok.has_terminal_attached());
  auto screen = c.opener->Opened().back();
  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(live);
  EXPECT_TRUE(c.Call(kill).has_ok());
  EXPECT_TRUE(WaitUntil([&] { return !f.Info(live); }));
  screen->Deliver("typed after the end");
  EXPECT_TRUE(c.Call(Resize(live, 10, 10)).has_error());
}

TEST(CtlTerm, CreateTellsTasksAndFoldersApart) {
  Fixture f;
  auto& c = f.NewClient();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"task without a name", "@quenlor-task", {}, "", kCodeInvalidArgument, "which task? (no task name sent)"},
      {"unknown task", "@quenlor-task", {"no-such"}, "", kCodeInvalidArgument,
       "this computer doesn't know the task \"no-such\" \u2014 update the Quenlor desktop app"},
      {"options that are not JSON", "@quenlor-task", {"hello", "{bad"}, "", kCodeInvalidArgument,
       "hello: options aren't valid JSON"},
      {"task with a folder", "@quenlor-task", {"hello"}, "/nowhere", kCodeInvalidArgument,
       "cwd requires the files feature"},
      {"plain with a folder", "cat", {}, "/nowhere", kCodeInvalidArgument, "cwd requires the files feature"},
      // Only the exact text is a task: these are ordinary programs, which do not exist.
      {"longer name", "@quenlor-tasks", {"hello"}, "", kCodeInternal,
       "start @quenlor-tasks: executable file not found in $PATH"},
      {"other case", "@QUENLOR-TASK", {"hello"}, "", kCodeInternal,
       "start @QUENLOR-TASK: executable file not found in $PATH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    v1::CtlRequest req;
    req.mutable_terminal_create()->set_command(k.command);
    for (const auto& a : k.args) req.mutable_terminal_create()->add_args(a);
    req.mutable_terminal_create()->set_cwd(k.cwd);
    ExpectError(c.Call(req), k.code, k.message);
  }
  EXPECT_TRUE(f.manager->List().empty());

  // A known task runs in a task terminal and ends with the done marker.
  std::string task = f.Create(c, "@quenlor-task", {"hello", " "});
  std::string out;
  EXPECT_TRUE(WaitUntil([&] {
    auto o = f.manager->Output(task);
    if (o) out = o->bytes;
    return o && !o->running;
  })) << out;
  EXPECT_NE(out.find("quenlor-tasks: "), std::string::npos) << out;
  EXPECT_NE(out.find(" hello "), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;

  // No command: the default shell at the default size.
  std::string id = f.Create(c, "");
  auto info = f.Info(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cols(), 80u);
  EXPECT_EQ(info->rows(), 24u);
  EXPECT_FALSE(info->task());
}

TEST(CtlTerm, AFolderIsFoundThroughTheFilesRoot) {
  testsupport::TempDir root;
  ASSERT_EQ(::mkdir((root.path() + "/app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root.path() + "/app/src").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/notes.txt", "x"));
  auto svc = files::Service::New(root.path());
  ASSERT_TRUE(svc) << svc.error().message();
  Fixture f;
  core::Features on;
  on.Files = true;
  auto& c = f.NewClient(nullptr, on, *svc);
  const std::string rootPath = (*svc)->Root();

  // A plain terminal starts in the folder asked for, and in the files root
  // when that folder is missing, is a file or is above the root.
  struct Plain {
    const char* cwd;
    std::string want;
  };
  const Plain plain[] = {
      {"/app/src", rootPath + "/app/src"},
      {"/app/missing", rootPath},
      {"/notes.txt", rootPath},
      {"/../..", rootPath},
  };
  for (const Plain& k : plain) {
    SCOPED_TRACE(k.cwd);
    v1::CtlRequest req;
    req.mutable_terminal_create()->set_command("sh");
    req.mutable_terminal_create()->add_args("-c");
    req.mutable_terminal_create()->add_args("pwd -P; sleep 30");
    req.mutable_terminal_create()->set_cwd(k.cwd);
    auto r = c.Call(req);
    ASSERT_TRUE(r.has_terminal_created()) << r.ShortDebugString();
    auto info = f.Info(r.terminal_created().session_id());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cwd(), k.want);
  }

  // A task needs its folder, and then runs there.
  struct Task {
    const char* cwd;
    int code;
    const char* message;
  };
  const Task tasks[] = {
      {"/app/missing", kCodeNotFound, "the folder /app/missing isn't on this computer"},
      {"/notes.txt", kCodeNotFound, "the folder /notes.txt isn't on this computer"},
  };
  for (const Task& k : tasks) {
    SCOPED_TRACE(k.cwd);
    v1::CtlRequest req;
    req.mutable_terminal_create()->set_command("@quenlor-task");
    req.mutable_terminal_create()->add_args("hello");
    req.mutable_terminal_create()->set_cwd(k.cwd);
    auto r = c.Call(req);
    ASSERT_TRUE(r.has_error()) << r.ShortDebugString();
    EXPECT_EQ(r.error().code(), k.code);
    EXPECT_EQ(r.error().message(), k.message);
  }
  f.taskScripts->Register("t-ctl-where", [](const tasks::Request& r) -> base::Result<tasks::Plan> {
    tasks::Plan p;
    p.Shell = "echo \"dir=$(pwd -P) asked=" + r.Dir + " terminal=" + (r.Terminal ? "yes" : "no") + "\"";
    return p;
  });
  v1::CtlRequest req;
  req.mutable_terminal_create()->set_command("@quenlor-task");
  req.mutable_terminal_create()->add_args("t-ctl-where");
  req.mutable_terminal_create()->set_cwd("/app");
  auto created = c.Call(req);
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string id = created.terminal_created().session_id();
  std::string out;
  EXPECT_TRUE(WaitUntil([&] {
    auto o = f.manager->Output(id);
    if (o) out = o->bytes;
    return o && !o->running;
  })) << out;
  const std::string app = rootPath + "/app";
  EXPECT_NE(out.find("dir=" + app + " asked=" + app + " terminal=yes"), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;
}

TEST(CtlTerm, ResizeAndDetachSpeakForTheScreenOfThisControlObject) {
  Fixture f;
  auto& a = f.NewClient();
  auto& b = f.NewClient();
  std::string id = f.Create(a, "cat");
  ASSERT_TRUE(f.Attach(a, id, "computer", 80, 24).has_terminal_attached());
  ASSERT_TRUE(f.Attach(b, id, "phone-1", 50, 20, /*passive=*/true).has_terminal_attached());
  auto infoSize = [&] {
    auto i = f.Info(id);
    return i ? std::pair(i->cols(), i->rows()) : std::pair(0u, 0u);
  };
  EXPECT_EQ(infoSize(), std::pair(80u, 24u));  // the passive screen took no control

  // b's screen is not in control: its size is only recorded.
  EXPECT_TRUE(b.Call(Resize(id, 60, 22)).has_ok());
  EXPECT_EQ(infoSize(), std::pair(80u, 24u));
  // a controls: its size applies.
  EXPECT_TRUE(a.Call(Resize(id, 120, 40)).has_ok());
  EXPECT_EQ(infoSize(), std::pair(120u, 40u));
  // A control object that never attached resizes the session itself.
  auto& c = f.NewClient();
  EXPECT_TRUE(c.Call(Resize(id, 90, 30)).has_ok());
  EXPECT_EQ(infoSize(), std::pair(90u, 30u));
  EXPECT_EQ(f.service->Calls(), (std::vector<std::string>{"ResizeFrom", "ResizeFrom", "Resize"}));

  // b detaches only its own screen.
  v1::CtlRequest detach;
  detach.mutable_terminal_detach()->set_session_id(id);
  EXPECT_TRUE(b.Call(detach).has_ok());
  EXPECT_TRUE(WaitUntil([&] { return b.opener->Opened()[0]->Closed(); }));
  EXPECT_FALSE(a.opener->Opened()[0]->Closed());
  EXPECT_EQ(f.Info(id)->attached_client(), "computer");
  // From c, detach removes every screen.
  EXPECT_TRUE(c.Call(detach).has_ok());
  EXPECT_TRUE(WaitUntil([&] { return a.opener->Opened()[0]->Closed(); }));
  EXPECT_FALSE(f.Info(id)->attached());
  auto calls = f.service->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"DetachChannel", "Detach"}));
}

TEST(CtlTerm, WithoutCapabilitiesThePlainOperationsServe) {
  Fixture f;
  auto plain = std::make_shared<Plain>(f.service);
  auto& c = f.NewClient(plain);
  std::string id = f.Create(c, "cat");
  ASSERT_TRUE(f.Attach(c, id, "computer", 70, 20).has_terminal_attached());
  EXPECT_EQ(plain->attaches.load(), 1);
  auto screen = c.opener->Opened().at(0);
  screen->Deliver("plain-input\r");
  EXPECT_TRUE(WaitUntil([&] { return Fixture::Output(*screen).find("plain-input") != std::string::npos; }));
  EXPECT_GE(plain->inputs.load(), 1);
  EXPECT_TRUE(c.Call(Resize(id, 71, 21)).has_ok());
  EXPECT_EQ(f.service->Calls(), std::vector<std::string>{"Resize"});

  v1::CtlRequest search;
  search.mutable_terminal_search()->set_query("plain-input");
  auto r = c.Call(search);
  ASSERT_TRUE(r.has_terminal_search_result()) << r.ShortDebugString();
  EXPECT_EQ(r.terminal_search_result().hits_size(), 0);
}

TEST(CtlTerm, SearchFindsRecentOutput) {
  Fixture f;
  auto& c = f.NewClient();
  std::string one = f.Create(c, "sh", {"-c", "echo alpha-needle-1; echo nothing; exec cat"});
  std::string two = f.Create(c, "sh", {"-c", "echo beta-needle-2; exec cat"});
  v1::CtlRequest search;
  search.mutable_terminal_search()->set_query("NEEDLE");
  ASSERT_TRUE(WaitUntil([&] { return c.Call(search).terminal_search_result().hits_size() == 2; }));

  search.mutable_terminal_search()->add_session_ids(two);
  auto r = c.Call(search);
  ASSERT_EQ(r.terminal_search_result().hits_size(), 1);
  EXPECT_EQ(r.terminal_search_result().hits(0).session_id(), two);
  EXPECT_EQ(r.terminal_search_result().hits(0).line(), "beta-needle-2");
  EXPECT_EQ(r.terminal_search_result().hits(0).match_start(), 5u);
  EXPECT_EQ(r.terminal_search_result().hits(0).match_length(), 6u);
  (void)one;
}

TEST(CtlTerm, OpenOnComputerRaisesTheComputersScreenOrOpensAWindow) {
  Fixture f;
  TempDir dir;
  f.config_path = dir.Join("config.toml");
  // The terminal program records the command line it was asked to run.
  std::string record = dir.Join("window.args");
  std::string program = dir.Write("fake-terminal", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                                       record + ".tmp\n" + "mv " + record + ".tmp " + record + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  testsupport::ScopedEnv terminal("TERMINAL", program);

  auto& c = f.NewClient();
  v1::CtlRequest open;
  open.mutable_terminal_open_on_computer()->set_session_id("feedfeedfeedfeedfeedfeedfeedfeed");
  ExpectError(c.Call(open), kCodeNotFound, "that terminal has ended");

  std::string id = f.Create(c, "cat");
  open.mutable_terminal_open_on_computer()->set_session_id(id);
  // No screen on the computer yet: a window runs this program's attach.
  EXPECT_TRUE(c.Call(open).has_ok());
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(record); }));
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(*base::ReadFile(record),
            "-T\nQuenlor terminal\n-e\n" + *self + "\n--config\n" + f.config_path + "\nattach\n" + id + "\n");
  {
    std::lock_guard l(c.mu);
    EXPECT_TRUE(c.events.empty());
  }

  // From here a window cannot open: the terminal program cannot start, so
  // opening one answers an error, as a session without a screen named
  // "computer" shows.
  std::string broken = dir.Write("broken-terminal", "#!/nonexistent/interpreter\n");
  ASSERT_EQ(::chmod(broken.c_str(), 0755), 0);
  testsupport::ScopedEnv no_window("TERMINAL", broken);
  v1::CtlRequest open_other;
  open_other.mutable_terminal_open_on_computer()->set_session_id(f.Create(c, "cat"));
  auto refused = c.Call(open_other);
  ASSERT_EQ(refused.body_case(), v1::CtlResponse::kError) << refused.ShortDebugString();
  EXPECT_EQ(static_cast<int>(refused.error().code()), kCodeInternal);

  // With a screen named "computer" (now behind the phone's), that screen is
  // raised: the answer is ok, so no window was opened.
  ASSERT_TRUE(f.Attach(c, id, "computer").has_terminal_attached());
  auto& phone = f.NewClient();
  ASSERT_TRUE(f.Attach(phone, id, "phone-1").has_terminal_attached());
  EXPECT_EQ(f.Info(id)->attached_client(), "phone-1");
  auto raised = c.Call(open);
  EXPECT_TRUE(raised.has_ok()) << raised.ShortDebugString();
  EXPECT_EQ(f.Info(id)->attached_client(), "computer");
  {
    std::lock_guard l(c.mu);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].first, "terminalRaise");
    EXPECT_EQ(c.events[0].second, "{\"sessionId\":\"" + id + "\"}");
  }
}

// A paste into a program that stopped reading: the first message waits out
// the write limit, the rest are refused at once, and the whole run of
// refusals is one record; input flows again once the program reads.
TEST(CtlTerm, RefusedInputIsLoggedOncePerRun) {
  term::PTYOptions pty;
  pty.write_timeout = std::chrono::milliseconds(200);
  Fixture f(pty);
  auto records = std::make_shared<CountingHandler>();
  f.log = base::Logger(records);
  TempDir dir;
  const std::string go = dir.Join("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto& c = f.NewClient();
  // Reads lines once told to through the fifo, until it reads "pause".
  std::string id = f.Create(c, "sh", {"-c", "stty raw -echo; echo ready; read x < " + go +
                                                 "; while IFS= read -r line; do echo \"got:$line\"; "
                                                 "[ \"$line\" = pause ] && read x < " + go + "; done"});
  ASSERT_TRUE(f.Attach(c, id, "computer").has_terminal_attached());
  auto screen = c.opener->Opened().at(0);
  auto seen = [&](const std::string& text) {
    return WaitUntil([&] { return Fixture::Output(*screen).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(seen("ready"));
  auto paste = [&] {
    for (int i = 0; i < 40; ++i) screen->Deliver(std::string(16384, 'x'));
  };

  paste();
  EXPECT_EQ(records->Count("terminal input dropped"), 1);

  int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] {
    screen->Deliver("flowing-again\n");
    return Fixture::Output(*screen).find("flowing-again") != std::string::npos;
  }));
  EXPECT_EQ(records->Count("terminal input dropped"), 1);

  // The program stops reading again: the next paste is a new run.
  screen->Deliver("pause\n");
  ASSERT_TRUE(seen("got:pause"));
  paste();
  EXPECT_EQ(records->Count("terminal input dropped"), 2);
}

TEST(CtlTerm, AttachCommandNamesTheConfigurationWhenKnown) {
  EXPECT_EQ(AttachCommand("/opt/q/quenlor-agent", "", "abc"),
            (std::vector<std::string>{"/opt/q/quenlor-agent", "attach", "abc"}));
  EXPECT_EQ(AttachCommand("/opt/q/quenlor-agent", "/home/u/.config/quenlor/config.toml", "abc"),
            (std::vector<std::string>{"/opt/q/quenlor-agent", "--config", "/home/u/.config/quenlor/config.toml",
                                      "attach", "abc"}));
}

}  // namespace
}  // namespace quenlor::ctl
