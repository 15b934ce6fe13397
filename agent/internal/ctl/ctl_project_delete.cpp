// Removing an app from the computer: for good ("project_delete") or into
// the system trash ("project_trash"), and the trashed apps ("project_trashed_*"):
// listed with their chat copies, put back, or deleted for good. The chats
// working in an app are stopped before its folders go; the freed bytes are
// those of the volume that holds the projects folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/projects.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/files/files.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/trash/trash.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds kSizeDeadline{300};
constexpr int64_t kPairWindowMs = 60'000;
constexpr const char* kNoFiles = "files aren't available on this computer";
constexpr const char* kOnlyProjects = "only a project folder in your projects folder can be deleted";

/// The app a delete or trash request names, after the deletion check.
struct Target {
  std::string name;
  std::string kind;
  std::string dir;
  bool gone = false;  ///< the folder was already removed on the computer
};

/// One app in the trash, with the chat copies trashed along with it.
struct TrashedProject {
  std::string id;
  std::string name;
  int64_t deletedAt = 0;
  uint64_t bytes = 0;
  std::string path;  ///< in the trash
  std::string orig;
  std::string chatId;
  std::string chatPath;
  std::string chatOrig;
};

/// The volume of the projects folder: its size and free bytes, 0 and 0 when
/// it cannot be measured.
sysinfo::Disk diskOf(const std::string& root) {
  auto d = sysinfo::DiskAt(root);
  return d ? *d : sysinfo::Disk{};
}

std::string freedAnswer(const std::string& root, uint64_t freeBefore) {
  const sysinfo::Disk d = diskOf(root);
  ordered_json j = ordered_json::object();
  j["freed"] = d.FreeBytes > freeBefore ? d.FreeBytes - freeBefore : 0;
  j["diskTotalBytes"] = d.TotalBytes;
  j["diskFreeBytes"] = d.FreeBytes;
  return base::EncodeJSON(j);
}

/// The deletion check: the app's folder when it is a project of the
/// projects folder (or a moved or earlier app), gone when it no longer exists.
base::Result<Target> projectToTrash(files::Service& fs, const std::string& root, const std::string& listPath) {
  Target t;
  t.name = appName(listPath);
  if (t.name.empty() || t.name.find('/') != std::string::npos || t.name.front() == '.')
    return base::Fail(kOnlyProjects);
  auto abs = fs.Abs("/" + t.name);
  if (!abs) return base::Fail(abs.error());
  t.dir = cleanPath(*abs);
  t.kind = appKind(fs, t.name);
  if (t.kind == "opened")
    return base::Fail("this app was opened from another folder, so Quenlor only takes it off your list and never deletes it");
  if (base::DirName(t.dir) != root && t.kind != "earlier" && t.kind != "moved") return base::Fail(kOnlyProjects);
  if (!base::ExistsNoFollow(t.dir)) {
    t.gone = true;
    return t;
  }
  for (const char* marker : {"quenlor.json", ".git", ".quenlor"})
    if (base::FileExists(base::JoinPath(t.dir, marker))) return t;
  return base::Fail("that folder isn't a Quenlor project");
}

/// Takes a moved app off the stored list and the files service's list: the
/// entry of its folder, and one of its name whose folder is gone.
void forgetMoved(files::Service& fs, const std::string& configPath, const std::string& name, const std::string& dir) {
  std::lock_guard lock(openedListMu());
  std::vector<files::OpenedApp> list = fs.Opened();
  const size_t before = list.size();
  std::erase_if(list, [&](const files::OpenedApp& o) {
    return o.Moved && (o.Path == dir || (o.Name == name && !base::ExistsNoFollow(o.Path)));
  });
  if (list.size() == before) return;
  if (updateFilesConfig(configPath, setLinked(list))) fs.SetOpened(list);
}

int64_t millis(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

/// The apps in the trash that were in the projects folder, each paired with
/// the chat copies trashed within a minute of it; newest first.
base::Result<std::vector<TrashedProject>> trashedProjects(const trash::Bin& bin, const base::Stop& ctx,
                                                          const std::string& root, bool measure) {
  auto items = bin.List();
  if (!items) return base::Fail(items.error());
  std::vector<std::string> roots{root};
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    if (std::string r = cleanPath(real); r != root) roots.push_back(r);
    ::free(real);
  }
  auto isRoot = [&](const std::string& p) { return std::find(roots.begin(), roots.end(), p) != roots.end(); };
  auto isCopies = [&](const std::string& p) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return p == r + "/.quenlor/worktrees"; });
  };
  std::vector<TrashedProject> projects;
  struct Copies {
    const trash::Item* item;
    bool paired = false;
  };
  std::vector<Copies> copies;
  for (const trash::Item& it : *items) {
    const std::string parent = cleanPath(base::DirName(it.Orig));
    if (isRoot(parent)) {
      const std::string name = base::PathBase(it.Orig);
      if (name.empty() || name.front() == '.') continue;
      TrashedProject p;
      p.id = it.Name;
      p.name = name;
      p.deletedAt = millis(it.Deleted);
      p.path = it.Path;
      p.orig = it.Orig;
      projects.push_back(std::move(p));
    } else if (isCopies(parent)) {
      copies.push_back({&it});
    }
  }
  for (TrashedProject& p : projects) {
    Copies* best = nullptr;
    int64_t bestDiff = INT64_MAX;
    for (Copies& c : copies) {
      if (c.paired || base::PathBase(c.item->Orig) != p.name) continue;
      const int64_t diff = std::abs(millis(c.item->Deleted) - p.deletedAt);
      if (diff < bestDiff) {
        best = &c;
        bestDiff = diff;
      }
    }
    if (best && bestDiff <= kPairWindowMs) {
      best->paired = true;
      p.chatId = best->item->Name;
      p.chatPath = best->item->Path;
      p.chatOrig = best->item->Orig;
    }
  }
  if (measure) {
    for (TrashedProject& p : projects) {
      p.bytes = workspaces::TreeBytes(ctx, p.path).bytes;
      if (!p.chatPath.empty()) p.bytes += workspaces::TreeBytes(ctx, p.chatPath).bytes;
    }
  }
  std::stable_sort(projects.begin(), projects.end(),
                   [](const TrashedProject& a, const TrashedProject& b) { return a.deletedAt > b.deletedAt; });
  return projects;
}

/// The trash path of the item just moved there under the name.
std::string trashedPath(const trash::Bin& bin, const std::string& name, const std::string& dir) {
  auto items = bin.List();
  if (!items) return "";
  std::string byName;
  for (const trash::Item& it : *items) {
    if (it.Name != name) continue;
    if (it.Orig == dir) return it.Path;
    if (byName.empty()) byName = it.Path;
  }
  return byName;
}

}  // namespace

base::Result<std::string> Ctl::projectDeleteOp(std::string_view op, std::string_view body) {
  if (!Files) return base::Fail(kNoFiles);
  auto req = parseWorkspacesReq(body);
  if (!req) return base::Fail(req.error());
  const std::string root = cleanPath(Files->Root());
  Deadline deadline(kSizeDeadline);
  const uint64_t freeBefore = diskOf(root).FreeBytes;

  if (op == "project_delete") {
    auto t = projectToTrash(*Files, root, req->path);
    if (!t) return base::Fail(t.error());
    const std::string copies = chatCopiesDir(root, t->kind, t->name, t->dir);
    stopChatsIn(Sessions.get(), {t->dir, copies});
    stopWarmIn(StopWarmIn, {t->dir, copies});
    const UnshareFunc unshare = unshareStep(Workspaces.get());
    if (base::IsDir(copies)) {
      if (auto s = removeTree(copies, unshare); !s) return base::Fail(s.error());
    }
    if (!t->gone) {
      releaseApp(*Files, Term.get(), t->dir);
      if (auto s = removeTree(t->dir, unshare); !s) {
        reopenApps(*Files);
        return base::Fail(s.error());
      }
    }
    forgetMoved(*Files, ConfigPath, t->name, t->dir);
    return freedAnswer(root, freeBefore);
  }
  if (op == "project_trashed_list") {
    auto list = trashedProjects(Trash, deadline.stop, root, true);
    if (!list) return base::Fail(list.error());
    ordered_json items = ordered_json::array();
    for (const TrashedProject& p : *list) {
      ordered_json e = ordered_json::object();
      e["id"] = p.id;
      e["name"] = p.name;
      e["deletedAt"] = p.deletedAt;
      e["bytes"] = p.bytes;
      items.push_back(std::move(e));
    }
    ordered_json j = ordered_json::object();
    j["items"] = std::move(items);
    putDisk(j, [&] { return sysinfo::DiskAt(root); });
    return base::EncodeJSON(j);
  }
  if (op == "project_trashed_restore" || op == "project_trashed_delete") {
    auto list = trashedProjects(Trash, deadline.stop, root, false);
    if (!list) return base::Fail(list.error());
    std::map<std::string, const TrashedProject*> byId;
    for (const TrashedProject& p : *list) byId.emplace(p.id, &p);
    if (op == "project_trashed_restore") {
      if (req->ids.size() != 1) return base::Fail("pick one project to put back");
      auto it = byId.find(req->ids[0]);
      if (it == byId.end()) return base::Fail("that project isn't in the trash anymore");
      const TrashedProject& p = *it->second;
      if (auto s = Trash.Restore(p.id, p.orig); !s) {
        if (s.error().Is(trash::kExists))
          return base::Fail("a project called " + p.name + " is already there; rename or delete it first");
        return base::Fail(s.error());
      }
      if (!p.chatId.empty()) (void)Trash.Restore(p.chatId, p.chatOrig);
      ordered_json j = ordered_json::object();
      j["restored"] = "/" + base::PathBase(p.orig);
      return base::EncodeJSON(j);
    }
    std::vector<std::string> errs;
    const UnshareFunc unshare = unshareStep(Workspaces.get());
    for (const std::string& id : req->ids) {
      auto it = byId.find(id);
      if (it == byId.end()) continue;
      const TrashedProject& p = *it->second;
      if (!p.chatId.empty()) {
        if (auto s = Trash.Remove(p.chatId, unshare); !s) errs.push_back(s.error().message());
      }
      if (auto s = Trash.Remove(p.id, unshare); !s) errs.push_back(s.error().message());
    }
    if (!errs.empty()) {
      std::string all;
      for (size_t i = 0; i < errs.size(); i++) all += (i ? "\n" : "") + errs[i];
      return base::Fail(all);
    }
    return freedAnswer(root, freeBefore);
  }
  return base::Fail("unknown workspaces op " + std::string(op));
}

base::Result<std::string> Ctl::projectTrashOp(std::string_view body) {
  if (!Files) return base::Fail(kNoFiles);
  if (auto j = base::ParseJSON(body); !j) return base::Fail(j.error());
  auto req = parseWorkspacesReq(body);
  if (!req) return base::Fail(req.error());
  const std::string root = cleanPath(Files->Root());
  auto t = projectToTrash(*Files, root, req->path);
  if (!t) return base::Fail(t.error());
  const std::string copies = chatCopiesDir(root, t->kind, t->name, t->dir);
  stopChatsIn(Sessions.get(), {t->dir, copies});
  stopWarmIn(StopWarmIn, {t->dir, copies});
  std::string trashed;
  if (!t->gone) {
    releaseApp(*Files, Term.get(), t->dir);
    auto moved = Trash.Move(t->dir);
    if (!moved) {
      reopenApps(*Files);
      if (moved.error().Is(trash::kCrossDevice))
        return base::Fail("this project is on another disk, so it can't go to the Trash; delete it on the computer");
      return base::Fail(moved.error());
    }
    trashed = trashedPath(Trash, *moved, t->dir);
  }
  forgetMoved(*Files, ConfigPath, t->name, t->dir);
  std::string chatTrashed;
  if (base::IsDir(copies)) {
    if (auto m = Trash.Move(copies)) chatTrashed = trashedPath(Trash, *m, copies);
  }
  ordered_json j = ordered_json::object();
  j["trashed"] = trashed;
  j["chatCopies"] = chatTrashed;
  j["gone"] = t->gone;
  return base::EncodeJSON(j);
}

}  // namespace quenlor::ctl
