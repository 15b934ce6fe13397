#include "agent/internal/machine/steps.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/internal/machine/machine.h"

namespace quenlor::machine {
namespace {

// A computer made of a few facts.
struct FakeComputer {
  std::string goos = "linux";
  std::set<std::string> programs;  // found by look
  std::set<std::string> paths;     // exist
  std::map<std::string, std::string> outputs;  // "program arg arg" -> output
  std::set<std::string> rw;        // open for reading and writing
  bool battery = false;
  std::string restore_script;
  std::set<std::string> emulators;
  bool xcode_needs_setup = false;
  bool runtime = false;

  Env Build() const {
    Env e;
    e.goos = goos;
    e.toolchain = "/tc";
    e.restore_sleep_script = restore_script;
    e.look = [this](const std::string& n) { return programs.count(n) > 0 || (n[0] == '/' && paths.count(n) > 0); };
    e.exists = [this](const std::string& p) { return paths.count(p) > 0; };
    e.out = [this](const std::string& p, const std::vector<std::string>& args) {
      std::string key = p;
      for (const auto& a : args) key += " " + a;
      auto it = outputs.find(key);
      return it == outputs.end() ? std::string() : it->second;
    };
    e.opens_rw = [this](const std::string& p) { return rw.count(p) > 0; };
    e.glob_any = [this](const std::string& pat) { return pat.find("BAT") != std::string::npos && battery; };
    e.getenv = [](const std::string& k) { return k == "USER" ? std::string("ann") : std::string(); };
    e.has_emulator = [this](const std::string& p) { return emulators.count(p) > 0; };
    e.xcode_setup_needed = [this] { return xcode_needs_setup; };
    e.ios_runtime_ready = [this] { return runtime; };
    return e;
  }
};

const std::set<std::string> kAllLinuxPrograms = {"git", "unzip", "curl", "make", "g++", "python3", "apt-get"};
const char* kAdmin =
    "This user isn't an administrator of the Mac. Sign in to the Mac as an administrator, or make this user one "
    "(System Settings > Users & Groups).";
constexpr const char* kPmsetMini = "Battery Power:\n sleep 1\n womp 0\nAC Power:\n sleep 0\n womp 1\n autorestart 0\n";

CheckResult Check(const std::string& id, const FakeComputer& c) {
  const Def* d = FindDef(StepDefs(), id);
  EXPECT_NE(d, nullptr) << id;
  return d ? d->check(c.Build()) : CheckResult{};
}

TEST(StepsTest, ChecksOnLinuxAndMac) {
  struct Case {
    const char* name;
    const char* step;
    std::function<void(FakeComputer&)> setup;
    const char* state;
    const char* message;
  } cases[] = {
      {"packages all there", "packages", [](FakeComputer& c) { c.programs = kAllLinuxPrograms; }, "done", ""},
      {"packages g++ missing under dnf", "packages",
       [](FakeComputer& c) { c.programs = {"git", "unzip", "curl", "make", "python3", "dnf"}; }, "needed", ""},
      {"packages without a package manager", "packages",
       [](FakeComputer& c) { c.programs = {"git", "make", "g++", "python3"}; }, "blocked",
       "No supported package manager (apt, dnf, yum, apk, pacman, zypper). Install unzip, curl yourself."},
      {"packages off Linux", "packages", [](FakeComputer& c) { c.goos = "darwin"; }, "", ""},
      {"kvm without /dev/kvm", "kvm", [](FakeComputer&) {}, "", ""},
      {"kvm not in the group", "kvm", [](FakeComputer& c) { c.paths = {"/dev/kvm"}; }, "needed", ""},
      {"kvm usable", "kvm", [](FakeComputer& c) { c.paths = {"/dev/kvm"}; c.rw = {"/dev/kvm"}; }, "done", ""},
      {"linger without loginctl", "linger", [](FakeComputer&) {}, "", ""},
      {"linger on", "linger",
       [](FakeComputer& c) {
         c.programs = {"loginctl"};
         c.outputs["loginctl show-user ann -p Linger"] = "Linger=yes";
       },
       "done", ""},
      {"linger off", "linger",
       [](FakeComputer& c) {
         c.programs = {"loginctl"};
         c.outputs["loginctl show-user ann -p Linger"] = "Linger=no";
       },
       "needed", ""},
      {"android without unzip", "android", [](FakeComputer&) {}, "blocked", "Install the system packages above first."},
      {"android sdk in the toolchain", "android", [](FakeComputer& c) { c.paths = {"/tc/android-sdk/platform-tools"}; },
       "done", ""},
      {"android entry in the configuration", "android", [](FakeComputer& c) { c.emulators = {"android"}; }, "done", ""},
      {"android on windows", "android", [](FakeComputer& c) { c.goos = "windows"; }, "", ""},
      {"sleep after the installer changed it", "sleep", [](FakeComputer& c) { c.restore_script = "/q/r.sh"; }, "done",
       ""},
      {"sleep on a desktop linux", "sleep",
       [](FakeComputer& c) { c.outputs["systemctl get-default"] = "graphical.target"; }, "needed", ""},
      {"clt on Linux", "clt", [](FakeComputer&) {}, "", ""},
      {"clt, not an admin, no tools", "clt",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/id -Gn"] = "staff everyone";
       },
       "blocked", kAdmin},
      {"clt present", "clt",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/xcode-select -p"] = "/Library/Developer/CommandLineTools";
       },
       "done", ""},
      {"clt for an admin", "clt",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/id -Gn"] = "staff admin";
       },
       "needed", ""},
      {"homebrew installed", "homebrew",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.paths = {"/usr/local/bin/brew"};
       },
       "done", ""},
      {"xcode only the tools", "xcode",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/xcode-select -p"] = "/Library/Developer/CommandLineTools";
         c.outputs["/usr/bin/id -Gn"] = "admin";
       },
       "needed", ""},
      {"xcode license without xcode", "xcode_license", [](FakeComputer& c) { c.goos = "darwin"; }, "", ""},
      {"runtime waits for the license", "ios_runtime",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/xcode-select -p"] = "/Applications/Xcode.app/Contents/Developer";
         c.xcode_needs_setup = true;
       },
       "blocked", "Accept the Xcode license above first."},
      {"ios with its entry", "ios",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.emulators = {"ios"};
       },
       "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer fc;
    c.setup(fc);
    CheckResult r = Check(c.step, fc);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(StepsTest, SleepSettings) {
  struct Case {
    const char* name;
    std::function<void(FakeComputer&)> setup;
    bool want;
  } cases[] = {
      {"mac mini without autorestart",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/pmset -g custom"] = kPmsetMini;
         c.outputs["/usr/bin/pmset -g batt"] = "Now drawing from 'AC Power'";
       },
       false},
      {"macbook with the same settings",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/pmset -g custom"] = kPmsetMini;
         c.outputs["/usr/bin/pmset -g batt"] = "-InternalBattery-0 (id=1234)\t100%; charged;";
       },
       true},
      {"mac that sleeps on mains",
       [](FakeComputer& c) {
         c.goos = "darwin";
         c.outputs["/usr/bin/pmset -g custom"] = "AC Power:\n sleep 10\n womp 1\n autorestart 1\n";
       },
       false},
      {"linux with suspend masked, a desktop and a battery",
       [](FakeComputer& c) {
         c.outputs["systemctl is-enabled suspend.target"] = "masked";
         c.outputs["systemctl get-default"] = "graphical.target";
         c.battery = true;
       },
       true},
      {"linux server without battery", [](FakeComputer& c) { c.outputs["systemctl get-default"] = "multi-user.target"; },
       true},
      {"linux laptop without desktop", [](FakeComputer& c) { c.battery = true; }, false},
      {"windows", [](FakeComputer& c) { c.goos = "windows"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer fc;
    c.setup(fc);
    EXPECT_EQ(SleepOK(fc.Build()), c.want);
  }
}

TEST(StepsTest, PackageNamesPerManager) {
  struct Case {
    std::set<std::string> programs;
    const char* want_in_script;
  } cases[] = {
      {{"git", "unzip", "curl", "make", "python3", "dnf"}, "$SUDO dnf install -y -q gcc-c++\n"},
      {{"git", "unzip", "curl", "make", "g++", "pacman"}, "$SUDO pacman -S --noconfirm --needed python\n"},
      {{"git", "curl", "make", "zypper"}, "$SUDO zypper -q install -y unzip gcc-c++ python3\n"},
      {kAllLinuxPrograms, "echo \"Nothing to install.\""},
      {{"git"}, "echo \"Nothing to install.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_in_script);
    FakeComputer fc;
    fc.programs = c.programs;
    EXPECT_NE(ScriptPackages(fc.Build()).find(c.want_in_script), std::string::npos) << ScriptPackages(fc.Build());
  }
}

TEST(StepsTest, ListOrderAndLookup) {
  std::vector<std::string> ids;
  for (const auto& d : StepDefs()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"clt", "homebrew", "xcode", "xcode_license", "ios_runtime", "ios",
                                           "packages", "kvm", "linger", "android", "sleep"}));
  EXPECT_EQ(FindDef(StepDefs(), "CLT"), nullptr);
  EXPECT_EQ(FindDef(StepDefs(), "ios")->script, nullptr);
  EXPECT_EQ(FindDef(StepDefs(), "android")->progress_part, "android");
  EXPECT_EQ(IOSSimBlocker(), "The iOS Simulator needs a Mac.");
}

TEST(StepsTest, StepJSONLeavesOutEmptyKeys) {
  Step s{"kvm", "Emulator access", "d", "needed", {"password"}, "", "", "", Prompt{"Password for sudo", "", true},
         true, false};
  EXPECT_EQ(StepJSON(s),
            R"({"id":"kvm","title":"Emulator access","detail":"d","state":"needed","needs":["password"],)"
            R"("prompt":{"text":"Password for sudo","secret":true},"optional":true})");
  Step bare{"e2e", "E2E step", "test only", "done", {}, "", "", "", std::nullopt, false, false};
  EXPECT_EQ(StepJSON(bare), R"({"id":"e2e","title":"E2E step","detail":"test only","state":"done"})");
}

}  // namespace
}  // namespace quenlor::machine
