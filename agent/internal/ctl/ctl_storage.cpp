// The storage collector's workspaces calls (ops beginning "gc_"): its
// status, the warning threshold, the clean-up suggestions, applying the
// picked ones and a sweep at once. Each answer carries the home volume's
// figures, read after the work.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/json.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;

/// The collector's calls of one operation get this long.
constexpr std::chrono::seconds kStorageDeadline{600};
/// Days after which a thing counts as unused, as the answers tell clients.
constexpr int kUnusedDays = 7;

}  // namespace

base::Result<std::string> Ctl::gcOp(std::string_view op, std::string_view body) {
  if (!Storage) return base::Fail("automatic cleanup isn't available on this computer \u2014 update the desktop app");
  auto req = parseWorkspacesReq(body);
  if (!req) return base::Fail(req.error());
  storagegc::GC& gc = *Storage;
  // The volume's figures as the collector reads them.
  auto withDisk = [&gc](ordered_json& j) { putDisk(j, gc.Disk); };
  auto status = [&] {
    ordered_json j = ordered_json::object();
    j["auto"] = gc.Workspaces ? gc.Workspaces->AutoEnabled() : true;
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
