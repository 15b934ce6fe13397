// The daemon as a service manager, a user and the operating system meet it:
// the real agent program running `run` in a folder of its own, stopped by
// signals, faulted on chosen threads, and asked through its sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/unix_socket.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// A blocking descriptor connected to the socket at path; -1 when none answers.
int ConnectTo(const std::string& path) {
  auto addr = base::UnixSocketAddress(path);
  if (!addr) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

/// A configuration folder, a signed-in config.toml (with extra lines) and
/// the exit note the desktop application would ask for.
struct AgentFolder {
  explicit AgentFolder(const std::string& extra = "") {
    config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-d\"\ndevice_token = \"tok-d\"\n"
                                      "api_url = \"" + api.URL() + "\"\n" + extra);
    ::chmod(config.c_str(), 0600);
    note = dir.Join("agent-exit.log");
  }
  std::vector<std::string> Run() const { return {"--config", config, "run"}; }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("QUENLOR_EXIT_FILE=" + note);
    return more;
  }
  std::string Note() const {
    auto text = base::ReadFile(note);
    return text ? *text : "";
  }

  testsupport::ClosedPort api;
  TempDir dir;
  std::string config, note;
};

/// The agent's status once it has ended, -1 when it did not within the time.
int Ended(AgentProcess& agent, std::chrono::seconds d = 20s) {
  auto st = agent.proc().WaitFor(d);
  return st ? st->code : -1;
}

/// Waits until the agent serves both of its sockets.
::testing::AssertionResult Serving(AgentProcess& agent) {
  if (agent.Saw("msg=\"local client socket listening\"") && agent.Saw("msg=\"notify pipe listening\""))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the agent did not come up:\n" << agent.err();
}

/// The thread of the process named name; the main thread for "main", 0 when none is.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  if (name == "main") return pid;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(tasks)) {
    auto comm = base::ReadFile(e.path().string() + "/comm");
    if (comm && base::TrimSpace(*comm) == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

/// The "agent_panic" events kept below the telemetry folder (queue and spool).
std::vector<nlohmann::json> PanicEvents(const std::string& telemetryDir) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(telemetryDir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(telemetryDir)) {
    // The running owner may have claimed the spool file (renamed it for
    // upload) just before the process ended; the next owner takes both.
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !(base::HasSuffix(name, ".jsonl") || base::HasSuffix(name, ".jsonl.up"))) continue;
    auto text = base::ReadFile(e.path().string());
    if (!text) continue;
    for (const auto& line : base::Split(*text, '\n')) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["event"]["name"] == "agent_panic") out.push_back(j);
    }
  }
  return out;
}

TEST(DaemonSignals, AHangUpStopsInOrder) {
  AgentFolder f;
  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();
  ASSERT_TRUE(agent.proc().Signal(SIGHUP));
  EXPECT_EQ(Ended(agent), 0) << agent.err();
  EXPECT_TRUE(agent.Saw("msg=\"quenlor agent stopped\"")) << agent.err();
  EXPECT_NE(f.Note().find(" received signal: hangup\n"), std::string::npos) << f.Note();
  EXPECT_FALSE(base::FileExists(f.dir.Join("client.sock")));
  EXPECT_FALSE(base::FileExists(f.dir.Join("agent.sock")));
}

TEST(DaemonSignals, ABrokenPipeIsNoReasonToEnd) {
  AgentFolder f;
  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(Serving(agent));
  ASSERT_TRUE(agent.proc().Signal(SIGPIPE));

  // A client that says hello and goes before the welcome: the agent writes to a closed socket.
  auto token = base::ReadFile(f.dir.Join("client-token"));
  ASSERT_TRUE(token);
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectTo(f.dir.Join("client.sock"));
    ASSERT_GE(fd, 0);
    std::string hello = R"({"token":")" + std::string(base::TrimSpace(*token)) + R"(","client":"gone"})";
    uint32_t len = static_cast<uint32_t>(hello.size() + 5);
    std::string frame = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                         static_cast<char>(len), 0, 0, 0, 0, 0};
    frame += hello;
    ASSERT_TRUE(base::WriteFull(fd, frame));
    ::close(fd);
  }

  auto client = localclient::Dial(f.dir.path(), "after");
  ASSERT_TRUE(client) << client.error().message() << "\n" << agent.err();
  v1::CtlRequest ping;
  ping.mutable_ping();
  EXPECT_TRUE((*client)->Call(ping, 10s)) << agent.err();
  EXPECT_TRUE(agent.alive());
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonFaults, AFaultOnAGuardedTaskLeavesItsReportAndTheCrashReport) {
  // Every task the daemon starts, faulted on its own thread, side by side.
  const std::vector<std::string> tasks = {"main", "telemetry.Run", "peer.ServeLocal", "publish.Watch",
                                          "notify.Listen"};
  std::vector<std::unique_ptr<AgentFolder>> folders;
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (size_t i = 0; i < tasks.size(); ++i) {
    folders.push_back(std::make_unique<AgentFolder>());
    agents.push_back(std::make_unique<AgentProcess>(folders[i]->Run(), folders[i]->Env()));
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i]);
    AgentProcess& agent = *agents[i];
    ASSERT_TRUE(Serving(agent));
    pid_t pid = agent.proc().pid();
    // A task's thread takes its name once its guard is in place.
    pid_t tid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (tid = ThreadNamed(pid, tasks[i])) != 0; })) << "no thread named " << tasks[i];
    ASSERT_EQ(::syscall(SYS_tgkill, pid, tid, SIGSEGV), 0);
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i]);
    AgentProcess& agent = *agents[i];
    EXPECT_EQ(Ended(agent), 2) << agent.err();
    EXPECT_TRUE(agent.Saw("fatal error: Segmentation fault\n")) << agent.err();
    EXPECT_EQ(folders[i]->Note().rfind("fatal error: Segmentation fault\n", 0), 0u) << folders[i]->Note();
    auto panics = PanicEvents(folders[i]->dir.Join("telemetry"));
    ASSERT_EQ(panics.size(), 1u);
    const auto& e = panics[0]["event"];
    EXPECT_EQ(e["t"], "error");
    EXPECT_EQ(e["props"]["where"], tasks[i]);
    EXPECT_EQ(e["error"]["type"], "SIGSEGV");
    EXPECT_EQ(e["error"]["fatal"], true);
    EXPECT_EQ(panics[0]["client"]["kind"], "agent");
  }

  // The next start delivers the report.
  testsupport::StandIn service;
  service.Route("POST", "/v1/telemetry", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply::JSON(200, R"({"accepted":1})");
  });
  AgentFolder& again = *folders.back();
  again.dir.Write("config.toml", "device_id = \"dev-d\"\ndevice_token = \"tok-d\"\napi_url = \"" + service.URL() + "\"\n");
  AgentProcess next(again.Run());
  auto delivered = [&] {
    for (const auto& r : service.RequestsTo("POST", "/v1/telemetry"))
      if (r.body.find("\"agent_panic\"") != std::string::npos && r.body.find("\"notify.Listen\"") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(delivered, 20s)) << next.err();
  EXPECT_EQ(next.Stop(), 0) << next.err();
}

TEST(DaemonSwitches, TheStartLineShowsTheSwitchesInEffect) {
  struct Case {
    const char* name;
    std::string config;  // after the signed-in lines; ROOT stands for an existing folder
    bool files, git;
  } cases[] = {
      {"defaults", "[files]\nroot = \"ROOT\"\n", true, true},
      {"files off, git on", "[features]\nfiles = false\ngit = true\n[files]\nroot = \"ROOT\"\n", false, false},
      {"git off", "[features]\ngit = false\n[files]\nroot = \"ROOT\"\n", true, false},
      {"a root that does not exist", "[files]\nroot = \"ROOT/gone\"\n", false, false},
  };
  std::vector<std::unique_ptr<AgentFolder>> folders;
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const auto& c : cases) {
    auto f = std::make_unique<AgentFolder>();
    std::filesystem::create_directories(f->dir.Join("projects"));
    std::string extra = c.config;
    for (size_t at; (at = extra.find("ROOT")) != std::string::npos;) extra.replace(at, 4, f->dir.Join("projects"));
    f->dir.Write("config.toml", *base::ReadFile(f->config) + extra);
    agents.push_back(std::make_unique<AgentProcess>(f->Run(), f->Env()));
    folders.push_back(std::move(f));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    AgentProcess& agent = *agents[i];
    ASSERT_TRUE(Serving(agent));
    std::string want = base::Format(
        "terminal=true files=%v forward=true emulator=true devices=true git=%v publish=true integrations=true\n",
        c.files, c.git);
    // The start line follows the sockets' records: wait for it.
    EXPECT_TRUE(agent.Saw(want)) << agent.err();
    const std::string gone = folders[i]->dir.Join("projects/gone");
    const std::string why = "level=ERROR msg=\"files feature disabled: root unavailable\" root=" + gone +
                            " err=\"open files root " + gone + ": no such file or directory\"\n";
    if (std::string(c.name) == "a root that does not exist") {
      EXPECT_NE(agent.err().find(why), std::string::npos) << agent.err();
    } else {
      EXPECT_EQ(agent.err().find("files feature disabled"), std::string::npos) << agent.err();
    }
    EXPECT_EQ(agent.Stop(), 0) << agent.err();
  }
}

TEST(DaemonStart, ASlowHardwareToolDoesNotHoldTheStartBack) {
  AgentFolder f;
  // A graphics tool that never answers, and leaves a mark when it is run.
  std::string mark = f.dir.Join("nvidia-smi-ran");
  std::string tool = f.dir.Write("bin/nvidia-smi", "#!/bin/sh\ntouch " + base::ShellQuote(mark) + "\nexec sleep 600\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  AgentProcess agent(f.Run(), f.Env({"PATH=" + f.dir.Join("bin") + ":" + base::Getenv("PATH")}));

  // Well before the tool's 20-second limit: the start line, both sockets, answers.
  ASSERT_TRUE(agent.Saw("msg=\"quenlor agent starting\"", 15s)) << agent.err();
  ASSERT_TRUE(Serving(agent));
  auto client = localclient::Dial(f.dir.path(), "test");
  ASSERT_TRUE(client) << client.error().message();
  v1::CtlRequest ping;
  ping.mutable_ping();
  EXPECT_TRUE((*client)->Call(ping, 10s));
  auto sent = notify::Send(base::Stop(), f.dir.Join("agent.sock"), "Start", "up");
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(base::FileExists(mark)) << "the hardware probe ran on the way to serving";
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonE2E, AControlPipeLineOverOneMebibyteIsClosedUnanswered) {
  AgentFolder f;
  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(Serving(agent));
  int fd = ConnectTo(f.dir.Join("agent.sock"));
  ASSERT_GE(fd, 0);
  // 1 MiB and one byte before the line end, then a request that would be
  // answered: the pipe hangs up without a word, and never reads it.
  std::thread writer([&] {
    const std::string lines = R"({"title":")" + std::string(1u << 20, 'a') + "\"}\n" + R"({"title":"after"})" + "\n";
    for (std::string_view rest = lines; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the pipe hung up
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  writer.join();
  ::close(fd);
  EXPECT_EQ(answer, "") << "the pipe answered an over-long line";
  auto sent = notify::Send(base::Stop(), f.dir.Join("agent.sock"), "Still", "here");
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonE2E, NotifyAndTerminalEventsReachALocalClient) {
  AgentFolder f;
  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(Serving(agent));
  auto client = localclient::Dial(f.dir.path(), "events test");
  ASSERT_TRUE(client) << client.error().message();
  auto events = (*client)->Open("events");
  ASSERT_TRUE(events) << events.error().message();
  // The next event of the kind within the time, skipping others.
  auto next = [&](const std::string& kind) -> nlohmann::json {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = (*events)->Msgs.RecvFor(1s);
      if (!m) continue;
      auto j = nlohmann::json::parse(*m, nullptr, false);
      if (j.is_object() && j["kind"] == kind) return j["data"];
    }
    return nullptr;
  };

  // A notification from the pipe reaches the local clients.
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", f.config, "notify", "--title", "Build", "tests are green"};
  cmd.env = AgentEnv({});
  auto out = base::RunCapture(cmd, 20s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(next("notify"), nlohmann::json({{"title", "Build"}, {"body", "tests are green"}})) << agent.err();

  // A terminal that reports itself busy, then a screen that takes control.
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("printf '\\033]7501;state=busy\\007'; exec sleep 60");
  auto created = (*client)->Call(create, 10s);
  ASSERT_TRUE(created) << created.error().message();
  const std::string sid = created->terminal_created().session_id();
  auto status = next("terminalStatus");
  EXPECT_EQ(status["sessionId"], sid) << status;
  EXPECT_FALSE(status["status"].get<std::string>().empty()) << status;

  v1::CtlRequest attach;
  attach.mutable_terminal_attach()->set_session_id(sid);
  attach.mutable_terminal_attach()->set_client("phone-1");
  auto attached = (*client)->Call(attach, 10s);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(next("terminalControl"), nlohmann::json({{"sessionId", sid}, {"client", "phone-1"}}));

  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(sid);
  EXPECT_TRUE((*client)->Call(kill, 10s));
  (*client)->Close();
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonFiles, SecretsOpenToOthersAreMadePrivate) {
  AgentFolder f;
  const std::string token(64, 'a');
  f.dir.Write("client-token", token + "\n");
  ASSERT_TRUE(identity::LoadOrCreate(f.dir.Join("identity.key")));
  auto key = base::ReadFile(f.dir.Join("identity.key"));
  ASSERT_TRUE(key);
  const std::vector<std::string> secrets = {f.config, f.dir.Join("identity.key"), f.dir.Join("client-token")};
  for (const auto& p : secrets) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);

  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(Serving(agent));
  for (const auto& p : secrets) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(agent.err().find("level=WARN msg=\"secret file was open to other users; made it private\" path=" + p +
                               " mode=0644\n"),
              std::string::npos)
        << agent.err();
  }
  EXPECT_EQ(agent.err().find(token), std::string::npos);
  EXPECT_EQ(agent.err().find(key->substr(44, 20)), std::string::npos);
  EXPECT_EQ(agent.err().find("tok-d"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
