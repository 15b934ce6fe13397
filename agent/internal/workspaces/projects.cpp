// The projects of the files root, and the room they hold that can be given
// back: build entries of idle projects and the native leftovers of active
// ones, build output folders, and other big ignored folders (moved to the
// trash rather than deleted).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/internal/workspaces/projects_internal.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBuildListMin = 104'857'600;   // 100 MiB
constexpr uint64_t kOutputDirMin = 20'971'520;    // 20 MiB
constexpr uint64_t kOtherListMin = 524'288'000;   // 500 MiB

const NameSet outputNames = {
    "target", "build", "build_sim", "dist", ".next", ".nuxt", ".svelte-kit", ".expo", ".turbo",
    ".parcel-cache", ".cache", ".output", ".wrangler", ".angular", "DerivedData", ".gradle", ".cxx",
    ".externalNativeBuild", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", "coverage", ".build",
    ".quenlor-export", ".astro",
};
const NameSet dependencyNames = {"node_modules", "Pods", ".venv", "venv"};

const base::Error kNotProject("not a project in the files root");

std::vector<std::string> splitSlash(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lastName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The real sub-folders of dir (links not followed), sorted by name, leaving
// out names that begin with ".".
std::vector<std::string> realSubdirs(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (base::IsRealDir(it->path().string())) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The package folders of a node_modules folder, absolute: scoped packages
// ("@scope/name") one level further down.
std::vector<std::string> packages(const std::string& nodeModules) {
  std::vector<std::string> out;
  for (const auto& name : realSubdirs(nodeModules)) {
    std::string dir = nodeModules + "/" + name;
    if (name[0] == '@') {
      for (const auto& sub : realSubdirs(dir)) out.push_back(dir + "/" + sub);
    } else {
      out.push_back(dir);
    }
  }
  return out;
}

std::vector<std::string> nativeLeftovers(const std::string& project, const std::vector<std::string>& build) {
  std::vector<std::string> out;
  for (const auto& entry : build) {
    if (lastName(entry) != "node_modules") continue;
    for (const auto& pkg : packages(project + "/" + entry)) {
      std::string rel = pkg.substr(project.size() + 1);
      if (base::IsRealDir(pkg + "/android/build/intermediates")) out.push_back(rel + "/android/build");
      if (base::IsRealDir(pkg + "/android/.cxx")) out.push_back(rel + "/android/.cxx");
    }
  }
  return out;
}

std::vector<std::string> outputDirs(const std::vector<std::string>& build) {
  std::vector<std::string> out;
  for (const auto& entry : build) {
    auto names = splitSlash(entry);
    if (!outputNames.contains(names.back())) continue;
    bool below = false;
    for (size_t i = 0; i + 1 < names.size(); ++i) below = below || dependencyNames.contains(names[i]);
    if (!below) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> otherDirs(const std::string& project, const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& entry : other) {
    std::string name = lastName(entry);
    if (name.starts_with(".env") || managedFiles.contains(name)) continue;
    if (base::IsRealDir(project + "/" + entry)) out.push_back(entry);
  }
  return out;
}

// Which of the relative folders are in use, and whether the check was made.
std::pair<std::set<std::string>, bool> openDirs(const Service& s, const std::string& project,
                                                const std::vector<std::string>& rels) {
  if (!s.deps().OpenUnder) return {{}, false};
  std::vector<std::string> parents;
  for (const auto& rel : rels) {
    std::string parent = fs::path(project + "/" + rel).parent_path().string();
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  }
  OpenAnswer ans = s.deps().OpenUnder(parents);
  if (!ans.ok) return {{}, false};
  std::set<std::string> open;
  for (const auto& p : ans.paths) open.insert(safepath::Clean(p));
  std::set<std::string> used;
  for (const auto& rel : rels) {
    std::string joined = safepath::Clean(project + "/" + rel);
    std::string real = resolvedPath(joined);
    if (open.contains(joined) || (!real.empty() && open.contains(real))) used.insert(rel);
  }
  return {used, true};
}

base::Status deleteTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Fail(base::Format("delete %s: %s", path, ec.message()));
  return base::Ok();
}

ProjectBuild projectBuild(Service& s, const base::Stop& ctx, const std::string& project, int64_t lastUse,
                          int64_t cutoff) {
  ProjectBuild b;
  b.Abs = project;
  b.Name = fs::path(project).filename().string();
  b.LastUsed = lastUse;
  b.Idle = lastUse > 0 && lastUse < cutoff;
  IgnoredFiles ign = s.ignoredFiles(project);
  b.Dirs = b.Idle ? ign.build : nativeLeftovers(project, ign.build);
  for (const auto& d : b.Dirs) {
    TreeSize t = TreeBytes(ctx, project + "/" + d);
    b.Bytes += t.bytes;
    b.Partial = b.Partial || t.partial;
  }
  return b;
}

Extra outputOf(const Service& s, const base::Stop& ctx, const std::string& project,
               const std::vector<std::string>& build) {
  Extra e;
  e.Project = project;
  e.Name = fs::path(project).filename().string();
  std::vector<std::string> candidates = outputDirs(build);
  auto [used, checked] = openDirs(s, project, candidates);
  if (!checked) e.InUse = std::string(kInUseUnknown);
  for (const auto& c : candidates) {
    if (used.contains(c)) continue;
    TreeSize t = TreeBytes(ctx, project + "/" + c);
    if (t.bytes < kOutputDirMin) continue;
    e.Dirs.push_back(c);
    e.Bytes += t.bytes;
    e.Partial = e.Partial || t.partial;
  }
  return e;
}

// The last use of every project, read from a copy of the state so that no
// git command runs under the service lock.
std::vector<int64_t> lastUses(Service& s, const std::vector<std::string>& projects) {
  State st;
  {
    std::lock_guard lock(s.mu);
    st = s.load();
  }
  std::vector<int64_t> out;
  out.reserve(projects.size());
  for (const auto& p : projects) out.push_back(s.projectLastUsed(p, st));
  return out;
}

int64_t lastUseOf(Service& s, const std::string& project) { return lastUses(s, {project}).front(); }

}  // namespace

std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

std::vector<std::string> projectDirs(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.') continue;
    std::string dir = safepath::Clean(root + "/" + name);
    if (base::IsRealDir(dir) && isRepo(dir)) out.push_back(dir);
  }
  return out;
}

std::vector<std::string> Service::projects() const { return projectDirs(Root); }

int64_t Service::projectLastUsed(const std::string& project, const State& st) const {
  int64_t floor = 0;
  if (auto it = st.projects.find(project); it != st.projects.end()) floor = it->second;
  int64_t last = lastUsed(project, floor);
  const std::string prefix =
      safepath::Clean(Root + "/.quenlor/worktrees/" + fs::path(project).filename().string()) + "/";
  for (auto it = st.used.lower_bound(prefix); it != st.used.end() && it->first.starts_with(prefix); ++it) {
    last = std::max(last, it->second);
  }
  return last;
}

std::vector<ProjectBuild> Service::ProjectBuilds(const base::Stop& ctx) {
  std::vector<std::string> projs = projects();
  std::vector<int64_t> uses = lastUses(*this, projs);
  OpenAnswer open;
  if (OpenUnder) open = OpenUnder({Root});
  std::set<std::string> openPaths;
  for (const auto& p : open.paths) openPaths.insert(safepath::Clean(p));
  const int64_t cutoff = nowMs() - kWeekMs;
  std::vector<ProjectBuild> out;
  for (size_t i = 0; i < projs.size() && !ctx.Raised(); ++i) {
    ProjectBuild b = projectBuild(*this, ctx, projs[i], uses[i], cutoff);
    if (b.Bytes < kBuildListMin) continue;
    if (!open.ok) {
      b.InUse = std::string(kInUseUnknown);
    } else if (b.Idle) {
      std::string real = resolvedPath(b.Abs);
      if (openPaths.contains(b.Abs) || (!real.empty() && openPaths.contains(real))) {
        b.InUse = std::string(kInUseProgram);
      }
    }
    out.push_back(std::move(b));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Bytes > b.Bytes; });
  return out;
}

base::Result<uint64_t> Service::ClearProjectBuild(const base::Stop& ctx, const std::string& folder, bool idle) {
  const std::string project = safepath::Clean(folder);
  if (projectOf(project) != project) return base::Fail(kNotProject);
  struct Drop {
    Service* s;
    std::string path;
    ~Drop() { s->dropSize(path); }
  } drop{this, project};

  ProjectBuild b = projectBuild(*this, ctx, project, lastUseOf(*this, project), nowMs() - kWeekMs);
  if (idle && !b.Idle) return base::Fail("not cleared: the project was used since");
  if (b.Idle && OpenUnder) {
    OpenAnswer ans = OpenUnder({Root});
    if (!ans.ok) return base::Fail("not cleared: couldn't check which programs are using it");
    std::set<std::string> open;
    for (const auto& p : ans.paths) open.insert(safepath::Clean(p));
    std::string real = resolvedPath(project);
    if (open.contains(project) || (!real.empty() && open.contains(real))) {
      return base::Fail("not cleared: a program is using it");
    }
  }
  for (const auto& d : b.Dirs) {
    const std::string target = safepath::Clean(project + "/" + d);
    if (auto st = guard(project, target); !st) return base::Fail(st.error());
    if (auto st = deleteTree(target); !st) return base::Fail(st.error());
  }
  return b.Bytes;
}

std::pair<std::vector<Extra>, std::vector<Extra>> Service::ProjectExtras(const base::Stop& ctx) {
  std::vector<std::string> projs = projects();
  std::vector<int64_t> uses = lastUses(*this, projs);
  std::vector<Extra> outputs, others;
  for (size_t i = 0; i < projs.size() && !ctx.Raised(); ++i) {
    const std::string& project = projs[i];
    IgnoredFiles ign = ignoredFiles(project);

    Extra out = outputOf(*this, ctx, project, ign.build);
    if (out.Bytes >= kBuildListMin) {
      out.LastUsed = uses[i];
      outputs.push_back(std::move(out));
    }

    std::vector<std::string> outs = outputDirs(ign.build);
    for (const auto& dir : otherDirs(project, ign.other)) {
      TreeSize t = TreeBytes(ctx, project + "/" + dir);
      uint64_t remaining = t.bytes;
      for (const auto& o : outs) {
        if (!o.starts_with(dir + "/")) continue;
        TreeSize ot = TreeBytes(ctx, project + "/" + o);
        if (ot.bytes < remaining) remaining -= ot.bytes;
      }
      if (remaining < kOtherListMin) continue;
      Extra e;
      e.Project = project;
      e.Name = fs::path(project).filename().string();
      e.Dirs = {dir};
      e.Bytes = remaining;
      e.Partial = t.partial;
      e.LastUsed = uses[i];
      auto [used, checked] = openDirs(*this, project, {dir});
      if (!checked) {
        e.InUse = std::string(kInUseUnknown);
      } else if (used.contains(dir)) {
        e.InUse = std::string(kInUseProgram);
      }
      others.push_back(std::move(e));
    }
  }
  auto bySize = [](const Extra& a, const Extra& b) { return a.Bytes > b.Bytes; };
  std::stable_sort(outputs.begin(), outputs.end(), bySize);
  std::stable_sort(others.begin(), others.end(), bySize);
  return {std::move(outputs), std::move(others)};
}

base::Result<uint64_t> Service::ClearProjectOutput(const base::Stop& ctx, const std::string& folder) {
  const std::string project = safepath::Clean(folder);
  if (projectOf(project) != project) return base::Fail(kNotProject);
  struct Drop {
    Service* s;
    std::string path;
    ~Drop() { s->dropSize(path); }
  } drop{this, project};

  Extra e = outputOf(*this, ctx, project, ignoredFiles(project).build);
  if (!e.InUse.empty()) return base::Fail(base::Format("not cleared: %s", e.InUse));
  uint64_t freed = 0;
  for (const auto& d : e.Dirs) {
    const std::string target = safepath::Clean(project + "/" + d);
    if (auto st = guard(project, target); !st) return base::Fail(st.error());
    TreeSize t = TreeBytes(ctx, target);
    if (auto st = deleteTree(target); !st) return base::Fail(st.error());
    freed += t.bytes;
  }
  return freed;
}

base::Result<uint64_t> Service::TrashProjectFolder(const base::Stop& ctx, const std::string& folder,
                                                   const std::string& rel, const MoveFunc& move) {
  const std::string project = safepath::Clean(folder);
  if (projectOf(project) != project) return base::Fail(kNotProject);
  std::vector<std::string> others = otherDirs(project, ignoredFiles(project).other);
  if (std::find(others.begin(), others.end(), rel) == others.end()) {
    return base::Fail("that folder isn't one of the project's other files any more");
  }
  auto [used, checked] = openDirs(*this, project, {rel});
  if (!checked) return base::Fail("not moved: couldn't check which programs are using it");
  if (used.contains(rel)) return base::Fail("not moved: a program is using it");
  const std::string target = safepath::Clean(project + "/" + rel);
  if (auto st = guard(project, target); !st) return base::Fail(st.error());
  TreeSize t = TreeBytes(ctx, target);
  if (!move) return base::Fail("not moved: no trash to move it to");
  if (auto moved = move(target); !moved) return base::Fail(moved.error());
  dropSize(project);
  return t.bytes;
}

}  // namespace quenlor::workspaces
