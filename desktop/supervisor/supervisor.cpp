#include "desktop/supervisor/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <shared_mutex>
#include <toml++/toml.h>

#include "desktop/config/config.h"
#include "desktop/dispatch/dispatch.h"
#include "desktop/supervisor/agent_settings.h"
#include "desktop/supervisor/child.h"
#include "desktop/supervisor/exit_note.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"


namespace quenlor::desktop::supervisor {

namespace {

constexpr int64_t kRestartDelayMs = 1000;

void Fill(Deps& d) {
  if (!d.log_dir) d.log_dir = DefaultLogDir;
  if (!d.agent_program) d.agent_program = DefaultAgentProgram;
  if (!d.anthropic_api_key) d.anthropic_api_key = [] { return std::string(); };
  if (!d.toolchain_env) d.toolchain_env = [] { return std::vector<std::pair<std::string, std::string>>(); };
  if (!d.resources_dir) d.resources_dir = DefaultResourcesDir;
  for (auto* f : {&d.ensure_model_server, &d.stop_model_server, &d.restart_model_server, &d.update_model_server,
                  &d.android_setup, &d.ios_setup, &d.restart_desktop, &d.delete_minter}) {
    if (!*f) *f = [] {};
  }
  if (!d.busy) d.busy = [](const std::vector<std::string>&) {};
  if (!d.desktop_update) {
    d.desktop_update = [](const IpcRequest&) {
      DesktopUpdate u;
      u.error = dispatch::kNotAvailableYet;
      return u;
    };
  }
  if (!d.hosting_approvals) {
    d.hosting_approvals = [](const IpcRequest&) {
      Approvals a;
      a.error = dispatch::kNotAvailableYet;
      return a;
    };
  }
  if (!d.hosting_ticket) {
    d.hosting_ticket = [](const IpcRequest&) {
      TicketResult r;
      r.error = dispatch::kNotAvailableYet;
      r.final = true;
      return r;
    };
  }
  if (!d.confirm) d.confirm = [](const std::string&, std::chrono::steady_clock::time_point) { return false; };
  if (!d.capture_error) d.capture_error = [](const ErrorReport&) {};
  if (!d.on_exception) d.on_exception = [](const std::source_location&) {};
}

int OpenAppend(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  *size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kStopped: return "stopped";
    case State::kStarting: return "starting";
    case State::kRunning: return "running";
    case State::kError: return "error";
  }
  return "stopped";
}

nlohmann::ordered_json AgentStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["status"] = StateName(state);
  j["login_code"] = login_code ? nlohmann::ordered_json(*login_code) : nlohmann::ordered_json(nullptr);
  j["paired"] = paired;
  return j;
}

base::Result<std::string> DefaultAgentProgram() {
  std::string env = base::Getenv("QUENLOR_AGENT_PATH");
  if (!env.empty()) return env;
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return base::JoinPath(base::DirName(*exe), "quenlor-agent");
}

std::string ResourcesDirFor(const std::string& exe) {
  const std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  if (dir.filename() == "bin") {
    const std::filesystem::path installed = dir.parent_path() / "lib" / "Quenlor";
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
  return dir.string();
}

std::optional<std::string> DefaultResourcesDir() {
  auto exe = base::ExecutablePath();
  if (!exe) return std::nullopt;
  return ResourcesDirFor(*exe);
}

base::Result<std::string> DefaultLogDir() {
  auto data = base::UserDataDir();
  if (!data) return base::Fail(data.error());
  return base::JoinPath(base::JoinPath(*data, "dev.quenlor.desktop"), "logs");
}

/// Tasks of the supervisor run under a shared hold of mu; destruction takes
/// it whole and marks the supervisor gone, so that later tasks do nothing.
struct Supervisor::TaskGuard {
  std::shared_mutex mu;
  bool alive = true;
};

Supervisor::Supervisor(Deps deps) : deps_(std::move(deps)), guard_(std::make_shared<TaskGuard>()) {
  Fill(deps_);
  lines_.reserve(kMaxLines);
}

Supervisor::~Supervisor() {
  Close();
  if (log_fd_ >= 0) ::close(log_fd_);
}

void Supervisor::Close() {
  {
    std::unique_lock hold(guard_->mu);
    guard_->alive = false;
  }
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    child = std::move(child_);
  }
  if (child) (void)child->proc.Signal(SIGKILL);
  going_.Raise();
  readers_.JoinAll();
}

void Supervisor::Post(std::function<void()> fn) {
  deps_.post([g = guard_, fn = std::move(fn)] {
    std::shared_lock hold(g->mu);
    if (g->alive) fn();
  });
}

void Supervisor::PostAfter(int64_t ms, std::function<void()> fn) {
  deps_.post_after(ms, [g = guard_, fn = std::move(fn)] {
    std::shared_lock hold(g->mu);
    if (g->alive) fn();
  });
}

State Supervisor::StateNow() {
  std::lock_guard lock(mu_);
  return state_;
}

AgentStatus Supervisor::Status() {
  std::lock_guard lock(mu_);
  return AgentStatus{state_, login_code_, config::IsPaired()};
}

void Supervisor::EmitStatus() { deps_.emit("agent://status", Status().ToJson()); }

void Supervisor::SetStatus(State s) {
  {
    std::lock_guard lock(mu_);
    if (state_ == s) return;
    state_ = s;
  }
  EmitStatus();
}

void Supervisor::SetRunningIfHeld(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (!child_ || child_->gen != gen || state_ == State::kRunning) return;
    state_ = State::kRunning;
  }
  EmitStatus();
}

void Supervisor::OpenLog() {
  std::lock_guard lock(mu_);
  if (log_fd_ >= 0) return;
  auto dir = deps_.log_dir();
  if (!dir || !base::MkdirAll(*dir, 0700)) return;
  std::string path = base::JoinPath(*dir, "agent.log");
  uint64_t size = 0;
  int fd = OpenAppend(path, &size);
  if (fd < 0) return;
  log_fd_ = fd;
  log_size_ = size;
  log_path_ = path;
}

void Supervisor::Start() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (closing_ || state_ == State::kStarting || state_ == State::kRunning) return;
    stop_requested_ = false;
    state_ = State::kStarting;
    login_code_.reset();
    gen = latest_gen_ = ++next_gen_;
  }
  EmitStatus();

  OpenLog();
  if (auto path = LogPath()) PushLog("[supervisor] persisting agent logs to " + *path + " (rotating, ~10 MB)");

  (void)config::EnsureConfigApiUrl();
  (void)config::EditConfig(AddModelServerPort);
  const std::string config_path = base::RepairUTF8(config::ConfigPath());

  std::vector<std::pair<std::string, std::string>> set = deps_.toolchain_env();
  if (std::string key = deps_.anthropic_api_key(); !key.empty()) set.emplace_back("ANTHROPIC_API_KEY", key);
  if (auto res = deps_.resources_dir()) {
    set.emplace_back("QUENLOR_RESOURCES", *res);
    for (const char* rel : {"resources/claude-bridge/bridge.mjs", "claude-bridge/bridge.mjs"}) {
      std::string bridge = base::JoinPath(*res, rel);
      if (base::FileExists(bridge)) {
        set.emplace_back("QUENLOR_CLAUDE_BRIDGE", bridge);
        PushLog("[info] claude bridge: " + bridge);
        break;
      }
    }
  }
  set.emplace_back("QUENLOR_DESKTOP_IPC", "2");
  set.emplace_back(kIpcFdEnv, std::to_string(base::kPassedFd));
  set.emplace_back("QUENLOR_DESKTOP_CAPS", "update");
  const std::string note = base::JoinPath(config::ConfigDir(), "agent-exit.log");
  ::unlink(note.c_str());
  set.emplace_back("QUENLOR_EXIT_FILE", note);

  auto program = deps_.agent_program();
  if (!program) {
    PushLog("[error] sidecar resolve failed: " + program.error().message());
    SetStatus(State::kError);
    return;
  }

  base::Command cmd;
  cmd.program = *program;
  cmd.args = {"run", "--config", config_path};
  cmd.env = base::EnvironWith(set);
  cmd.in = base::Stdio::Pipe();
  cmd.out = base::Stdio::Pipe();
  cmd.err = base::Stdio::Pipe();
  cmd.new_group = true;
  cmd.die_with_parent = true;
  // The request pipe: the agent writes its requests on its end, which the
  // supervisor's own children never inherit (close-on-exec here, passed on
  // to the agent alone).
  int ipc[2];
  if (::pipe2(ipc, O_CLOEXEC) != 0) {
    PushLog("[error] agent spawn failed: " + base::ErrnoError(errno).Wrap("create pipe").message());
    SetStatus(State::kError);
    return;
  }
  auto ipc_read = std::make_shared<base::Fd>(ipc[0]);
  auto ipc_write = std::make_shared<base::Fd>(ipc[1]);
  cmd.pass_fd = ipc[1];

  // The reader thread starts the child, so that the child (which is killed
  // when the thread that made it ends) lives exactly as long as its reader.
  auto spawned = std::make_shared<std::promise<base::Result<std::shared_ptr<Child>>>>();
  auto stored = std::make_shared<std::promise<void>>();
  auto spawned_f = spawned->get_future();
  try {
    readers_.Go([this, cmd = std::move(cmd), gen, note, spawned, ipc_read, ipc_write,
                 stored_f = stored->get_future().share()] {
      base::SetThreadName("agent.read");
      auto proc = base::Process::Start(cmd);
      // Only the agent keeps the write end: the pipe ends when the agent does.
      ipc_write->Close();
      if (!proc) {
        spawned->set_value(base::Fail(proc.error()));
        return;
      }
      auto child = std::make_shared<Child>(Child{gen, std::move(*proc), note, std::move(*ipc_read)});
      int in = child->proc.fd(base::Process::Stream::kIn);
      ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
      spawned->set_value(child);
      stored_f.wait();
      try {
        Read(child);
      } catch (...) {
        // The reader ends, and the agent with it (it dies with this thread).
        try {
          deps_.on_exception(std::source_location::current());
          PushLog("[error] read agent output: " + base::CurrentExceptionText("unknown error"));
          SetStatus(State::kError);
        } catch (...) {
        }
      }
    });
  } catch (const std::system_error& e) {
    spawned->set_value(base::Fail(std::string(e.what())));
  }
  auto child = spawned_f.get();
  if (!child) {
    PushLog("[error] agent spawn failed: " + child.error().message());
    SetStatus(State::kError);
    return;
  }
  {
    std::lock_guard lock(mu_);
    child_ = *child;
    started_at_ = std::chrono::steady_clock::now();
  }
  stored->set_value();
  Post([this] { deps_.ensure_model_server(); });
}

void Supervisor::Stop() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    child = std::move(child_);
  }
  if (child) (void)child->proc.Signal(SIGKILL);
  Post([this] { deps_.stop_model_server(); });
  SetStatus(State::kStopped);
}

void Supervisor::RestartAgent() {
  Stop();
  PostAfter(kRestartDelayMs, [this] { Start(); });
}

void Supervisor::Send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (child_) (void)base::WriteLine(child_->proc.fd(base::Process::Stream::kIn), bytes);
}

void Supervisor::Reply(uint64_t gen, const std::string& line) {
  std::lock_guard lock(mu_);
  // An answer goes only to the agent that asked.
  if (child_ && child_->gen == gen) (void)base::WriteLine(child_->proc.fd(base::Process::Stream::kIn), line + "\n");
}

void Supervisor::PushLog(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (lines_.size() < kMaxLines) {
      lines_.emplace_back(line);
    } else {
      lines_[head_] = std::string(line);
      head_ = (head_ + 1) % kMaxLines;
    }
    if (log_fd_ >= 0) {
      std::string text(line);
      text += '\n';
      if (base::WriteFull(log_fd_, text)) log_size_ += text.size();
      if (log_size_ >= kLogRotateBytes && log_path_) {
        ::close(log_fd_);
        (void)::rename(log_path_->c_str(), (*log_path_ + ".1").c_str());
        log_size_ = 0;
        log_fd_ = OpenAppend(*log_path_, &log_size_);
      }
    }
  }
  deps_.emit("agent://log", nlohmann::ordered_json(std::string(line)));
}

std::vector<std::string> Supervisor::Logs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) out.push_back(lines_[(head_ + i) % lines_.size()]);
  return out;
}

std::optional<std::string> Supervisor::LogPath() {
  std::lock_guard lock(mu_);
  return log_path_;
}

}  // namespace quenlor::desktop::supervisor
