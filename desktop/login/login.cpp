#include "desktop/login/login.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/lines.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"


namespace quenlor::desktop::login {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTailLines = 6;
constexpr size_t kMessageChars = 600;
constexpr size_t kReadBuffer = 8192;
// A killed script is reaped within this; a script stuck in the kernel past
// it is left to the Process, which reaps it once it has ended.
constexpr auto kReapLimit = 5s;

// node in the folders of the toolchain's "PATH" entry, else the bare name,
// which the start looks up on the script's PATH. This build has no private
// toolchain folder, so node comes from the system.
std::string NodePath(const LoginState::Env& toolchain) {
  for (const auto& [k, v] : toolchain) {
    if (k != "PATH") continue;
    if (auto found = base::LookPath("node", v)) return *found;
    break;
  }
  return "node";
}

std::string CompactLine(const nlohmann::ordered_json& j) { return base::EncodeJSON(j, {.escape_html = false}) + "\n"; }

// A JSON text member of an object, or none.
std::optional<std::string> TextMember(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool IsProvider(const std::string& name) { return name == "claude" || name == "codex" || name == "copilot"; }

struct LoginState::Session {
  uint64_t gen = 0;
  std::string provider;
  base::Process proc;
  /// Our end of the socket pair that is the script's standard input: a
  /// socket, so that a write to a script that has gone fails with EPIPE
  /// instead of raising SIGPIPE.
  base::Fd in;
  std::mutex in_mu;  // one line at a time
  /// Set when a newer sign-in took this one's place: what its script still
  /// prints is no longer the page's.
  std::atomic<bool> replaced{false};

  std::mutex tail_mu;
  std::deque<std::string> tail;
  bool errors_done = false;
  std::condition_variable errors_cv;

  Session(uint64_t g, std::string p, base::Process pr, base::Fd i)
      : gen(g), provider(std::move(p)), proc(std::move(pr)), in(std::move(i)) {}
  ~Session() {
    Kill();
    proc.WaitFor(kReapLimit);
  }
  /// Ends the script's whole process group; nothing once it was reaped.
  void Kill() { (void)proc.Signal(SIGKILL); }

  base::Status Write(const std::string& line, std::chrono::milliseconds limit) {
    std::lock_guard lock(in_mu);
    const auto deadline = base::Waiter::Clock::now() + limit;
    base::Waiter waiter;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(in.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return base::Fail("write zero: the sign-in helper took no bytes");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(std::strerror(errno));
      if (waiter.Wait(in.get(), POLLOUT, deadline) == base::Wake::kTimedOut) {
        return base::Fail("the sign-in helper did not take its input in time");
      }
    }
    return base::Ok();
  }
};

LoginState::LoginState(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.emit || !deps_.open_url) throw std::invalid_argument("login: emit and open_url are required");
  if (!deps_.resources_dir) deps_.resources_dir = [] { return std::optional<std::string>(); };
  if (!deps_.source_dir) deps_.source_dir = QUENLOR_DESKTOP_SOURCE_DIR;
  if (!deps_.toolchain_env) deps_.toolchain_env = [] { return Env(); };
}

LoginState::~LoginState() {
  stop_.Raise();
  if (auto s = Take(false)) s->Kill();
  std::list<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

bool LoginState::Running() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

std::shared_ptr<LoginState::Session> LoginState::Take(bool replaced) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(current_);
  }
  if (s && replaced) s->replaced = true;
  return s;
}

void LoginState::Abort() {
  if (auto s = Take(false)) s->Kill();
}

std::optional<std::string> LoginState::ScriptPath() const {
  std::vector<std::string> candidates;
  if (auto res = deps_.resources_dir(); res && !res->empty()) {
    candidates.push_back(base::JoinPath(*res, "claude-bridge/pi-login.mjs"));
    candidates.push_back(base::JoinPath(*res, "resources/claude-bridge/pi-login.mjs"));
  }
  if (!deps_.source_dir->empty()) {
    candidates.push_back(base::JoinPath(*deps_.source_dir, "resources/claude-bridge/pi-login.mjs"));
  }
  for (auto& c : candidates) {
    if (base::FileExists(c)) return c;
  }
  return std::nullopt;
}

void LoginState::Spawn(std::function<void()> body) {
  std::lock_guard lock(workers_mu_);
  // Readers of ended sign-ins are joined here, so the list stays short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  std::thread t([this, body = std::move(body), done] {
    body();
    std::lock_guard lock(workers_mu_);
    *done = true;
  });
  workers_.push_back({std::move(t), done});
}

base::Status LoginState::Start(const std::string& provider) {
  if (!IsProvider(provider)) return base::Fail("unknown provider: " + provider);
  auto script = ScriptPath();
  if (!script) return base::Fail("The sign-in helper is missing from this install.");
  if (auto old = Take(true)) {
    old->Kill();
    old->proc.WaitFor(kReapLimit);
  }

  const Env toolchain = deps_.toolchain_env();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail(std::string("no stdin: ") + std::strerror(errno));
  }
  base::Fd ours(pair[0]), theirs(pair[1]);
  base::Command cmd;
  cmd.program = NodePath(toolchain);
  cmd.args = {*script};
  cmd.env = base::EnvironWith(toolchain);
  cmd.in = base::Stdio::Fd(theirs.get());
  cmd.out = base::Stdio::Pipe();
  cmd.err = base::Stdio::Pipe();
  cmd.new_group = true;
  auto proc = base::Process::Start(cmd);
  theirs.Close();
  if (!proc) return base::Fail("Could not start sign-in (is Node installed?): " + proc.error().message());
  if (proc->fd(base::Process::Stream::kOut) < 0) {
    (void)proc->Signal(SIGKILL);
    proc->WaitFor(kReapLimit);
    return base::Fail("no stdout");
  }

  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++next_gen_;
  }
  auto s = std::make_shared<Session>(gen, provider, std::move(*proc), std::move(ours));
  Spawn([this, s] { ReadErrors(s); });
  if (auto st = s->Write(CompactLine({{"provider", provider}}), deps_.write_limit); !st) {
    s->Kill();
    return st;
  }
  std::shared_ptr<Session> displaced;
  {
    std::lock_guard lock(mu_);
    // A start that ran alongside this one and stored its sign-in first.
    displaced = std::move(current_);
    current_ = s;
  }
  if (displaced) {
    displaced->replaced = true;
    displaced->Kill();
  }
  Spawn([this, s] { ReadOutput(s); });
  return base::Ok();
}

base::Status LoginState::Input(const std::string& value) {
  const std::string line = CompactLine({{"t", "auth_input"}, {"value", value}});
  // The sign-in stays stored while the line is written: nothing is taken out
  // and put back, so no start, abort or end of output that lands meanwhile
  // is undone.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = current_;
  }
  if (!s) return base::Fail("No sign-in in progress.");
  return s->Write(line, deps_.write_limit);
}

void LoginState::ReadErrors(const std::shared_ptr<Session>& s) {
  const int fd = s->proc.fd(base::Process::Stream::kErr);
  base::Waiter waiter(stop_);
  base::LineSplitter lines;
  char buf[kReadBuffer];
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) return true;
    std::lock_guard lock(s->tail_mu);
    s->tail.emplace_back(line);
    if (s->tail.size() > kTailLines) s->tail.pop_front();
    return true;
  };
  while (fd >= 0) {
    if (waiter.Wait(fd, POLLIN) != base::Wake::kReady) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      lines.Finish(take_line);
      break;
    }
    lines.Add(std::string_view(buf, static_cast<size_t>(n)), take_line);
  }
  std::lock_guard lock(s->tail_mu);
  s->errors_done = true;
  s->errors_cv.notify_all();
}

void LoginState::ReadOutput(const std::shared_ptr<Session>& s) {
  const int fd = s->proc.fd(base::Process::Stream::kOut);
  base::Waiter waiter(stop_);
  bool finished = false, stopped = false, broken = false;
  base::LineSplitter lines;
  char buf[kReadBuffer];
  auto frame = [&](std::string_view line) {
    if (!base::ValidUTF8(line)) {
      broken = true;  // not text: the reading ends here
      return false;
    }
    auto v = base::ParseOrderedJSON(base::TrimSpace(line));
    if (!v || s->replaced) return true;
    if (v->is_object()) {
      if (auto t = TextMember(*v, "t")) {
        if (*t == "auth_url") {
          if (auto url = TextMember(*v, "url")) deps_.open_url(*url);
        } else if (*t == "device_code") {
          if (auto url = TextMember(*v, "verificationUri")) deps_.open_url(*url);
        } else if (*t == "auth_ok" || *t == "auth_error") {
          finished = true;
        }
      }
    }
    deps_.emit(kFrameEvent, {{"provider", s->provider}, {"frame", std::move(*v)}});
    return true;
  };
  while (!broken) {
    if (waiter.Wait(fd, POLLIN) != base::Wake::kReady) {
      stopped = waiter.Stopped();
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      lines.Finish(frame);
      break;
    }
    lines.Add(std::string_view(buf, static_cast<size_t>(n)), frame);
  }

  // Only this sign-in's own reader removes it: a newer one has another generation.
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->gen == s->gen) current_.reset();
  }
  // A script that closed its output is done, whether or not it has exited.
  s->Kill();
  if (stopped || finished) return;

  // The script has been killed, so its error stream ends now; its last lines
  // are waited for, within a limit (something it started may hold it open).
  std::string tail;
  {
    std::unique_lock lock(s->tail_mu);
    s->errors_cv.wait_for(lock, deps_.tail_limit, [&] { return s->errors_done; });
    for (const auto& l : s->tail) {
      if (!tail.empty()) tail += '\n';
      tail += l;
    }
  }
  std::string message = tail.empty() ? "Sign-in stopped." : "Sign-in stopped: " + std::string(base::CutRunes(tail, kMessageChars));
  deps_.emit(kFrameEvent, {{"provider", s->provider}, {"frame", {{"t", "auth_error"}, {"message", message}}}});
}

}  // namespace quenlor::desktop::login
