#include "agent/internal/sysinfo/sysinfo.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::sysinfo {
namespace {

constexpr uint64_t kMiB = 1048576;
// nvidia-smi answers in well under a second; a hung driver must not hold
// the first caller of Get for ever.
constexpr std::chrono::seconds kToolLimit{20};
constexpr size_t kToolOutputLimit = 64 * 1024;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

uint64_t parseMemInfo(std::string_view meminfo) {
  for (const auto& line : base::Split(meminfo, '\n')) {
    std::string_view l = line;
    if (!l.starts_with("MemTotal:")) continue;
    l = base::TrimSpace(l.substr(9));
    if (!l.ends_with("kB")) return 0;
    auto kb = base::ParseUint(base::TrimSpace(l.substr(0, l.size() - 2)));
    if (!kb || *kb > std::numeric_limits<uint64_t>::max() / 1024) return 0;
    return *kb * 1024;
  }
  return 0;
}

std::optional<NvidiaGPU> parseNvidiaSMI(std::string_view output) {
  std::string_view line = base::TrimSpace(output);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  std::string_view memory = line, name;
  if (size_t comma = line.find(','); comma != std::string_view::npos) {
    memory = line.substr(0, comma);
    name = line.substr(comma + 1);
  }
  auto mib = base::ParseUint(base::TrimSpace(memory));
  if (!mib || *mib > std::numeric_limits<uint64_t>::max() / kMiB) return std::nullopt;
  return NvidiaGPU{*mib * kMiB, std::string(base::TrimSpace(name))};
}

uint64_t largestVRAM(std::span<const std::string> values) {
  uint64_t best = 0;
  for (const auto& v : values) {
    if (auto n = base::ParseUint(base::TrimSpace(v))) best = std::max<uint64_t>(best, *n);
  }
  return best;
}

uint64_t parseRegVRAM(std::string_view output) {
  uint64_t best = 0;
  for (const auto& line : base::Split(output, '\n')) {
    size_t at = line.find("0x");
    if (at == std::string::npos) continue;
    std::string_view hex = base::TrimSpace(std::string_view(line).substr(at + 2));
    if (size_t cut = hex.find_first_of(" \t\r"); cut != std::string_view::npos) hex = hex.substr(0, cut);
    if (auto n = base::ParseUint(hex, 16)) best = std::max<uint64_t>(best, *n);
  }
  return best;
}

bool isARM64Machine(std::string_view machine) { return machine == "aarch64" || machine == "arm64"; }

bool NativeARM64() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return isARM64Machine(u.machine);
}

std::vector<std::string> readDRMVRAM(const std::string& sysRoot) {
  std::vector<std::string> out;
  std::string dir = sysRoot + "/class/drm";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> cards;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // card0, card1, ...; not the connectors (card0-DP-1) or render nodes.
    if (name.starts_with("card") && AllDigits(name.substr(4))) cards.emplace_back(name);
  }
  closedir(d);
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    auto text = base::ReadFile(dir + "/" + card + "/device/mem_info_vram_total", 4096);
    if (text) out.push_back(std::move(*text));
  }
  return out;
}

Sources SystemSources() {
  Sources s;
  s.memInfo = [] {
    auto text = base::ReadFile("/proc/meminfo", 1 << 20);
    return text ? *text : std::string();
  };
  s.nvidiaSMI = []() -> std::optional<std::string> {
    base::Command cmd;
    cmd.program = "nvidia-smi";
    cmd.args = {"--query-gpu=memory.total,name", "--format=csv,noheader,nounits"};
    auto run = base::RunCapture(std::move(cmd), kToolLimit, nullptr, kToolOutputLimit);
    if (!run || !run->status.ok()) return std::nullopt;
    return std::move(run->out);
  };
  s.drmVRAM = [] { return readDRMVRAM("/sys"); };
  s.nativeARM64 = [] { return NativeARM64(); };
  return s;
}

Info Probe(const Sources& sources) {
  Info info;
  info.RAMBytes = parseMemInfo(sources.memInfo());
  info.NoEmulator = sources.nativeARM64();
  if (auto out = sources.nvidiaSMI()) {
    if (auto gpu = parseNvidiaSMI(*out)) {
      info.VRAMBytes = gpu->VRAMBytes;
      info.GPU = std::move(gpu->Name);
    }
  }
  if (info.VRAMBytes == 0) {
    auto values = sources.drmVRAM();
    if (uint64_t v = largestVRAM(values); v != 0) {
      info.VRAMBytes = v;
      info.GPU = "Discrete GPU";
    }
  }
  info.OS = base::kOS;
  info.Arch = base::kArch;
  info.Unified = false;
  return info;
}

const Info& Get() {
  static std::once_flag once;
  static Info info;
  std::call_once(once, [] { info = Probe(SystemSources()); });
  return info;
}

base::Result<Disk> DiskAt(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return base::Fail(base::PathError("query volume", p, EINVAL));
  struct statvfs st{};
  if (statvfs(p.c_str(), &st) != 0) return base::Fail(base::PathError("query volume", p, errno));
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return Disk{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

base::Result<Disk> HomeDisk() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error().Wrap("find home folder"));
  return DiskAt(*home);
}

}  // namespace quenlor::sysinfo
