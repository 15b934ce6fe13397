// The update trial: a release is downloaded, started beside the live
// server on a port of its own against the same models, and held to the
// contract checks (the live server's results as the baseline). A release
// that regresses is remembered as rejected and the live server is left
// alone; one that passes is swapped in, served and confirmed by its
// version, and the previous server comes back when it is not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/modelserver/updater.h"
#include "desktop/modelserver/updater_impl.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/waiter.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {
namespace {

namespace fs = std::filesystem;

/// The kind of a candidate phase that the Updater's stop ended.
constexpr std::string_view kStopped = "modelserver.stopped";
/// Fresh ports tried when a candidate's port was taken before it bound it.
constexpr int kPortRetries = 3;
constexpr auto kConfirmRequest = std::chrono::milliseconds(5000);

base::Result<uint16_t> FreeLoopbackPort() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::ErrnoError(errno).Wrap("pick a port: socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError(errno).Wrap("pick a port: bind 127.0.0.1:0"));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrnoError(errno).Wrap("pick a port: getsockname"));
  }
  return ntohs(addr.sin_port);
}

/// The candidate server; killed and reaped when the trial is done with it,
/// on every way out.
class Candidate {
 public:
  explicit Candidate(base::Process p) : p_(std::move(p)) {}
  ~Candidate() { Kill(); }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  base::Process& process() { return p_; }
  void Kill() {
    if (killed_) return;
    killed_ = true;
    (void)p_.Signal(SIGKILL);
    (void)p_.Wait();
  }

 private:
  base::Process p_;
  bool killed_ = false;
};

/// The readiness wait, ended early when the candidate exits (it will not
/// answer then). *exited tells whether it had.
bool WaitCandidateReady(const std::string& base, base::Process& p, const base::Stop& stop,
                        const modelserver::Timing& t, bool* exited) {
  base::Stop ready_stop = stop.Child();
  base::Stop done;
  std::atomic<bool> ended{false};
  std::thread watcher;
  if (p.pidfd() >= 0) {
    watcher = std::thread([&] {
      base::Waiter w(done);
      if (w.Wait(p.pidfd(), POLLIN) == base::Wake::kReady) {
        ended = true;
        ready_stop.Raise();
      }
    });
  }
  const bool ready = modelserver::WaitUntilReady(base, t, &ready_stop);
  done.Raise();
  if (watcher.joinable()) watcher.join();
  *exited = ended || p.TryWait().has_value();
  return ready;
}

base::Error Stopped() { return base::Error("the Ollama update was stopped").WithKind(std::string(kStopped)); }

/// The live folder's identity, to tell later whether "ollama.prev" is the
/// very folder that was live before the swap.
std::optional<std::pair<dev_t, ino_t>> FolderId(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

/// The candidate's program: in the unpacked release, or in its lone top
/// folder, which the swap takes as the release (so both judge the same files).
std::optional<std::string> CandidateExe(const std::string& x) {
  if (auto exe = store::OllamaExeIn(x)) return exe;
  auto names = base::ListNames(x);
  if (!names || names->size() != 1) return std::nullopt;
  const std::string top = base::JoinPath(x, names->front());
  if (!base::IsRealDir(top)) return std::nullopt;
  return store::OllamaExeIn(top);
}

/// Whether the candidate's log says its port was taken.
bool PortTakenInLog(const std::string& log_path) {
  auto log = base::ReadFile(log_path, 1 << 20);
  return log && log->find("address already in use") != std::string::npos;
}

/// Starts the candidate server on port, its standard error into log_path.
base::Result<base::Process> StartCandidate(const std::string& exe, uint16_t port, const std::string& models,
                                           const std::string& log_path) {
  base::Fd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log_fd.valid()) return base::Fail(base::PathError("create", log_path, errno));
  base::Command cmd;
  cmd.program = exe;
  cmd.args = {"serve"};
  cmd.env = base::EnvironWith(
      {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}, {"OLLAMA_MODELS", models}, {"OLLAMA_NOPRUNE", "1"}});
  cmd.out = base::Stdio::Null();
  cmd.err = base::Stdio::Fd(log_fd.get());
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error().Wrap("start the new Ollama"));
  return std::move(*p);
}

/// What the candidate answered to the contract checks while it ran.
struct Judgement {
  uint64_t count = 0;
  std::vector<modelserver::CheckResult> results;
};

/// Starts the candidate and holds it to the contract checks; a port that
/// something else took before the candidate bound it is replaced by a fresh
/// one. cand is the running candidate afterwards.
base::Result<Judgement> JudgeCandidate(const Updater::Deps& d, const base::Stop& stop, const std::string& exe,
                                       const std::string& version, const std::string& models,
                                       const std::string& log_path, std::optional<Candidate>& cand) {
  Judgement j;
  for (int attempt = 0;; ++attempt) {
    cand.reset();
    auto port = d.candidate_port ? d.candidate_port() : FreeLoopbackPort();
    if (!port) return base::Fail(port.error());
    const std::string cand_base = modelserver::BaseUrl(*port);
    auto p = StartCandidate(exe, *port, models, log_path);
    if (!p) return base::Fail(p.error());
    cand.emplace(std::move(*p));
    bool exited = false;
    const bool ready = WaitCandidateReady(cand_base, cand->process(), stop, d.timing, &exited);
    if (stop.Raised()) return base::Fail(Stopped());
    bool judged = false;
    if (ready && !exited) {
      // Another server on the port may have answered the wait before the
      // candidate found it could not bind: its log tells.
      if (PortTakenInLog(log_path)) {
        exited = true;
      } else {
        (void)modelserver::DeleteLeftoverModels(cand_base, d.timing, &stop);
        j.count = modelserver::CountModelManifests(models);
        j.results = modelserver::RunContractChecks(cand_base, version, j.count, d.timing, &stop);
        // Only a candidate that still runs gave these answers.
        if (cand->process().TryWait().has_value()) {
          if (stop.Raised()) return base::Fail(Stopped());
          if (attempt < kPortRetries) continue;
          return base::Fail("Ollama " + version + " didn't start");
        }
        judged = true;
      }
    }
    // Something else took the port between our pick and the candidate's
    // bind: what answered there was not the candidate. Try a fresh port.
    if (exited && (PortTakenInLog(log_path) || modelserver::OllamaAlive(*port))) {
      if (attempt < kPortRetries) continue;
      judged = false;
    }
    if (stop.Raised()) return base::Fail(Stopped());
    if (!judged) return base::Fail("Ollama " + version + " didn't start");
    return j;
  }
}

/// The live server's answers to the same checks; none when it doesn't answer.
std::optional<std::vector<modelserver::CheckResult>> LiveBaseline(const std::string& live, uint64_t count,
                                                                      const modelserver::Timing& timing,
                                                                      const base::Stop& stop) {
  if (!modelserver::WaitUntilReady(live, timing, &stop)) return std::nullopt;
  std::string live_version;
  if (auto v = modelserver::GetJson(live, "/api/version", timing, &stop); v && v->is_object()) {
    if (auto it = v->find("version"); it != v->end() && it->is_string()) live_version = it->get<std::string>();
  }
  return modelserver::RunContractChecks(live, live_version, count, timing, &stop);
}

/// Reports the verdict and refuses a candidate that regressed.
base::Status Verdict(const Updater::Deps& d, const std::string& version,
                     const std::vector<modelserver::CheckResult>& results,
                     const std::optional<std::vector<modelserver::CheckResult>>& baseline) {
  const auto failures = modelserver::RegressedChecks(results, baseline);
  if (d.capture_event) {
    std::string failed;
    for (const auto& f : failures) failed += (failed.empty() ? "" : ",") + f;
    d.capture_event(
        "ollama_update_check",
        nlohmann::json{
            {"version", version}, {"ok", failures.empty()}, {"failed", failed}, {"baseline", baseline.has_value()}});
  }
  if (!failures.empty()) {
    std::string names;
    for (const auto& f : failures) names += (names.empty() ? "" : ", ") + f;
    return base::Fail("Ollama " + version + " failed Quenlor's checks: " + names);
  }
  return base::Ok();
}

/// Whether the swapped-in server starts and reports the version.
bool ConfirmServer(const Updater::Deps& d, const base::Stop& stop, modelserver::Llm& llm, modelserver::Llm::Hold& hold,
                   const std::string& version) {
  if (stop.Raised() || !hold.Spawn()) return false;
  httpc::Client client;
  const std::string url = llm.base_url() + "/api/version";
  for (int i = 0; i < d.confirm_attempts; ++i) {
    if (stop.WaitFor(d.confirm_pause)) return false;
    httpc::Request req;
    req.url = url;
    req.timeout = kConfirmRequest;
    req.stop = &stop;
    if (auto resp = client.Do(req)) {
      nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
      if (doc.is_object()) {
        if (auto it = doc.find("version"); it != doc.end() && it->is_string()) {
          return it->get<std::string>() == version;
        }
      }
    }
    // A server of ours that has ended will not answer; whatever else
    // might answer on the port is not the release we installed.
    if (!llm.HoldsRunning()) return false;
  }
  return false;
}

/// Holds the downloaded release to the contract checks beside the live
/// server; an error when it is refused (of kind kStopped when the stop
/// ended the trial).
base::Status Judge(const Updater::Deps& d, const base::Stop& stop, modelserver::Llm& llm, const std::string& staging,
                   const std::string& version) {
  auto exe = CandidateExe(base::JoinPath(staging, "x"));
  if (!exe) return base::Fail("the Ollama " + version + " download has no ollama");
  std::optional<Candidate> cand;
  const std::string models = store::OllamaModelsDir();
  auto judged = JudgeCandidate(d, stop, *exe, version, models, base::JoinPath(staging, "trial.log"), cand);
  if (!judged) return base::Fail(judged.error());
  auto baseline = LiveBaseline(llm.base_url(), judged->count, d.timing, stop);
  cand->Kill();
  if (stop.Raised()) return base::Fail(Stopped());
  return Verdict(d, version, judged->results, baseline);
}

/// Swaps the judged release in for the live server and confirms it; the
/// previous server comes back when it is not confirmed.
base::Status SwapIn(const Updater::Deps& d, const base::Stop& stop, modelserver::Llm& llm, const std::string& staging,
                    const std::string& version, const std::function<void(const std::string&)>& log) {
  const bool was_serving = llm.HoldsRunning();
  // Other starts wait from here until the new server is confirmed or the
  // previous one is back: none may run the files while they are swapped.
  std::unique_ptr<modelserver::Llm::Hold> hold = llm.StopAndHold();

  const std::string live_dir = store::OllamaDir();
  const std::string prev = base::JoinPath(store::ToolchainDir(), "ollama.prev");
  const auto live_id = FolderId(live_dir);
  base::Status swap;
  try {
    swap = toolchain::MoveOllamaAside(prev, live_dir, base::JoinPath(staging, "x"));
  } catch (...) {
    return base::Fail(base::Error(base::CurrentExceptionText("the swap ended early")).Wrap("swap join"));
  }
  (void)toolchain::RemoveTree(staging);

  if (swap && ConfirmServer(d, stop, llm, *hold, version)) {
    (void)toolchain::RemoveTree(prev);
    if (!was_serving) hold->StopAndWait();
    log("[llm] Ollama updated to " + version + "\n");
    return base::Ok();
  }

  // Put the previous server back, but only the very folder that was live
  // before: an "ollama.prev" left from an earlier run is no server to trust.
  hold->StopAndWait();
  if (live_id && FolderId(prev) == live_id) {
    (void)toolchain::RemoveTree(live_dir);
    std::error_code ec;
    fs::rename(prev, live_dir, ec);
  }
  // After the application's stop no server is started.
  if (was_serving && !stop.Raised()) (void)hold->Spawn();
  hold.reset();
  if (!swap) return base::Fail(swap.error());
  return base::Fail("Ollama " + version + " didn't start; kept the previous version");
}

}  // namespace

base::Status Updater::Trial(const std::string& version) {
  Impl& im = *impl_;
  if (im.trial_running.exchange(true)) return base::Fail("an Ollama update is already running");
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag = false; }
  } clear_flag{im.trial_running};
  modelserver::Llm& llm = *im.deps.llm;
  const std::shared_ptr<void> job = im.deps.start_job ? im.deps.start_job() : nullptr;
  std::lock_guard<std::mutex> files(toolchain::ServerFilesMutex());

  auto staging = toolchain::DownloadOllama(im.Install(), version, {});
  if (!staging) return base::Fail(staging.error());

  const std::string marker = RejectedMarkerPath();
  if (auto st = Judge(im.deps, im.stop, llm, *staging, version); !st) {
    // A stop (the application's exit) abandons the trial: the release was
    // not judged, so it is not remembered as rejected.
    if (!st.error().Is(kStopped)) {
      (void)base::WriteFileAtomic(marker, version + " " + std::to_string(im.Today()), 0644);
    }
    (void)toolchain::RemoveTree(*staging);
    if (st.error().Is(kStopped)) return base::Fail(st.error());
    return base::Fail(st.error().Wrap("kept the current Ollama"));
  }
  ::unlink(marker.c_str());
  return SwapIn(im.deps, im.stop, llm, *staging, version, [&im](const std::string& line) { im.Log(line); });
}

void Updater::EnsureModelServer() {
  if (!store::ToolchainOllamaExe()) return;
  const std::string pinned(toolchain::kPinnedOllamaVersion);
  auto current = OllamaVersion();
  if (!current || toolchain::CompareVersions(pinned, *current)) {
    if (auto st = Trial(pinned); !st) {
      impl_->Log("[llm] Ollama update to " + pinned + " failed: " + toolchain::OuterMessage(st.error()) + "\n");
    }
  }
  // After the application's stop no server is started. A server that runs
  // already is kept; one that a trial holds is waited for.
  if (impl_->stop.Raised()) return;
  (void)impl_->deps.llm->SpawnServe();
}

}  // namespace quenlor::desktop::modelserver
