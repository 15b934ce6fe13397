#include "agent/cmd/quenlor/storage.h"

#include <algorithm>
#include <utility>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/term/manager.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::cmd {

void applyDiskFull(bool full, exec::Sessions* sessions, term::Manager* terminals, const base::Logger& log) {
  if (!full) {
    if (sessions) sessions->SetChatsBlocked("");
    if (terminals) terminals->SetBlocked("");
    return;
  }
  if (sessions) sessions->SetChatsBlocked(kDiskFullReason);
  if (terminals) terminals->SetBlocked(kDiskFullReason);
  const int chats = sessions ? sessions->StopChats() : 0;
  if (terminals) {
    for (const auto& s : terminals->List()) (void)terminals->Kill(s.session_id());
  }
  log.Warn("disk full: stopped chats and terminals", {{"chats", chats}});
}

std::chrono::milliseconds periodSetting(std::string_view setting) {
  if (setting.empty()) return std::chrono::milliseconds(0);
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(setting);
  if (!d || *d <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

storagegc::Engine cleanupEngine(const std::string& filesRoot, const std::string& configDir) {
  auto env = [filesRoot, configDir](const storagegc::ModelUsedFunc& used) {
    cleanup::Env e = cleanup::New(filesRoot, configDir);
    e.ModelUsed = used;
    return e;
  };
  storagegc::Engine eng;
  eng.SweepLeftovers = [env](const base::Stop& ctx, const std::string& root, const storagegc::ModelUsedFunc& used) {
    std::vector<storagegc::Action> out;
    for (auto& s : cleanup::SweepLeftovers(ctx, env(used), root)) out.push_back({s.What, s.Freed, s.Err});
    return out;
  };
  eng.Suggest = [env](const base::Stop& ctx, const storagegc::ModelUsedFunc& used) {
    std::vector<storagegc::Suggestion> out;
    for (auto& s : cleanup::Suggest(ctx, env(used)))
      out.push_back({s.ID, s.Group, s.Label, s.Detail, s.Bytes, s.LastUsed, s.InUse, s.Partial, s.Optional});
    return out;
  };
  eng.Apply = [env](const base::Stop& ctx, const std::string& id, const storagegc::ModelUsedFunc& used) {
    return cleanup::Apply(ctx, env(used), id);
  };
  eng.CleanKind = [env](const base::Stop& ctx, const std::string& kind, const storagegc::ModelUsedFunc& used) {
    std::vector<storagegc::CleanResult> out;
    for (auto& r : cleanup::Clean(ctx, env(used), {kind})) out.push_back({r.Freed, r.Skipped, r.Err});
    return out;
  };
  eng.KindLabel = [env](const std::string& kind) -> std::optional<std::string> {
    if (!cleanup::Supported(env(nullptr), kind)) return std::nullopt;
    return cleanup::KindLabel(kind);
  };
  eng.LoadedModels = [env](const base::Stop& ctx) -> base::Result<std::vector<std::string>> {
    return cleanup::LoadedModels(ctx, env(nullptr));
  };
  eng.Running = [env] { return env(nullptr).Running(); };
  return eng;
}

std::shared_ptr<storagegc::GC> openStorage(const StorageOptions& o, PushSender push) {
  const base::Logger log = o.log.Component("storagegc");
  storagegc::Deps d;
  d.Env = cleanupEngine(o.filesRoot, o.configDir);
  d.Workspaces = o.workspaces;
  d.Managed = o.managed;
  d.StatePath = base::JoinPath(o.configDir, kStorageStateFile);
  d.DeviceID = o.deviceID;
  d.Log = log;
  d.Disk = sysinfo::HomeDisk;
  d.Share = o.share;
  d.Trash = [bin = o.trash](const std::string& abs) { return bin.Move(abs); };
  d.Notify = [push, log](const std::string& title, const std::string& body, const std::string& link) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.Link = link;
    n.DedupeKey = "storage-low";
    if (auto st = push(n); !st) log.Warn("low-space notification dropped", {{"err", st.error()}});
  };
  if (o.managed) {
    d.NpmCache = base::Getenv("npm_config_cache");
    if (auto home = base::HomeDir(); home && !home->empty()) {
      const std::string dir = base::JoinPath(*home, ".quenlor");
      // The reserve cannot be held in a folder that is not there.
      if (auto made = base::MkdirAll(dir, 0700); !made)
        log.Warn("space reserve: couldn't hold", {{"err", made.error()}});
      d.ReservePath = base::JoinPath(dir, "space-reserve");
    }
    if (o.reserveEvery > std::chrono::milliseconds(0)) d.Periods.reserveEvery = o.reserveEvery;
    d.OnFull = [sessions = o.sessions, terminals = o.terminals, log = o.log](bool full) {
      applyDiskFull(full, sessions.get(), terminals.get(), log);
    };
  }
  auto gc = std::make_shared<storagegc::GC>(std::move(d));
  if (o.managed) gc->ApplyFull();
  return gc;
}

}  // namespace quenlor::cmd
