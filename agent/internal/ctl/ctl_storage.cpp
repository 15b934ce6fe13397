// The disk clean-up requests (the clean-up engine's scan and clean of tool
// caches) and the storage collector's workspaces calls (ops beginning "gc_"): its
// status, the warning threshold, the clean-up suggestions, applying the
// picked ones and a sweep at once. Each answer carries the home volume's
// figures, read after the work.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;

/// The collector's calls of one operation get this long.
constexpr std::chrono::seconds kStorageDeadline{600};
/// The engine's scan or clean of one request gets this long.
constexpr std::chrono::seconds kCleanupDeadline{300};
/// Days after which a thing counts as unused, as the answers tell clients.
constexpr int kUnusedDays = 7;

}  // namespace

namespace {

/// A fresh clean-up environment that keeps the files root and the
/// configuration folder (and the home folder) out of reach.
cleanup::Env cleanupEnv(const std::shared_ptr<files::Service>& files, const std::string& configDir) {
  return cleanup::New(files ? files->Root() : std::string(), configDir);
}

template <typename M>
void setDisk(M* out) {
  if (auto disk = sysinfo::HomeDisk()) {
    out->set_disk_total_bytes(disk->TotalBytes);
    out->set_disk_free_bytes(disk->FreeBytes);
  }
}

}  // namespace

void Ctl::handleDiskCleanupScan(uint64_t id) {
  go([this, id] {
    Deadline deadline(kCleanupDeadline);
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_disk_cleanup_scan_result();
    for (const cleanup::Item& it : cleanup::Scan(deadline.stop, cleanupEnv(Files, ConfigDir))) {
      auto* i = out->add_items();
      i->set_id(it.ID);
      i->set_label(it.Label);
      i->set_detail(it.Detail);
      i->set_bytes(it.Bytes);
      i->set_in_use(it.InUse);
      i->set_partial(it.Partial);
    }
    setDisk(out);
    send(resp);
  });
}

void Ctl::handleDiskCleanupRun(uint64_t id, const v1::DiskCleanupRun& req) {
  std::vector<std::string> ids(req.ids().begin(), req.ids().end());
  go([this, id, ids = std::move(ids)] {
    Deadline deadline(kCleanupDeadline);
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_disk_cleanup_run_result();
    for (const cleanup::Result& r : cleanup::Clean(deadline.stop, cleanupEnv(Files, ConfigDir), ids)) {
      auto* i = out->add_items();
      i->set_id(r.ID);
      i->set_freed_bytes(r.Freed);
      i->set_skipped(r.Skipped);
      i->set_error(r.Err);
    }
    setDisk(out);
    const std::string asked = base::Join(ids, ',');
    const uint64_t freeBytes = out->disk_free_bytes();
    Log.Info("disk cleanup", {{"ids", asked}, {"free_bytes", freeBytes}});
    send(resp);
  });
}

base::Result<std::string> Ctl::gcOp(std::string_view op, std::string_view body) {
  if (!Storage) return base::Fail("automatic cleanup isn't available on this computer \u2014 update the desktop app");
  auto req = parseWorkspacesReq(body);
  if (!req) return base::Fail(req.error());
  storagegc::GC& gc = *Storage;
  // The volume's figures as the collector reads them.
  auto withDisk = [&gc](ordered_json& j) { putDisk(j, gc.deps().Disk); };
  auto status = [&] {
    ordered_json j = ordered_json::object();
    j["auto"] = gc.AutoEnabled();
    auto last = gc.LastSweep();
    j["lastSweep"] = last ? storagegc::ToJSON(*last) : ordered_json(nullptr);
    j["low"] = false;
    j["warnPercent"] = gc.WarnPercent();
    withDisk(j);
    j["low"] = gc.Low(j["diskTotalBytes"].get<uint64_t>(), j["diskFreeBytes"].get<uint64_t>());
    return base::EncodeJSON(j);
  };
  if (op == "gc_status") return status();
  if (op == "gc_set_warn") {
    if (req->percent <= 0) return base::Fail("percent is required");
    gc.SetWarnPercent(req->percent);
    return status();
  }
  Deadline deadline(kStorageDeadline);
  const base::Stop& ctx = deadline.stop;
  if (op == "gc_suggest") {
    ordered_json j = ordered_json::object();
    j["items"] = storagegc::ToJSON(gc.Suggestions(ctx, req->fresh));
    j["unusedDays"] = kUnusedDays;
    withDisk(j);
    return base::EncodeJSON(j);
  }
  if (op == "gc_apply") {
    ordered_json j = ordered_json::object();
    j["results"] = storagegc::ToJSON(gc.Apply(ctx, req->ids));
    withDisk(j);
    return base::EncodeJSON(j);
  }
  if (op == "gc_sweep") {
    auto report = gc.Sweep(ctx, true);
    ordered_json j = ordered_json::object();
    j["report"] = report ? storagegc::ToJSON(*report) : ordered_json(nullptr);
    withDisk(j);
    return base::EncodeJSON(j);
  }
  return base::Fail("unknown storage op " + std::string(op));
}

}  // namespace quenlor::ctl
