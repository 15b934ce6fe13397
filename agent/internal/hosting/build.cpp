#include "agent/internal/hosting/build.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/posixsh/posixsh.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

extern char** environ;

namespace quenlor::hosting {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

std::vector<std::string> buildEnv(const std::optional<std::vector<std::string>>& given) {
  std::vector<std::string> env;
  if (given) {
    env = *given;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // The build's own settings win over whatever the list carried.
  std::erase_if(env, [](const std::string& kv) { return base::HasPrefix(kv, "CI=") || base::HasPrefix(kv, "FORCE_COLOR="); });
  env.emplace_back("CI=1");
  env.emplace_back("FORCE_COLOR=0");
  return env;
}

// Splits the pipe's bytes into lines and sends each as a "log" event. A line
// longer than kMaxLine goes out in pieces of at most that size (never half
// a character), so the output is always read to its end.
class LineSender {
 public:
  explicit LineSender(const EventFunc& emit) : emit_(emit) {}

  void Add(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(bytes);
        while (line_.size() > kMaxLine) {
          std::string_view piece = base::TruncateUTF8(line_, kMaxLine);
          if (piece.empty()) piece = std::string_view(line_).substr(0, kMaxLine);
          send(std::string(piece));
          line_.erase(0, piece.size());
        }
        return;
      }
      line_.append(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      send(std::move(line_));
      line_.clear();
    }
  }

  void Finish() {
    if (line_.empty()) return;
    if (line_.back() == '\r') line_.pop_back();
    send(std::move(line_));
    line_.clear();
  }

 private:
  void send(std::string line) {
    Event e;
    e.Type = "log";
    e.Data = std::move(line);
    e.Data += '\n';
    emit_(e);
  }

  const EventFunc& emit_;
  std::string line_;
};

// Reads the pipe to its end, or, once the deploy was stopped (and
// something the build left behind may still hold the pipe), as far as it
// holds bytes already.
void readOutput(int fd, const base::Waiter& waiter, const EventFunc& emit) {
  LineSender lines(emit);
  std::string buf(kReadChunk, '\0');
  const base::Waiter plain;
  bool stopped = false;
  for (;;) {
    const base::Wake w = stopped ? plain.Wait(fd, POLLIN, base::Waiter::Clock::now()) : waiter.Wait(fd, POLLIN);
    if (w == base::Wake::kStopped) {
      stopped = true;
      continue;
    }
    if (w != base::Wake::kReady) break;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  lines.Finish();
}

// Waits until the child has ended without reaping it, so that its group id
// cannot be taken by another process meanwhile; false when the kernel gives
// no pidfd to wait on.
bool waitEndedUnreaped(base::Process& p) {
  const int pfd = p.pidfd();
  return pfd >= 0 && base::Waiter().Wait(pfd, POLLIN) == base::Wake::kReady;
}

}  // namespace

base::Result<int> RunBuild(const base::Stop& stop, const std::string& dir, const std::string& command,
                           const std::optional<std::vector<std::string>>& env, const EventFunc& emit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(base::Errorf("could not start the build: %w", base::ErrnoError(errno)));
  base::Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  const base::Waiter waiter(stop);

  base::Command cmd = posixsh::ShellCommand(command, buildEnv(env));
  cmd.dir = dir;
  cmd.in = base::Stdio::Null();
  cmd.out = base::Stdio::Fd(writeEnd.get());
  cmd.err = base::Stdio::Fd(writeEnd.get());
  cmd.new_group = true;
  // The build ends with the thread that runs it (and so with the agent).
  cmd.die_with_parent = true;
  auto started = base::Process::Start(cmd);
  writeEnd.reset();
  if (!started) return base::Fail(base::Errorf("could not start the build: %w", started.error()));
  base::Process proc = std::move(*started);

  std::thread reader([&] { readOutput(readEnd.get(), waiter, emit); });
  // The stop's callback may still be running on the raising thread after
  // its subscription is gone: it reaches the process only under this lock,
  // and not at all once the build has been waited for.
  struct Kill {
    std::mutex mu;
    base::Process* proc = nullptr;
  };
  auto kill = std::make_shared<Kill>();
  kill->proc = &proc;
  auto onStop = stop.OnRaise([kill] {
    std::lock_guard lock(kill->mu);
    if (!kill->proc) return;
    (void)kill->proc->Signal(SIGKILL);
  });

  // What the build started and left running still holds the pipe: once the
  // shell has ended, its group goes too, so the output reaches its end.
  if (waitEndedUnreaped(proc)) (void)proc.Signal(SIGKILL);
  auto status = proc.Wait();
  reader.join();
  onStop.Reset();
  {
    std::lock_guard lock(kill->mu);
    kill->proc = nullptr;
  }

  if (stop.Raised()) return base::Fail("The build was stopped.");
  if (!status) return base::Fail(base::Errorf("build error: %w", status.error()));
  return status->code;
}

}  // namespace quenlor::hosting
