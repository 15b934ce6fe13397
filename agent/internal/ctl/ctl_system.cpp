// The system requests: the computer's hardware facts, the home volume's
// space, the local model server's parallelism and the agent's version; and
// the desktop application's hosting approvals and updates, asked over the
// desktop link when the desktop application started the agent; restarting
// the desktop application and the local model server's settings, which end
// in a log line that the desktop application acts on.
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {
constexpr uint32_t kMaxOllamaParallel = 8;
/// The longest a desktop approvals or desktop update request waits for the
/// desktop application.
constexpr std::chrono::seconds kApprovalsDeadline{20};
constexpr std::chrono::seconds kUpdateDeadline{25};

std::string localLLMPath(std::string_view folder) {
  return folder.empty() ? std::string("local-llm.json") : base::JoinPath(folder, "local-llm.json");
}

/// The desktop application reads the agent's standard error and acts on
/// these bare messages; they go to the default logger without attributes.
void askDesktop(std::string_view what) { base::DefaultLogger().Warn(what); }
}  // namespace

base::Status setOllamaParallel(std::string_view folder, uint32_t count) {
  if (count >= kMaxOllamaParallel + 1) count = kMaxOllamaParallel;
  if (count < 2) count = 1;
  if (!folder.empty()) {
    if (auto s = base::MkdirAll(std::string(folder), 0700); !s) return s;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ollama_parallel"] = count;
  return base::WriteFileAtomic(localLLMPath(folder), base::EncodeJSON(j), 0600);
}

uint32_t ollamaParallel(std::string_view folder) {
  const std::string path = localLLMPath(folder);
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return 1;
  auto j = base::ParseJSON(*text);
  if (!j) return 1;
  const auto* v = base::GetMember(*j, "ollama_parallel");
  if (!v) return 1;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    return n == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(n, kMaxOllamaParallel));
  }
  if (v->is_number_integer()) return v->get<int64_t>() <= 0 ? 1 : kMaxOllamaParallel;  // signed only when negative
  return 1;
}

void Ctl::handleSystemInfo(uint64_t id) {
  const sysinfo::Info& info = sysinfo::Get();
  v1::CtlResponse resp;
  resp.set_req_id(id);
  auto* out = resp.mutable_system_info_result();
  out->set_ram_bytes(info.RAMBytes);
  out->set_vram_bytes(info.VRAMBytes);
  out->set_unified(info.Unified);
  out->set_os(info.OS);
  out->set_arch(info.Arch);
  out->set_gpu(info.GPU);
  auto dir = core::DefaultDir();
  out->set_ollama_parallel(ollamaParallel(dir ? *dir : std::string()));
  out->set_no_emulator(info.NoEmulator);
  if (auto disk = sysinfo::HomeDisk()) {
    out->set_disk_total_bytes(disk->TotalBytes);
    out->set_disk_free_bytes(disk->FreeBytes);
  }
  out->set_agent_version(Version);
  send(resp);
}

void Ctl::restartDesktop(uint64_t id) {
  okOrErr(id, base::Ok());
  askDesktop("desktop_restart_requested");
}

void Ctl::handleLocalLLMSet(uint64_t id, uint32_t count) {
  auto dir = core::DefaultDir();
  if (!dir) return sendError(id, kCodeInternal, "config dir unavailable");
  const uint32_t before = ollamaParallel(*dir);
  if (auto s = setOllamaParallel(*dir, count); !s)
    return sendError(id, kCodeInternal, "write local model settings: " + s.error().message());
  okOrErr(id, base::Ok());
  if (ollamaParallel(*dir) != before) askDesktop("ollama_restart_requested");
}

void Ctl::handleLocalLLMUpdate(uint64_t id) {
  const char* ipc = std::getenv("QUENLOR_DESKTOP_IPC");
  if (!ipc || !*ipc)
    return sendError(id, kCodeFeatureDisabled,
                     "Ollama is updated by the Quenlor desktop app; update Ollama on your computer");
  okOrErr(id, base::Ok());
  askDesktop("ollama_update_requested");
}

void Ctl::handleDesktopApprovals(uint64_t id, const v1::DesktopApprovalsSet* set) {
  std::shared_ptr<desktopipc::DesktopApprovals> provider = Approvals;
  if (!provider || !provider->ApprovalsAvailable()) {
    v1::CtlResponse resp;
    resp.set_req_id(id);
    resp.mutable_desktop_approvals_result();
    send(resp);
    return;
  }
  std::optional<std::pair<std::string, bool>> change;
  if (set) change.emplace(set->minter(), set->auto_approve());
  go([this, id, provider, change] {
    Deadline deadline(kApprovalsDeadline);
    const base::Stop& ctx = deadline.stop;
    desktopipc::HostingApprovalsAnswer a = change ? provider->SetApprovals(ctx, change->first, change->second)
                                      : provider->GetApprovals(ctx);
    if (!a.Err) return sendError(id, kCodeInternal, a.Err.error().message());
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_desktop_approvals_result();
    out->set_available(true);
    out->set_linked(a.Approvals.Linked);
    out->set_auto_approve(a.Approvals.AutoApprove);
    send(resp);
  });
}

void Ctl::handleDesktopUpdate(uint64_t id, const v1::DesktopUpdate& req) {
  std::shared_ptr<desktopipc::DesktopUpdater> updater = Updater;
  if (!updater || !updater->UpdatesAvailable()) {
    v1::CtlResponse resp;
    resp.set_req_id(id);
    resp.mutable_desktop_update_result();
    send(resp);
    return;
  }
  const std::string& action = req.action();
  if (action != "status" && action != "check" && action != "apply") {
    return sendError(id, kCodeInvalidArgument, "action must be status, check or apply");
  }
  go([this, id, updater, action, force = req.force()] {
    Deadline deadline(kUpdateDeadline);
    const base::Stop& ctx = deadline.stop;
    auto st = updater->DesktopUpdate(ctx, action, force);
    if (!st) return sendError(id, kCodeInternal, st.error().message());
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_desktop_update_result();
    out->set_available(true);
    out->set_current_version(st->Current);
    out->set_ready_version(st->Ready);
    out->set_notes(st->Notes);
    out->set_checking(st->Checking);
    out->set_checked_at(st->CheckedAt);
    out->set_check_error(st->CheckError);
    for (const auto& b : st->Busy) out->add_busy(b);
    out->set_needs_password(st->NeedsPassword);
    out->set_restarting(st->Restarting);
    out->set_last_at(st->LastAt);
    out->set_last_from(st->LastFrom);
    out->set_last_to(st->LastTo);
    out->set_last_outcome(st->LastOutcome);
    out->set_last_error(st->LastError);
    out->set_error(st->Error);
    send(resp);
  });
}

}  // namespace quenlor::ctl
