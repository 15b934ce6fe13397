// Helper copies: git worktrees that helper agents made inside a project
// folder and left behind. Listed with their size, staleness and unsaved and
// unmerged work; removed on request or, unused for a week and holding no
// unsaved work, automatically. Removing one keeps its branch.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/internal/workspaces/clean_internal.h"
#include "agent/internal/workspaces/projects_internal.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace fs = std::filesystem;

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int64_t mtimeMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::map<std::string, std::vector<std::string>> Service::helperWorktrees() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& project : projects()) {
    GitOutput list = gitRaw(project, {"worktree", "list", "--porcelain"});
    if (!list.ok()) continue;
    const std::string resolved = resolvedPath(project);
    std::vector<std::string> found;
    for (std::string_view line : lines(list.out)) {
      if (!line.starts_with("worktree ")) continue;
      const std::string wt = safepath::Clean(line.substr(9));
      for (const std::string& base : {project, resolved}) {
        if (base.empty()) continue;
        if (!wt.starts_with(base + "/") || wt.starts_with(base + "/.quenlor/")) continue;
        if (base::IsDir(wt)) found.push_back(wt);
        break;
      }
    }
    if (!found.empty()) out[project] = std::move(found);
  }
  return out;
}

bool Service::noiseChange(const std::string& folder, std::string_view line) const {
  if (line.size() <= 3) return true;
  std::string path(trimSpace(line.substr(3)));
  const std::string baseName = fs::path(path).filename().string();
  if (managedFiles.contains(baseName)) return true;
  const std::string_view code = line.substr(0, 2);
  if (code == "??") {
    if (!path.empty() && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::lstat((folder + "/" + path).c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
  }
  if (baseName == ".gitignore" && trimSpace(code) == "M") {
    GitOutput diff = git(folder, {"diff", "--numstat", "--", path});
    if (!diff.ok()) return false;
    std::string_view rest = trimSpace(diff.out);
    size_t gap = rest.find_first_of(" \t");
    if (gap == std::string_view::npos) return false;
    return rest.substr(0, gap) == "0";
  }
  return false;
}

Helper Service::inspectHelper(const base::Stop& ctx, const std::string& project, const std::string& folder,
                              bool measure) {
  Helper h;
  h.Abs = folder;
  h.Project = project;
  h.Name = fs::path(folder).filename().string();
  if (GitOutput b = git(folder, {"branch", "--show-current"}); b.ok()) h.Branch = b.out;

  GitOutput status = gitRaw(folder, {"status", "--porcelain"});
  const std::string statusText = status.ok() ? status.out : "";
  for (std::string_view line : lines(statusText)) {
    if (trimSpace(line).empty() || noiseChange(folder, line)) continue;
    ++h.Unsaved;
  }

  if (GitOutput base = git(project, {"rev-parse", "HEAD"}); base.ok()) {
    if (GitOutput cherry = git(folder, {"cherry", base.out, "HEAD"}); cherry.ok()) {
      for (std::string_view line : lines(cherry.out)) {
        if (line.starts_with("+")) ++h.Unmerged;
      }
    }
  }

  h.LastUsed = lastUsed(folder, 0);
  if (GitOutput dir = git(folder, {"rev-parse", "--absolute-git-dir"}); dir.ok()) {
    h.LastUsed = std::max(h.LastUsed, mtimeMs(dir.out + "/index"));
  }

  if (measure) {
    GitOutput head = git(folder, {"rev-parse", "HEAD"});
    const std::string sig = "helper:" + (head.ok() ? head.out : "") + ":" + statusText;
    if (auto [s, fresh] = cachedSize(folder, true, sig); fresh) {
      h.Bytes = s.own;
      h.Partial = s.partial;
    } else {
      TreeSize t = TreeBytes(ctx, folder);
      h.Bytes = t.bytes;
      h.Partial = t.partial;
      if (!t.partial) {
        SavedSize s;
        s.own = t.bytes;
        s.sig = sig;
        storeSize(folder, s);
      }
    }
  } else if (auto [s, known] = cachedSize(folder, false, ""); known) {
    h.Bytes = s.own;
  }
  return h;
}

std::string Service::helperInUse(const std::string& folder) const {
  if (!OpenUnder) return std::string(kInUseUnknown);
  OpenAnswer ans = OpenUnder({fs::path(folder).parent_path().string()});
  if (!ans.ok) return std::string(kInUseUnknown);
  std::set<std::string> open;
  for (const auto& p : ans.paths) open.insert(safepath::Clean(p));
  const std::string real = resolvedPath(folder);
  if (open.contains(folder) || (!real.empty() && open.contains(real))) return std::string(kInUseProgram);
  return {};
}

std::vector<Helper> Service::Helpers(const base::Stop& ctx, bool measure) {
  std::vector<Helper> out;
  for (const auto& [project, folders] : helperWorktrees()) {
    for (const auto& folder : folders) {
      if (ctx.Raised()) break;
      Helper h = inspectHelper(ctx, project, folder, measure);
      h.InUse = helperInUse(folder);
      if (h.InUse.empty() && h.Unsaved > 0) {
        h.InUse = base::Format("it has %d unsaved change%s", h.Unsaved, h.Unsaved == 1 ? "" : "s");
      }
      out.push_back(std::move(h));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Bytes > b.Bytes; });
  return out;
}

base::Result<uint64_t> Service::RemoveHelper(const base::Stop& ctx, const std::string& given) {
  const std::string folder = safepath::Clean(given);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return uint64_t{0};
  std::string project;
  for (const auto& [p, folders] : helperWorktrees()) {
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) {
      project = p;
      break;
    }
  }
  if (project.empty()) return base::Fail("not a helper copy of a project");
  if (std::string use = helperInUse(folder); !use.empty()) return base::Fail(base::Format("not removed: %s", use));
  Helper h = inspectHelper(ctx, project, folder, true);
  if (h.Unsaved > 0) return base::Fail(base::Format("not removed: it has %d unsaved changes", h.Unsaved));
  closeLeftovers(folder);
  if (GitOutput rm = git(project, {"worktree", "remove", "--force", folder}); !rm.ok()) {
    return base::Fail(rm.status.error());
  }
  dropSize(folder);
  base::Logger log = Log ? *Log : base::DefaultLogger();
  log.Info("removed a helper copy", {{"path", folder}, {"branch", h.Branch}, {"freed", h.Bytes}});
  return h.Bytes;
}

std::vector<AutoResult> Service::AutoHelpers(const base::Stop& ctx, bool force) {
  std::vector<AutoResult> out;
  if (!force && !AutoEnabled()) return out;
  const int64_t cutoff = nowMs() - kWeekMs;
  for (const auto& h : Helpers(ctx, false)) {
    if (ctx.Raised()) break;
    if (!h.InUse.empty() || h.Unsaved > 0 || h.LastUsed == 0 || h.LastUsed > cutoff) continue;
    // Removal deletes the copy's ignored files too. An automatic one leaves a
    // copy alone when they may be the user's own: other ignored files, or a
    // top-level folder such as bin or venv.
    IgnoredFiles ign = ignoredFiles(h.Abs);
    if (!ign.listed || !ign.other.empty() ||
        std::any_of(ign.build.begin(), ign.build.end(), [](const std::string& rel) { return clean::kept(rel); })) {
      continue;
    }
    AutoResult r;
    r.Path = h.Abs;
    r.Action = "removed";
    if (auto freed = RemoveHelper(ctx, h.Abs); freed) {
      r.Freed = *freed;
    } else {
      r.Error = freed.error().message();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quenlor::workspaces
