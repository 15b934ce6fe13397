// The Xcode version choice, the simulator runtime check and the licence step.
#include "agent/internal/xcode/xcode.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::xcode {
namespace {

// A public list of Xcode releases with name, version.number,
// version.release.release and requires; QUENLOR_XCODE_RELEASES_URL replaces it.
constexpr const char* kDefaultReleasesURL = "https://xcodereleases.com/data.json";
constexpr auto kReleaseListLimit = std::chrono::seconds(20);
constexpr size_t kReleaseListMax = 16u << 20;

bool OnMac() {
  struct utsname u {};
  return ::uname(&u) == 0 && std::string_view(u.sysname) == "Darwin";
}

long long Part(std::string_view s) {
  auto n = base::ParseInt(s);
  return n ? *n : 0;
}

}  // namespace

base::Error ErrWrongPassword() {
  return base::Error("That password didn't work. Use the password you sign in to this Mac with.")
      .WithKind(std::string(kWrongPassword));
}

base::Error ErrNotAdmin() {
  return base::Error(
             "This Mac user isn't an administrator, so it can't accept the Xcode license. Sign in to the Mac as an "
             "administrator and run sudo xcodebuild -license accept in Terminal.")
      .WithKind(std::string(kNotAdmin));
}

int VerCmp(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.');
  auto pb = base::Split(b, '.');
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; i++) {
    long long x = i < pa.size() ? Part(pa[i]) : 0;
    long long y = i < pb.size() ? Part(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string PickXcode(std::string_view release_list_json, std::string_view macos) {
  auto list = base::ParseJSON(release_list_json);
  if (!list || !list->is_array()) return "";
  std::string best;
  bool have = false;
  for (const auto& e : *list) {
    if (base::GetString(e, "name").value_or("") != "Xcode") continue;
    const auto* version = base::GetMember(e, "version");
    if (!version) continue;
    const auto* release = base::GetMember(*version, "release");
    if (!release || !release->is_object() || base::GetBool(*release, "release") != true) continue;
    std::string requires_ = base::GetString(e, "requires").value_or("");
    if (!requires_.empty() && VerCmp(requires_, macos) > 0) continue;
    auto number = base::GetString(*version, "number");
    if (!number) continue;
    if (!have || VerCmp(*number, best) > 0) {
      best = *number;
      have = true;
    }
  }
  return best;
}

bool HasIOSRuntime(std::string_view runtimes_json) {
  auto j = base::ParseJSON(runtimes_json);
  if (!j) return false;
  const auto* runtimes = base::GetMember(*j, "runtimes");
  if (!runtimes || !runtimes->is_array()) return false;
  for (const auto& r : *runtimes) {
    if (base::GetBool(r, "isAvailable") == true &&
        base::GetString(r, "identifier").value_or("").find(".SimRuntime.iOS-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string LatestXcodeFor(const base::Stop& stop, std::string_view macos) {
  if (macos.empty()) return "";
  std::string url = base::Getenv("QUENLOR_XCODE_RELEASES_URL");
  if (url.empty()) url = kDefaultReleasesURL;
  httpc::Request req;
  req.url = url;
  req.timeout = kReleaseListLimit;
  req.maxResponseBytes = kReleaseListMax;
  req.stop = &stop;
  httpc::Client client;
  auto resp = client.Do(req);
  if (!resp || resp->status != 200) return "";
  return PickXcode(resp->body, macos);
}

std::string MacOSVersion() {
  if (!OnMac()) return "";
  base::Command cmd;
  cmd.program = "/usr/bin/sw_vers";
  cmd.args = {"-productVersion"};
  auto out = base::RunCapture(cmd, std::chrono::seconds(10));
  if (!out || !out->status.ok()) return "";
  return std::string(base::TrimSpace(out->out));
}

namespace {

// Runs an Xcode command through sudo with the password on standard input
// (never on a command line or in the environment).
base::Result<base::Output> SudoRun(const base::Stop& stop, std::string_view password,
                                   const std::vector<std::string>& command) {
  base::Command cmd;
  cmd.program = "/usr/bin/sudo";
  cmd.args = {"-S", "-k", "-p", ""};
  cmd.args.insert(cmd.args.end(), command.begin(), command.end());
  std::string input(password);
  input.push_back('\n');
  base::CaptureOptions o;
  o.timeout = std::chrono::minutes(10);
  o.stop = &stop;
  o.input = input;
  auto out = base::RunCapture(cmd, o);
  ::explicit_bzero(input.data(), input.size());
  return out;
}

bool Succeeds(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto r = base::RunCapture(cmd, std::chrono::seconds(20));
  return r && r->status.ok();
}

}  // namespace

Status Check() {
  Status st;
  if (!OnMac()) return st;
  st.LicenseNeeded = !Succeeds("/usr/bin/xcodebuild", {"-license", "check"});
  st.FirstLaunchNeeded = !Succeeds("/usr/bin/xcodebuild", {"-checkFirstLaunchStatus"});
  return st;
}

base::Result<Status> Accept(const base::Stop& stop, std::string_view password) {
  // Only a Mac has an Xcode licence; elsewhere nothing is ever needed.
  if (!OnMac()) return Status{};
  base::Command groups;
  groups.program = "/usr/bin/id";
  groups.args = {"-Gn"};
  auto g = base::RunCapture(groups, std::chrono::seconds(10));
  bool admin = false;
  if (g && g->status.ok()) {
    for (auto w : base::Fields(g->out)) admin = admin || w == "admin";
  }
  if (!admin) return base::Fail(ErrNotAdmin());
  Status before = Check();
  if (before.LicenseNeeded) {
    auto r = SudoRun(stop, password, {"/usr/bin/xcodebuild", "-license", "accept"});
    if (!r) return base::Fail(r.error());
    // sudo ends with status 1 and nothing from the command when it refuses
    // the password; the check below tells a refused password from a
    // failing command.
    if (!r->status.ok()) {
      if (!SudoRun(stop, password, {"/usr/bin/true"}).value_or(base::Output{}).status.ok()) {
        return base::Fail(ErrWrongPassword());
      }
      return base::Fail(base::Errorf("xcodebuild -license accept: %s", r->status.ToString()));
    }
  }
  if (before.FirstLaunchNeeded) {
    auto r = SudoRun(stop, password, {"/usr/bin/xcodebuild", "-runFirstLaunch"});
    if (!r) return base::Fail(r.error());
    if (!r->status.ok()) {
      if (!SudoRun(stop, password, {"/usr/bin/true"}).value_or(base::Output{}).status.ok()) {
        return base::Fail(ErrWrongPassword());
      }
      return base::Fail(base::Errorf("xcodebuild -runFirstLaunch: %s", r->status.ToString()));
    }
  }
  return Check();
}

}  // namespace quenlor::xcode
