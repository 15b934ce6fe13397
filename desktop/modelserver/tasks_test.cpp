// The model-server tasks that follow the agent and the application's start,
// and the check loop.
#include <sys/stat.h>

#include "desktop/modelserver/check_fixture.h"
#include "desktop/toolchain/ollama.h"

namespace quenlor::desktop::modelserver::testing {
namespace {

class ModelServerTasksTest : public OllamaUpdaterTest {
 protected:
  bool LogHasPrefix(const std::string& prefix) {
    for (const auto& l : Log()) {
      if (base::HasPrefix(l, prefix) && base::HasSuffix(l, "\n")) return true;
    }
    return false;
  }
};

TEST_F(ModelServerTasksTest, EnsureWithoutAServerDoesNothing) {
  updater().EnsureModelServer();
  EXPECT_FALSE(llm_->HoldsRunning());
  EXPECT_TRUE(host_.server().Requests().empty());
}

TEST_F(ModelServerTasksTest, EnsureServesACurrentServerWithoutAnUpdate) {
  InstallLive(Spec("0.40.11"));
  host_.AddRelease("0.40.11", Spec("0.40.11"));
  updater().EnsureModelServer();
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_TRUE(host_.server().Requests().empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return modelserver::OllamaAlive(port_); }));
}

TEST_F(ModelServerTasksTest, EnsureRaisesAnOldServerToThePinnedVersion) {
  InstallLive(Spec("0.39.2"));
  host_.AddRelease("0.40.11", Spec("0.40.11"));
  updater().EnsureModelServer();
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_TRUE(LogHasPrefix("[llm] Ollama updated to 0.40.11"));
  EXPECT_EQ(jobs_, 0);
}

TEST_F(ModelServerTasksTest, EnsureServesEvenWhenTheUpdateFails) {
  InstallLive(Spec("0.39.2"));
  updater().EnsureModelServer();
  EXPECT_EQ(OllamaVersion(), "0.39.2");
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_EQ(Log(), std::vector<std::string>{"[llm] Ollama update to 0.40.11 failed: download ollama\n"});
}

TEST_F(ModelServerTasksTest, UpdateOnRequestLogsTheOutcome) {
  InstallLive(Spec("0.40.11"));
  SetLatest("v0.40.11", kToday - 9);
  updater().UpdateOnRequest();
  SetLatest("v0.41.0", kToday);
  host_.SetCompat(nlohmann::json{{"bad", {{"0.41.0", "it drops tools"}}}});
  updater().UpdateOnRequest();
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "[llm] requested Ollama update: UpToDate\n",
                       "[llm] requested Ollama update failed: Ollama 0.41.0 is known to break Quenlor (it drops "
                       "tools); keeping 0.40.11\n",
                   }));
}

TEST_F(ModelServerTasksTest, AutoStart) {
  // Not installed: nothing.
  updater().AutoStart();
  EXPECT_FALSE(llm_->HoldsRunning());
  EXPECT_TRUE(Log().empty());

  // Installed, and something already answers on the port: nothing either.
  InstallLive(Spec("0.40.11"));
  {
    testsupport::OllamaStandinServer other(Spec("0.40.11"), store::OllamaModelsDir(), port_);
    ASSERT_TRUE(other.ok());
    updater().AutoStart();
    EXPECT_FALSE(llm_->HoldsRunning());
  }

  // Installed and silent: started, through Start (the port allowance first).
  int allowed = 0;
  updater_.reset();
  modelserver::Llm::Deps ld;
  ld.port = port_;
  ld.config_dir = [this] { return tmp_.path(); };
  ld.allow_model_server_port = [&] { ++allowed; };
  llm_ = std::make_unique<modelserver::Llm>(std::move(ld));
  updater().AutoStart();
  EXPECT_EQ(allowed, 1);
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return modelserver::OllamaAlive(port_); }));
  llm_->StopAndWait();

  // A server that can't be run: the failure is logged.
  ASSERT_EQ(::chmod(base::JoinPath(store::OllamaDir(), "bin/ollama").c_str(), 0600), 0);
  updater().AutoStart();
  EXPECT_FALSE(llm_->HoldsRunning());
  EXPECT_EQ(Log(), std::vector<std::string>{"[llm] auto-start failed: spawn ollama serve\n"});
}

TEST_F(ModelServerTasksTest, LoopLogsAFailedCheckAndEndsOnStop) {
  InstallLive(Spec("0.40.11"));
  OllamaReleaseHost::Latest not_json;
  not_json.tag = "v0.41.0";
  not_json.api_not_json = true;
  host_.SetLatest(not_json);
  auto d = MakeDeps();
  d.first_check = std::chrono::seconds(0);
  Updater u(d);
  u.StartLoop();
  u.StartLoop();  // one loop only
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Log().empty(); }));
  u.Stop();  // ends the hour's pause at once
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(LogHasPrefix("[llm] Ollama update check failed: ")) << Log()[0];
  EXPECT_EQ(host_.server().RequestsTo("GET", "/repos/ollama/ollama/releases/latest").size(), 1u);
}

// A server whose --version says nothing has no version to trust: it is
// raised to the pinned one.
TEST_F(ModelServerTasksTest, EnsureRaisesAServerWithoutAVersion) {
  InstallLive(Spec("0.40.11"));
  const std::string exe = base::JoinPath(store::OllamaDir(), "bin/ollama");
  ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\nexit 0\n", 0755));
  EXPECT_EQ(OllamaVersion(), std::nullopt);
  host_.AddRelease("0.40.11", Spec("0.40.11"));
  updater().EnsureModelServer();
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_TRUE(LogHasPrefix("[llm] Ollama updated to 0.40.11"));
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_FALSE(host_.server().RequestsTo("GET", "/ollama/ollama/releases/download/v0.40.11/*").empty());
}

// After the application's stop, no server is started.
TEST_F(ModelServerTasksTest, EnsureAfterTheStopStartsNothing) {
  InstallLive(Spec("0.40.11"));
  updater().Stop();
  updater().EnsureModelServer();
  EXPECT_FALSE(llm_->HoldsRunning());
  EXPECT_FALSE(modelserver::OllamaAlive(port_));
}

// The pause after a busy server is its own: with it short and the others
// an hour, the busy test comes round again.
TEST_F(ModelServerTasksTest, LoopChecksABusyServerAgainAfterItsPause) {
  InstallLive(Spec("0.40.11"));
  SetLatest("v0.41.0", kToday - 9);
  testsupport::OllamaStandinServer live(Spec("0.40.11", {"busy"}), store::OllamaModelsDir(), port_);
  ASSERT_TRUE(live.ok());
  auto ps_requests = [&] {
    size_t n = 0;
    for (const auto& r : live.Requests()) n += r.method == "GET" && r.path == "/api/ps";
    return n;
  };
  auto d = MakeDeps();
  d.first_check = std::chrono::seconds(0);
  d.after_busy = std::chrono::seconds(0);
  d.after_done = d.after_error = std::chrono::hours(1);
  Updater u(d);
  u.StartLoop();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ps_requests() >= 2; }, std::chrono::seconds(30)));
  u.Stop();
  EXPECT_TRUE(Log().empty()) << (Log().empty() ? std::string() : Log().front());
}

}  // namespace
}  // namespace quenlor::desktop::modelserver::testing
