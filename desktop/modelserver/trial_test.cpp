// The update trial with real release archives of the stand-in server from
// the loopback release host, the live server run by Llm on a port of its
// own, and the contract checks between them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/modelserver/check_fixture.h"
#include "desktop/modelserver/contract.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/fd.h"
#include "testsupport/standin.h"

namespace quenlor::desktop::modelserver::testing {
namespace {

class OllamaTrialTest : public OllamaUpdaterTest {
 protected:
  /// Starts the live server from the toolchain and waits until it answers.
  void ServeLive() {
    ASSERT_TRUE(llm_->SpawnServe());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return modelserver::OllamaAlive(port_); }));
  }
  /// What the server on the live port says its version is.
  std::string LiveVersion() {
    auto doc = modelserver::GetJson(llm_->base_url(), "/api/version");
    return doc && doc->is_object() && doc->contains("version") ? doc->at("version").dump() : "";
  }
  bool LogHas(const std::string& line) {
    for (const auto& l : Log()) {
      if (l == line) return true;
    }
    return false;
  }
  nlohmann::json Props(const std::string& version, bool ok, const std::string& failed, bool baseline) {
    return {{"name", "ollama_update_check"},
            {"props", {{"version", version}, {"ok", ok}, {"failed", failed}, {"baseline", baseline}}}};
  }
  bool StagingGone(const std::string& version) { return !base::ExistsNoFollow(toolchain::StagingDir(version)); }
};

TEST_F(OllamaTrialTest, PassingReleaseIsSwappedInAndServes) {
  InstallLive(Spec("0.40.11"));
  testsupport::AddStoreModel(store::OllamaModelsDir(), "llama3.2:1b");
  // A temporary model that an earlier run left behind.
  testsupport::AddStoreModel(store::OllamaModelsDir(), "quenlor-update-check-1:latest");
  ServeLive();
  const int64_t old_pid = llm_->HeldPid();
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(store::ToolchainDir(), "ollama-rejected"), "0.40.12 19990"));

  auto st = updater().Trial("0.41.0");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(OllamaVersion(), "0.41.0");
  EXPECT_EQ(Marker(), "");
  EXPECT_FALSE(PrevExists());
  EXPECT_TRUE(StagingGone("0.41.0"));
  EXPECT_TRUE(llm_->HoldsRunning()) << "it served before, so it serves after";
  EXPECT_NE(llm_->HeldPid(), old_pid);
  EXPECT_EQ(LiveVersion(), "\"0.41.0\"");
  EXPECT_TRUE(LogHas("[llm] Ollama updated to 0.41.0\n"));
  EXPECT_EQ(Events(), std::vector<nlohmann::json>{Props("0.41.0", true, "", true)});
  EXPECT_EQ(modelserver::CountModelManifests(store::OllamaModelsDir()), 1u) << "the leftover went";
  EXPECT_EQ(jobs_, 0);
  EXPECT_EQ(jobs_started_, 1);
}

TEST_F(OllamaTrialTest, RegressionIsRememberedAndTheLiveServerKept) {
  InstallLive(Spec("0.40.11"));
  testsupport::AddStoreModel(store::OllamaModelsDir(), "llama3.2:1b");
  ServeLive();
  const int64_t pid = llm_->HeldPid();
  host_.AddRelease("0.41.0", Spec("0.41.0", {"tags", "openai_models"}));

  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(toolchain::OuterMessage(st.error()), "kept the current Ollama");
  EXPECT_EQ(st.error().message(),
            "kept the current Ollama: Ollama 0.41.0 failed Quenlor's checks: tags, openai_models");
  EXPECT_EQ(Marker(), "0.41.0 20000");
  EXPECT_EQ(llm_->HeldPid(), pid);
  EXPECT_TRUE(llm_->HoldsRunning());
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_FALSE(PrevExists());
  EXPECT_TRUE(StagingGone("0.41.0"));
  EXPECT_EQ(Events(), std::vector<nlohmann::json>{Props("0.41.0", false, "tags,openai_models", true)});
  EXPECT_EQ(jobs_, 0);
  // The rejection keeps an unforced check off the release.
  SetLatest("v0.41.0", kToday - 9);
  auto r = updater().Check(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, Outcome::Kind::kUpToDate);
}

TEST_F(OllamaTrialTest, FailuresTheLiveServerSharesAreNoRegression) {
  InstallLive(Spec("0.40.11", {"ps"}));
  ServeLive();
  host_.AddRelease("0.41.0", Spec("0.41.0", {"ps"}));
  auto st = updater().Trial("0.41.0");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Events(), std::vector<nlohmann::json>{Props("0.41.0", true, "", true)});
}

TEST_F(OllamaTrialTest, WithoutALiveServerEveryFailureCountsAndNothingIsLeftRunning) {
  InstallLive(Spec("0.40.11", {"ps"}));
  host_.AddRelease("0.41.0", Spec("0.41.0", {"ps"}));
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kept the current Ollama: Ollama 0.41.0 failed Quenlor's checks: ps");
  EXPECT_EQ(Events(), std::vector<nlohmann::json>{Props("0.41.0", false, "ps", false)});

  host_.AddRelease("0.41.1", Spec("0.41.1"));
  st = updater().Trial("0.41.1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(OllamaVersion(), "0.41.1");
  EXPECT_EQ(Marker(), "") << "a success deletes the rejection";
  EXPECT_FALSE(llm_->HoldsRunning()) << "started for the confirmation only";
  EXPECT_FALSE(modelserver::OllamaAlive(port_));
  EXPECT_EQ(jobs_, 0);
}

TEST_F(OllamaTrialTest, CandidateThatNeverStartsIsRejected) {
  InstallLive(Spec("0.40.11"));
  ServeLive();
  const int64_t pid = llm_->HeldPid();
  host_.AddRelease("0.41.0", Spec("0.41.0", {"no_start"}));
  // Attempts that would outlast the test: only the candidate's exit can
  // end the readiness wait.
  auto d = MakeDeps();
  d.timing.ready_attempts = 1000000;
  updater_ = std::make_unique<Updater>(d);
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kept the current Ollama: Ollama 0.41.0 didn't start");
  EXPECT_EQ(Marker(), "0.41.0 20000");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(llm_->HeldPid(), pid);
  EXPECT_TRUE(StagingGone("0.41.0"));
  EXPECT_EQ(jobs_, 0);
}

TEST_F(OllamaTrialTest, FailedDownloadRemembersNothing) {
  InstallLive(Spec("0.40.11"));
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(toolchain::OuterMessage(st.error()), "download ollama");
  EXPECT_EQ(Marker(), "");
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_EQ(jobs_, 0);
  EXPECT_EQ(jobs_started_, 1);
}

// The live server lacks a text version, so the candidate's other version
// is no regression; once swapped in it names the wrong version.
TEST_F(OllamaTrialTest, NewServerWithAnotherVersionIsRolledBack) {
  InstallLive(Spec("0.40.11", {"version"}));
  ServeLive();
  const int64_t pid = llm_->HeldPid();
  host_.AddRelease("0.41.0", Spec("0.41.0", {"other_version"}));
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ollama 0.41.0 didn't start; kept the previous version");
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_FALSE(PrevExists());
  EXPECT_EQ(Marker(), "");
  EXPECT_TRUE(llm_->HoldsRunning()) << "the previous server runs again";
  EXPECT_NE(llm_->HeldPid(), pid);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return modelserver::OllamaAlive(port_); }));
  EXPECT_EQ(jobs_, 0);
}

// Someone else's server holds the live port: the new server can't bind it,
// ends, and is not confirmed by the other's answers.
TEST_F(OllamaTrialTest, NewServerThatEndsIsRolledBackWithoutAStart) {
  InstallLive(Spec("0.40.11"));
  testsupport::OllamaStandinServer other(Spec("0.40.11", {"version"}), store::OllamaModelsDir(), port_);
  ASSERT_TRUE(other.ok());
  host_.AddRelease("0.41.0", Spec("0.41.0", {"other_version"}));
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ollama 0.41.0 didn't start; kept the previous version");
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_FALSE(PrevExists());
  EXPECT_FALSE(llm_->HoldsRunning()) << "it did not run before";
}

TEST_F(OllamaTrialTest, OneTrialAtATime) {
  InstallLive(Spec("0.40.11"));
  ServeLive();
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  std::promise<void> entered, go_on;
  auto d = MakeDeps();
  auto inner = d.capture_event;
  d.capture_event = [&](std::string_view name, const nlohmann::json& props) {
    inner(name, props);
    entered.set_value();
    go_on.get_future().wait();
  };
  Updater first(d);
  base::Status first_result;
  std::thread t([&] { first_result = first.Trial("0.41.0"); });
  entered.get_future().wait();
  EXPECT_EQ(jobs_, 1);
  auto second = first.Trial("0.41.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an Ollama update is already running");
  EXPECT_EQ(jobs_, 1) << "the refused trial counts no job";
  go_on.set_value();
  t.join();
  EXPECT_TRUE(first_result) << first_result.error().message();
  EXPECT_EQ(jobs_, 0);
  // The flag is down again.
  host_.AddRelease("0.41.1", Spec("0.41.1"));
  EXPECT_TRUE(updater().Trial("0.41.1"));
}

/// The environment of the process whose OLLAMA_HOST is the address, as
/// "KEY=value" entries; empty when there is none.
std::vector<std::string> EnvironOfServerOn(const std::string& host) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto text = base::ReadFile(e.path().string() + "/environ", 1 << 20);
    if (!text) continue;
    auto entries = base::Split(*text, '\0');
    for (const auto& kv : entries) {
      if (kv == "OLLAMA_HOST=" + host) return entries;
    }
  }
  return {};
}

TEST_F(OllamaTrialTest, StopAbandonsTheTrialAndItsCandidate) {
  InstallLive(Spec("0.40.11"));
  host_.AddRelease("0.41.0", Spec("0.41.0", {"hang"}));
  testsupport::HeldPort held;
  const uint16_t port = held.Port();
  auto d = MakeDeps();
  d.candidate_port = [port]() -> base::Result<uint16_t> { return port; };
  Updater u(d);
  base::Status result;
  std::thread t([&] { result = u.Trial("0.41.0"); });
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return !(env = EnvironOfServerOn(host)).empty(); }, std::chrono::seconds(30)));
  EXPECT_NE(std::find(env.begin(), env.end(), "OLLAMA_NOPRUNE=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "OLLAMA_MODELS=" + store::OllamaModelsDir()), env.end());
  u.Stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the Ollama update was stopped");
  EXPECT_TRUE(EnvironOfServerOn(host).empty()) << "the candidate was killed";
  EXPECT_EQ(Marker(), "") << "a release that was not judged is not rejected";
  EXPECT_TRUE(StagingGone("0.41.0"));
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_EQ(jobs_, 0);
}

// The candidate's port is taken before it can bind it (here by a server
// that never answers): it ends saying so, and a fresh port is tried.
TEST_F(OllamaTrialTest, TakenCandidatePortIsRetried) {
  InstallLive(Spec("0.40.11"));
  ServeLive();
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  testsupport::OllamaStandinServer squatter(Spec("0.40.11", {"hang"}), tmp_.Join("other-models"));
  ASSERT_TRUE(squatter.ok());
  for (int taken : {1, 4}) {
    std::atomic<int> picks{0};
    std::vector<std::unique_ptr<testsupport::HeldPort>> fresh;
    auto d = MakeDeps();
    d.candidate_port = [&]() -> base::Result<uint16_t> {
      if (picks++ < taken) return squatter.port();
      return fresh.emplace_back(std::make_unique<testsupport::HeldPort>())->Port();
    };
    Updater u(d);
    auto st = u.Trial("0.41.0");
    if (taken == 1) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(picks, 2);
      EXPECT_EQ(OllamaVersion(), "0.41.0");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "kept the current Ollama: Ollama 0.41.0 didn't start");
      EXPECT_EQ(picks, 4) << "the first port and three fresh ones";
    }
  }
  EXPECT_EQ(jobs_, 0);
}

// The port answers (another server), while the candidate ended without a
// word in its log: the answers were not the candidate's, so a fresh port is
// tried before the release is refused.
TEST_F(OllamaTrialTest, AnsweringPortOfAnEndedCandidateIsRetried) {
  InstallLive(Spec("0.40.11"));
  host_.AddRelease("0.41.0", Spec("0.41.0", {"no_start"}));
  testsupport::OllamaStandinServer squatter(Spec("0.41.0"), tmp_.Join("other-models"));
  ASSERT_TRUE(squatter.ok());
  std::atomic<int> picks{0};
  std::vector<std::unique_ptr<testsupport::HeldPort>> fresh;
  auto d = MakeDeps();
  d.candidate_port = [&]() -> base::Result<uint16_t> {
    if (picks++ == 0) return squatter.port();
    return fresh.emplace_back(std::make_unique<testsupport::HeldPort>())->Port();
  };
  Updater u(d);
  auto st = u.Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kept the current Ollama: Ollama 0.41.0 didn't start");
  EXPECT_EQ(picks, 2) << "the answering port, then a silent one";
  EXPECT_TRUE(Events().empty()) << "the other server was not judged";
  EXPECT_EQ(OllamaVersion(), "0.40.11");
}

/// A live server that answers its version and holds every other request
/// until the test lets it go; records the paths asked for.
class HangingLiveServer {
 public:
  explicit HangingLiveServer(uint16_t port) : server_(testsupport::StandIn::Options{false, port}) {
    server_.Route("GET", "/api/version", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(200, R"({"version":"0.40.11"})");
    });
    server_.Route("*", "/*", [this](const testsupport::StandIn::Request&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return testsupport::StandIn::Reply(503);
    });
  }
  ~HangingLiveServer() {
    Release();
    server_.Stop();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  testsupport::StandIn& server() { return server_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  testsupport::StandIn server_;
};

// The baseline's requests hang on the live server: a stop ends them at
// once instead of after their time limits.
TEST_F(OllamaTrialTest, StopEndsTheChecksAtOnce) {
  InstallLive(Spec("0.40.11"));
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  HangingLiveServer live(port_);
  auto d = MakeDeps();
  d.timing.request = std::chrono::milliseconds(600000);
  Updater u(d);
  auto result = std::async(std::launch::async, [&] { return u.Trial("0.41.0"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !live.server().RequestsTo("GET", "/api/tags").empty(); },
                                     std::chrono::seconds(30)));
  u.Stop();
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  live.Release();
  EXPECT_TRUE(ended) << "the stop did not end the checks";
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the Ollama update was stopped");
  EXPECT_EQ(Marker(), "");
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_EQ(jobs_, 0);
}

// Starts asked for by others while the files are swapped wait for the new
// server: none of them runs the old files, which would spoil the update,
// or finds the files half swapped.
TEST_F(OllamaTrialTest, StartsDuringTheSwapWaitForTheNewServer) {
  InstallLive(Spec("0.40.11"));
  ServeLive();
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  std::atomic<bool> judged{false}, done{false};
  std::atomic<int> refused{0};
  auto d = MakeDeps();
  auto inner = d.capture_event;
  d.capture_event = [&](std::string_view name, const nlohmann::json& props) {
    inner(name, props);
    judged = true;
  };
  Updater u(d);
  // Asks for a start again and again from the moment the release is judged.
  std::thread starter([&] {
    while (!done) {
      if (judged && !llm_->SpawnServe()) ++refused;
      std::this_thread::yield();
    }
  });
  auto st = u.Trial("0.41.0");
  done = true;
  starter.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(OllamaVersion(), "0.41.0");
  EXPECT_EQ(LiveVersion(), "\"0.41.0\"");
  EXPECT_FALSE(PrevExists());
  EXPECT_EQ(refused, 0) << "a start ran into the half-swapped files";
}

// The new server is being confirmed when the application stops: the
// previous one is put back, but not started again.
TEST_F(OllamaTrialTest, StopDuringTheConfirmationStartsNoServer) {
  InstallLive(Spec("0.40.11", {"version"}));
  ServeLive();
  host_.AddRelease("0.41.0", Spec("0.41.0", {"other_version"}));
  auto d = MakeDeps();
  d.confirm_pause = std::chrono::hours(1);
  Updater u(d);
  auto result = std::async(std::launch::async, [&] { return u.Trial("0.41.0"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LiveVersion() == "\"0.0.1\""; }, std::chrono::seconds(30)));
  u.Stop();
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ollama 0.41.0 didn't start; kept the previous version");
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_FALSE(PrevExists());
  EXPECT_FALSE(llm_->HoldsRunning());
  EXPECT_FALSE(modelserver::OllamaAlive(port_));
}

/// Sets or clears a folder's immutable attribute, which refuses its
/// renaming even to its owner; false when the system won't.
bool SetImmutable(const std::string& path, bool on) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The live folder can't be moved aside: the swap fails, nothing is
// replaced, and the previous server runs again.
TEST_F(OllamaTrialTest, SwapThatCantMoveTheLiveFolderKeepsTheOldServer) {
  InstallLive(Spec("0.40.11"));
  ServeLive();
  const int64_t pid = llm_->HeldPid();
  host_.AddRelease("0.41.0", Spec("0.41.0"));
  const std::string live = store::OllamaDir();
  if (!SetImmutable(live, true)) GTEST_SKIP() << "the file system can't make a folder immutable here";
  struct Clear {
    std::string path;
    ~Clear() { SetImmutable(path, false); }
  } clear{live};
  auto st = updater().Trial("0.41.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(toolchain::OuterMessage(st.error()), "move the old Ollama aside") << st.error().message();
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  EXPECT_TRUE(llm_->HoldsRunning()) << "the previous server runs again";
  EXPECT_NE(llm_->HeldPid(), pid);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LiveVersion() == "\"0.40.11\""; }));
  EXPECT_TRUE(StagingGone("0.41.0"));
  EXPECT_EQ(jobs_, 0);
}

}  // namespace
}  // namespace quenlor::desktop::modelserver::testing
