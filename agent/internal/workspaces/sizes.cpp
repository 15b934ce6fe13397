// Project sizes for the storage screen: each project's own files, history,
// build output, chat workspaces and helper copies. Walks are slow, so sizes
// are stored with the project's change signature and reused while fresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/internal/workspaces/projects_internal.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace fs = std::filesystem;

namespace {

// Projects measured at the same time.
constexpr size_t kProjectTasks = 2;

std::string joinBar(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

// The walk of measureProject: one open folder at a time, entries in lexical
// order, links never followed.
class ProjectWalk {
 public:
  ProjectWalk(const base::Stop& ctx, const std::string& project, const std::vector<std::string>& build,
              const std::vector<std::string>& helpers)
      : ctx_(ctx), project_(project), build_(build.begin(), build.end()) {
    // Helper copies are compared by their path below the project, whether
    // git named them through the project folder or through its resolved one.
    const std::string real = resolvedPath(project);
    for (const auto& h : helpers) {
      const std::string clean = safepath::Clean(h);
      for (const std::string& base : {project, real}) {
        if (!base.empty() && clean.starts_with(base + "/")) {
          helpers_.insert(clean.substr(base.size() + 1));
          break;
        }
      }
    }
  }

  SavedSize Run() {
    struct stat st {};
    if (::lstat(project_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out_;
    dev_ = st.st_dev;
    int fd = ::open(project_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) Folder(fd, project_, "");
    return out_;
  }

 private:
  // Walks the open folder fd (closed here) at abs, rel below the project.
  void Folder(int fd, const std::string& abs, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (ctx_.Raised()) {
        out_.partial = true;
        break;
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      std::string childAbs = abs + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev_ || helpers_.contains(childRel)) continue;
        if (childRel == ".git") {
          Whole(childAbs, out_.history);
        } else if (build_.contains(childRel)) {
          Whole(childAbs, out_.build);
        } else {
          int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) Folder(sub, childAbs, childRel);
        }
      } else if (S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (build_.contains(childRel)) {
          out_.build += size;
        } else if (childRel == ".git") {
          out_.history += size;
        } else {
          out_.files += size;
        }
      }
      if (out_.partial) break;
    }
    ::closedir(d);
  }

  void Whole(const std::string& abs, uint64_t& into) {
    TreeSize t = TreeBytes(ctx_, abs);
    into += t.bytes;
    out_.partial = out_.partial || t.partial;
  }

  const base::Stop& ctx_;
  const std::string& project_;
  std::set<std::string> build_;
  std::set<std::string> helpers_;
  dev_t dev_ = 0;
  SavedSize out_;
};

}  // namespace

SavedSize Service::measureProject(const base::Stop& ctx, const std::string& project,
                                  const std::vector<std::string>& build, const std::vector<std::string>& helpers) {
  return ProjectWalk(ctx, project, build, helpers).Run();
}

std::pair<SavedSize, bool> Service::projectSize(const base::Stop& ctx, const std::string& project, bool measure,
                                                const std::vector<std::string>& helpers) {
  if (!measure) return cachedSize(project, false, "");
  GitOutput head = git(project, {"rev-parse", "HEAD"});
  GitOutput status = git(project, {"status", "--porcelain"});
  IgnoredFiles ign = ignoredFiles(project);
  const std::string sig = changeSig(project, head.ok() ? head.out : "", status.ok() ? status.out : "", ign.build) +
                          joinBar(helpers);
  if (auto cached = cachedSize(project, true, sig); cached.second) return cached;
  auto lock = measureLock(project);
  if (auto cached = cachedSize(project, true, sig); cached.second) return cached;
  SavedSize s = measureProject(ctx, project, ign.build, helpers);
  s.own = 0;
  s.sig = sig;
  storeSize(project, s);
  return {s, true};
}

void Service::pruneSizes(const std::set<std::string>& keep, const std::vector<Workspace>& chats) {
  std::set<std::string> chatDirs;
  for (const auto& w : chats) chatDirs.insert(w.abs);
  std::lock_guard lock(mu);
  State& st = load();
  bool dropped = false;
  for (auto it = st.sizes.begin(); it != st.sizes.end();) {
    if (keep.contains(it->first) || chatDirs.contains(it->first)) {
      ++it;
    } else {
      it = st.sizes.erase(it);
      dropped = true;
    }
  }
  if (dropped) save();
}

std::vector<ProjectSize> Service::ProjectSizes(const base::Stop& ctx, bool measure) {
  const std::vector<std::string> projs = projects();
  const std::vector<Workspace> chats = Scan(ctx, measure);
  const std::vector<Helper> helpers = Helpers(ctx, measure);
  std::map<std::string, std::vector<const Helper*>> helpersOf;
  for (const auto& h : helpers) helpersOf[h.Project].push_back(&h);

  // Last uses come from a copy of the state: they need git, which never runs
  // under the service lock.
  State st;
  {
    std::lock_guard lock(mu);
    st = load();
  }
  std::vector<int64_t> uses;
  for (const auto& p : projs) uses.push_back(projectLastUsed(p, st));

  std::vector<ProjectSize> out(projs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < projs.size(); i = next++) {
      const std::string& project = projs[i];
      ProjectSize& p = out[i];
      p.Path = jailPath(project);
      p.Name = fs::path(project).filename().string();
      p.LastUsed = uses[i];
      std::vector<std::string> helperDirs;
      if (auto it = helpersOf.find(project); it != helpersOf.end()) {
        for (const Helper* h : it->second) helperDirs.push_back(h->Abs);
      }
      if (auto [s, known] = projectSize(ctx, project, measure, helperDirs); known) {
        p.Files = s.files;
        p.History = s.history;
        p.Build = s.build;
        p.Partial = s.partial;
        p.Measured = true;
      }
      for (const auto& w : chats) {
        if (safepath::Clean(w.repo) != project) continue;
        ++p.ChatCount;
        p.Chats += w.OwnBytes;
        p.Partial = p.Partial || w.Partial;
        if (!w.Measured) p.Measured = false;
      }
      if (auto it = helpersOf.find(project); it != helpersOf.end()) {
        for (const Helper* h : it->second) {
          ++p.HelperCount;
          p.Helpers += h->Bytes;
          p.Partial = p.Partial || h->Partial;
        }
      }
      p.Total = p.History + p.Files + p.Build + p.Chats + p.Helpers;
    }
  };
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < std::min(kProjectTasks, projs.size()); ++i) tasks.emplace_back(work);
  }

  if (measure) {
    std::set<std::string> keep(projs.begin(), projs.end());
    for (const auto& h : helpers) keep.insert(h.Abs);
    pruneSizes(keep, chats);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Total > b.Total; });
  return out;
}

}  // namespace quenlor::workspaces
