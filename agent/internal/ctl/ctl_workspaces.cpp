// The workspaces call: one named operation with a JSON argument object,
// answered by a JSON document or an error text inside `workspaces_result`
// (never a CtlError). Each call runs on the agent-wide workers that every
// client shares, at most its share of them at once. The router
// hands the op to its handler by name in a fixed order; the chat workspace
// operations, the files paths conversion, the Home style and the automatic
// sync switches are served here.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/files/files.h"
#include "agent/internal/homestyle/homestyle.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;
using base::HasPrefix;

/// The answer to a call past its client's queue of waiting calls.
constexpr std::string_view kWorkspacesBusy =
    "this computer is busy with your earlier requests \u2014 try again once they have finished";

/// The service calls of one workspace operation get this long.
constexpr std::chrono::seconds kWorkspacesDeadline{300};

/// Days of idleness after which automatic clean-up takes a chat workspace.
constexpr int kIdleDays = 7;

// ---- reading argument objects ----

/// A JSON object's member of the wanted kind. A member that is absent or
/// null leaves the output alone; one of another kind fails, as a typed
/// JSON reader refuses it.
class Args {
 public:
  static base::Result<Args> Parse(std::string_view body) {
    auto j = base::ParseJSON(body);
    if (!j) return base::Fail(j.error());
    if (!j->is_object() && !j->is_null())
      return base::Fail(std::string("invalid JSON: cannot read ") + j->type_name() + " as an object");
    return Args(std::move(*j));
  }

  base::Status String(std::string_view key, std::string* out) const {
    const auto* m = member(key);
    if (!m) return base::Ok();
    if (!m->is_string()) return wrongKind(key, *m, "text");
    *out = m->get_ref<const std::string&>();
    return base::Ok();
  }
  base::Status Bool(std::string_view key, bool* out) const {
    const auto* m = member(key);
    if (!m) return base::Ok();
    if (!m->is_boolean()) return wrongKind(key, *m, "true or false");
    *out = m->get<bool>();
    return base::Ok();
  }
  /// Tells whether the member was there (and not null).
  base::Status OptBool(std::string_view key, std::optional<bool>* out) const {
    const auto* m = member(key);
    if (!m) return base::Ok();
    if (!m->is_boolean()) return wrongKind(key, *m, "true or false");
    *out = m->get<bool>();
    return base::Ok();
  }
  base::Status Int(std::string_view key, int64_t* out) const {
    const auto* m = member(key);
    if (!m) return base::Ok();
    auto v = base::GetInt(j_, key);
    if (!v) return wrongKind(key, *m, "a whole number");
    *out = *v;
    return base::Ok();
  }
  base::Status Strings(std::string_view key, std::vector<std::string>* out) const {
    const auto* m = member(key);
    if (!m) return base::Ok();
    if (!m->is_array()) return wrongKind(key, *m, "a list of text");
    std::vector<std::string> v;
    for (const auto& e : *m) {
      if (!e.is_string()) return wrongKind(key, e, "a list of text");
      v.push_back(e.get_ref<const std::string&>());
    }
    *out = std::move(v);
    return base::Ok();
  }

 private:
  explicit Args(nlohmann::json j) : j_(std::move(j)) {}
  const nlohmann::json* member(std::string_view key) const {
    const auto* m = base::GetMember(j_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  static base::Status wrongKind(std::string_view key, const nlohmann::json& v, std::string_view want) {
    return base::Fail(std::string("invalid JSON: \"") + std::string(key) + "\" must be " + std::string(want) +
                      ", not " + v.type_name());
  }
  nlohmann::json j_;
};

/// Runs each reader in turn and gives the first failure.
template <typename... F>
base::Status readAll(F&&... f) {
  base::Status s = base::Ok();
  ((s = s ? f() : s), ...);
  return s;
}

// ---- answers ----

std::string encode(const ordered_json& j) { return base::EncodeJSON(j); }

/// The home volume's figures, read now; 0 and 0 when the query fails.
std::string freedAnswer(uint64_t freed) {
  ordered_json j = ordered_json::object();
  j["freed"] = freed;
  putDisk(j);
  return encode(j);
}

/// How the router answers an op whose handler this agent does not have:
/// with the text its handler gives when its service is missing, or its
/// text for an op it does not know.
base::Result<std::string> notHere(std::string_view text, std::string_view op, bool withOp) {
  std::string msg(text);
  if (withOp) msg += op;
  return base::Fail(std::move(msg));
}

}  // namespace

void putDisk(ordered_json& j, const std::function<base::Result<sysinfo::Disk>()>& disk) {
  auto d = disk ? disk() : sysinfo::HomeDisk();
  j["diskTotalBytes"] = d ? d->TotalBytes : uint64_t{0};
  j["diskFreeBytes"] = d ? d->FreeBytes : uint64_t{0};
}

base::Result<WorkspacesReq> parseWorkspacesReq(std::string_view body) {
  WorkspacesReq r;
  if (body.empty()) return r;
  auto a = Args::Parse(body);
  if (!a) return base::Fail(a.error());
  auto s = readAll([&] { return a->String("path", &r.path); }, [&] { return a->Bool("force", &r.force); },
                   [&] { return a->Bool("on", &r.on); }, [&] { return a->Strings("paths", &r.paths); },
                   [&] { return a->Strings("ids", &r.ids); }, [&] { return a->Bool("fresh", &r.fresh); },
                   [&] { return a->Bool("measure", &r.measure); }, [&] { return a->Int("percent", &r.percent); });
  if (!s) return base::Fail(s.error());
  return r;
}

void Ctl::handleWorkspacesCall(uint64_t id, const v1::CtlRequest& req) {
  // An absent call reads as an empty op with an empty body.
  std::string op = req.has_workspaces_call() ? req.workspaces_call().op() : std::string();
  std::string body = req.has_workspaces_call() ? req.workspaces_call().json() : std::string();
  // The task owns the object (the channel may close meanwhile; the answer
  // then fails to send) and a hold on the channel until the answer has gone.
  std::shared_ptr<Ctl> self = weak_from_this().lock();
  std::shared_ptr<void> hold = ch_ ? ch_->Hold() : nullptr;
  auto run = [this, self, id, op = std::move(op), body = std::move(body)] {
    base::Result<std::string> r = base::Fail("workspaces call failed");
    AfterAnswer after;
    try {
      r = workspacesOp(op, body, &after);
    } catch (const std::exception& e) {
      Log.Error("workspaces call failed", {{"op", op}, {"err", e.what()}});
      r = base::Fail(std::string("workspaces call failed: ") + e.what());
    }
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_workspaces_result();
    if (r)
      out->set_json(std::move(*r));
    else
      out->set_error(r.error().message());
    send(resp);
    if (after) after();
  };
  if (!self) {
    // Not owned by a shared pointer: nothing could keep it alive for a worker.
    run();
    return;
  }
  // Off the channel's delivery: a scan or a removal may take minutes and
  // must not hold up the channel's other requests. The workers are shared
  // by every client, each with its share, so one client's burst of slow
  // calls waits its turn instead of costing a thread per call.
  const SharedTasks::Client client = Opener ? static_cast<const void*>(Opener.get()) : this;
  if (workspacesWork().Run(client, [run, hold]() mutable {
        run();
        hold.reset();
      }))
    return;
  v1::CtlResponse resp;
  resp.set_req_id(id);
  resp.mutable_workspaces_result()->set_error(std::string(kWorkspacesBusy));
  send(resp);
}

base::Result<std::string> Ctl::workspacesOp(std::string_view op, std::string_view body, AfterAnswer* after) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (op == n) return true;
    return false;
  };
  if (HasPrefix(op, "gc_")) return gcOp(op, body);
  if (HasPrefix(op, "android_setup_") || HasPrefix(op, "ios_setup_")) return emulatorSetup(op);
  if (is({"setup_list", "setup_run", "setup_input", "setup_cancel"})) return computerSetupOp(op, body);
  if (HasPrefix(op, "remote_")) return remoteOp(op, body);
  if (HasPrefix(op, "desk_chat_")) return deskChatOp(op, body);
  if (op == "files_os_paths") return filesOSPaths(body);
  if (HasPrefix(op, "herdr_mirror_")) return herdrMirrorOp(op, body);
  if (HasPrefix(op, "herdr_")) return herdrOp(op, body);
  if (HasPrefix(op, "keep_awake_")) return keepAwakeOp(op, body);
  if (HasPrefix(op, "local_context_")) return localContextOp(op, body);
  if (HasPrefix(op, "home_style_")) return homeStyleOp(op, body);
  if (HasPrefix(op, "auto_sync_")) return autoSyncOp(op, body);
  if (op == "project_move") return projectMoveOp(body);
  if (op == "project_trash") return projectTrashOp(body);
  if (op == "project_delete" || HasPrefix(op, "project_trashed_")) return projectDeleteOp(op, body);
  if (HasPrefix(op, "projects_folder_")) return projectsFolderOp(op, body, after);
  return workspaceOp(op, body);
}

base::Result<std::string> Ctl::filesOSPaths(std::string_view body) {
  auto a = Args::Parse(body);
  if (!a) return base::Fail(a.error());
  std::vector<std::string> paths;
  if (auto s = a->Strings("paths", &paths); !s) return base::Fail(s.error());
  const bool mapped = Files && Features.Files;
  ordered_json out = ordered_json::array();
  for (const std::string& p : paths) {
    if (p.empty() || !mapped) {
      out.push_back(p);
      continue;
    }
    auto abs = Files->Abs(p);
    if (!abs) return base::Fail(abs.error());
    out.push_back(*abs);
  }
  ordered_json j = ordered_json::object();
  j["paths"] = std::move(out);
  return encode(j);
}

base::Result<std::string> Ctl::homeStyleOp(std::string_view op, std::string_view body) {
  if (ConfigPath.empty()) return base::Fail("this computer can't store the Home style");
  const std::string dir = base::DirName(ConfigPath);
  if (op != "home_style_get" && op != "home_style_set") return notHere("unknown home style op ", op, true);
  if (op == "home_style_set") {
    auto a = Args::Parse(body);
    if (!a) return base::Fail(a.error());
    homestyle::State want;
    auto s = readAll([&] { return a->String("style", &want.Style); }, [&] { return a->Int("at", &want.At); });
    if (!s) return base::Fail(s.error());
    if (!homestyle::Valid(want.Style)) return base::Fail("style must be simple or advanced");
    auto stored = homestyle::Load(dir);
    // An older choice than the stored one is dropped without an error.
    if (!stored.ok || want.At >= stored.at) {
      if (auto saved = homestyle::Save(dir, want); !saved) return base::Fail(saved.error());
    }
  }
  auto stored = homestyle::Load(dir);
  if (!stored.ok) return std::string("{}");
  ordered_json j = ordered_json::object();
  j["style"] = stored.style;
  j["at"] = stored.at;
  return encode(j);
}

base::Result<std::string> Ctl::autoSyncOp(std::string_view op, std::string_view body) {
  if (ConfigDir.empty()) return base::Fail("this computer can't store sync settings");
  std::string path;
  std::optional<bool> on;
  auto a = Args::Parse(body);
  if (!a || !a->String("path", &path) || !a->OptBool("on", &on) || path.empty())
    return base::Fail("path is required");
  auto answer = [&] {
    ordered_json j = ordered_json::object();
    j["on"] = autosync::Enabled(ConfigDir, path);
    j["path"] = path;
    return encode(j);
  };
  if (op == "auto_sync_get") return answer();
  if (op == "auto_sync_set") {
    if (!on) return base::Fail("on is required");
    if (auto s = autosync::Set(ConfigDir, path, *on); !s) return base::Fail(s.error());
    return answer();
  }
  return notHere("unknown auto sync op ", op, true);
}

base::Result<std::string> Ctl::workspaceOp(std::string_view op, std::string_view body) {
  if (!Workspaces) return base::Fail("chat workspaces aren't available on this computer \u2014 update the desktop app");
  auto req = parseWorkspacesReq(body);
  if (!req) return base::Fail(req.error());
  Deadline deadline(kWorkspacesDeadline);
  const base::Stop& ctx = deadline.stop;
  workspaces::Service& svc = *Workspaces;
  auto scanned = [&](bool measure) {
    ordered_json j = ordered_json::object();
    j["items"] = workspaces::ToJSON(svc.Scan(ctx, measure));
    j["auto"] = svc.AutoEnabled();
    j["idleDays"] = kIdleDays;
    putDisk(j);
    return encode(j);
  };
  if (op == "scan") return scanned(false);
  if (op == "measure") return scanned(true);
  if (op == "claim") {
    svc.Claim(req->paths);
    return std::string("{}");
  }
  if (op == "remove") {
    auto freed = svc.Remove(ctx, req->path, req->force);
    if (!freed) return base::Fail(freed.error());
    return freedAnswer(*freed);
  }
  if (op == "set_auto") {
    svc.SetAuto(req->on);
    return std::string("{}");
  }
  if (op == "clear_build") {
    auto freed = svc.ClearBuild(ctx, req->path);
    if (!freed) return base::Fail(freed.error());
    return freedAnswer(*freed);
  }
  if (op == "project_sizes") {
    ordered_json j = ordered_json::object();
    j["items"] = workspaces::ToJSON(svc.ProjectSizes(ctx, req->measure));
    putDisk(j);
    return encode(j);
  }
  return base::Fail("unknown workspaces op " + std::string(op));
}

}  // namespace quenlor::ctl
