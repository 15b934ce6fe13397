// The Xcode version choice, the simulator runtime check and the licence step.
#include "agent/internal/xcode/xcode.h"

#include <sys/utsname.h>

#include <chrono>
#include <nlohmann/json.hpp>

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

base::Result<Status> Accept(const base::Stop& stop, std::string_view password) {
  (void)stop;
  (void)password;
  // Only a Mac has an Xcode licence; elsewhere nothing is ever needed.
  return Status{};
}

}  // namespace quenlor::xcode
