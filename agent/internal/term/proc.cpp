#include "agent/internal/term/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "pkg/base/strings.h"

namespace quenlor::term {
namespace {

constexpr size_t kMaxLooked = 257;

std::optional<std::string> ReadSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 65536) break;
  }
  close(fd);
  return out;
}

std::vector<pid_t> NumericEntries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (auto n = base::ParseInt(e->d_name); n && *n > 0) out.push_back(static_cast<pid_t>(*n));
  }
  closedir(d);
  return out;
}

// The children of every thread of pid; nullopt when the kernel offers no
// children files.
std::optional<std::vector<pid_t>> Children(pid_t pid) {
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> tids = NumericEntries(task_dir);
  if (tids.empty()) return std::vector<pid_t>{};
  std::vector<pid_t> out;
  bool any = false;
  for (pid_t tid : tids) {
    auto text = ReadSmall(task_dir + "/" + std::to_string(tid) + "/children");
    if (!text) continue;
    any = true;
    for (const std::string& f : base::Split(base::TrimSpace(*text), ' ')) {
      if (auto n = base::ParseInt(f); n && *n > 0) out.push_back(static_cast<pid_t>(*n));
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  size_t open_paren = text.find('(');
  size_t close_paren = text.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren)
    return std::nullopt;
  ProcStat st;
  st.comm.assign(text.substr(open_paren + 1, close_paren - open_paren - 1));
  // After the name: state ppid pgrp session ...
  std::vector<std::string> f = base::Split(base::TrimSpace(text.substr(close_paren + 1)), ' ');
  if (f.size() < 4) return std::nullopt;
  auto ppid = base::ParseInt(f[1]), pgrp = base::ParseInt(f[2]), sid = base::ParseInt(f[3]);
  if (!ppid || !pgrp || !sid) return std::nullopt;
  st.ppid = static_cast<pid_t>(*ppid);
  st.pgrp = static_cast<pid_t>(*pgrp);
  st.session = static_cast<pid_t>(*sid);
  return st;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto text = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  for (pid_t pid : NumericEntries("/proc")) {
    auto st = ReadProcStat(pid);
    if (st && st->session == sid) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ChooseForeground(const std::vector<std::string>& names) {
  std::string choice;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (choice.empty()) choice = n;
    else if ((choice == "sh" || choice == "bash") && n != "sh" && n != "bash") choice = n;
  }
  return choice;
}

Foreground ForegroundOf(pid_t leader, pid_t fg) {
  std::vector<std::string> names;
  std::vector<pid_t> found;
  std::deque<pid_t> todo{leader};
  std::unordered_set<pid_t> seen{leader};
  bool tree_ok = true;
  while (!todo.empty() && seen.size() <= kMaxLooked) {
    pid_t p = todo.front();
    todo.pop_front();
    auto kids = Children(p);
    if (!kids) {
      tree_ok = false;
      break;
    }
    for (pid_t k : *kids) {
      if (!seen.insert(k).second) continue;
      todo.push_back(k);
      found.push_back(k);
    }
  }
  if (!tree_ok) {
    // No children files: every member of the terminal's session.
    found.clear();
    for (pid_t p : SessionMembers(leader)) {
      if (p != leader && found.size() < kMaxLooked) found.push_back(p);
    }
  }
  for (pid_t p : found) {
    auto st = ReadProcStat(p);
    if (st && st->pgrp == fg) names.push_back(st->comm);
  }
  Foreground r;
  r.name = ChooseForeground(names);
  r.busy = !r.name.empty();
  r.known = true;
  return r;
}

}  // namespace quenlor::term
