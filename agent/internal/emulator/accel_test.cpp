// The acceleration check's decisions, from files standing in for /dev/kvm,
// /sys and /proc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/emulator/internal.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator {
namespace {

using internal::AccelPaths;

TEST(AccelFix, TextNumbersTheSteps) {
  EXPECT_EQ(AccelFixFeature.Text(),
            "Turn on Windows Hypervisor Platform. The Android emulator needs "
            "it. On the PC:\n"
            "1. Open Start and search for \"Windows features\".\n"
            "2. Tick Windows Hypervisor Platform, then OK.\n"
            "3. Restart the PC.\n"
            "Needs an administrator account.");
  const std::string fw = AccelFixFirmware.Text();
  EXPECT_TRUE(
      fw.starts_with("Turn on virtualization. The Android emulator needs it, and it's off in "
                     "this PC's "
                     "firmware. On the PC:\n1. Restart into the BIOS/UEFI settings"));
  EXPECT_NE(fw.find("\n4. Restart the PC.\nNeeds an administrator account."), std::string::npos);
  EXPECT_EQ(fw.find("\n5. "), std::string::npos);
}

class ProbeAccelTest : public ::testing::Test {
 protected:
  /// Stand-in files in a folder of their own per call.
  AccelPaths Paths(bool device, bool module_dir, const std::string& modules, const std::string& cpuinfo) {
    const std::string sub = "p" + std::to_string(++n_) + "/";
    AccelPaths p;
    p.kvm_device = dir_.Join(sub + "kvm");
    p.kvm_module = dir_.Join(sub + "module-kvm");
    p.modules = dir_.Join(sub + "modules");
    p.cpuinfo = dir_.Join(sub + "cpuinfo");
    (void)base::MkdirAll(dir_.Join(sub));
    if (device) dir_.Write(sub + "kvm", "");
    if (module_dir) (void)base::MkdirAll(p.kvm_module);
    if (!modules.empty()) dir_.Write(sub + "modules", modules);
    if (!cpuinfo.empty()) dir_.Write(sub + "cpuinfo", cpuinfo);
    return p;
  }
  int n_ = 0;
  testsupport::TempDir dir_;
};

TEST_F(ProbeAccelTest, ChoosesTheFixByWhatIsMissing) {
  const std::string intel =
      "processor\t: 0\nflags\t\t: fpu vme vmx "
      "sse\n\nprocessor\t: 1\nflags\t\t: fpu vmx\n";
  const std::string amd = "processor\t: 0\nflags\t\t: fpu svm lm\n";
  const std::string neither = "processor\t: 0\nflags\t\t: fpu sse hypervisor\n";
  const std::string loaded = "kvm_intel 380928 0 - Live 0x0\nkvm 1146880 1 kvm_intel, Live 0x0\n";
  struct Case {
    std::string name;
    bool device, module_dir;
    std::string modules, cpuinfo;
    std::optional<AccelFix> want;
  };
  const std::vector<Case> cases = {
      {"device open and module in /sys", true, true, "", "", std::nullopt},
      {"device open and module in /proc/modules", true, false, loaded, intel, std::nullopt},
      {"no device, Intel processor", false, true, loaded, intel, internal::AccelFixKvmIntel},
      {"device but no module, AMD processor", true, false, "kvmgt 1 0\n", amd, internal::AccelFixKvmAmd},
      {"no virtualization offered", false, false, "", neither, internal::AccelFixKvmFirmware},
      {"processor unknown", false, false, "", "", internal::AccelFixKvmModule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ProbeAccel(Paths(c.device, c.module_dir, c.modules, c.cpuinfo)), c.want) << c.name;
  }
}

TEST_F(ProbeAccelTest, ADeviceTheUserMayNotOpenAsksForTheGroup) {
  AccelPaths p = Paths(true, true, "", "");
  if (geteuid() == 0) {
    // Root opens any plain file; a read-only sysfs attribute still refuses
    // writing.
    p.kvm_device = "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size";
    if (!base::FileExists(p.kvm_device)) GTEST_SKIP() << "no file that refuses root here";
  } else {
    ASSERT_EQ(chmod(p.kvm_device.c_str(), 0444), 0);
  }
  EXPECT_EQ(internal::ProbeAccel(p), internal::AccelFixKvmAccess);
}

TEST_F(ProbeAccelTest, TheOverrideAndTheCache) {
  const AccelPaths good = Paths(true, true, "", "");
  const AccelPaths bad = Paths(false, false, "", "");
  ClearAccelCache();
  {
    testsupport::ScopedEnv fake("QUENLOR_DEV_FAKE_ACCEL", "firmware");
    EXPECT_EQ(internal::AccelProblemAt(good), AccelFixFirmware);
    testsupport::ScopedEnv feature("QUENLOR_DEV_FAKE_ACCEL", "feature");
    EXPECT_EQ(internal::AccelProblemAt(good), AccelFixFeature);
  }
  {
    testsupport::ScopedEnv fake("QUENLOR_DEV_FAKE_ACCEL", "other");
    EXPECT_EQ(internal::AccelProblemAt(good),
              std::nullopt);  // probed and cached
  }
  testsupport::ScopedEnv fake("QUENLOR_DEV_FAKE_ACCEL", "firmware");
  EXPECT_EQ(internal::AccelProblemAt(bad), std::nullopt) << "a real probe under 30 s old wins";
  ClearAccelCache();
  EXPECT_EQ(internal::AccelProblemAt(good), AccelFixFirmware);
  testsupport::ScopedEnv off("QUENLOR_DEV_FAKE_ACCEL", nullptr);
  EXPECT_EQ(internal::AccelProblemAt(bad), internal::AccelFixKvmModule);
  ClearAccelCache();
}

}  // namespace
}  // namespace quenlor::emulator
