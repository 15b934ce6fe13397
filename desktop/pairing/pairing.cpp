#include "desktop/pairing/pairing.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "desktop/config/config.h"
#include "pkg/base/format.h"
#include "pkg/base/lines.h"
#include "pkg/base/platform.h"
#include "pkg/base/log.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::desktop::pairing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFailed = "could not connect this computer";
constexpr size_t kMaxLineBytes = 64 * 1024;  // a longer run without a line end is cut into lines
// How long register has to end after SIGTERM before its group is killed.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

// What a run of register came to.
struct Outcome {
  base::ExitStatus status;
  bool timed_out = false;
  std::string last_message;  // the latest meaningful line of its standard error
};

// A line of register's standard error, kept as the last message when it
// says anything: its "quenlor:" prefix goes, as the page shows the text alone.
void KeepMessage(std::string_view raw, std::string& last) {
  const std::string text = base::RepairUTF8(raw);
  std::string_view line = base::TrimSpaceRunes(text);
  if (line.empty()) return;
  while (line.starts_with("quenlor:")) line.remove_prefix(std::string_view("quenlor:").size());
  last = std::string(base::TrimSpaceRunes(line));
}

// Reads what register prints until both its streams end, then waits for its
// exit; at the deadline its whole group is ended instead.
Outcome Watch(base::Process& proc, Clock::time_point deadline) {
  struct Stream {
    int fd;
    bool err;
    bool open = true;
    base::LineSplitter lines{kMaxLineBytes, base::LongLine::kFlush};
  } streams[2] = {{proc.fd(base::Process::Stream::kOut), false},
                  {proc.fd(base::Process::Stream::kErr), true}};
  Outcome o;
  auto keep = [&o](std::string_view line) {
    KeepMessage(line, o.last_message);
    return true;
  };
  const base::Waiter waiter;
  while (!o.timed_out && (streams[0].open || streams[1].open)) {
    pollfd fds[2];
    Stream* of[2];
    size_t n = 0;
    for (Stream& s : streams) {
      if (!s.open) continue;
      of[n] = &s;
      fds[n++] = {s.fd, POLLIN, 0};
    }
    const base::Wake w = waiter.Wait(std::span<pollfd>(fds, n), deadline);
    if (w == base::Wake::kTimedOut) {
      o.timed_out = true;
      break;
    }
    if (w != base::Wake::kReady) break;
    for (size_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Stream& s = *of[i];
      char chunk[8 * 1024];
      const ssize_t got = ::read(s.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        s.open = false;
        if (s.err) s.lines.Finish(keep);
        continue;
      }
      if (!s.err) continue;  // the confirmation on standard output says nothing the outcome needs
      s.lines.Add(std::string_view(chunk, static_cast<size_t>(got)), keep);
    }
  }
  if (!o.timed_out) {
    // Its streams are closed; what is left is its exit, within the same limit.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    if (auto st = proc.WaitFor(left)) {
      o.status = *st;
    } else {
      o.timed_out = true;
    }
  }
  if (o.timed_out) o.status = proc.Terminate(kTerminateGrace);
  return o;
}

}  // namespace

/// One start of register. Its process is set by the run's thread before the
/// start returns and never changed after.
struct Pairing::Run {
  std::string program;
  std::string config_path;
  std::string token;
  std::string token_before;  // the device token in config.toml before the run
  std::optional<base::Process> proc;
  Outcome outcome;  // set by the run's thread before Finish
  std::atomic<bool> cancelled{false};
};

Pairing::Pairing(Deps deps) : deps_(std::move(deps)) {}

Pairing::~Pairing() { Stop(); }

bool Pairing::Running() {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

void Pairing::Emit(const std::string& event, const nlohmann::ordered_json& payload) { deps_.emit(event, payload); }

base::Status Pairing::Start() {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mu_);
    if (run_) return base::Fail(kAlreadyRunning);
  }
  // The previous run has reported its outcome; its thread is at its end.
  if (thread_.joinable()) thread_.join();

  (void)config::EnsureConfigApiUrl();
  auto run = std::make_shared<Run>();
  run->config_path = base::RepairUTF8(config::ConfigPath());
  std::optional<std::string> token = deps_.access_token ? deps_.access_token() : std::nullopt;
  if (token) token = std::string(base::TrimSpace(*token));
  if (!token || token->empty()) {
    Emit(kErrorEvent, "sign in to connect this computer");
    return base::Ok();
  }
  run->token = std::move(*token);
  auto program = deps_.agent_program();
  if (!program) {
    Emit(kErrorEvent, "sidecar resolve failed: " + program.error().message());
    return base::Ok();
  }
  run->program = std::move(*program);
  run->token_before = config::ConfigDeviceToken();

  {
    std::lock_guard lock(mu_);
    run_ = run;
  }
  // The failure's message, or none once register has the token.
  std::promise<std::optional<std::string>> started;
  auto started_f = started.get_future();
  try {
    // The thread starts register, so that register (which dies with the
    // thread that made it) lives no longer than its run.
    thread_ = std::thread([this, run, started = std::move(started)]() mutable {
      base::SetThreadName("pairing");
      base::Command cmd;
      cmd.program = run->program;
      cmd.args = {"register", "--config", run->config_path};
      cmd.in = base::Stdio::Pipe();
      cmd.out = base::Stdio::Pipe();
      cmd.err = base::Stdio::Pipe();
      cmd.new_group = true;
      cmd.die_with_parent = true;
      const auto deadline = Clock::now() + deps_.time_limit;
      auto proc = base::Process::Start(cmd);
      if (!proc) {
        started.set_value("connect spawn failed: " + proc.error().message());
        return;
      }
      run->proc.emplace(std::move(*proc));
      if (!base::WriteLine(run->proc->fd(base::Process::Stream::kIn), run->token + "\n")) {
        const int err = errno ? errno : EPIPE;
        (void)run->proc->Signal(SIGKILL);
        (void)run->proc->Wait();
        started.set_value("connect handoff failed: " + base::ErrnoError(err).message());
        return;
      }
      started.set_value(std::nullopt);
      run->outcome = Watch(*run->proc, deadline);
      Finish(run);
    });
  } catch (const std::system_error& e) {
    started.set_value("connect spawn failed: " + std::string(e.what()));
  }
  if (auto failed = started_f.get()) {
    {
      std::lock_guard lock(mu_);
      run_.reset();
    }
    Emit(kErrorEvent, *failed);
  }
  return base::Ok();
}

void Pairing::Finish(const std::shared_ptr<Run>& run) {
  const Outcome& o = run->outcome;
  auto done = [&] {
    std::lock_guard lock(mu_);
    run_.reset();
  };
  // A stopped run ends without a word.
  if (run->cancelled) return done();

  const std::string token = config::ConfigDeviceToken();
  std::string failure;
  if (o.timed_out) {
    failure = std::string(kFailed) + ": timed out after " + base::FormatDuration(deps_.time_limit);
  } else if (!o.status.ok()) {
    failure = o.last_message.empty() ? std::string(kFailed) : std::string(kFailed) + ": " + o.last_message;
  } else if (token.empty() || token == run->token_before) {
    // Exit status 0 is not enough: the run must have stored a device token.
    failure = std::string(kFailed) + ": no device token was stored";
  }
  if (!failure.empty()) {
    done();
    Emit(kErrorEvent, failure);
    return;
  }
  if (deps_.on_paired) deps_.on_paired();
  done();
  Emit(kDoneEvent, nullptr);
  deps_.start_agent();
}

void Pairing::Stop() {
  std::lock_guard control(control_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
    if (run) run->cancelled = true;
  }
  if (run && run->proc) (void)run->proc->Terminate(kTerminateGrace);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quenlor::desktop::pairing
