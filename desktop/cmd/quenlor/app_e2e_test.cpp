// The desktop application as it runs: its page loaded from the embedded
// assets, calling commands and hearing the agent's events; the real program
// handing a second start over to the first; the real agent beside it.
#include <gtest/gtest.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/shell/shell.h"
#include "desktop/local_client/local_client.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/no_outside_hosts.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;

// Folders of the application's own under a temporary folder.
struct Home : AppFolders {
  std::string AgentLog() const {
    return base::ReadFile(dir.Join("data/dev.quenlor.desktop/logs/agent.log")).value_or("");
  }
  void Pair(const std::string& api_url) const {
    ASSERT_TRUE(base::MkdirAll(dir.Join("config")));
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("config/config.toml"),
                                      "api_url = \"" + api_url + "\"\ndevice_token = \"t0k\"\n"));
  }
};

// What the page shows: the heading of its screen, the status header's word
// and line, and the error line of the sign-in form.
struct PageView {
  std::string heading, status, line, error;
};

// Runs script in the main window's page every 100 ms until done(its result)
// holds, then calls then(); gives up after 60 s with an exit status of 1.
void PollPage(shell::Shell& sh, std::string script, std::function<bool(const nlohmann::json&)> done,
              std::function<void()> then) {
  struct Watch {
    shell::Shell* sh;
    std::string script;
    std::function<bool(const nlohmann::json&)> done;
    std::function<void()> then;
    gint64 deadline;
    bool busy = false, finished = false;
  };
  auto* w = new Watch{&sh, std::move(script), std::move(done), std::move(then),
                      g_get_monotonic_time() + 60 * G_USEC_PER_SEC};
  g_timeout_add(100, +[](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    if (w->finished) {
      delete w;
      return G_SOURCE_REMOVE;
    }
    if (g_get_monotonic_time() > w->deadline) {
      ADD_FAILURE() << "the page never showed what was expected";
      w->sh->Exit(1);
      delete w;
      return G_SOURCE_REMOVE;
    }
    if (w->busy) return G_SOURCE_CONTINUE;
    w->busy = true;
    w->sh->CallPageFunction("main", w->script, [w](base::Result<nlohmann::json> r) {
      w->busy = false;
      if (r && !w->finished && w->done(*r)) {
        w->finished = true;
        w->then();
      }
    });
    return G_SOURCE_CONTINUE;
  }, w);
}

// Polls what the page shows until done(view) holds.
void WatchPage(shell::Shell& sh, std::function<bool(const PageView&)> done, std::function<void()> then) {
  PollPage(
      sh,
      "const t = (s) => { const e = document.querySelector(s); return e ? e.textContent : ''; };"
      "return [t('h1'), t('.status-word'), t('.status-line'), t('.form-error')];",
      [done = std::move(done)](const nlohmann::json& r) {
        if (!r.is_array() || r.size() != 4) return false;
        return done(PageView{r[0].get<std::string>(), r[1].get<std::string>(), r[2].get<std::string>(),
                             r[3].get<std::string>()});
      },
      std::move(then));
}

int RunApp(Options opts) {
  char name[] = "quenlor";
  char* argv[] = {name, nullptr};
  if (!opts.first_launch_setup) opts.first_launch_setup = false;
  NoPublicHosts(opts);
  return Run(1, argv, BuildContextOnBigStack(), std::move(opts));
}

TEST(DesktopApp, ThePageShowsTheAgentsStatusInItsHeader) {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;
  testsupport::ClosedPort closed;
  home.Pair(closed.URL());
  // An agent that says it starts, prints a line on each stream and waits for
  // its standard input to close.
  const std::string agent = home.dir.Join("fake-agent");
  ASSERT_TRUE(base::WriteFileAtomic(agent,
                                    "#!/bin/sh\n"
                                    "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                                    "echo 'the first line'\n"
                                    "echo 'the second line' >&2\n"
                                    "exec cat > /dev/null\n",
                                    0755));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  Options opts;
  opts.tray = false;
  PageView seen;
  std::string shot = base::JoinPath(testing::ArtifactsDir(), "desktop-main-window.png");
  // The size of each window's icon: the application's, taken from its product mark.
  std::vector<std::pair<int, int>> icons;
  opts.after_setup = [&](shell::Shell& sh) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(l->data));
      icons.emplace_back(icon ? gdk_pixbuf_get_width(icon) : 0, icon ? gdk_pixbuf_get_height(icon) : 0);
    }
    g_list_free(all);
    WatchPage(
        sh,
        [&](const PageView& v) {
          seen = v;
          return v.status == "Running";
        },
        [&] {
          sh.Snapshot("main", shot, [&](base::Status st) {
            EXPECT_TRUE(st) << st.error().message();
            sh.Exit(0);
          });
        });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  // A paired computer shows the main view: agent_status and the status
  // events moved the header from its first "Stopped" to the running agent.
  EXPECT_EQ(seen.line, "Your phone can reach this computer");
  EXPECT_TRUE(base::FileExists(shot));
  ASSERT_FALSE(icons.empty());
  for (const auto& size : icons) EXPECT_EQ(size, std::make_pair(32, 32));
  EXPECT_NE(home.AgentLog().find("the second line"), std::string::npos);
}

TEST(DesktopApp, AForwardOfThePageCarriesBytesBothWays) {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;  // not paired: the main window shows and no agent starts
  Options opts;
  opts.tray = false;
  std::string answered, echoed;
  std::thread peer;
  opts.after_setup = [&](shell::Shell& sh) {
    // The page listens on a loopback port with a callback channel; what a
    // connection sends comes back to it with "world" in front.
    auto call = [&sh](const std::string& body, std::function<void(base::Result<nlohmann::json>)> done) {
      sh.CallPageFunction("main", body, std::move(done));
    };
    // Once the page has loaded (an unpaired computer shows the welcome screen).
    WatchPage(sh, [](const PageView& v) { return v.heading == "Welcome to Quenlor"; }, [&, call] {
    call(R"(
      const q = window.__QUENLOR__;
      const seen = [];
      window.__forward = { seen };
      const ch = q.channel(async (m) => {
        const b = new Uint8Array(m);
        seen.push(b[0]);
        if (b[0] !== 2) return;
        const reply = new Uint8Array(b.length + 5);
        reply.set(b.slice(0, 5));
        reply.set(new TextEncoder().encode("world"), 5);
        reply.set(b.slice(5), 10);
        await q.invokeBytes("tcp_send", reply);
      });
      return await q.invoke("tcp_listen", { port: 0, onEvent: ch });)",
         [&](base::Result<nlohmann::json> r) {
           if (!r || !r->contains("port")) {
             ADD_FAILURE() << (r ? r->dump() : r.error().message());
             return sh.Exit(1);
           }
           answered = r->dump();
           int port = (*r)["port"].get<int>();
           peer = std::thread([&sh, &echoed, port] {
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             timeval limit{30, 0};  // a page that never answers fails the test instead of hanging it
             setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(static_cast<uint16_t>(port));
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, "hello", 5) == 5) {
               char buf[64];
               while (echoed.size() < 10) {
                 ssize_t n = read(fd, buf, sizeof buf);
                 if (n <= 0) break;
                 echoed.append(buf, static_cast<size_t>(n));
               }
             }
             close(fd);
             sh.RunOnMain([&sh] { sh.Exit(0); });
           });
         });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (peer.joinable()) peer.join();
  EXPECT_NE(answered.find("\"server\""), std::string::npos) << answered;
  EXPECT_EQ(echoed, "worldhello");
}

TEST(DesktopApp, TheWelcomeScreenShowsTheFailureOfASignInRequest) {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;  // not paired: the welcome screen shows
  // The service's address answers nothing.
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("config/config.toml"), "api_url = \"" + closed.URL() + "\"\n"));
  Options opts;
  opts.tray = false;
  nlohmann::json sent;
  PageView seen;
  opts.after_setup = [&](shell::Shell& sh) {
    WatchPage(sh, [](const PageView& v) { return v.heading == "Welcome to Quenlor"; }, [&] {
      // What the command answers when called as the form calls it, then the
      // form filled in and sent as a user would.
      sh.CallPageFunction("main", R"(
        let answer = null;
        try { await window.__QUENLOR__.invoke("start_email_login", { email: "ada@example.com" }); }
        catch (e) { answer = String(e); }
        const field = document.getElementById("sign-in-email");
        field.value = " ada@example.com ";
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.form.requestSubmit();
        return answer;)",
                          [&](base::Result<nlohmann::json> r) {
                            if (!r) {
                              ADD_FAILURE() << r.error().message();
                              return sh.Exit(1);
                            }
                            sent = *r;
                            WatchPage(
                                sh,
                                [&](const PageView& v) {
                                  seen = v;
                                  return !v.error.empty();
                                },
                                [&sh] { sh.Exit(0); });
                          });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  // The service behind the command is not there: its failure text shows
  // unchanged under the form.
  ASSERT_TRUE(sent.is_string()) << sent.dump();
  EXPECT_EQ(seen.error, sent.get<std::string>());
  EXPECT_EQ(seen.heading, "Welcome to Quenlor");
}

TEST(DesktopApp, TheRealProgramRunsTheRealAgentAndASecondStartHandsOver) {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;
  // The model server that the agent's start asks for is downloaded from nowhere.
  testsupport::NoOutsideHosts outside;
  testsupport::ClosedPort closed;
  home.Pair(closed.URL());
  testsupport::ScopedEnv no_override("QUENLOR_AGENT_PATH", nullptr);

  ProgramErr err(home.dir);
  base::Command cmd;
  cmd.program = QUENLOR_DESKTOP_BIN;
  cmd.err = err.Stdio();
  auto first = base::Process::Start(cmd);
  ASSERT_TRUE(first) << first.error().message();
  // The agent beside the program starts with the configuration file and
  // writes its first records into the supervisor's log.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return home.AgentLog().find("agent starting") != std::string::npos; }, 60s))
      << home.AgentLog();
  EXPECT_NE(home.AgentLog().find("[supervisor] persisting agent logs to "), std::string::npos);

  auto second = base::Process::Start(cmd);
  ASSERT_TRUE(second) << second.error().message();
  auto ended = second->WaitFor(30s);
  ASSERT_TRUE(ended) << "the second start did not hand over";
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(first->TryWait()) << "the first instance ended";

  EXPECT_TRUE(err.WaitSetUpEnded()) << err.Text();
  auto status = first->Terminate(10s);
  EXPECT_NE(status.signal, 0);
}

// The real program unpacked as a bundle, with the assistant bridge beside it:
// the agent it starts learns where the bundle's resources and the bridge lie.
TEST(DesktopApp, TheAgentIsToldWhereTheBundlesResourcesAndTheClaudeBridgeLie) {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;
  testsupport::NoOutsideHosts outside;
  testsupport::ClosedPort closed;
  home.Pair(closed.URL());
  const std::string bundle = home.dir.Join("bundle");
  ASSERT_TRUE(base::MkdirAll(bundle + "/claude-bridge"));
  ASSERT_TRUE(base::WriteFileAtomic(bundle + "/claude-bridge/bridge.mjs", ""));
  const std::string program = bundle + "/quenlor";
  if (::link(QUENLOR_DESKTOP_BIN, program.c_str()) != 0) {
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(QUENLOR_DESKTOP_BIN, program, ec)) << ec.message();
  }
  // A stand-in agent that writes down its environment and waits.
  const std::string agent = home.dir.Join("fake-agent");
  const std::string env_file = home.dir.Join("agent-env");
  ASSERT_TRUE(base::WriteFileAtomic(agent,
                                    "#!/bin/sh\n"
                                    "env > '" + env_file + ".tmp' && mv '" + env_file + ".tmp' '" + env_file + "'\n"
                                    "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                                    "exec cat > /dev/null\n",
                                    0755));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);
  testsupport::ScopedEnv no_resources("QUENLOR_RESOURCES", nullptr);
  testsupport::ScopedEnv no_bridge("QUENLOR_CLAUDE_BRIDGE", nullptr);

  ProgramErr err(home.dir);
  base::Command cmd;
  cmd.program = program;
  cmd.err = err.Stdio();
  auto app = base::Process::Start(cmd);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(env_file); }, 60s)) << home.AgentLog();
  const std::string env = base::ReadFile(env_file).value_or("");
  EXPECT_NE(env.find("\nQUENLOR_RESOURCES=" + bundle + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQUENLOR_CLAUDE_BRIDGE=" + bundle + "/claude-bridge/bridge.mjs\n"), std::string::npos) << env;
  const std::string logged = "[info] claude bridge: " + bundle + "/claude-bridge/bridge.mjs";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return home.AgentLog().find(logged) != std::string::npos; }, 30s))
      << home.AgentLog();
  EXPECT_TRUE(err.WaitSetUpEnded()) << err.Text();
  auto status = app->Terminate(10s);
  EXPECT_NE(status.signal, 0);
}

// The page opens "ctl" on its link to the real agent and pings.
void PageTalksToTheAgent() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;
  testsupport::ClosedPort closed;
  home.Pair(closed.URL());
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);

  // The page opens "ctl" and pings, in one send of two frames.
  v1::CtlRequest ping;
  ping.set_req_id(5);
  ping.mutable_ping();
  const std::string out =
      local_client::EncodeFrame(2, 1, "ctl") + local_client::EncodeFrame(3, 1, ping.SerializeAsString());
  nlohmann::json out_bytes = nlohmann::json::array();
  for (unsigned char c : out) out_bytes.push_back(c);
  // Connects once the agent listens, then reports what its channels heard.
  const std::string script =
      "const Q = window.__QUENLOR__;"
      "if (!window.__link) {"
      "  window.__frames = []; window.__closed = [];"
      "  const onFrame = Q.channel(b => window.__frames.push(Array.from(new Uint8Array(b))));"
      "  const onClose = Q.channel(m => window.__closed.push(m));"
      "  try { window.__welcome = await Q.invoke('local_connect', {onFrame, onClose}); }"
      "  catch (e) { return {error: String(e)}; }"
      "  window.__link = true;"
      "  await Q.invokeBytes('local_send', new Uint8Array(" + out_bytes.dump() + "));"
      "}"
      "return {welcome: window.__welcome, frames: window.__frames};";

  Options opts;
  opts.tray = false;
  nlohmann::json seen;
  std::optional<v1::CtlResponse> answer;
  opts.after_setup = [&](shell::Shell& sh) {
    PollPage(
        sh, script,
        [&](const nlohmann::json& r) {
          if (!r.is_object()) return false;
          seen = r;
          for (const auto& f : r.value("frames", nlohmann::json::array())) {
            std::string bytes;
            for (const auto& b : f) bytes.push_back(static_cast<char>(b.get<int>()));
            v1::CtlResponse resp;
            if (bytes.size() > 9 && bytes[4] == 3 && resp.ParseFromString(bytes.substr(9))) answer = resp;
          }
          return answer.has_value();
        },
        [&sh] { sh.Exit(0); });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0) << seen.dump();
  ASSERT_TRUE(answer) << seen.dump();
  EXPECT_EQ(answer->req_id(), 5u);
  EXPECT_TRUE(answer->has_ok());
  ASSERT_TRUE(seen["welcome"].is_string()) << seen.dump();
  auto welcome = nlohmann::json::parse(seen["welcome"].get<std::string>());
  EXPECT_EQ(welcome["apiUrl"], closed.URL()) << welcome;
  EXPECT_TRUE(welcome.contains("version")) << welcome;
  // The acknowledgement of the open came first, as the agent framed it.
  ASSERT_FALSE(seen["frames"].empty());
  EXPECT_EQ(seen["frames"][0], nlohmann::json::array({0, 0, 0, 5, 2, 0, 0, 0, 1}));
}

TEST(DesktopApp, ThePageTalksToTheRealAgentThroughItsLocalLink) {
  // In a process of its own: the application registers on a session bus of
  // its own, which one process can do only once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PageTalksToTheAgent();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quenlor::desktop::app
