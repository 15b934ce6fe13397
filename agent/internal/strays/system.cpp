// The host of this computer: processes, TCP sockets and open files from
// /proc, and signals through pidfds checked against the start time.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/internal/inuse/inuse.h"
#include "agent/internal/strays/strays.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::strays {

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

bool isPID(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string readLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Stat {
  int ppid = 0, pgid = 0;
  uint64_t start = 0;
  std::string comm;
};

/// The fields of /proc/PID/stat after the name, which may hold blanks and parentheses.
std::optional<Stat> readStat(const std::string& dir) {
  auto text = base::ReadFile(dir + "/stat", 8192);
  if (!text) return std::nullopt;
  const size_t open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::istringstream in(text->substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (in >> x) f.push_back(x);
  // f[0] is the state (field 3); ppid is field 4, pgrp 5, starttime 22.
  if (f.size() < 20) return std::nullopt;
  st.ppid = static_cast<int>(base::ParseInt(f[1]).value_or(0));
  st.pgid = static_cast<int>(base::ParseInt(f[2]).value_or(0));
  st.start = base::ParseUint(f[19]).value_or(0);
  return st;
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

/// "0100007F:1F90" as "127.0.0.1:8080"; IPv6 addresses keep their hex form.
std::string addr(const std::string& hex) {
  const size_t colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string port = std::to_string(base::ParseUint(hex.substr(colon + 1), 16).value_or(0));
  const std::string a = hex.substr(0, colon);
  if (a.size() == 8) {
    const uint32_t v = static_cast<uint32_t>(base::ParseUint(a, 16).value_or(0));
    return std::to_string(v & 0xff) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string((v >> 16) & 0xff) +
           "." + std::to_string(v >> 24) + ":" + port;
  }
  return "[" + a + "]:" + port;
}

}  // namespace

base::Result<std::vector<Proc>> System::Procs() {
  DIR* d = ::opendir(root_.c_str());
  if (!d) return base::Fail(base::PathError("open", root_, errno));
  ::closedir(d);
  const uid_t me = ::geteuid();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double uptime = 0;
  if (auto up = base::ReadFile(root_ + "/uptime", 256)) uptime = std::strtod(up->c_str(), nullptr);
  std::vector<Proc> out;
  for (const std::string& pid : listDir(root_)) {
    if (!isPID(pid)) continue;
    const std::string dir = root_ + "/" + pid;
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || ds.st_uid != me) continue;
    auto st = readStat(dir);
    if (!st) continue;
    Proc p;
    p.PID = static_cast<int>(*base::ParseInt(pid));
    p.PPID = st->ppid;
    p.PGID = st->pgid;
    p.Start = st->start;
    const double age = uptime - static_cast<double>(st->start) / tick;
    p.Age = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, age) * 1000));
    p.Exe = readLink(dir + "/exe");
    if (auto cmd = base::ReadFile(dir + "/cmdline", 1 << 16)) {
      std::string c = *cmd;
      while (!c.empty() && c.back() == '\0') c.pop_back();
      std::replace(c.begin(), c.end(), '\0', ' ');
      p.Args = c;
    }
    if (p.Exe.empty()) p.Exe = p.Args.empty() ? st->comm : p.Args.substr(0, p.Args.find(' '));
    if (auto env = base::ReadFile(dir + "/environ", 1 << 20)) {
      static const std::string key = "QUENLOR_EXEC_SESSION=";
      size_t i = 0;
      while (i < env->size()) {
        size_t end = env->find('\0', i);
        if (end == std::string::npos) end = env->size();
        if (env->compare(i, key.size(), key) == 0) p.Chat = env->substr(i + key.size(), end - i - key.size());
        i = end + 1;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::pair<std::vector<Conn>, bool> System::Conns() {
  // Socket inodes -> the processes of ours that hold them.
  std::map<std::string, std::pair<int, std::string>> owner;
  const uid_t me = ::geteuid();
  for (const std::string& pid : listDir(root_)) {
    if (!isPID(pid)) continue;
    const std::string dir = root_ + "/" + pid;
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || ds.st_uid != me) continue;
    std::string comm;
    for (const std::string& fd : listDir(dir + "/fd")) {
      if (!isPID(fd)) continue;
      const std::string l = readLink(dir + "/fd/" + fd);
      if (!base::HasPrefix(l, "socket:[")) continue;
      if (comm.empty()) comm = std::string(base::TrimSpace(base::ReadFile(dir + "/comm", 256).value_or("")));
      owner[l.substr(8, l.size() - 9)] = {static_cast<int>(*base::ParseInt(pid)), base::ToLower(comm)};
    }
  }
  std::vector<Conn> out;
  bool any = false;
  for (const char* file : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(root_ + file);
    if (!in) continue;
    any = true;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A" && state != "01") continue;
      auto it = owner.find(inode);
      if (it == owner.end()) continue;
      out.push_back({it->second.first, it->second.second, addr(local), addr(remote), state == "01"});
    }
  }
  return {out, any};
}

std::set<int> System::Holding(const std::vector<Proc>& procs, const std::string& folder) {
  std::set<int> want;
  for (const Proc& p : procs) want.insert(p.PID);
  std::set<int> out;
  for (const inuse::Holder& h : inuse::Find({folder}, root_).holders)
    if (want.count(h.pid)) out.insert(h.pid);
  return out;
}

void System::Stop(const std::vector<Proc>& procs, std::chrono::milliseconds grace) {
  std::vector<base::Fd> fds;
  for (const Proc& p : procs) {
    base::Fd fd(pidfdOpen(p.PID));
    if (!fd.valid()) continue;
    // The descriptor names one process for good; it is the one we saw when
    // it started at the same moment.
    auto st = readStat(root_ + "/" + std::to_string(p.PID));
    if (!st || st->start != p.Start) continue;
    if (pidfdSignal(fd.get(), SIGTERM) != 0) continue;
    fds.push_back(std::move(fd));
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> pf;
    for (const base::Fd& f : fds) pf.push_back({f.get(), POLLIN, 0});
    if (base::Waiter().Wait(pf, deadline) == base::Wake::kFailed) break;
    std::vector<base::Fd> still;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) still.push_back(std::move(fds[i]));
    fds = std::move(still);
  }
  for (const base::Fd& f : fds) (void)pidfdSignal(f.get(), SIGKILL);
}

}  // namespace quenlor::strays
