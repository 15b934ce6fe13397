// The supervisor's side of what the agent prints: the reader of each child,
// the handling of each line (status, control lines, sign-in code, desktop
// IPC requests) and of the child's exit.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "desktop/supervisor/child.h"
#include "desktop/supervisor/exit_note.h"
#include "desktop/supervisor/supervisor.h"
#include "pkg/base/lines.h"
#include "pkg/base/log.h"
#include "pkg/base/process.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::supervisor {

namespace {

constexpr auto kDrainQuiet = std::chrono::milliseconds(750);
constexpr int64_t kUnexpectedRestartMs = 3000;
constexpr size_t kRecentLines = 30;
constexpr size_t kMaxLineBytes = 1 << 20;  // a longer run without a line end is cut into lines
constexpr const char* kAutoApproveQuestion =
    "The Quenlor agent asks to approve web hosting deploys from this computer automatically, without asking you "
    "each time. Allow automatic approval?";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const RE2& LoginCode() {
  static const RE2 re("code=(\\d+)");
  return re;
}

// One output stream of the child, split into lines.
struct Stream {
  int fd = -1;
  bool ipc = false;  // the request pipe
  bool open = true;
  base::LineSplitter lines{kMaxLineBytes, base::LongLine::kFlush};
};

}  // namespace

void Supervisor::Read(const std::shared_ptr<Child>& child) {
  constexpr int kStreams = 3;
  Stream streams[kStreams] = {{child->proc.fd(base::Process::Stream::kOut), false, true},
                              {child->proc.fd(base::Process::Stream::kErr), false, true},
                              {child->ipc.get(), true, child->ipc.valid()}};
  const int pidfd = child->proc.pidfd();
  bool ended = false;
  std::optional<int> code, signal;
  auto deadline = std::chrono::steady_clock::now();

  auto take_exit = [&](const base::ExitStatus& st) {
    ended = true;
    if (st.code >= 0) code = st.code;
    if (st.signal > 0) signal = st.signal;
    deadline = std::chrono::steady_clock::now() + kDrainQuiet;
  };

  for (;;) {
    bool any_open = streams[0].open || streams[1].open || streams[2].open;
    if (!any_open && !ended) {
      // Both streams ended first (or there is no pidfd to tell of the exit).
      auto st = child->proc.Wait();
      take_exit(st ? *st : base::ExitStatus{});
    }
    if (!any_open && ended) break;

    pollfd fds[kStreams + 1];
    int n = 0;
    int idx[kStreams] = {-1, -1, -1};
    for (int i = 0; i < kStreams; ++i) {
      if (streams[i].open) {
        idx[i] = n;
        fds[n++] = {streams[i].fd, POLLIN, 0};
      }
    }
    int pid_at = -1;
    if (!ended && pidfd >= 0) {
      pid_at = n;
      fds[n++] = {pidfd, POLLIN, 0};
    }
    base::Waiter::Deadline until;
    if (ended) until = deadline;
    const base::Wake w = wake_.Wait(std::span<pollfd>(fds, static_cast<size_t>(n)), until);
    if (w == base::Wake::kFailed) {
      PushLog("[error] read agent output: " + base::ErrnoError(errno).message());
      break;
    }
    if (w == base::Wake::kStopped) {
      // The supervisor goes: the child goes with it, and nothing is handled.
      (void)child->proc.Signal(SIGKILL);
      (void)child->proc.Wait();
      return;
    }
    if (w == base::Wake::kTimedOut) break;  // quiet for the drain's time after the exit
    if (pid_at >= 0 && fds[pid_at].revents) {
      auto st = child->proc.Wait();
      take_exit(st ? *st : base::ExitStatus{});
    }
    for (int i = 0; i < kStreams; ++i) {
      if (idx[i] < 0 || !fds[idx[i]].revents) continue;
      Stream& s = streams[i];
      auto on_line = [&](std::string_view line) {
        OnLine(child, line, s.ipc);
        return true;
      };
      char chunk[16 * 1024];
      ssize_t got = ::read(s.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0 && !ended) PushLog("[error] read agent output: " + base::ErrnoError(errno).message());
      if (ended) deadline = std::chrono::steady_clock::now() + kDrainQuiet;
      if (got <= 0) {
        s.open = false;
        s.lines.Finish(on_line);
        continue;
      }
      s.lines.Add(std::string_view(chunk, static_cast<size_t>(got)), on_line);
    }
  }
  OnAgentExit(child, code, signal);
}

void Supervisor::OnLine(const std::shared_ptr<Child>& child, std::string_view raw, bool from_ipc) {
  try {
    std::string text = base::RepairUTF8(raw);
    std::string_view line = TrimRight(text);
    if (line.empty()) return;
    OnAgentLine(child, std::string(line), from_ipc);
  } catch (...) {
    // Only this line is lost; the reader goes on with the next.
    deps_.on_exception(std::source_location::current());
  }
}

void Supervisor::OnAgentLine(const std::shared_ptr<Child>& child, const std::string& line, bool from_ipc) {
  // Requests count only on the request pipe, which only the agent holds:
  // its standard output and error are shared with everything it runs.
  if (from_ipc) {
    if (!IsIpcLine(line)) return;
    if (auto reasons = BusyReasons(line)) {
      deps_.busy(*reasons);
      return;
    }
    PushLog(*IpcLogText(line));
    if (auto req = ParseIpcRequest(line)) Dispatch(child, std::move(*req));
    return;
  }
  if (IsIpcLine(line)) {
    // A request line elsewhere is no request; it is logged short all the
    // same, since its body may carry a credential.
    PushLog(*IpcLogText(line));
    return;
  }
  PushLog(line);
  // Only the agent that is held moves the status: lines that a stopped one
  // printed before it died must not show it running again.
  if (Contains(line, "agent starting") || Contains(line, "listening")) SetRunningIfHeld(child->gen);
  if (Contains(line, "msg=desktop_restart_requested")) {
    PostAfter(400, [this] {
      Stop();
      PostAfter(200, [this] { deps_.restart_desktop(); });
    });
  }
  if (Contains(line, "msg=agent_restart_requested")) Post([this] { RestartAgent(); });
  if (Contains(line, "msg=android_setup_requested")) Post([this] { deps_.android_setup(); });
  if (Contains(line, "msg=ios_setup_requested")) Post([this] { deps_.ios_setup(); });
  if (Contains(line, "msg=ollama_restart_requested")) Post([this] { deps_.restart_model_server(); });
  if (Contains(line, "msg=ollama_update_requested")) Post([this] { deps_.update_model_server(); });
  if (Contains(line, "msg=login_code")) {
    std::string digits;
    if (RE2::PartialMatch(line, LoginCode(), &digits)) {
      {
        std::lock_guard lock(mu_);
        login_code_ = digits;
      }
      EmitStatus();
    }
  }
}

void Supervisor::Dispatch(const std::shared_ptr<Child>& child, IpcRequest req) {
  const uint64_t gen = child->gen;
  if (req.t == "desktop_update") {
    Reply(gen, AnswerLine(req.id, deps_.desktop_update(req)));
  } else if (req.t == "hosting_approvals_get" || req.t == "hosting_approvals_set") {
    // The agent's wait starts before the line is read; a yes after it ends
    // would save a setting that the agent has already reported as failed.
    const auto until = std::chrono::steady_clock::now() + deps_.approvals_wait;
    Post([this, gen, until, req = std::move(req)]() mutable {
      auto confirmed = [&] {
        return deps_.confirm(kAutoApproveQuestion, until) && std::chrono::steady_clock::now() < until;
      };
      if (req.t == "hosting_approvals_set" && req.auto_approve.value_or(false) && !confirmed()) {
        // Without the user's yes in time nothing changes: the answer is the settings as they are.
        req.t = "hosting_approvals_get";
        req.minter.reset();
        req.auto_approve.reset();
      }
      Reply(gen, AnswerLine(req.id, deps_.hosting_approvals(req)));
    });
  } else if (req.t == "hosting_ticket_request") {
    Post([this, gen, req = std::move(req)] { Reply(gen, AnswerLine(req.id, deps_.hosting_ticket(req))); });
  }
}

void Supervisor::OnAgentExit(const std::shared_ptr<Child>& child, std::optional<int> code, std::optional<int> signal) {
  // When a newer start is under way or done, this exit is not that of the
  // agent that now runs: the newer child's handle, exit note and status are
  // left alone, and the exit counts for nothing.
  bool stale;
  {
    std::lock_guard lock(mu_);
    stale = child->gen != latest_gen_;
  }
  if (stale) {
    PushLog("[supervisor] an earlier agent process ended (" + ExitText(code, signal) + ")");
    return;
  }

  std::vector<std::string> note = TakeExitNote(child->note_path);
  for (const std::string& l : note) PushLog("[agent exit] " + l);

  std::optional<std::chrono::steady_clock::time_point> started;
  std::vector<std::string> recent;
  bool stop_requested;
  uint32_t restarts;
  {
    std::lock_guard lock(mu_);
    if (child_ && child_->gen == child->gen) child_.reset();
    started = std::exchange(started_at_, std::nullopt);
    if (!stop_requested_) ++restarts_;
    size_t count = lines_.size();
    for (size_t i = count > kRecentLines ? count - kRecentLines : 0; i < count; ++i) {
      recent.push_back(lines_[(head_ + i) % count]);
    }
    stop_requested = stop_requested_;
    restarts = restarts_;
  }
  if (stop_requested) {
    SetStatus(State::kStopped);
    return;
  }

  const std::string exit_text = ExitText(code, signal);
  bool panic = false;
  for (const auto* list : {&recent, &note}) {
    for (const std::string& l : *list) panic = panic || IsPanicLine(l);
  }
  ExitCause why = ExplainExit(note);
  ErrorReport r;
  r.name = "agent_crash";
  r.type = "agent_exit";
  r.message = "agent exited unexpectedly (" + exit_text + ")";
  if (why.detail) r.message += ": " + *why.detail;
  if (why.cause == "crash") {
    for (size_t i = 0; i < note.size(); ++i) r.stack += (i ? "\n" : "") + note[i];
  }
  r.fingerprint = {"agent_exit", exit_text, why.cause};
  r.breadcrumbs = recent;
  r.breadcrumbs.insert(r.breadcrumbs.end(), note.begin(), note.end());
  r.properties["restarts"] = restarts;
  r.properties["panic"] = panic;
  r.properties["cause"] = why.cause;
  if (started) {
    r.properties["uptime_s"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started).count();
  }
  if (why.detail) r.properties["exit_note"] = *why.detail;
  if (code) r.properties["exit_code"] = *code;
  if (signal) r.properties["signal"] = *signal;
  deps_.capture_error(r);

  PushLog("[supervisor] agent stopped unexpectedly, restarting in 3s\u2026");
  SetStatus(State::kError);
  PostAfter(kUnexpectedRestartMs, [this] {
    if (StateNow() == State::kError) Start();
  });
}

}  // namespace quenlor::desktop::supervisor
