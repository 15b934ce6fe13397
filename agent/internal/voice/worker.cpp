#include "agent/internal/voice/worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/voice/helper_files.h"
#include "agent/internal/voice/setup.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::voice {

namespace {

// Half the processors, one to four: the models run on the processor and the
// rest of the computer stays usable while they do.
int threadCount() {
  static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  return n;
}

// Writes all of data to the worker's input (a socket, so that a worker that
// has gone costs an error, never a SIGPIPE).
bool sendAll(int fd, std::string_view data) { return base::SendAll(fd, data, base::Waiter()) == base::Wake::kReady; }

}  // namespace

base::Status WriteHelperFiles(const std::string& dir) {
  const std::string folder = base::JoinPath(dir, "helper");
  if (auto st = base::MkdirAll(folder, 0755); !st) return st;
  for (size_t i = 0; i < helperfiles::kEntryCount; ++i) {
    const auto& e = helperfiles::kEntries[i];
    if (!e.path) continue;
    std::string_view data(reinterpret_cast<const char*>(e.data), e.size);
    if (auto st = base::WriteFileAtomic(base::JoinPath(folder, base::PathBase(e.path)), data, 0644); !st) return st;
  }
  return base::Ok();
}

struct Helper::State {
  struct Waiter {
    std::optional<std::string> line;
    bool closed = false;
  };

  base::Logger log;
  std::optional<base::Process> proc;
  int out = -1;  // the worker's output, read by the reader

  std::mutex write_mu;  // held while a request is numbered and written, and while in closes
  int in = -1;          // our end of the worker's input

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  int64_t next_id = 0;
  std::map<int64_t, std::shared_ptr<Waiter>> waiters;
  bool ready = false;
  bool exited = false;

  std::mutex close_mu;
  bool closed = false;
  std::thread reader, watcher;

  void readLines();
  void watchExit();
  void take(std::string_view line);
  void close();
};

void Helper::State::take(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j || !j->is_object()) return;  // not ours to read: a stray print of the worker
  if (base::GetBool(*j, "ready").value_or(false)) {
    std::lock_guard lock(mu);
    if (!ready) {
      ready = true;
      cv.notify_all();
    }
    return;
  }
  auto id = base::GetInt(*j, "id");
  if (!id) return;
  std::lock_guard lock(mu);
  auto it = waiters.find(*id);
  if (it == waiters.end()) return;  // its caller gave up
  it->second->line = std::string(line);
  it->second->closed = true;
  waiters.erase(it);
  cv.notify_all();
}

void Helper::State::readLines() {
  std::string buf;  // what came after the last complete line
  char chunk[64 << 10];
  for (;;) {
    ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t from = buf.size();  // the bytes before it hold no line feed
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = start) {
      take(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kHelperMaxLine) {
      log.Warn("voice helper line too long", {{"bytes", buf.size()}});
      break;
    }
  }
  ::close(out);
  out = -1;
}

void Helper::State::watchExit() {
  auto st = proc->Wait();
  {
    std::lock_guard lock(mu);
    exited = true;
    for (auto& [id, w] : waiters) w->closed = true;
    waiters.clear();
    cv.notify_all();
  }
  log.Info("voice helper exited", {{"pid", proc->pid()}, {"status", st ? st->ToString() : st.error().message()}});
}

void Helper::State::close() {
  std::lock_guard once(close_mu);
  if (closed) return;
  closed = true;
  {
    std::lock_guard lock(write_mu);
    if (in >= 0) ::close(in);
    in = -1;
  }
  if (proc) {
    bool ended;
    {
      std::unique_lock lock(mu);
      ended = cv.wait_for(lock, kHelperCloseWait, [&] { return exited; });
    }
    if (!ended) {
      log.Warn("voice helper did not end, killing it", {{"pid", proc->pid()}});
      (void)proc->Signal(SIGKILL);
    }
  }
  if (watcher.joinable()) watcher.join();
  if (reader.joinable()) reader.join();
}

base::Result<std::shared_ptr<Helper>> Helper::Start(const std::string& dir, const base::Logger& log,
                                                    std::chrono::nanoseconds ready_wait) {
  std::vector<std::string> env;
  auto node = LookTool("node", &env);
  if (!node) return base::Fail(node.error());
  if (auto st = WriteHelperFiles(dir); !st) return base::Fail(st.error());
  env.push_back("QUENLOR_VOICE_THREADS=" + std::to_string(threadCount()));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Fail(base::Errorf("start voice helper: %w", base::ErrnoError(errno)));
  base::Command cmd;
  cmd.program = *node;
  cmd.args = {base::JoinPath(base::JoinPath(dir, "helper"), "helper.mjs"), dir};
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.in = base::Stdio::Fd(sv[1]);
  cmd.out = base::Stdio::Pipe();
  cmd.err = base::Stdio::Null();
  auto proc = base::Process::Start(cmd);
  ::close(sv[1]);
  if (!proc) {
    ::close(sv[0]);
    return base::Fail(base::Errorf("start voice helper: %w", proc.error()));
  }
  // Our end only writes; the worker never writes to its input.
  ::shutdown(sv[0], SHUT_RD);

  auto s = std::make_shared<State>();
  s->log = log;
  s->in = sv[0];
  s->out = proc->TakeFd(base::Process::Stream::kOut);
  s->proc.emplace(std::move(*proc));
  s->reader = std::thread([s = s.get()] { s->readLines(); });
  s->watcher = std::thread([s = s.get()] { s->watchExit(); });
  std::shared_ptr<Helper> h(new Helper(s));

  bool ready, exited;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait_for(lock, ready_wait, [&] { return s->ready || s->exited; });
    ready = s->ready;
    exited = s->exited;
  }
  if (ready) {
    log.Info("voice helper started", {{"pid", s->proc->pid()}, {"threads", threadCount()}});
    return h;
  }
  h->Close();
  if (exited) return base::Fail("the voice helper stopped as it started");
  return base::Fail("the voice helper didn't start");
}

Helper::~Helper() { Close(); }

void Helper::Close() { s_->close(); }

bool Helper::Dead() const {
  std::lock_guard lock(s_->mu);
  return s_->exited;
}

int Helper::Pid() const { return s_->proc ? s_->proc->pid() : -1; }

base::Result<std::string> Helper::Call(const base::Stop& ctx, nlohmann::ordered_json request,
                                       std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto w = std::make_shared<State::Waiter>();
  int64_t id = 0;
  {
    // Numbered and written under one lock, so that the worker receives the
    // requests in the order of their ids; the reader needs only mu.
    std::lock_guard write(s_->write_mu);
    {
      std::lock_guard lock(s_->mu);
      if (s_->exited || s_->in < 0) return base::Fail("the voice helper stopped");
      id = ++s_->next_id;
      s_->waiters[id] = w;
    }
    nlohmann::ordered_json line = {{"id", id}};
    if (request.is_object())
      for (auto& [k, v] : request.items())
        if (k != "id") line[k] = v;
    base::JSONOptions opt;
    opt.escape_html = false;
    if (!sendAll(s_->in, base::EncodeJSON(line, opt) + "\n")) {
      const int err = errno;
      std::lock_guard lock(s_->mu);
      s_->waiters.erase(id);
      return base::Fail(base::Errorf("voice helper: %w", base::ErrnoError(err)));
    }
  }

  // The caller's stop wakes the wait; subscribed outside mu, since an
  // already raised stop runs the callback at once on this thread.
  auto sub = ctx.OnRaise([s = s_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::optional<std::string> answer;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, deadline, [&] { return w->closed || ctx.Raised(); });
    if (w->line) {
      answer = std::move(w->line);
    } else if (w->closed) {
      return base::Fail("the voice helper stopped");
    } else {
      s_->waiters.erase(id);  // a late answer finds no waiter and is dropped
      if (ctx.Raised()) return base::Fail(base::Error("context canceled").WithKind("canceled"));
      return base::Fail(base::Error("context deadline exceeded").WithKind("timeout"));
    }
  }
  auto j = base::ParseJSON(*answer);
  if (j && base::GetBool(*j, "ok").value_or(false)) return std::move(*answer);
  std::string msg = j ? base::GetString(*j, "error").value_or("") : "";
  return base::Fail(base::Format("voice: %s", msg));
}

}  // namespace quenlor::voice
