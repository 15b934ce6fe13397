// External commands, media and clean-ups.
#include "tools/brindlecast/media.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/xcshim/xcshim.h"

namespace quenlor::brindlecast {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for any screenshot or listing a tool prints; more is a fault of
// the tool, reported as a failure rather than passed on cut.
constexpr size_t kMaxOutput = 256u << 20;
// What is kept of a tool's complaint on standard error.
constexpr size_t kMaxErrWords = 1u << 20;

std::mutex dev_mu;
std::optional<std::string> dev_override;

std::string DeveloperDir() {
  std::lock_guard l(dev_mu);
  if (dev_override) return *dev_override;
  return xcshim::DeveloperDir();
}

// The prepared child: idb alone gets the developer folder in its environment.
base::Command MakeCommand(const std::string& name, const Args& args) {
  base::Command cmd;
  cmd.program = name;
  cmd.args = args;
  if (name == "idb") {
    if (std::string dir = DeveloperDir(); !dir.empty()) cmd.env = base::EnvironWith({{"DEVELOPER_DIR", dir}});
  }
  return cmd;
}

}  // namespace

base::Error CommandError(const std::string& name, const Args& args, const base::Error& cause, std::string_view words) {
  return base::Errorf("%s %v: %w: %s", name, base::ListText(args), cause, words);
}

namespace {

base::Error ExitError(const base::ExitStatus& st) {
  base::Error e(st.ToString());
  if (st.code > 0) e.WithCode(st.code);
  return e;
}

base::Error TimeoutError(const std::string& name, std::chrono::nanoseconds limit) {
  return base::Errorf("%q timed out after %v", name, limit).WithKind("timeout");
}

struct Captured {
  std::string out;  // standard output, or both streams when merged
  std::string err;
  std::optional<base::Error> failure;  // the cause, when the program did not end well
};

Captured Capture(const std::string& name, const Args& args, std::chrono::nanoseconds limit, bool merge) {
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.max_output = kMaxOutput;
  opts.merge_stderr = merge;
  base::Output partial;
  opts.partial = &partial;
  auto r = base::RunCapture(MakeCommand(name, args), opts);
  if (!r) return {std::move(partial.out), std::move(partial.err), r.error()};
  Captured c{std::move(r->out), std::move(r->err), std::nullopt};
  if (!r->status.ok()) {
    c.failure = ExitError(r->status);
  } else if (r->truncated) {
    c.failure = base::Error(base::Format("output over %d bytes", kMaxOutput));
  }
  return c;
}

CommandOutput OutputOnce(const std::string& name, const Args& args, std::chrono::nanoseconds limit) {
  Captured c = Capture(name, args, limit, false);
  if (!c.failure) return {std::move(c.out), base::Ok()};
  return {std::move(c.out), base::Fail(CommandError(name, args, *c.failure, c.err))};
}

// The clean-up list: guarded, and run by one task at a time.
struct Cleanups {
  std::mutex mu;
  std::condition_variable idle;
  std::condition_variable never;  // what a task waits on for the stopping task's end
  std::vector<std::function<void()>> ops;
  bool running = false;
  std::thread::id runner;
  bool stopping = false;  // set once by BeginStop, never cleared
  std::thread::id stopper;
};

Cleanups& TheCleanups() {
  static Cleanups* c = new Cleanups;  // never destroyed: a signal task may use it while the process exits
  return *c;
}

// Whether the calling task must leave the end of the process to the task
// that stops it. Called with c.mu held.
bool MustYield(const Cleanups& c) { return c.stopping && c.stopper != std::this_thread::get_id(); }

// Waits, with c.mu held through l, until the stopping task ends the process.
// A task that was running the clean-ups hands that over first, so that the
// stopping task can run what is left of the list.
[[noreturn]] void Park(Cleanups& c, std::unique_lock<std::mutex>& l) {
  if (c.running && c.runner == std::this_thread::get_id()) {
    c.running = false;
    c.runner = {};
    c.idle.notify_all();
  }
  for (;;) c.never.wait(l);
}

}  // namespace

CommandOutput OutputKeep(const std::string& name, const Args& args, std::chrono::nanoseconds limit) {
  CommandOutput first = OutputOnce(name, args, limit);
  if (first.status || !RetryIdb(name, first.status.error().message())) return first;
  return OutputOnce(name, args, limit);
}

base::Result<std::string> Output(const std::string& name, const Args& args, std::chrono::nanoseconds limit) {
  CommandOutput r = OutputKeep(name, args, limit);
  if (!r.status) return base::Fail(r.status.error());
  return std::move(r.out);
}

base::Result<std::string> Output(const std::string& name, const Args& args) {
  return Output(name, args, kCommandLimit);
}

base::Status Run(const std::string& name, const Args& args, std::chrono::nanoseconds limit) {
  Captured c = Capture(name, args, limit, true);
  if (c.failure && RetryIdb(name, c.out)) c = Capture(name, args, limit, true);
  if (!c.failure) return base::Ok();
  return base::Fail(CommandError(name, args, *c.failure, base::TrimSpaceRunes(c.out)));
}

base::Status Run(const std::string& name, const Args& args) { return Run(name, args, kCommandLimit); }

base::Status CaptureTo(const std::string& path, const std::string& name, const Args& args,
                       std::chrono::nanoseconds limit) {
  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return base::Fail(base::PathError("open", path, errno));
  base::Command cmd = MakeCommand(name, args);
  cmd.out = base::Stdio::Fd(file.get());
  cmd.err = base::Stdio::Pipe();
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(CommandError(name, args, p.error(), ""));
  file.Close();  // the child holds its own copy

  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  std::string err;
  bool late = false;
  const int fd = p->fd(base::Process::Stream::kErr);
  for (;;) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        late = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline is looked at above
    char buf[16384];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    if (err.size() < kMaxErrWords) err.append(buf, std::min<size_t>(got, kMaxErrWords - err.size()));
  }
  std::optional<base::ExitStatus> st;
  if (!late) {
    if (deadline == Clock::time_point::max()) {
      if (auto w = p->Wait()) st = *w;
    } else {
      st = p->WaitFor(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    }
  }
  if (!st) {
    (void)p->Signal(SIGKILL);
    (void)p->Wait();
    return base::Fail(CommandError(name, args, TimeoutError(name, limit), err));
  }
  if (!st->ok()) return base::Fail(CommandError(name, args, ExitError(*st), err));
  return base::Ok();
}

base::Status CaptureTo(const std::string& path, const std::string& name, const Args& args) {
  return CaptureTo(path, name, args, kCommandLimit);
}

bool RetryIdb(const std::string& name, const std::string& text) {
  if (name != "idb" || text.find("SimulatorKit is required") == std::string::npos || DeveloperDir().empty()) {
    return false;
  }
  (void)base::RunCapture(MakeCommand("idb", {"kill"}), kCommandLimit);
  return true;
}

base::Result<base::Process> StartCommand(const std::string& name, const Args& args, bool new_group) {
  base::Command cmd = MakeCommand(name, args);
  cmd.new_group = new_group;
  return base::Process::Start(cmd);
}

bool FileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool HaveFFmpeg() { return base::LookPath("ffmpeg", base::Getenv("PATH")).has_value(); }

base::Status ToGIF(const std::string& mp4, const std::string& gif) {
  if (!HaveFFmpeg()) return base::Fail("ffmpeg not found on PATH");
  if (!FileNonEmpty(mp4)) return base::Fail(base::Format("no source video to convert (%s)", mp4));
  return Run("ffmpeg", {"-y", "-i", mp4, "-vf",
                        "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", gif});
}

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string templ = base::JoinPath(base::TempDir(), prefix + "XXXXXX");
  if (!::mkdtemp(templ.data())) return base::Fail(base::PathError("mkdtemp", templ, errno));
  return templ;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void KillGroup(base::Process& p) {
  // A child we started leads a group of its own: what it started goes too.
  (void)p.Signal(SIGKILL);
}

void AddCleanup(std::function<void()> op) {
  if (!op) return;
  Cleanups& c = TheCleanups();
  std::lock_guard l(c.mu);
  c.ops.push_back(std::move(op));
}

void RunCleanups() {
  Cleanups& c = TheCleanups();
  std::unique_lock l(c.mu);
  // A clean-up that ends in Fatal runs the rest of the list itself.
  const bool nested = c.running && c.runner == std::this_thread::get_id();
  if (!nested) {
    c.idle.wait(l, [&] { return !c.running || MustYield(c); });
    if (MustYield(c)) Park(c, l);
    c.running = true;
    c.runner = std::this_thread::get_id();
  }
  while (!c.ops.empty()) {
    std::function<void()> op = std::move(c.ops.back());
    c.ops.pop_back();
    l.unlock();
    try {
      op();
    } catch (...) {
      std::fprintf(stderr, "  note: clean-up failed: %s\n", base::CurrentExceptionText("unknown error").c_str());
    }
    // What the operation holds goes before the lock is taken again: a
    // destructor may add a clean-up or wait for another task that does.
    op = nullptr;
    l.lock();
  }
  if (nested) return;
  c.running = false;
  c.runner = {};
  c.idle.notify_all();
}

void BeginStop() {
  Cleanups& c = TheCleanups();
  std::unique_lock l(c.mu);
  if (MustYield(c)) Park(c, l);
  c.stopping = true;
  c.stopper = std::this_thread::get_id();
  // A task waiting for its turn at the list now waits for the end instead.
  c.idle.notify_all();
}

void WaitIfStopping() {
  Cleanups& c = TheCleanups();
  std::unique_lock l(c.mu);
  if (MustYield(c)) Park(c, l);
}

void Fatal(const std::string& message) {
  {
    // Once a signal stops the run, its task alone speaks and ends it.
    Cleanups& c = TheCleanups();
    std::unique_lock l(c.mu);
    if (MustYield(c)) Park(c, l);
    std::fprintf(stderr, "brindlecast: %s\n", message.c_str());
  }
  RunCleanups();
  ExitNow(1);
}

void ExitNow(int status) {
  {
    Cleanups& c = TheCleanups();
    std::unique_lock l(c.mu);
    if (MustYield(c)) Park(c, l);
    if (c.stopping) status = 130;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string FirstLine(std::string_view text) {
  const size_t nl = text.find_first_of("\r\n");
  return std::string(base::TrimSpace(nl == std::string_view::npos ? text : text.substr(0, nl)));
}

namespace internal {
void SetDeveloperDir(std::optional<std::string> dir) {
  std::lock_guard l(dev_mu);
  dev_override = std::move(dir);
}
}  // namespace internal

}  // namespace quenlor::brindlecast
