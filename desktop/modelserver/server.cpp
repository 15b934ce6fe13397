// The model server's child process: starting `ollama serve` from the
// toolchain, ending it, the liveness probe, the parallel-request setting
// and the status record.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/config/config.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/store/store.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {

namespace {

// How long a child asked to end has before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);

}  // namespace

std::string BaseUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

uint32_t ReadLlmSettings(const std::string& config_dir) {
  auto text = base::ReadFile(base::JoinPath(config_dir, "local-llm.json"), 1u << 20);
  if (!text) return 1;
  auto doc = base::ParseJSON(*text);
  if (!doc) return 1;
  const nlohmann::json* m = base::GetMember(*doc, "ollama_parallel");
  // Only a whole number that is not negative counts; nlohmann keeps those
  // as unsigned.
  if (!m || !m->is_number_unsigned()) return 1;
  uint64_t v = m->get<uint64_t>();
  if (v == 0) return 1;
  if (v > 8) return 8;
  return static_cast<uint32_t>(v);
}

std::string WriteLlmStatus(const LlmStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["serving"] = s.serving;
  j["endpoint"] = s.endpoint;
  j["port"] = s.port;
  return base::EncodeJSON(j);
}

bool OllamaAlive(uint16_t port) {
  httpc::Client client;
  httpc::Request req;
  req.method = "GET";
  req.url = BaseUrl(port) + "/api/version";
  req.connectTimeout = std::chrono::milliseconds(300);
  req.timeout = std::chrono::seconds(3);
  // The body is not looked at: keep whatever start of it comes.
  req.maxResponseBytes = 4096;
  req.keepPartialBody = true;
  auto resp = client.Do(req);
  return resp && resp->status >= 200 && resp->status <= 299;
}

Llm::Llm(Deps deps) : deps_(std::move(deps)) {}

// A held child is left running (the application stops it at exit); only
// the reaping of children already asked to end is waited for.
Llm::~Llm() { reapers_.JoinAll(); }

base::Status Llm::Start() {
  if (deps_.allow_model_server_port) deps_.allow_model_server_port();
  return SpawnServe();
}

base::Status Llm::SpawnServe() { return Spawn(false); }

base::Status Llm::Spawn(bool within_hold) {
  // A child asked to end keeps the port until it is gone; past the grace
  // (and the kill that follows it) it is not waited for any longer.
  std::optional<std::chrono::steady_clock::time_point> ending_deadline;
  for (;;) {
    {
      // Waited for without the child's lock, so that Stop is never kept
      // waiting by a hold or an ending child.
      std::unique_lock lk(mu_);
      if (!within_hold) cv_.wait(lk, [&] { return !held_; });
      if (!ending_deadline) ending_deadline = std::chrono::steady_clock::now() + kEndGrace + std::chrono::seconds(1);
      cv_.wait_until(lk, *ending_deadline, [&] { return ending_ == 0 || (held_ && !within_hold); });
    }
    std::lock_guard lock(child_lock_);
    {
      std::lock_guard lk(mu_);
      if (held_ && !within_hold) continue;
      if (ending_ > 0 && std::chrono::steady_clock::now() < *ending_deadline) continue;
    }
    if (child_) {
      // A server that ended by itself (a crash, a kill from outside) would
      // otherwise block every start until a stop: drop it and start afresh.
      if (!child_->TryWait()) return base::Ok();
      child_.reset();
    }
    auto exe = store::ToolchainOllamaExe();
    if (!exe) return base::Fail("Ollama is not installed");
    std::string config_dir = deps_.config_dir ? deps_.config_dir() : config::ConfigDir();
    uint32_t parallel = ReadLlmSettings(config_dir);
    base::Command cmd;
    cmd.program = *exe;
    cmd.args = {"serve"};
    cmd.env = base::EnvironWith({
        {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(deps_.port)},
        {"OLLAMA_MODELS", store::OllamaModelsDir()},
        {"OLLAMA_NUM_PARALLEL", std::to_string(parallel)},
        {"OLLAMA_MAX_LOADED_MODELS", std::to_string(kMaxLoadedModels)},
    });
    cmd.in = base::Stdio::Inherit();
    cmd.out = base::Stdio::Null();
    cmd.err = base::Stdio::Null();
    cmd.new_group = true;
    auto proc = base::Process::Start(cmd);
    if (!proc) return base::Fail(base::Error("spawn ollama serve", proc.error()));
    child_.emplace(std::move(*proc));
    return base::Ok();
  }
}

// The caller has counted the child in ending_ (under the child's lock, so
// that no start slips in between).
void Llm::EndInBackground(base::Process proc) {
  auto held = std::make_shared<base::Process>(std::move(proc));
  auto reaped = [this] {
    {
      std::lock_guard lk(mu_);
      --ending_;
    }
    cv_.notify_all();
  };
  try {
    reapers_.Go([held, reaped] {
      held->Terminate(kEndGrace);
      reaped();
    });
  } catch (const std::system_error&) {
    // No thread to reap it on: end it here.
    held->Terminate(kEndGrace);
    reaped();
  }
}

void Llm::Stop() {
  std::optional<base::Process> child;
  {
    std::lock_guard lock(child_lock_);
    child = std::move(child_);
    child_.reset();
    if (!child) return;
    (void)child->Signal(SIGTERM);
    std::lock_guard lk(mu_);
    ++ending_;
  }
  // Reaped in the background, killed when it ignores the request.
  EndInBackground(std::move(*child));
}

void Llm::StopAndWait() {
  std::lock_guard lock(child_lock_);
  if (!child_) return;
  child_->Terminate(kEndGrace);
  child_.reset();
}

void Llm::Restart() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
    }
    std::lock_guard lock(child_lock_);
    {
      std::lock_guard lk(mu_);
      if (held_) continue;
    }
    if (!child_) return;
    child_->Terminate(kEndGrace);
    child_.reset();
    break;
  }
  (void)SpawnServe();
}

bool Llm::HoldsRunning() {
  std::lock_guard lock(child_lock_);
  if (!child_) return false;
  if (child_->TryWait()) {
    child_.reset();
    return false;
  }
  return true;
}

int64_t Llm::HeldPid() {
  std::lock_guard lock(child_lock_);
  return child_ ? static_cast<int64_t>(child_->pid()) : 0;
}

Llm::Hold::~Hold() {
  {
    std::lock_guard lk(llm_->mu_);
    llm_->held_ = false;
  }
  llm_->cv_.notify_all();
}

base::Status Llm::Hold::Spawn() { return llm_->Spawn(true); }

void Llm::Hold::StopAndWait() { llm_->StopAndWait(); }

std::unique_ptr<Llm::Hold> Llm::StopAndHold() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  // Made before the child is ended, so that no start of another caller can
  // slip in after the end.
  std::unique_ptr<Hold> hold(new Hold(this));
  StopAndWait();
  return hold;
}

}  // namespace quenlor::desktop::modelserver
