// The local model server as the running application serves it: the page's
// model commands and events through the bridge, an install from a loopback
// release host, the stand-in server started, pulled into, restarted at the
// agent's request and stopped with the agent and with the application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/modelserver/updater.h"
#include "desktop/shell/shell.h"
#include "desktop/store/store.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/on_exit.h"
#include "pkg/base/strings.h"
#include "testsupport/child_processes.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// The children of this process that serve models (a command line with the
// word "serve"): the model server the application runs.
std::vector<int64_t> ServerChildren() { return testsupport::ChildrenWithWord("serve"); }

// The model page: the page's driver with the model events it heard.
class ModelPage : public PageDriver {
 public:
  using PageDriver::PageDriver;

  // Waits until the page has loaded, then listens to the model events.
  bool Listen() {
    return testsupport::WaitUntil(
        [&] {
          return Run(R"JS(
            const Q = window.__QUENLOR__;
            if (!Q || document.readyState !== "complete") return false;
            if (!window.__llm) {
              window.__llm = {progress: [], pull: []};
              await Q.listen("llm://progress", (e) => window.__llm.progress.push(e.payload));
              await Q.listen("llm://pull", (e) => window.__llm.pull.push(e.payload));
            }
            return true;)JS") == Json(true);
        },
        60s);
  }

  // The model events the page heard so far: {"progress": [...], "pull": [...]}.
  Json Events() { return Run("return window.__llm;"); }

  // The status the page gets, once it satisfies want.
  bool StatusBecomes(const std::function<bool(const Json&)>& want, Json* last) {
    return testsupport::WaitUntil(
        [&] {
          *last = Invoke("llm_status");
          return last->contains("ok") && want((*last)["ok"]);
        },
        30s);
  }
};

// The application with the model server's stand-in: everything a page sees.
void ModelServerFollowsThePageAndTheAgent() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  // Staging folders in a temporary folder of this test's own.
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);

  // A paired computer whose agent starts with the application. The agent
  // stand-in asks for a restart of the model server for every line written
  // to its pipe.
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  // Its forwards allow one port, not the model server's.
  const std::string config_file = home.config_dir + "/config.toml";
  const std::string forwards_without_the_port =
      "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n\n[forward]\nallowed_ports = [3000]\n";
  ASSERT_TRUE(base::WriteFileAtomic(config_file, forwards_without_the_port));
  const std::string starts = home.dir.Join("agent-starts");
  auto agent_starts = [&] { return base::Split(base::ReadFile(starts).value_or(""), '\n').size() - 1; };
  const std::string pipe = home.dir.Join("agent-pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string agent = home.dir.Join("fake-agent");
  ASSERT_TRUE(
      base::WriteFileAtomic(agent,
                            "#!/bin/sh\n"
                            "echo started >> '" +
                                starts +
                                "'\n"
                                "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                                "while :; do\n"
                                "  while read -r line; do echo 'level=INFO msg=ollama_restart_requested'; done < '" +
                                pipe +
                                "'\n"
                                "done\n",
                            0755));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  testsupport::OllamaReleaseHost releases;
  releases.AddRelease("0.40.11", {});
  // The model library's site is down: nothing listens on its port.
  testsupport::ClosedPort library_site;
  toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = releases.base_url();
  hosts.library = library_site.URL();
  testsupport::HeldPort port;

  Options opts;
  opts.model_server_port = port.Port();
  opts.model_server_hosts = hosts;
  std::thread driver;
  int64_t last_server = 0;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<ModelPage>(sh)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      ASSERT_TRUE(page->Listen());
      const std::string endpoint = "http://127.0.0.1:" + std::to_string(port.Port());

      // Nothing installed: the status says so, in its members' order.
      Json status = page->Invoke("llm_status");
      ASSERT_TRUE(status.contains("ok")) << status.dump();
      EXPECT_EQ(status["ok"],
                Json({{"installed", false}, {"serving", false}, {"endpoint", endpoint}, {"port", port.Port()}}));
      // The start lets the agent's forwards reach the model server (even
      // when there is nothing to start): the agent's own start allowed it,
      // but the list lost it since; the start adds it back and restarts the
      // agent once.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return agent_starts() == 1; }, 30s));
      ASSERT_TRUE(base::WriteFileAtomic(config_file, forwards_without_the_port));
      EXPECT_EQ(page->Invoke("llm_start"), Json({{"err", "Ollama is not installed"}}));
      EXPECT_NE(base::ReadFile(config_file).value_or("").find("11434"), std::string::npos);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return agent_starts() == 2; }, 30s));

      // The install from the release host answers at once and ends with
      // its "done" event.
      EXPECT_EQ(page->Invoke("llm_install"), Json({{"ok", nullptr}}));
      Json events;
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            events = page->Events();
            const Json& p = events["progress"];
            return !p.empty() && p.back().value("done", false);
          },
          60s))
          << events.dump();
      const Json& progress = events["progress"];
      ASSERT_GE(progress.size(), 2u) << progress.dump();
      EXPECT_EQ(progress.back(),
                Json({{"phase", "done"}, {"pct", 1.0}, {"message", ""}, {"done", true}, {"error", nullptr}}));
      for (size_t i = 0; i + 1 < progress.size(); i++) {
        EXPECT_FALSE(progress[i]["done"].get<bool>()) << progress.dump();
        EXPECT_NE(progress[i]["phase"], "done") << progress.dump();
      }
      ASSERT_TRUE(page->StatusBecomes([](const Json& s) { return s["installed"] == true; }, &status)) << status.dump();

      // Started from the page, it serves.
      EXPECT_EQ(page->Invoke("llm_start"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(page->StatusBecomes([](const Json& s) { return s["serving"] == true; }, &status)) << status.dump();
      EXPECT_EQ(agent_starts(), 2u);  // allowed already: no restart
      ASSERT_EQ(ServerChildren().size(), 1u);
      const int64_t first = ServerChildren()[0];

      // A pull's events end with the finished one, and the model is listed
      // until it is deleted.
      EXPECT_EQ(page->Invoke("llm_pull", {{"name", "tinymodel"}}), Json({{"ok", nullptr}}));
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            events = page->Events();
            const Json& p = events["pull"];
            return !p.empty() && p.back().value("done", false);
          },
          30s))
          << events.dump();
      const Json& pull = events["pull"];
      ASSERT_GE(pull.size(), 2u) << pull.dump();
      EXPECT_EQ(pull.back(), Json({{"name", "tinymodel"}, {"status", "done"}, {"pct", 1.0}, {"done", true}}));
      for (const auto& e : pull) EXPECT_EQ(e["name"], "tinymodel");
      auto names = [&] {
        std::vector<std::string> out;
        Json models = page->Invoke("llm_models");
        EXPECT_TRUE(models.contains("ok") && models["ok"].is_array()) << models.dump();
        if (!models.contains("ok") || !models["ok"].is_array()) return out;
        for (const auto& m : models["ok"]) {
          EXPECT_TRUE(m.contains("size") && m["size"].is_number_unsigned()) << m.dump();
          out.push_back(m.value("name", ""));
        }
        return out;
      };
      const auto listed = names();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_TRUE(listed[0].starts_with("tinymodel")) << listed[0];
      EXPECT_EQ(page->Invoke("llm_delete", {{"name", listed[0]}}), Json({{"ok", nullptr}}));
      EXPECT_TRUE(names().empty());
      Json missing = page->Invoke("llm_delete", {{"name", "absent:latest"}});
      EXPECT_TRUE(missing.contains("err") && !missing["err"].get<std::string>().empty()) << missing.dump();

      // The agent's request restarts the server: another child serves.
      {
        const int fd = open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "restart\n", 8), 8);
        close(fd);
      }
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            auto now = ServerChildren();
            return now.size() == 1 && now[0] != first;
          },
          30s));
      ASSERT_TRUE(page->StatusBecomes([](const Json& s) { return s["serving"] == true; }, &status)) << status.dump();

      // Stopped from the page, it ends.
      EXPECT_EQ(page->Invoke("llm_stop"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(testsupport::WaitUntil([] { return ServerChildren().empty(); }, 30s));
      ASSERT_TRUE(page->StatusBecomes([](const Json& s) { return s["serving"] == false; }, &status)) << status.dump();

      // It stops with the agent, and serves again when the agent starts.
      EXPECT_EQ(page->Invoke("llm_start"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(testsupport::WaitUntil([] { return ServerChildren().size() == 1; }, 30s));
      EXPECT_EQ(page->Invoke("agent_stop"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(testsupport::WaitUntil([] { return ServerChildren().empty(); }, 30s));
      EXPECT_EQ(page->Invoke("agent_start"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(testsupport::WaitUntil([] { return ServerChildren().size() == 1; }, 30s));
      ASSERT_TRUE(page->StatusBecomes([](const Json& s) { return s["serving"] == true; }, &status)) << status.dump();
      last_server = ServerChildren()[0];

      // With the library site down, the built-in list.
      Json library = page->Invoke("llm_library", {{"query", "  "}});
      ASSERT_TRUE(library.contains("ok")) << library.dump();
      EXPECT_EQ(library["ok"]["offline"], true);
      ASSERT_EQ(library["ok"]["models"].size(), 6u) << library.dump();
      EXPECT_EQ(library["ok"]["models"][0]["name"], "qwen2.5");
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  // The server ended with the application, and was reaped.
  ASSERT_NE(last_server, 0);
  EXPECT_TRUE(ServerChildren().empty());
  errno = 0;
  EXPECT_EQ(kill(static_cast<pid_t>(last_server), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(DesktopModels, TheModelServerFollowsThePageAndTheAgent) { InOwnProcess(ModelServerFollowsThePageAndTheAgent); }

// Whether the telemetry spool holds an event of the name whose properties
// hold every member of want (each line a record with its "event").
bool SpoolHasEvent(const std::string& config_dir, const std::string& name, const Json& want) {
  const std::string spool = config_dir + "/telemetry/spool";
  for (const auto& file : base::ListNames(spool).value_or(std::vector<std::string>{})) {
    const std::string text = base::ReadFile(spool + "/" + file).value_or("");
    for (const std::string& line : base::Split(text, '\n')) {
      auto record = base::ParseJSON(line);
      if (!record || !record->is_object() || !record->contains("event")) continue;
      const Json& event = (*record)["event"];
      if (!event.is_object() || event.value("name", "") != name) continue;
      const auto props = event.find("props");
      if (props == event.end() || !props->is_object()) continue;
      bool all = true;
      for (const auto& [k, v] : want.items()) all = all && props->contains(k) && (*props)[k] == v;
      if (all) return true;
    }
  }
  return false;
}

// An older server in the toolchain is started with the application, then
// proved and replaced by the pinned version when the agent starts.
void AnOutdatedServerIsRaisedWhenTheAgentStarts() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  WaitingAgent agent(home);
  ASSERT_TRUE(agent.ok());

  testsupport::OllamaStandinSpec old;
  old.version = "0.39.2";
  testsupport::WriteOllamaFolder(store::OllamaDir(), old);
  ASSERT_EQ(modelserver::OllamaVersion(), "0.39.2");
  testsupport::OllamaReleaseHost releases;
  releases.AddRelease("0.40.11", {});
  toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = hosts.library = releases.base_url();
  testsupport::HeldPort port;

  // The running server's version, from its command line.
  auto serving_version = []() -> std::string {
    auto children = ServerChildren();
    if (children.size() != 1) return "";
    auto words = testsupport::CommandLine(children[0]);
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] == "--standin-version") return words[i + 1];
    }
    return "?";
  };
  Options opts;
  opts.model_server_port = port.Port();
  opts.model_server_hosts = hosts;
  std::thread watcher;
  bool raised = false;
  opts.after_setup = [&](shell::Shell& sh) {
    watcher = std::thread([&, sh = &sh] {
      raised = testsupport::WaitUntil(
          [&] {
            return SpoolHasEvent(home.config_dir, "ollama_update_check", {{"version", "0.40.11"}, {"ok", true}}) &&
                   modelserver::OllamaVersion() == "0.40.11" && serving_version() == "0.40.11" &&
                   !base::FileExists(store::ToolchainDir() + "/ollama.prev");
          },
          90s);
      sh->RunOnMain([sh] { sh->Exit(0); });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(raised) << "installed " << modelserver::OllamaVersion().value_or("none") << ", serving "
                      << serving_version();
  EXPECT_TRUE(ServerChildren().empty());
}

TEST(DesktopModels, AnOutdatedServerIsRaisedWhenTheAgentStarts) {
  InOwnProcess(AnOutdatedServerIsRaisedWhenTheAgentStarts);
}

// The application exits while a pull waits for an answer that does not
// come: the exit completes, the pull's job is released before the jobs'
// count goes, and nothing waits for the answer.
void ExitDuringASlowPull() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ClosedPort closed;
  toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = hosts.library = closed.URL();

  // A model server whose pull answers once the test ends.
  testsupport::StandIn server;
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  server.Route("POST", "/api/pull", [&](const testsupport::StandIn::Request&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return answer; });
    return testsupport::StandIn::Reply(200, "{\"status\":\"success\"}\n");
  });
  // The server stops (joining the handler) before what the handler uses goes.
  struct AnswerAtEnd {
    testsupport::StandIn& server;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& answer;
    ~AnswerAtEnd() {
      {
        std::lock_guard lk(mu);
        answer = true;
      }
      cv.notify_all();
      server.Stop();
    }
  } answer_at_end{server, mu, cv, answer};

  Options opts;
  opts.model_server_port = server.Port();
  opts.model_server_hosts = hosts;
  std::thread driver;
  bool pulling = false;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<ModelPage>(sh)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      ASSERT_TRUE(page->Listen());
      EXPECT_EQ(page->Invoke("llm_pull", {{"name", "slow"}}), Json({{"ok", nullptr}}));
      pulling = testsupport::WaitUntil([&] { return !server.RequestsTo("POST", "/api/pull").empty(); }, 30s);
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(pulling);
}

TEST(DesktopModels, ExitDuringASlowPull) { InOwnProcess(ExitDuringASlowPull); }

}  // namespace
}  // namespace quenlor::desktop::app
