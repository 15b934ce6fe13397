// Package sysinfo: facts about this computer that other parts of the agent
// consult — physical and graphics memory, the graphics adapter's name,
// whether the Android emulator can run here, and the space of a volume.
// The hardware facts are probed once per process, at the first Get (never at
// start-up); disk space is measured at every call. Nothing in the probe is an
// error: a fact that cannot be found is 0 or empty. It depends only on base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::sysinfo {

/// The hardware facts.
struct Info {
  uint64_t RAMBytes = 0;   ///< total physical memory; 0 when unknown
  uint64_t VRAMBytes = 0;  ///< graphics memory; 0 when unknown
  bool Unified = false;    ///< graphics memory is the system memory; always false here
  std::string OS;          ///< "linux"
  std::string Arch;        ///< "amd64"
  std::string GPU;         ///< adapter name; "Discrete GPU" when only a size was found; empty when nothing was
  bool NoEmulator = false; ///< the Android emulator cannot run here (the machine is natively ARM64)
};

/// The space of a volume.
struct Disk {
  uint64_t TotalBytes = 0;  ///< the volume's size
  uint64_t FreeBytes = 0;   ///< bytes available to this user (fewer than free when quotas or reserves apply)
};

/// The hardware facts, probed at the first call and cached for the life of
/// the process. Thread-safe: callers arriving during the first probe wait
/// for it. The probe may run outside programs and take seconds.
const Info& Get();

/// The volume holding the user's home folder; an error when the home folder
/// cannot be determined or the volume cannot be queried.
base::Result<Disk> HomeDisk();

/// The volume holding path; the system's error when it cannot be queried.
base::Result<Disk> DiskAt(std::string_view path);

/// True when the machine is natively ARM64, read from the kernel's machine
/// name. A program run under user-mode emulation (an x86-64 build on an
/// ARM64 Linux machine through qemu-user or similar) is told the emulated
/// machine's name, and Linux offers no general way to see through that, so
/// there this answers false.
bool NativeARM64();

// ---- The probe's steps, exposed so that each rule can be tested alone. ----

/// Total memory from the text of /proc/meminfo ("MemTotal: N kB" -> N*1024);
/// 0 when the line is missing or malformed.
uint64_t parseMemInfo(std::string_view meminfo);

/// What nvidia-smi reported for the first adapter.
struct NvidiaGPU {
  uint64_t VRAMBytes = 0;
  std::string Name;
};

/// Reads the output of "nvidia-smi --query-gpu=memory.total,name
/// --format=csv,noheader,nounits": only the first line counts; the part
/// before its first "," is the memory in MiB, the part after it (trimmed)
/// the name, empty without a ",". nullopt when the memory is not a number.
std::optional<NvidiaGPU> parseNvidiaSMI(std::string_view output);

/// The largest of the decimal byte counts (each trimmed; those that are not
/// numbers are skipped); 0 when none is.
uint64_t largestVRAM(std::span<const std::string> values);

/// The Windows build's registry fallback: in every line of "reg query ... /v
/// HardwareInformation.qwMemorySize" output that contains "0x", the
/// hexadecimal number after the first "0x" (cut at a space, tab or carriage
/// return); the largest of them, 0 when no line qualifies.
uint64_t parseRegVRAM(std::string_view output);

/// True for the kernel machine names of ARM64 ("aarch64", "arm64").
bool isARM64Machine(std::string_view machine);

/// The contents of every <sysRoot>/class/drm/card<N>/device/mem_info_vram_total
/// (the graphics memory that the amdgpu driver reports).
std::vector<std::string> readDRMVRAM(const std::string& sysRoot = "/sys");

/// Where the probe finds its facts; each is asked at most once per probe.
struct Sources {
  std::function<std::string()> memInfo;                 ///< /proc/meminfo's text, "" when unreadable
  std::function<std::optional<std::string>()> nvidiaSMI; ///< the tool's output; nullopt when missing or failed
  std::function<std::vector<std::string>()> drmVRAM;     ///< asked only when the NVIDIA tool gave no memory
  std::function<bool()> nativeARM64;
};

/// The sources of this computer.
Sources SystemSources();

/// Runs the probe over the sources.
Info Probe(const Sources& sources);

}  // namespace quenlor::sysinfo
