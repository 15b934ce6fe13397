// The disk-pressure clean-up and the folder list of the dependency sharer.
#include <algorithm>
#include <map>
#include <set>

#include "agent/internal/workspaces/clean_internal.h"
#include "agent/internal/workspaces/projects_internal.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace clean {

std::vector<AutoResult> pressureOver(Service& s, const base::Stop& ctx, const PressureOpts& opts,
                                     const std::function<bool()>& enough, std::vector<Workspace> ws,
                                     int64_t start) {
  auto idle = [start](const Workspace& w, std::chrono::milliseconds d) { return start - w.LastUsed >= d.count(); };

  std::map<std::string, std::vector<Workspace*>> groups;
  for (auto& w : ws) groups[w.Project].push_back(&w);
  std::vector<Workspace*> cands;
  for (auto& [project, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Workspace* a, const Workspace* b) { return a->LastUsed > b->LastUsed; });
    for (size_t i = 0; i < members.size(); ++i) {
      if (opts.KeepRecent > 0 && i < static_cast<size_t>(opts.KeepRecent)) continue;
      Workspace* w = members[i];
      if (!w->InUse.empty() || w->Partial || w->LastUsed == 0 || !idle(*w, opts.KeepWithin)) continue;
      cands.push_back(w);
    }
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Workspace* a, const Workspace* b) { return a->LastUsed < b->LastUsed; });

  std::vector<AutoResult> out;
  std::set<const Workspace*> attempted;
  auto record = [&](Workspace& w, const char* action, const base::Result<uint64_t>& done) {
    AutoResult r;
    r.Path = w.Path;
    r.Action = action;
    if (done) {
      r.Freed = *done;
    } else {
      r.Error = done.error().message();
    }
    out.push_back(std::move(r));
  };
  auto clearPass = [&](auto takes) {
    for (Workspace* w : cands) {
      if (ctx.Raised() || enough()) return false;
      if (attempted.contains(w) || !takes(*w) || !autoClearable(*w)) continue;
      attempted.insert(w);
      auto done = clearAuto(s, *w);
      record(*w, "cleared", done);
      if (!done) continue;
      w->OwnBytes = w->OwnBytes > w->BuildBytes ? w->OwnBytes - w->BuildBytes : 0;
      w->BuildBytes = 0;
      std::lock_guard l(s.mu);
      s.load().cleared[w->abs] = start;
      s.save();
    }
    return true;
  };
  if (!clearPass([&](const Workspace& w) { return w.Merged && idle(w, opts.MergedIdle); })) return out;
  if (!clearPass([&](const Workspace& w) { return idle(w, opts.OtherIdle); })) return out;
  for (Workspace* w : cands) {
    if (ctx.Raised() || enough()) return out;
    if (!w->Merged || w->hasOther || holdsKept(*w) || !idle(*w, opts.RemoveIdle)) continue;
    record(*w, "removed", s.remove(false, *w));
  }
  return out;
}

}  // namespace clean

std::vector<AutoResult> Service::Pressure(const base::Stop& ctx, const PressureOpts& opts,
                                          const std::function<bool()>& enough) {
  int64_t start = nowMs();
  auto ws = Scan(ctx, true);
  return clean::pressureOver(*this, ctx, opts, enough ? enough : [] { return false; }, std::move(ws), start);
}

std::vector<std::string> ProjectAndChatDirs(const std::string& root, const WorktreesFunc& worktrees) {
  std::vector<std::string> out = projectDirs(root);
  std::set<std::string> chats;
  if (worktrees)
    for (const auto& [path, repo] : worktrees(root)) chats.insert(safepath::Clean(path));
  out.insert(out.end(), chats.begin(), chats.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Service::Dirs() { return ProjectAndChatDirs(Root, Worktrees); }

}  // namespace quenlor::workspaces
