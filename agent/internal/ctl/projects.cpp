#include "agent/internal/ctl/projects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::ctl {

namespace {

/// How long killed terminals get to end and let go of the folder's files.
constexpr std::chrono::milliseconds kReleaseWait{5000};
/// How long stopped chats get to end.
constexpr std::chrono::seconds kChatStopWait{10};

}  // namespace

std::string cleanPath(std::string_view p) { return safepath::Clean(p); }

bool pathInside(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

base::Result<std::string> cleanAbsDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::Fail("need a full folder path");
  std::string c = cleanPath(path);
  struct stat st{};
  if (::stat(c.c_str(), &st) != 0) return base::Fail("folder not found: " + c);
  if (!S_ISDIR(st.st_mode)) return base::Fail("not a folder: " + c);
  return c;
}

std::string appName(std::string_view listPath) {
  std::string s(1, '/');
  s += listPath;
  s = cleanPath(s);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

std::string appKind(files::Service& fs, const std::string& name) {
  for (const files::Mount& m : fs.Mounts())
    if (m.Name == name) return m.Kind;
  return "";
}

std::string chatCopiesDir(const std::string& root, const std::string& kind, const std::string& name,
                          const std::string& appDir) {
  if (kind == "moved" || kind == "opened") return root + "/.quenlor/worktrees/" + name;
  std::string parent = base::DirName(appDir);
  return base::JoinPath(base::JoinPath(base::JoinPath(parent, ".quenlor"), "worktrees"), base::PathBase(appDir));
}

std::mutex& openedListMu() {
  static std::mutex mu;
  return mu;
}

void reopenApps(files::Service& fs) {
  std::lock_guard lock(openedListMu());
  fs.SetOpened(fs.Opened());
}

base::Status updateFilesConfig(const std::string& configPath, const FilesEdit& edit) {
  return core::UpdateTable(configPath, [&](toml::table& doc) -> base::Status {
    toml::node* n = doc.get("files");
    if (!n || !n->is_table()) doc.insert_or_assign("files", toml::table{});
    edit(*doc.get("files")->as_table());
    return base::Ok();
  });
}

FilesEdit setLinked(std::vector<files::OpenedApp> list) {
  return [list = std::move(list)](toml::table& files) {
    if (list.empty()) {
      files.erase("linked");
      return;
    }
    toml::array a;
    for (const files::OpenedApp& o : list) {
      toml::table t{{"path", o.Path}, {"name", o.Name}};
      if (o.Moved) t.insert_or_assign("moved", true);
      a.push_back(std::move(t));
    }
    files.insert_or_assign("linked", std::move(a));
  };
}

void releaseApp(files::Service& fs, TerminalService* term, const std::string& dir) {
  fs.Release(dir);
  if (!term) return;
  std::vector<std::string> killed;
  for (const auto& s : term->List()) {
    if (s.cwd().empty()) continue;
    const std::string cwd = cleanPath(s.cwd());
    if ((cwd == dir || pathInside(cwd, dir)) && term->Kill(s.session_id())) killed.push_back(s.session_id());
  }
  if (!killed.empty()) (void)term->WaitGone(killed, kReleaseWait);
}

void stopWarmIn(const std::function<void(const std::string& folder)>& stop, const std::vector<std::string>& folders) {
  if (!stop) return;
  for (const std::string& f : folders) stop(f);
}

void stopChatsIn(exec::Sessions* sessions, const std::vector<std::string>& folders) {
  if (!sessions) return;
  const std::vector<std::string> ids = sessions->StopChatsIn(folders);
  if (ids.empty()) return;
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
  };
  auto ended = std::make_shared<Ended>();
  std::vector<std::function<void()>> unwatch;
  size_t watched = 0;
  for (const std::string& id : ids) {
    auto w = sessions->Watch(
        id, [](std::string_view) {},
        [ended] {
          std::lock_guard l(ended->mu);
          ended->n++;
          ended->cv.notify_all();
        });
    if (!w) continue;  // gone already
    watched++;
    unwatch.push_back(std::move(*w));
  }
  {
    std::unique_lock l(ended->mu);
    ended->cv.wait_for(l, kChatStopWait, [&] { return ended->n >= watched; });
  }
  for (auto& u : unwatch)
    if (u) u();
}

UnshareFunc unshareStep(const workspaces::Service* ws) { return ws ? ws->deps().Unshare : UnshareFunc(); }

base::Status removeTree(const std::string& dir, const UnshareFunc& unshare) {
  if (unshare) {
    if (auto u = unshare(dir); !u) return u;
  }
  const std::string parent = base::DirName(dir);
  if (base::ExistsNoFollow(dir) && ::access(parent.c_str(), W_OK) != 0)
    return base::Fail(base::PathError("remove", dir, errno));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(base::PathError("remove", dir, ec.value()));
  return base::Ok();
}

}  // namespace quenlor::ctl
