// The step scripts under the real bash, with stand-ins for the programs
// that would change the computer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "agent/internal/machine/steps.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::machine {
namespace {

// Every stand-in appends its name and arguments to calls.log; sudo runs
// the rest of its line only when that is another stand-in; loginctl works
// only under sudo.
class Stubs {
 public:
  Stubs() {
    Add("sudo", R"SH(export SUDO_USER="$USER"
case "$(command -v "$1")" in "$STUBS"/*|/usr/bin/env) exec "$@";; esac
exit 97)SH");
    for (const char* name : {"usermod", "systemctl", "curl"}) Add(name, "");
    Add("apt-get", R"(echo "apt-get $* frontend=${DEBIAN_FRONTEND:-}" >> "$STUBS/calls.log"
[ "$1" != update ] || [ -z "${APT_UPDATE_FAILS:-}" ] || exit 100)");
    Add("loginctl", R"([ -n "${SUDO_USER:-}" ] || exit 1)");
  }

  void Add(const std::string& name, const std::string& body) {
    std::string text = "#!/bin/bash\n";
    if (name != "apt-get") text += "echo \"" + name + " $*\" >> \"$STUBS/calls.log\"\n";
    text += body + "\n";
    std::string path = dir_.Write("bin/" + name, text);
    ::chmod(path.c_str(), 0755);
  }

  struct Run {
    base::ExitStatus status;
    std::string out, calls;
  };
  Run Bash(const std::string& script, std::vector<std::string> env = {}) {
    base::Command cmd;
    cmd.program = "/bin/bash";
    cmd.args = {"-c", script};
    env.insert(env.end(), {"PATH=" + dir_.Join("bin") + ":/usr/bin:/bin", "STUBS=" + dir_.Join("bin"),
                           "SUDO=sudo", "USER=ann", "HOME=" + dir_.path()});
    cmd.env = env;
    base::CaptureOptions o;
    o.timeout = std::chrono::seconds(60);
    o.merge_stderr = true;
    auto r = base::RunCapture(cmd, o);
    EXPECT_TRUE(r.has_value());
    Run out;
    if (!r) return out;
    out.status = r->status;
    out.out = r->out;
    out.calls = base::ReadFile(dir_.Join("bin/calls.log")).value_or("");
    ::unlink(dir_.Join("bin/calls.log").c_str());
    return out;
  }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testsupport::TempDir dir_;
};

Env LinuxMissing(const std::set<std::string>& have) {
  Env e;
  e.goos = "linux";
  e.look = [have](const std::string& n) { return have.count(n) > 0; };
  e.exists = [](const std::string&) { return false; };
  e.out = [](const std::string&, const std::vector<std::string>&) { return std::string(); };
  return e;
}

std::string Script(const std::string& id, const Env& e = Env{}) { return FindDef(StepDefs(), id)->script(e); }

TEST(ScriptsTest, PackagesThroughAptGet) {
  Stubs stubs;
  Env e = LinuxMissing({"git", "make", "g++", "python3", "apt-get"});
  auto ok = stubs.Bash(ScriptPackages(e));
  EXPECT_TRUE(ok.status.ok()) << ok.out;
  EXPECT_EQ(ok.calls,
            "sudo apt-get update -qq\n"
            "apt-get update -qq frontend=\n"
            "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq unzip curl\n"
            "apt-get install -y -qq unzip curl frontend=noninteractive\n");
  EXPECT_NE(ok.out.find("Installed unzip curl."), std::string::npos) << ok.out;

  // A failed package list update ends the step before anything is installed.
  auto failed = stubs.Bash(ScriptPackages(e), {"APT_UPDATE_FAILS=1"});
  EXPECT_EQ(failed.status.code, 100) << failed.out;
  EXPECT_EQ(failed.out.find("Installed"), std::string::npos) << failed.out;
  EXPECT_EQ(failed.calls.find("install"), std::string::npos) << failed.calls;
}

TEST(ScriptsTest, KvmRestartsTheUsersServiceManagerWhenHeadless) {
  // The agent's unit alone would keep the groups its service manager has.
  const std::string manager = "user@" + std::to_string(::getuid()) + ".service";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string calls;
    const char* says;
  } cases[] = {
      {"headless", {"QUENLOR_HEADLESS=1"},
       "sudo usermod -aG kvm ann\nusermod -aG kvm ann\nsudo systemctl restart " + manager +
           "\nsystemctl restart " + manager + "\n",
       "Restarting Quenlor so it can use the emulator…"},
      {"with the desktop application", {}, "sudo usermod -aG kvm ann\nusermod -aG kvm ann\n",
       "Log out and back in (or restart the computer) for it to take effect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stubs stubs;
    auto r = stubs.Bash(Script("kvm"), c.env);
    EXPECT_TRUE(r.status.ok()) << r.out;
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_NE(r.out.find("Added ann to the kvm group."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(ScriptsTest, LingerFallsBackToSudo) {
  Stubs stubs;
  auto r = stubs.Bash(Script("linger"));
  EXPECT_TRUE(r.status.ok()) << r.out;
  EXPECT_EQ(r.calls, "loginctl enable-linger ann\nsudo loginctl enable-linger ann\nloginctl enable-linger ann\n");
}

TEST(ScriptsTest, SleepNeedsTheInstaller) {
  Stubs stubs;
  auto none = stubs.Bash(Script("sleep"), {"QUENLOR_HEADLESS_DIR="});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_NE(none.out.find("This isn't a headless install"), std::string::npos) << none.out;

  testsupport::TempDir install;
  install.Write("install.sh", "echo \"installer $*\"\n");
  auto run = stubs.Bash(Script("sleep"), {"QUENLOR_HEADLESS_DIR=" + install.path()});
  EXPECT_TRUE(run.status.ok()) << run.out;
  EXPECT_EQ(run.out, "installer --add power\n");
}

TEST(ScriptsTest, XcodesIsNeverFetchedWithoutItsDigest) {
  Stubs stubs;
  testsupport::TempDir tc;
  auto r = stubs.Bash(XcodeScript(), {"QUENLOR_TOOLCHAIN=" + tc.path()});
  EXPECT_EQ(r.status.code, 1) << r.out;
  EXPECT_EQ(r.calls, "");
  EXPECT_NE(r.out.find("no checksum for the xcodes download"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quenlor::machine
