// Command and process sources: a shell command run at an interval (its exit
// code a health check, or its output watched for changes, or every run an
// event), and a watched program (a process by id, processes by name, or a
// long-running command that the source starts, watches and restarts).
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/internal/automations/child.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/health.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRunOutputMax = 1048576;
constexpr size_t kLifeOutputMax = 262144;
constexpr size_t kEventTail = 4000;
constexpr auto kRunLimitMax = 300s;
constexpr auto kPIDEvery = 5s;
constexpr auto kNameEvery = 10s;
constexpr auto kRunningAfter = 10s;
constexpr auto kLongLife = 60s;
constexpr auto kRestartMax = 120s;

// The image name as the rule compares it: one trailing ".exe" dropped,
// lower case.
std::string imageKey(std::string_view name) {
  if (base::HasSuffix(name, ".exe")) name.remove_suffix(4);
  return base::ToLower(name);
}

std::string readSmall(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string out(max, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Whether the process's image is called want. The kernel's name of the
// program (comm) is cut at 15 bytes, so the name of the file it runs and
// that of its first argument count too.
bool imageIs(const std::string& pid, const std::string& want) {
  const std::string dir = "/proc/" + pid;
  std::string comm = readSmall(dir + "/comm", 64);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (!comm.empty() && imageKey(comm) == want) return true;
  char buf[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    if (base::HasSuffix(exe, " (deleted)")) exe.resize(exe.size() - 10);
    if (imageKey(base::PathBase(exe)) == want) return true;
  }
  std::string cmdline = readSmall(dir + "/cmdline", 4096);
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  return !argv0.empty() && imageKey(base::PathBase(argv0)) == want;
}

// The processes whose image name is name, from the kernel's process table.
base::Result<int> countProcesses(const base::Stop& stop, const std::string& name) {
  const std::string want = imageKey(name);
  DIR* d = opendir("/proc");
  if (!d) return base::Fail(base::PathError("open", "/proc", errno));
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (stop.Raised()) break;
    std::string_view id = e->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (imageIs(std::string(id), want)) ++count;
  }
  closedir(d);
  if (stop.Raised()) return base::Fail("canceled");
  return count;
}

}  // namespace

std::vector<std::string> Engine::commandEnv(const std::vector<std::string>& extra) const {
  return exec::MergeEnv(deps_.CommandEnv ? deps_.CommandEnv() : exec::Environ(), extra);
}

Engine::OnceResult Engine::runOnce(const base::Stop& stop, const std::string& command, const std::string& dir,
                                   std::chrono::seconds limit) {
  OnceResult out;
  limitedBuf buf(kRunOutputMax);
  ChildCmd cmd = newCmd(shellArgv(command), commandEnv());
  cmd.dir = dir;
  ChildOptions o;
  o.stop = stop;
  o.timeout = limit;
  o.out = [&buf](std::string_view chunk) {
    buf.Write(chunk);
    return true;
  };
  auto end = runChild(cmd, o);
  if (!end) {
    out.err = end.error();
  } else {
    out.exitCode = end->status.code;  // -1 when a signal ended it
    if (end->timedOut) out.err = base::Error(base::Format("timed out after %s", base::FormatDuration(limit)));
  }
  out.output = buf.str();
  return out;
}

base::Status Engine::runCommandSource(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  const auto every = everyOr(a.Src.EverySec, 300);
  const std::string mode = a.Src.EmitOn.empty() ? "nonzero" : a.Src.EmitOn;
  Health health = restoredHealth(a);
  std::string lastHash = a.St.LastOutputHash;
  auto clock = newCheckClock(every, a, [this, id = a.ID](int64_t ms) {
    updateAutomation(id, [&](Automation& x) { x.St.LastCheckAt = ms; });
  });
  CheckClock* ck = clock ? &*clock : nullptr;
  if (!deps_.Clk.Sleep(stop, firstWait(ck, now()))) return base::Ok();
  const auto limit = std::min<std::chrono::seconds>(every, kRunLimitMax);
  for (;;) {
    OnceResult r = runOnce(stop, a.Src.Command, a.Src.Cwd, limit);
    if (stop.Raised()) return base::Ok();
    mark(ck, now());
    const std::string tail = tailString(r.output, kEventTail);
    // Keys in ascending order, as every watcher writes its data.
    nlohmann::json data = {{"exitCode", r.exitCode}, {"output", tail}};
    auto event = [&](std::string summary) {
      Event ev;
      ev.Summary = std::move(summary);
      ev.Text = tail;
      ev.Data = base::EncodeJSON(data);
      emit(std::move(ev));
    };
    if (mode == "always") {
      event(base::Format("%s: exit %d", a.Name, r.exitCode));
    } else if (mode == "change") {
      const std::string hash = base::HexEncode(base::Sha256(r.output));
      if (!lastHash.empty() && hash != lastHash) event(a.Name + ": output changed");
      if (hash != lastHash) {
        lastHash = hash;
        updateAutomation(a.ID, [&](Automation& x) { x.St.LastOutputHash = hash; });
      }
    } else if (mode == "nonzero") {
      const bool good = !r.err && r.exitCode == 0;
      std::string detail = r.err ? r.err->message() : base::Format("exit %d", r.exitCode);
      if (!good && !tail.empty()) detail += "\n" + tail;
      health.observe(good, std::move(detail), now(), emit, nlohmann::ordered_json(data));
    }
    if (!deps_.Clk.Sleep(stop, every)) return base::Ok();
  }
}

base::Status Engine::runProcess(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  if (a.Src.PID > 0) {
    // Reported once: a pid that ended never comes back.
    for (;;) {
      if (!procalive::Alive(a.Src.PID)) {
        Event ev;
        ev.Summary = base::Format("%s: process %d exited", a.Name, a.Src.PID);
        ev.Kind = "down";
        ev.Data = base::EncodeJSON(nlohmann::json{{"pid", a.Src.PID}, {"status", "down"}});
        emit(std::move(ev));
        stop.Wait();
        return base::Ok();
      }
      if (!deps_.Clk.Sleep(stop, kPIDEvery)) return base::Ok();
    }
  }
  if (!a.Src.Name.empty()) {
    const std::string name = a.Src.Name;
    CheckFunc check = [name](const base::Stop& s) -> base::Result<std::string> {
      auto n = countProcesses(s, name);
      // A list that can't be read gives no verdict: nothing is called down.
      if (!n) return base::Fail(base::Errorf("%w: can't list processes: %v", errCheckUnknown(), n.error()));
      if (*n > 0) return base::Format("%d running", *n);
      return base::Fail(base::Format("no process named %q is running", name));
    };
    return runHealth(stop, a, kNameEvery, nullptr, check, emit, deps_.Clk);
  }
  return superviseCommand(stop, a, emit);
}

base::Status Engine::superviseCommand(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  std::optional<Health> health;
  health.emplace(a.Name);
  std::chrono::seconds backoff = 1s;
  while (!stop.Raised()) {
    limitedBuf buf(kLifeOutputMax);
    ChildCmd cmd = newCmd(shellArgv(a.Src.Command), commandEnv());
    cmd.dir = a.Src.Cwd;
    const Time began = now();
    // Raised when this life is over, so that its watch ends with it.
    base::Stop life = stop.Child();
    std::thread watch;
    Health* h = &*health;
    ChildOptions o;
    o.stop = stop;
    o.out = [&buf](std::string_view chunk) {
      buf.Write(chunk);
      return true;
    };
    o.started = [&](pid_t pid) {
      watch = std::thread([this, h, life, pid, &emit] {
        if (deps_.Clk.Sleep(life, kRunningAfter) && !life.Raised())
          h->observe(true, base::Format("running (pid %d)", pid), now(), emit);
      });
    };
    auto end = runChild(cmd, o);
    life.Raise();
    if (watch.joinable()) watch.join();
    if (stop.Raised()) return base::Ok();
    if (!end) {
      health->observe(false, "can't start: " + end.error().message(), now(), emit);
    } else {
      const int code = end->status.code;
      // Every exit is reported, also one that follows a down without a
      // recovery in between.
      health.emplace(a.Name);
      health->observe(false, base::Format("exited with code %d\n%s", code, tailString(buf.str(), kEventTail)),
                      now(), emit, nlohmann::ordered_json{{"exitCode", code}});
    }
    if (!a.Src.Restart) {
      stop.Wait();
      return base::Ok();
    }
    const auto delay = now() - began <= kLongLife ? backoff : 1s;
    if (!deps_.Clk.Sleep(stop, delay)) return base::Ok();
    backoff = std::min<std::chrono::seconds>(delay * 2, kRestartMax);
  }
  return base::Ok();
}

}  // namespace quenlor::automations
