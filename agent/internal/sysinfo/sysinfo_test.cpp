#include "agent/internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::sysinfo {
namespace {

constexpr uint64_t GiB = 1ull << 30;

using testsupport::ScopedEnv;

TEST(ParseNvidiaSMI, FirstAdapterOnly) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<NvidiaGPU> want;
  } cases[] = {
      {"memory and name", "8192, NVIDIA GeForce RTX 4070  \n", NvidiaGPU{8 * GiB, "NVIDIA GeForce RTX 4070"}},
      {"no comma", "8192\n", NvidiaGPU{8 * GiB, ""}},
      {"second adapter ignored", "  4096 , A\r\n24576, B\n", NvidiaGPU{4 * GiB, "A"}},
      {"only the first comma splits", "2048, Name, with comma", NvidiaGPU{2 * GiB, "Name, with comma"}},
      {"zero memory", "0, Tiny", NvidiaGPU{0, "Tiny"}},
      {"not a number", "[N/A], Something", std::nullopt},
      {"error text", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", std::nullopt},
      {"negative", "-1, X", std::nullopt},
      {"empty", "", std::nullopt},
      {"overflows", "18446744073709551615, X", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseNvidiaSMI(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->VRAMBytes, c.want->VRAMBytes);
      EXPECT_EQ(got->Name, c.want->Name);
    }
  }
}

TEST(ParseVRAM, LargestOfTheAdapters) {
  EXPECT_EQ(largestVRAM(std::vector<std::string>{"2147483648\n", "4294967296\n"}), 4 * GiB);
  EXPECT_EQ(largestVRAM(std::vector<std::string>{"4294967296", "2147483648"}), 4 * GiB);
  EXPECT_EQ(largestVRAM(std::vector<std::string>{"garbage", "", "1073741824"}), 1 * GiB);
  EXPECT_EQ(largestVRAM(std::vector<std::string>{}), 0u);

  const std::string reg =
      "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000\r\n"
      "    HardwareInformation.qwMemorySize    REG_QWORD    0x80000000\r\n"
      "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0001\r\n"
      "    HardwareInformation.qwMemorySize    REG_QWORD    0x100000000\r\n"
      "\r\nEnd of search: 2 match(es) found.\r\n";
  EXPECT_EQ(parseRegVRAM(reg), 4 * GiB);
  EXPECT_EQ(parseRegVRAM("x    REG_QWORD    0x100000000\tnext"), 4 * GiB);
  EXPECT_EQ(parseRegVRAM("ERROR: The system was unable to find the specified registry key or value.\r\n"), 0u);
  EXPECT_EQ(parseRegVRAM("value 0xZZ\r\n"), 0u);
}

TEST(ParseMemInfo, MemTotalInBytes) {
  EXPECT_EQ(parseMemInfo("MemTotal:       16318480 kB\nMemFree:         1234 kB\n"), 16318480ull * 1024);
  EXPECT_EQ(parseMemInfo("MemFree: 1 kB\nMemTotal: 2 kB"), 2048u);
  EXPECT_EQ(parseMemInfo("MemFree: 1 kB\n"), 0u);
  EXPECT_EQ(parseMemInfo("MemTotal: lots kB\n"), 0u);
  EXPECT_EQ(parseMemInfo("MemTotal: 12\n"), 0u);
  EXPECT_EQ(parseMemInfo(""), 0u);
}

TEST(NativeARM64, MachineNames) {
  EXPECT_TRUE(isARM64Machine("aarch64"));
  EXPECT_TRUE(isARM64Machine("arm64"));
  EXPECT_FALSE(isARM64Machine("x86_64"));
  EXPECT_FALSE(isARM64Machine("armv7l"));
  EXPECT_FALSE(isARM64Machine(""));
}

struct Calls {
  int nvidia = 0, drm = 0;
};

Sources FakeSources(Calls& calls, std::optional<std::string> nvidia, std::vector<std::string> drm, bool arm) {
  Sources s;
  s.memInfo = [] { return std::string("MemTotal: 1024 kB\n"); };
  s.nvidiaSMI = [&calls, nvidia] {
    ++calls.nvidia;
    return nvidia;
  };
  s.drmVRAM = [&calls, drm] {
    ++calls.drm;
    return drm;
  };
  s.nativeARM64 = [arm] { return arm; };
  return s;
}

TEST(Probe, GraphicsFromTheToolThenTheFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> nvidia;
    std::vector<std::string> drm;
    uint64_t vram;
    std::string gpu;
    int drmCalls;
  } cases[] = {
      {"tool gives memory and name", "8192, RTX\n", {"4294967296"}, 8 * GiB, "RTX", 0},
      {"no tool, adapter of 4 GiB", std::nullopt, {"4294967296\n"}, 4 * GiB, "Discrete GPU", 1},
      {"no tool, two adapters", std::nullopt, {"2147483648", "4294967296"}, 4 * GiB, "Discrete GPU", 1},
      {"neither", std::nullopt, {}, 0, "", 1},
      {"tool output unusable", "oops", {"2147483648"}, 2 * GiB, "Discrete GPU", 1},
      {"tool says 0, no fallback size", "0, Tiny", {}, 0, "Tiny", 1},
      {"tool says 0, fallback size", "0, Tiny", {"2147483648"}, 2 * GiB, "Discrete GPU", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    Info info = Probe(FakeSources(calls, c.nvidia, c.drm, false));
    EXPECT_EQ(info.VRAMBytes, c.vram);
    EXPECT_EQ(info.GPU, c.gpu);
    EXPECT_EQ(calls.nvidia, 1);
    EXPECT_EQ(calls.drm, c.drmCalls);
    EXPECT_EQ(info.RAMBytes, 1024u * 1024);
    EXPECT_EQ(info.OS, "linux");
    EXPECT_EQ(info.Arch, "amd64");
    EXPECT_FALSE(info.Unified);
    EXPECT_FALSE(info.NoEmulator);
  }
  Calls calls;
  EXPECT_TRUE(Probe(FakeSources(calls, std::nullopt, {}, true)).NoEmulator);
}

TEST(Sources, DRMCardsOnly) {
  testsupport::TempDir sys;
  sys.Write("class/drm/card0/device/mem_info_vram_total", "2147483648\n");
  sys.Write("class/drm/card1/device/mem_info_vram_total", "4294967296\n");
  sys.Write("class/drm/card0-DP-1/device/mem_info_vram_total", "99999999999\n");
  sys.Write("class/drm/renderD128/device/mem_info_vram_total", "99999999999\n");
  std::filesystem::create_directories(sys.Join("class/drm/card2/device"));  // a card without the file
  auto values = readDRMVRAM(sys.path());
  EXPECT_EQ(values, (std::vector<std::string>{"2147483648\n", "4294967296\n"}));
  EXPECT_EQ(largestVRAM(values), 4 * GiB);
  EXPECT_TRUE(readDRMVRAM(sys.Join("missing")).empty());
}

TEST(Sources, RunsTheNvidiaToolFromPath) {
  testsupport::TempDir bin;
  std::string tool = bin.Write("nvidia-smi",
                               "#!/bin/sh\n"
                               "[ \"$1\" = --query-gpu=memory.total,name ] || exit 9\n"
                               "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
                               "[ \"$#\" = 2 ] || exit 9\n"
                               "echo noise >&2\n"
                               "printf '%s\\n' \"$ANSWER\"\n"
                               "exit \"${STATUS:-0}\"\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ScopedEnv answer("ANSWER", "12288, NVIDIA L4\n16384, other");

  Sources s = SystemSources();
  auto out = s.nvidiaSMI();
  ASSERT_TRUE(out.has_value());
  auto gpu = parseNvidiaSMI(*out);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->VRAMBytes, 12 * GiB);
  EXPECT_EQ(gpu->Name, "NVIDIA L4");

  {
    ScopedEnv status("STATUS", "3");
    EXPECT_FALSE(s.nvidiaSMI().has_value());
  }
  {
    ScopedEnv nothing("PATH", bin.Join("empty"));
    EXPECT_FALSE(s.nvidiaSMI().has_value());
  }
}

TEST(Get, ProbedOnceForEveryCaller) {
  std::vector<const Info*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Get(); });
  for (auto& t : threads) t.join();
  for (const Info* p : seen) EXPECT_EQ(p, &Get());

  const Info& info = Get();
  auto meminfo = base::ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo.has_value());
  EXPECT_EQ(info.RAMBytes, parseMemInfo(*meminfo));
  EXPECT_GT(info.RAMBytes, 0u);
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Arch, "amd64");
  EXPECT_FALSE(info.Unified);
  EXPECT_EQ(info.NoEmulator, NativeARM64());
}

TEST(Disk, VolumeOfAPath) {
  testsupport::TempDir dir;
  auto disk = DiskAt(dir.path());
  ASSERT_TRUE(disk.has_value()) << disk.error().message();
  EXPECT_GT(disk->TotalBytes, 0u);
  EXPECT_LE(disk->FreeBytes, disk->TotalBytes);
  EXPECT_EQ(disk->TotalBytes, std::filesystem::space(dir.path()).capacity);

  auto missing = DiskAt(dir.Join("no/such/folder"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find(dir.Join("no/such/folder")), std::string::npos);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);

  EXPECT_FALSE(DiskAt(std::string("/tmp\0x", 6)).has_value());
}

TEST(Disk, HomeVolume) {
  testsupport::TempDir dir;
  {
    ScopedEnv home("HOME", dir.path());
    auto disk = HomeDisk();
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    EXPECT_EQ(disk->TotalBytes, std::filesystem::space(dir.path()).capacity);
  }
  {
    ScopedEnv home("HOME", dir.Join("gone"));
    auto disk = HomeDisk();
    ASSERT_FALSE(disk.has_value());
    EXPECT_NE(disk.error().message().find(dir.Join("gone")), std::string::npos);
  }
}

}  // namespace
}  // namespace quenlor::sysinfo
