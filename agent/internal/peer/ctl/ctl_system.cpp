// The system information request: the computer's hardware facts, the home
// volume's space, the local model server's parallelism and the agent's version.
#include <limits>

#include "agent/internal/core/config.h"
#include "agent/internal/peer/ctl/ctl.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::peer {

namespace {
constexpr uint32_t kMaxOllamaParallel = 8;
}

uint32_t ollamaParallel(std::string_view folder) {
  const std::string path = folder.empty() ? std::string("local-llm.json") : base::JoinPath(folder, "local-llm.json");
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

}  // namespace quenlor::peer
