#include "desktop/updates/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "desktop/linux_helper/helper.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::desktop::updates {

namespace {

constexpr const char* kDefaultReason = "the new version didn't start properly";
constexpr const char* kNotPutBack = "; the previous version couldn't be put back";
constexpr const char* kDefaultExe = "quenlor";
constexpr auto kPoll = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::seconds(3);
// How long the start waits for the watchdog's first process, which only
// moves the watchdog into a session of its own and ends.
constexpr auto kStartLimit = std::chrono::seconds(10);
// How long a kill round waits for what it killed to end before it looks again.
constexpr auto kKillLimit = std::chrono::seconds(5);
constexpr int kKillRounds = 5;
// The rollback reason is read from a file of ours, but a file that grew
// or turned into something else must neither hang nor flood the watchdog.
constexpr size_t kFlagMaxBytes = 64u << 10;
// How often the watchdog tries for its lock while others only look at it.
constexpr int kLockTries = 100;

// The program's file name for QL_EXE: a plain name, never a path.
std::string ExeName(const std::string& program_path) {
  if (program_path.empty()) return kDefaultExe;
  std::string name = base::PathBase(program_path);
  if (name.empty() || name == "." || name == ".." || name == "/") return kDefaultExe;
  return name;
}

// The value of the first "KEY=" entry, or "".
std::string Lookup(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  }
  return {};
}

// A folder or program the watchdog may act on: an absolute path that is not
// the root itself (an empty or relative target would make every process and
// folder of ours fair game).
bool ActionablePath(const std::string& p) { return p.size() > 1 && p[0] == '/'; }

// rename(2); across file systems (the backup lies in the configuration
// folder, the install folder may not) a copy and then the removal of the
// source. A copy that fails is removed again, the source stays. (Not
// toolchain::PlaceExtractedDir, which would move a backup holding one folder as
// that folder.)
bool MoveFolder(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (auto st = CopyDir(from, to); !st) {
    RemovePath(to);
    return false;
  }
  RemovePath(from);
  return true;
}

struct Settings {
  std::chrono::seconds wait{300};
  std::string pending, flag, result, backup, target, from, to, kill, exe;
  bool package = false;
};

Settings ReadSettings(const std::vector<std::string>& env) {
  Settings s;
  if (auto w = base::ParseUint(Lookup(env, "QL_WAIT")); w && *w <= 24ull * 3600)
    s.wait = std::chrono::seconds(static_cast<long long>(*w));
  s.pending = Lookup(env, "QL_PENDING");
  s.flag = Lookup(env, "QL_FLAG");
  s.result = Lookup(env, "QL_RESULT");
  s.backup = Lookup(env, "QL_BACKUP");
  s.target = Lookup(env, "QL_TARGET");
  s.from = Lookup(env, "QL_FROM");
  s.to = Lookup(env, "QL_TO");
  s.kill = Lookup(env, "QL_KILL");
  s.exe = Lookup(env, "QL_EXE");
  if (s.exe.empty() || s.exe.find('/') != std::string::npos || s.exe == "." || s.exe == "..") s.exe = kDefaultExe;
  s.package = Lookup(env, "QL_KIND") == "pkg";
  return s;
}

void WriteResult(const Settings& s, const std::string& outcome, const std::string& reason) {
  if (s.result.empty()) return;
  nlohmann::ordered_json j;
  j["at"] = NowMillis();
  j["from"] = s.from;
  j["to"] = s.to;
  j["outcome"] = outcome;
  j["error"] = reason;
  // Text that is not UTF-8 is replaced rather than thrown over.
  (void)base::WriteFileAtomic(s.result, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The rollback, once the flag appeared or the deadline passed.
void Act(const Settings& s, bool flagged, const WatchdogDeps& deps) {
  std::string reason = kDefaultReason;
  if (flagged) {
    if (auto text = base::ReadRegularFile(s.flag, kFlagMaxBytes)) reason = SanitizeScriptValue(*text, 200);
  }

  // The package kind stops and starts exactly the program; the file kind
  // everything that runs from the install folder.
  const std::string program = s.package ? (s.kill.empty() ? s.target : s.kill) : std::string();
  const std::string target = s.package ? std::string() : TrimTrailingSlashes(s.target);
  if (s.package) {
    if (ActionablePath(program)) deps.kill_under(program);
  } else if (ActionablePath(target)) {
    deps.kill_under(target + "/");
  }
  deps.sleep(kSettle);

  std::string outcome = "failed";
  if (ActionablePath(target) && !s.backup.empty() && base::ExistsNoFollow(s.backup)) {
    const std::string failed = target + ".failed";
    RemovePath(failed);
    if (::rename(target.c_str(), failed.c_str()) == 0 && MoveFolder(s.backup, target)) {
      RemovePath(failed);
      outcome = "rolled_back";
    } else {
      if (!base::ExistsNoFollow(target)) (void)::rename(failed.c_str(), target.c_str());
      reason += kNotPutBack;
    }
  }

  WriteResult(s, outcome, reason);
  (void)::unlink(s.pending.c_str());
  if (!s.flag.empty()) (void)::unlink(s.flag.c_str());

  if (s.package) {
    if (ActionablePath(program)) deps.start(program);
  } else if (ActionablePath(target)) {
    deps.start(base::JoinPath(target, s.exe));
  }
}

// The program behind /proc/<pid>/exe when the process is this user's;
// "" when it is not or cannot be read (gone, a zombie, a kernel thread).
std::string ProgramOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return {};
  char buf[PATH_MAX + 16];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(exe, kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

bool Matches(const std::string& exe, const std::string& where) {
  if (exe.empty()) return false;
  return base::HasSuffix(where, "/") ? base::HasPrefix(exe, where) : exe == where;
}

// The folder prefix or program as given and, when links lead elsewhere, as
// the kernel names the programs it runs (with every link followed).
std::vector<std::string> Spellings(const std::string& where) {
  std::vector<std::string> out{where};
  const bool folder = base::HasSuffix(where, "/");
  const std::string path = folder ? where.substr(0, where.size() - 1) : where;
  std::string r = RealPath(path) + (folder ? "/" : "");
  if (r != where && r != "/") out.push_back(std::move(r));
  return out;
}

bool MatchesAny(const std::string& exe, const std::vector<std::string>& spellings) {
  for (const auto& w : spellings) {
    if (Matches(exe, w)) return true;
  }
  return false;
}

// Sends SIGKILL to every process of ours (but this one) whose program lies
// under the prefix (or is the program), and waits a bounded time for them
// to end. Looks again until a round finds nothing, since what is killed may
// have had a parent that starts it anew.
void KillUnder(const std::string& where) {
  const pid_t self = ::getpid();
  const std::vector<std::string> spellings = Spellings(where);
  for (int round = 0; round < kKillRounds; ++round) {
    std::vector<base::Fd> killed;
    for (const auto& name : base::ListNames("/proc").value_or(std::vector<std::string>{})) {
      auto n = base::ParseUint(name);
      if (!n || *n == 0 || *n > static_cast<unsigned long long>(INT_MAX)) continue;
      const auto pid = static_cast<pid_t>(*n);
      if (pid == self || !MatchesAny(ProgramOf(pid), spellings)) continue;
      // Hold the process before the second look, so the signal reaches the
      // very process that was checked even if its id is reused meanwhile.
      base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd.valid()) {
        // Without process handles, the id is looked at once more right
        // before the signal, to keep the window for a reused id small.
        if (errno == ENOSYS && MatchesAny(ProgramOf(pid), spellings)) (void)::kill(pid, SIGKILL);
        continue;
      }
      if (!MatchesAny(ProgramOf(pid), spellings)) continue;
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) killed.push_back(std::move(pidfd));
    }
    if (killed.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kKillLimit;
    base::Waiter waiter;
    for (const auto& fd : killed) {
      if (waiter.Wait(fd.get(), POLLIN, deadline) == base::Wake::kTimedOut) break;
    }
  }
}

// The lock of the configuration folder's watchdog, taken for this run; an
// invalid Fd when another watchdog holds it. The file cannot be opened when
// the folder is gone (and with it the pending record): the run goes on
// without it, as the watch itself ends at its first look.
std::optional<base::Fd> LockForWatchdog(const std::string& config_dir) {
  base::Fd fd(::open(UpdateFile(config_dir, kWatchdogLockFile).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd.valid()) return base::Fd();
  // WatchdogAlive looks with a shared lock it lets go at once; only a shared
  // lock that cannot be had means another watchdog holds it exclusively.
  // Holding a shared one, this watchdog turns it into the exclusive lock,
  // waiting only for the lookers to let go (or, should another watchdog win
  // the lock in between, for that one's end: the watch then finds what it
  // left).
  for (int i = 0; i < kLockTries; ++i) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Fd();
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      continue;
    }
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return fd;
    return base::Fd();
  }
  return std::nullopt;
}

void StartDetached(const std::string& program) {
  base::Command cmd;
  cmd.program = program;
  // What it starts stays running when the watchdog ends.
  (void)base::Process::Start(cmd);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> WatchdogEnv(const std::string& config_dir, WatchdogKind kind,
                                                             const Pending& p, std::chrono::seconds wait,
                                                             const std::string& program_path) {
  const bool package = kind == WatchdogKind::kPackage;
  return {
      {"QL_WAIT", std::to_string(wait.count())},
      {"QL_PENDING", UpdateFile(config_dir, kPendingFile)},
      {"QL_FLAG", UpdateFile(config_dir, kRollbackFile)},
      {"QL_PID", UpdateFile(config_dir, kNewPidFile)},
      {"QL_RESULT", UpdateFile(config_dir, kResultFile)},
      // Paths go as they are: the watchdog reads them from its environment,
      // not from a script, and a path changed by the filter would name
      // another folder.
      {"QL_BACKUP", p.backup},
      {"QL_TARGET", p.target},
      {"QL_FROM", SanitizeScriptValue(p.from, 200)},
      {"QL_TO", SanitizeScriptValue(p.to, 200)},
      {"QL_KILL", package ? p.target : std::string()},
      {"QL_EXE", ExeName(program_path)},
      {"QL_KIND", package ? "pkg" : "file"},
      {"QL_HELPER", linux_helper::kHelperPath},
  };
}

base::Status StartWatchdog(const std::string& watchdog_program,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  if (watchdog_program.empty() || watchdog_program[0] != '/')
    return base::Fail("exec \"" + watchdog_program + "\": not an absolute path");
  base::Command cmd;
  cmd.program = watchdog_program;
  cmd.env = base::EnvironWith(env);
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(proc.error());
  // The program's first process only hands the work to a process in a
  // session of its own and ends; waiting for it leaves no child behind and
  // tells whether that hand-over worked.
  if (auto status = proc->WaitFor(kStartLimit); status && !status->ok())
    return base::Fail(watchdog_program + ": " + status->ToString());
  return base::Ok();
}

WatchdogDeps SystemWatchdogDeps() {
  WatchdogDeps d;
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.kill_under = KillUnder;
  d.start = StartDetached;
  return d;
}

bool WatchdogAlive(const std::string& config_dir) {
  base::Fd fd(::open(UpdateFile(config_dir, kWatchdogLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) return false;
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc != 0 && errno == EWOULDBLOCK;
}

int RunWatchdog(const std::vector<std::string>& env, const WatchdogDeps& deps) {
  const Settings s = ReadSettings(env);
  if (s.pending.empty()) return 0;
  // Held until the run ends, which is the process's end.
  const std::optional<base::Fd> lock = LockForWatchdog(base::DirName(s.pending));
  if (!lock) return 0;
  const auto deadline = deps.now() + s.wait;
  while (base::ExistsNoFollow(s.pending)) {
    const bool flagged = !s.flag.empty() && base::ExistsNoFollow(s.flag);
    if (flagged || deps.now() >= deadline) {
      Act(s, flagged, deps);
      return 0;
    }
    deps.sleep(kPoll);
  }
  return 0;
}

}  // namespace quenlor::desktop::updates
