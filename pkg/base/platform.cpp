#include "pkg/base/platform.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::base {

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::string UserName() {
  std::string user = Getenv("USER");
  if (!user.empty()) return user;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return std::string(res->pw_name);
  return "";
}

static Result<std::string> XdgDir(const char* var, const char* fallback) {
  std::string v = Getenv(var);
  if (!v.empty() && v[0] == '/') return v;
  auto home = HomeDir();
  if (!home) return Fail(Error(Format("neither $%s nor $HOME are defined", var)));
  return *home + "/" + fallback;
}

Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> UserStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

std::string TempDir() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

Result<std::string> PrivateRuntimeDir() {
  std::string runtime = Getenv("XDG_RUNTIME_DIR");
  std::string dir =
      runtime.empty() ? Format("/tmp/quenlor-%d", static_cast<long long>(getuid())) : runtime + "/quenlor";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("create runtime folder", dir, errno));
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(PathError("check runtime folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("runtime folder %s is not a folder", dir));
  if (st.st_uid != getuid()) return Fail(Errorf("runtime folder %s belongs to another user", dir));
  if ((st.st_mode & 0077) != 0) {
    if (chmod(dir.c_str(), 0700) != 0) return Fail(PathError("secure runtime folder", dir, errno));
  }
  return dir;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(ErrnoError(errno).Wrap("find own program"));
  return std::string(buf, static_cast<size_t>(n));
}

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

void SetThreadName(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

bool HaveSessionBus() {
  if (!Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = Getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return !runtime.empty() && ::stat(JoinPath(runtime, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace quenlor::base
