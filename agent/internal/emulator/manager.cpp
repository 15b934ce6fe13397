// The emulator manager: configured entries, one running at a time; and the
// package's helpers for processes, ports and texts.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/internal/emulator/internal.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/dial.h"
#include "pkg/base/format.h"

namespace quenlor::emulator {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopLimit = 30s;

Status StatusOf(const core::EmulatorEntry& e, bool running) {
  return Status{e.Name, e.Platform, e.StreamPort, e.StreamKind, running};
}

/// The command interpreter running the script text, with the SDK
/// environment and the device the script is for.
base::Command Shell(const std::string& text, std::string_view device) {
  base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", text};
  auto env = AndroidEnv();
  // One of our own in the agent's environment must not shadow the device.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("QUENLOR_AVD="); });
  env.push_back("QUENLOR_AVD=" + std::string(device));
  c.env = std::move(env);
  return c;
}

/// Waits for the port to answer, probing once a second for at most max, but
/// never past the end (the time limit of the whole start) nor once stop is
/// raised; then closed.
bool WaitPort(const base::Stop& stop, Clock::time_point end, int64_t port, std::chrono::milliseconds max) {
  const auto deadline = Clock::now() + max;
  while (Clock::now() < deadline) {
    if (stop.Raised() || Clock::now() >= end) return false;
    if (internal::PortOpen(port)) return true;
    auto nap = std::min({Clock::now() + 1s, deadline, end}) - Clock::now();
    if (nap > Clock::duration::zero() && stop.WaitFor(nap)) return false;
  }
  if (stop.Raised()) return false;
  return internal::PortOpen(port);
}

}  // namespace

base::Error ErrNotFound() { return base::Error("emulator not found").WithKind(std::string(kNotFoundKind)); }

Manager::Manager(std::vector<core::EmulatorEntry> entries, base::Logger log, Options options)
    : entries_(std::move(entries)),
      log_(std::move(log)),
      opts_(std::move(options)),
      tasks_(std::make_unique<base::ThreadSet>()) {}

Manager::~Manager() {
  stop_.Raise();
  tasks_->JoinAll();
}

std::vector<Status> Manager::List() const {
  std::vector<Status> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(StatusOf(e, internal::PortOpen(e.StreamPort)));
  return out;
}

base::Result<Status> Manager::Start(std::string_view name, std::string_view device) {
  const core::EmulatorEntry* e = find(name);
  if (!e) return base::Fail(ErrNotFound());
  std::lock_guard lock(mu_);
  const auto t0 = Clock::now();
  const bool already = internal::PortOpen(e->StreamPort);

  auto start = [&]() -> base::Result<Status> {
    for (const auto& other : entries_) {
      if (other.Name == e->Name || !internal::PortOpen(other.StreamPort)) continue;
      log_.Info("stopping other emulator to keep a single running instance",
                {{"stopping", other.Name}, {"starting", e->Name}});
      if (auto st = stopEntry(other); !st) {
        log_.Warn("could not stop other emulator", {{"name", other.Name}, {"err", st.error()}});
      }
    }
    if (internal::PortOpen(e->StreamPort)) return StatusOf(*e, true);
    if (e->Start.empty()) return base::Fail(base::Errorf("emulator %q has no start command", e->Name));
    if (e->Platform == "android") {
      if (auto fix = AndroidAccelProblem()) return base::Fail(fix->Text());
    }

    const auto end = Clock::now() + opts_.start_limit;
    auto run = internal::RunCombined(Shell(e->Start, device), opts_.start_limit, &stop_);
    if (!run.status) {
      log_.Warn("emulator start failed",
                {{"name", e->Name}, {"err", run.status.error()}, {"out", internal::Trim500(run.out)}});
      return base::Fail(base::Errorf("start %q: %w", e->Name, run.status.error()));
    }
    startedAvd_[e->Name] = std::string(device);

    if (WaitPort(stop_, end, e->StreamPort, opts_.port_wait)) return StatusOf(*e, true);
    if (e->Platform == "android") {
      ClearAccelCache();
      if (auto fix = AndroidAccelProblem()) return base::Fail(fix->Text());
    }
    return base::Fail(base::Errorf("emulator %q started but stream port %d never opened", e->Name, e->StreamPort));
  };

  auto res = start();
  telemetry::Metric("emulator_start",
                    {{"platform", e->Platform}, {"result", res ? "ok" : "error"}, {"already_running", already}},
                    telemetry::Since(t0));
  return res;
}

base::Status Manager::Stop(std::string_view name) {
  const core::EmulatorEntry* e = find(name);
  if (!e) return base::Fail(ErrNotFound());
  std::lock_guard lock(mu_);
  return stopEntry(*e);
}

std::set<std::string> Manager::StartedIDs() {
  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  for (const auto& [name, id] : startedAvd_) {
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

const core::EmulatorEntry* Manager::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

base::Status Manager::stopEntry(const core::EmulatorEntry& e) {
  if (e.Stop.empty()) return base::Ok();
  std::string device;
  if (auto it = startedAvd_.find(e.Name); it != startedAvd_.end()) device = it->second;
  auto run = internal::RunCombined(Shell(e.Stop, device), kStopLimit, &stop_);
  const bool open = internal::PortOpen(e.StreamPort);
  if (open && !run.status) {
    log_.Warn("emulator stop failed",
              {{"name", e.Name}, {"err", run.status.error()}, {"out", internal::Trim500(run.out)}});
    return base::Fail(base::Errorf("stop %q: %w", e.Name, run.status.error()));
  }
  if (open) {
    log_.Warn("emulator stream server still running after stop", {{"name", e.Name}, {"port", e.StreamPort}});
  } else if (!run.status) {
    log_.Info("emulator stop command errored, but the emulator is off",
              {{"name", e.Name}, {"err", run.status.error()}});
  }
  startedAvd_.erase(e.Name);
  return base::Ok();
}

const core::EmulatorEntry* Manager::running() const {
  for (const auto& e : entries_) {
    if (internal::PortOpen(e.StreamPort, 300ms)) return &e;
  }
  return nullptr;
}

namespace internal {

bool PortOpen(int64_t port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535) return false;
  return base::DialTCP("127.0.0.1", static_cast<int>(port), {.deadline = std::chrono::steady_clock::now() + limit})
      .has_value();
}

std::string Trim500(std::string_view out) {
  if (out.size() <= 500) return std::string(out);
  size_t start = out.size() - 500;
  // Skip the continuation bytes of a character whose first byte was cut off.
  for (int i = 0; i < 3 && start < out.size() && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80; ++i) {
    ++start;
  }
  return std::string(out.substr(start));
}

RunResult RunCombined(base::Command cmd, std::chrono::milliseconds limit, const base::Stop* stop,
                      std::string_view input) {
  base::Output partial;
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.stop = stop;
  opts.input = input;
  opts.merge_stderr = true;
  // A start script leaves the emulator and its stream server running, and
  // they may hold the output open: the run ends with the script itself.
  opts.until_exit = true;
  opts.partial = &partial;
  auto res = base::RunCapture(std::move(cmd), opts);
  if (!res) return {base::Fail(res.error()), std::move(partial.out)};
  RunResult r;
  r.out = std::move(res->out);
  if (!res->status.ok()) {
    r.status = base::Fail(base::Error(res->status.ToString()).WithCode(res->status.code));
  }
  return r;
}

std::string Q(std::string_view s) { return base::Quote(s); }

}  // namespace internal

}  // namespace quenlor::emulator
