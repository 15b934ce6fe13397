#include "agent/internal/exec/serve.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/exec/registry.h"
#include "agent/internal/posixsh/posixsh.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/utf8.h"
#include "pkg/base/platform.h"

namespace quenlor::exec {
namespace {

constexpr size_t kPiece = 16384;

/// The channel's label as it goes into the log: at most 64 bytes, cut at a
/// character boundary.
std::string LogLabel(std::string_view label) {
  if (label.size() <= 64) return std::string(label);
  return std::string(base::TruncateUTF8(label, 64)) + "\u2026";
}

struct Sentinel {
  std::string_view word;
  std::string Config::*path;
  std::string_view refusal;
};

constexpr Sentinel kSentinels[] = {
    {"@claude-bridge", &Config::BridgePath,
     "Claude chat isn't available on this agent \u2014 update the desktop app"},
    {"@quenlor-verify", &Config::VerifyPath,
     "quenlor-verify isn't available on this agent \u2014 update the desktop app"},
    {"@quenlor-seccheck", &Config::SecCheckPath,
     "quenlor-seccheck isn't available on this agent \u2014 update the desktop app"},
    {"@pi-adapter", &Config::PiAdapterPath, "Pi chat isn't available on this agent \u2014 update the desktop app"},
    {"@pi-login", &Config::PiLoginPath, "Pi sign-in isn't available on this agent \u2014 update the desktop app"},
    {"@chat-history", &Config::ChatHistoryPath,
     "Chat restore isn't available on this agent \u2014 update the desktop app"},
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

v1::ExecFrame ErrorFrame(const std::string& message) {
  v1::ExecFrame f;
  f.mutable_error()->set_message(base::RepairUTF8(message));
  return f;
}

/// Sends a frame of an ephemeral run. After the close nothing more is sent;
/// a frame the channel refuses while open ends the run with an error frame,
/// so output is never lost without the client hearing of it.
bool SendEphemeral(Execer& ex, const v1::ExecFrame& f) {
  if (ex.Done()) return false;
  std::string bytes = Encode(f);
  if (bytes.empty()) return true;
  auto s = ex.sender.Send(bytes);
  if (s) return true;
  if (ex.Done()) return false;
  ex.log.Warn("exec frame send failed", {{"err", s.error().message()}});
  ex.Fail("output could not be delivered: " + s.error().message());
  return false;
}

void PumpEphemeral(const std::shared_ptr<Execer>& ex, int fd, v1::ExecOutput::Stream stream) {
  char buf[kPiece];
  bool sending = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sending) continue;  // the run is failing: drain so the process is not stuck on a full pipe
    v1::ExecFrame f;
    f.mutable_output()->set_stream(stream);
    f.mutable_output()->set_data(buf, static_cast<size_t>(n));
    sending = SendEphemeral(*ex, f);
  }
  ::close(fd);
}

void RunEphemeral(const std::shared_ptr<Execer>& ex, Built built) {
  {
    std::lock_guard l(ex->mu);
    ex->on_done = built.cancel;
    if (ex->done) built.cancel->Cancel();
  }
  auto child = Child::Start(built.cmd, true, Output::kPipes);
  if (!child) {
    const auto& msg = child.error().message();
    bool pipe = msg.starts_with("stdin pipe") || msg.starts_with("stdout pipe") || msg.starts_with("stderr pipe");
    ex->Fail(pipe ? msg : "could not start: " + msg);
    built.cancel->Cancel();
    return;
  }
  built.cancel->Bind(*child);
  auto in = std::make_shared<StdinPipe>((*child)->TakeStdin());
  std::thread([ex, in] {
    base::SetThreadName("exec.input");
    while (auto m = ex->Pop()) {
      v1::ExecInput input;
      if (!input.ParseFromString(*m)) continue;
      if (!input.data().empty() && !in->Write(input.data())) break;
      if (input.close()) break;
    }
    in->Close();
  }).detach();
  int out_fd = (*child)->TakeStdout(), err_fd = (*child)->TakeStderr();
  std::thread err_pump([ex, err_fd] {
    base::SetThreadName("exec.stderr");
    PumpEphemeral(ex, err_fd, v1::ExecOutput::STREAM_STDERR);
  });
  PumpEphemeral(ex, out_fd, v1::ExecOutput::STREAM_STDOUT);
  err_pump.join();
  v1::ExecFrame f;
  f.mutable_exit()->set_code((*child)->Wait());
  SendEphemeral(*ex, f);
  (void)ex->dc->Close();
  built.cancel->Cancel();
}

void ServeTask(std::shared_ptr<Execer> ex) {
  auto first = ex->Pop();
  if (!first) return;
  if (!ex->cfg.Enabled) return ex->Fail("exec is disabled on this agent");
  v1::ExecStart start;
  if (!start.ParseFromString(*first) || start.argv_size() == 0) return ex->Fail("invalid ExecStart");
  StartReq req{{start.argv().begin(), start.argv().end()}, start.cwd(), start.session_id(), start.attach_only()};
  auto& reg = ex->registry();
  const bool chat = IsChatProcess(req.argv);
  const bool fresh = !req.attach_only && (req.session_id.empty() || !reg.Exists(req.session_id));
  if (chat && fresh) {
    if (auto reason = reg.BlockReason(); !reason.empty()) return ex->Fail(reason);
  }
  if (ex->cfg.BeforeSpawn && fresh) ex->cfg.BeforeSpawn();
  auto built = BuildCmd(ex->cfg, req);
  if (!built) return ex->Fail(built.error().message());
  if (req.session_id.empty()) return RunEphemeral(ex, std::move(*built));
  reg.RunSession(ex, req.session_id, chat, req.attach_only, start.resume_seq(), std::move(*built));
}

}  // namespace

bool IsChatProcess(const std::vector<std::string>& argv) {
  return !argv.empty() && (argv[0] == "@claude-bridge" || argv[0] == "@pi-adapter");
}

void Canceller::Cancel() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard l(mu_);
    canceled_ = true;
    c = child_;
  }
  if (c) c->Kill();
}

void Canceller::Bind(std::shared_ptr<Child> child) {
  bool kill;
  {
    std::lock_guard l(mu_);
    child_ = child;
    kill = canceled_;
  }
  if (kill) child->Kill();
}

bool Canceller::canceled() {
  std::lock_guard l(mu_);
  return canceled_;
}

bool WriteAllFd(int fd, std::string_view p) {
  // A reader that is gone raises SIGPIPE; keep it blocked for the write and
  // take back the one the write raised.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const bool ok = base::WriteFull(fd, p);
  if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool StdinPipe::Write(std::string_view p) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (!attached_) {
    if (pending_.size() + p.size() > kPendingMax) return false;
    pending_.append(p);
    return true;
  }
  return fd_ >= 0 && WriteAllFd(fd_, p);
}

void StdinPipe::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StdinPipe::Attach(int fd) {
  std::lock_guard l(mu_);
  attached_ = true;
  if (fd < 0) return;
  if (!pending_.empty()) (void)WriteAllFd(fd, pending_);
  pending_.clear();
  pending_.shrink_to_fit();
  if (closed_) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

std::string Encode(const v1::ExecFrame& f) {
  std::string out;
  if (!f.SerializeToString(&out)) return "";
  return out;
}

void Execer::Push(std::string_view m) {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return msgs.size() < kQueue || done; });
  if (done) return;
  msgs.emplace_back(m);
  cv.notify_all();
}

std::optional<std::string> Execer::Pop() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return !msgs.empty() || done; });
  if (done) return std::nullopt;
  std::string m = std::move(msgs.front());
  msgs.pop_front();
  cv.notify_all();
  return m;
}

void Execer::RaiseDone() {
  std::shared_ptr<Canceller> c;
  {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    c = on_done;
  }
  cv.notify_all();
  sender.Abort();
  if (c) c->Cancel();
}

bool Execer::Done() {
  std::lock_guard l(mu);
  return done;
}

void Execer::Fail(const std::string& message) {
  if (!Done()) {
    std::string bytes = Encode(ErrorFrame(message));
    // The last word goes out without waiting for room: the channel closes next.
    if (!bytes.empty()) (void)sender.SendNow(bytes);
  }
  (void)dc->Close();
}

Execer::Execer(peer::DataChannelPtr ch, Config c, base::Logger l)
    : dc(std::move(ch)),
      cfg(std::move(c)),
      log(std::move(l)),
      sender(dc),
      reg(cfg.sessions->impl()) {
  cfg.sessions = nullptr;  // the Sessions object itself may go before the run ends
}

base::Result<Cmd> ResolveProgram(const std::string& first, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  if (auto m = posixsh::Command(first, args, env)) {
    // A path names one program: the shell layer's mapping counts only when
    // it is that same file.
    if (first.find('/') == std::string::npos || SameFile(first, m->program)) {
      std::vector<std::string> argv{first};
      argv.insert(argv.end(), m->args.begin(), m->args.end());
      return Cmd{m->program, std::move(argv), std::move(m->env), ""};
    }
  }
  auto path = LookPath(first, env);
  if (!path) return base::Fail(path.error());
  std::vector<std::string> argv{first};
  argv.insert(argv.end(), args.begin(), args.end());
  return Cmd{*path, std::move(argv), env, ""};
}

base::Result<Built> BuildCmd(const Config& cfg, const StartReq& req) {
  std::string folder;
  if (cfg.ResolveCwd) {
    auto r = cfg.ResolveCwd(req.cwd);
    if (r) {
      folder = *r;
    } else if (!req.attach_only) {
      return base::Fail(r.error());
    }
  }
  if (cfg.OnChatStart && !folder.empty() && !req.attach_only && IsChatProcess(req.argv)) cfg.OnChatStart(folder);

  std::vector<std::string> argv = req.argv;
  std::vector<std::string> task_env;
  const std::string& word = argv[0];
  if (word == tasks::kSentinel) {
    if (!cfg.Tasks) return base::Fail("task scripts aren't set up on this agent");
    auto t = cfg.Tasks->Command(argv, folder, false);
    if (!t) return base::Fail(t.error());
    argv = {t->Program};
    argv.insert(argv.end(), t->Args.begin(), t->Args.end());
    task_env = std::move(t->Env);
  } else {
    for (const auto& s : kSentinels) {
      if (word != s.word) continue;
      const std::string& script = cfg.*(s.path);
      if (script.empty()) return base::Fail(std::string(s.refusal));
      std::vector<std::string> rest(argv.begin() + 1, argv.end());
      argv = {"node", script};
      argv.insert(argv.end(), rest.begin(), rest.end());
      break;
    }
  }
  auto env = MergeEnv(CommandEnv(cfg.ExtraEnv), task_env);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto prog = ResolveProgram(argv[0], args, env);
  if (!prog) return base::Fail("could not start " + argv[0] + ": " + prog.error().message());
  Built b;
  b.cmd = std::move(*prog);
  b.cmd.dir = folder;
  if (!req.session_id.empty()) b.cmd.env.push_back("QUENLOR_EXEC_SESSION=" + req.session_id);
  return b;
}

void Serve(peer::DataChannelPtr ch, Config cfg, base::Logger log) {
  if (!log.handler()) log = base::DefaultLogger();
  log = log.With("channel", LogLabel(ch->Label()));
  auto ex = std::make_shared<Execer>(ch, std::move(cfg), std::move(log));
  ch->OnMessage([ex](std::string_view m) { ex->Push(m); });
  ch->OnClose([ex] { ex->RaiseDone(); });
  std::thread([ex] {
    base::SetThreadName("exec");
    ServeTask(ex);
  }).detach();
}

}  // namespace quenlor::exec
