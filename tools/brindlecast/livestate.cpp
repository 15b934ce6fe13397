// The live drive state file of desktop runs.
#include "tools/brindlecast/livestate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/driver_process.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {
namespace {

constexpr size_t kMaxActionText = 200;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe that the signal handler wakes the watch through. Made once and
// never closed: a handler that has just read the write end's number may
// still write after a watch has gone, and must never hit a closed or reused
// descriptor. Both ends never block; a new watch drains what is left over.
struct StopPipe {
  int rd = -1, wr = -1;
};

const StopPipe* TheStopPipe() {
  static const StopPipe* pipe = []() -> const StopPipe* {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return new StopPipe{fds[0], fds[1]};
  }();
  return pipe;
}

std::atomic<int> signal_fd{-1};

// The one stop watch of the process, held by whoever needs it.
std::mutex watch_mu;
std::weak_ptr<StopWatch> current_watch;

void OnStopSignal(int sig) {
  const int saved = errno;
  // From the first stop signal on, the next one ends the process the
  // default way, even while a clean-up hangs.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kStopSignals) ::sigaction(s, &dfl, nullptr);
  const int fd = signal_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// The signal task's end of the run, once BeginStop has made it the only one.
[[noreturn]] void EndByStop(int sig) {
  std::fputs(base::Format("brindlecast: stopped by %v\n", base::SignalName(sig)).c_str(), stderr);
  RunCleanups();
  ExitNow(130);
}

nlohmann::ordered_json ActionJSON(const LiveAction& a) {
  nlohmann::ordered_json j;
  j["op"] = a.op;
  if (a.x) j["x"] = *a.x;
  if (a.y) j["y"] = *a.y;
  if (a.x2) j["x2"] = *a.x2;
  if (a.y2) j["y2"] = *a.y2;
  if (!a.text.empty()) j["text"] = a.text;
  j["at"] = a.at;
  return j;
}

}  // namespace

// The task that waits for the first stop signal. The handlers only write the
// signal's number into a pipe, so that the task sees it whatever the masks
// of the other threads are; a byte from the destructor on a pipe of the
// watch's own ends the task.
struct LiveStateWriter::SignalWatch {
  base::Fd done_rd, done_wr;  // the destructor's word to the task
  struct sigaction old[std::size(kStopSignals)]{};
  std::thread task;

  static std::unique_ptr<SignalWatch> Start(std::function<void(int)> on_signal) {
    const StopPipe* pipe = TheStopPipe();
    if (!pipe) return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    auto w = std::make_unique<SignalWatch>();
    w->done_rd = base::Fd(fds[0]);
    w->done_wr = base::Fd(fds[1]);
    // Whatever an earlier watch left unread is not a signal for this one.
    unsigned char stale[64];
    while (::read(pipe->rd, stale, sizeof stale) > 0) {
    }
    signal_fd.store(pipe->wr);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &w->old[i]);
    w->task = std::thread([rd = pipe->rd, done = w->done_rd.get(), on_signal = std::move(on_signal)] {
      for (;;) {
        pollfd pfd[2] = {{rd, POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(pfd, 2, -1) < 0 && errno != EINTR) return;
        if (pfd[1].revents != 0) return;
        unsigned char b = 0;
        ssize_t n = ::read(rd, &b, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        if (b != 0) on_signal(b);
      }
    });
    return w;
  }

  ~SignalWatch() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &old[i], nullptr);
    signal_fd.store(-1);
    const unsigned char zero = 0;
    (void)!::write(done_wr.get(), &zero, 1);
    if (task.joinable()) {
      // Only the signal task's own end could drop the last reference here,
      // and that task ends the process.
      if (task.get_id() == std::this_thread::get_id()) {
        task.detach();
        (void)done_rd.release();  // still the task's to poll
        return;
      }
      task.join();
    }
  }
};

std::string EncodeLiveState(const LiveDriveState& st) {
  nlohmann::ordered_json j;
  j["pid"] = st.pid;
  j["app"] = st.app;
  if (!st.window_title.empty()) j["windowTitle"] = st.window_title;
  if (!st.chat_session.empty()) j["chatSession"] = st.chat_session;
  if (st.last_action) j["lastAction"] = ActionJSON(*st.last_action);
  j["startedAt"] = st.started_at;
  return base::EncodeJSON(j);
}

base::Result<std::string> LiveStatePath() {
  auto dir = base::UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return base::JoinPath(base::JoinPath(base::JoinPath(*dir, "quenlor"), "live"), "desktop-drive.json");
}

LiveStateWriter::LiveStateWriter(std::string path, Clock now)
    : path_(std::move(path)), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  st_.pid = static_cast<int>(::getpid());
  st_.chat_session = base::Getenv("QUENLOR_EXEC_SESSION");
  st_.started_at = Stamp();
}

LiveStateWriter::~LiveStateWriter() = default;

std::string LiveStateWriter::Stamp() const { return base::FormatRFC3339(now_(), base::TimeZone::kUTC, 3); }

base::Status LiveStateWriter::Start() {
  std::lock_guard l(mu_);
  return FlushLocked();
}

void LiveStateWriter::SetApp(const std::string& app, const std::string& window_title) {
  std::lock_guard l(mu_);
  if (!app.empty()) st_.app = app;
  if (!window_title.empty()) st_.window_title = window_title;
  (void)FlushLocked();
}

std::string LiveStateWriter::App() const {
  std::lock_guard l(mu_);
  return st_.app;
}

void LiveStateWriter::Action(const std::string& op, std::optional<int> x, std::optional<int> y, std::optional<int> x2,
                             std::optional<int> y2, const std::string& text, const std::string&) {
  LiveAction a{op, x, y, x2, y2, text, {}};
  if (base::RuneCount(a.text) > kMaxActionText) a.text = std::string(base::CutRunes(a.text, kMaxActionText)) + "…";
  std::lock_guard l(mu_);
  a.at = Stamp();
  st_.last_action = std::move(a);
  (void)FlushLocked();
}

void LiveStateWriter::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  (void)::unlink(path_.c_str());
}

LiveDriveState LiveStateWriter::State() const {
  std::lock_guard l(mu_);
  return st_;
}

base::Status LiveStateWriter::FlushLocked() {
  if (closed_) return base::Ok();
  const std::string dir = base::DirName(path_);
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  (void)::chmod(dir.c_str(), 0700);
  const std::string data = EncodeLiveState(st_);
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  return base::WriteFileVia(base::JoinPath(dir, ".desktop-drive-" + *suffix + ".tmp"), path_, data, 0600);
}

struct StopWatch {
  // The live writer (if any) that the signal closes before the clean-ups
  // run. Declared before the watch, so that it outlives the watch's task.
  std::mutex live_mu;
  std::weak_ptr<LiveStateWriter> live;
  std::unique_ptr<LiveStateWriter::SignalWatch> watch;

  void SetLive(const std::shared_ptr<LiveStateWriter>& w) {
    std::lock_guard l(live_mu);
    live = w;
  }
  std::shared_ptr<LiveStateWriter> Live() {
    std::lock_guard l(live_mu);
    return live.lock();
  }
};

std::shared_ptr<LiveStateWriter> StartLiveState() {
  auto path = LiveStatePath();
  if (!path) {
    Say(base::Format("  note: live view state disabled: %v", path.error()));
    return nullptr;
  }
  auto w = std::make_shared<LiveStateWriter>(*path);
  if (auto started = w->Start(); !started) {
    Say(base::Format("  note: live view state disabled: %v", started.error()));
    return nullptr;
  }
  AddCleanup([w] { w->Close(); });
  w->watch_ = WatchStopSignals();
  if (w->watch_) w->watch_->SetLive(w);
  return w;
}

std::shared_ptr<StopWatch> WatchStopSignals() {
  std::lock_guard l(watch_mu);
  if (auto held = current_watch.lock()) return held;
  auto w = std::make_shared<StopWatch>();
  // The task is joined when the watch goes, so it may use the watch itself.
  w->watch = LiveStateWriter::SignalWatch::Start([sw = w.get()](int sig) {
    // From here on this task alone ends the process: a main task that
    // reaches its own end meanwhile waits for this one's 130. The live
    // file goes first, before any clean-up that might hang.
    BeginStop();
    if (auto live = sw->Live()) live->Close();
    EndByStop(sig);
  });
  if (!w->watch) return nullptr;
  current_watch = w;
  return w;
}

bool IsBrindlecastProcess(int pid) { return base::IsBrindlecastProcess(pid); }

std::optional<int> LiveDriverPid(const std::string& path) {
  auto f = base::ReadLiveDriveFile(path);
  if (!f || !IsBrindlecastProcess(f->pid)) return std::nullopt;
  return f->pid;
}

}  // namespace quenlor::brindlecast
