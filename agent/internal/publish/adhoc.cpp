// iPhones and install links: the iPhones this computer knows of (Xcode's
// device tool and the service's add-iPhone page), their registration with
// the Apple team before an ad hoc build, the iPhone list of the TestFlight
// request, and the install link of an ad hoc build made on this computer.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

using nlohmann::json;

namespace {

/// How long one registration, and one iPhone list, may wait on the service.
constexpr std::chrono::seconds kIPhonesLimit{60};
/// How long the app's version may take to read out of its file.
constexpr std::chrono::seconds kVersionReadLimit{60};
/// The most of the device tool's file that is read.
constexpr size_t kDeviceFileLimit = 16u << 20;

/// ASCII upper case of the trimmed text: the key of a device id.
std::string udidKey(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

/// A text member of an object, "" when absent or not a text.
std::string text(const json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

/// An iPhone as the service sends it.
struct AddedIPhone {
  std::string UDID;
  std::string Name;
  std::string Product;
};

/// The service's iPhones with the call's outcome; the list may be partial
/// beside an error.
struct Added {
  std::vector<AddedIPhone> list;
  base::Status st = base::Ok();
};

/// GET /v1/iphones: the iPhones added through the service's page.
Added addedIPhones(const State& s, const base::Stop& stop) {
  Added a;
  json out;
  Reply r = serviceCall(s, stop, "GET", "/v1/iphones", nullptr, &out);
  if (!r.ok()) {
    a.st = r.st;
    return a;
  }
  const json* list = base::GetMember(out, "iphones");
  if (!list || list->is_null()) return a;
  if (!list->is_array()) {
    a.st = base::Fail("the service's iPhone list isn't a list");
    return a;
  }
  for (const json& p : *list) {
    if (!p.is_object()) continue;
    a.list.push_back(AddedIPhone{text(p, "udid"), text(p, "name"), text(p, "product")});
  }
  return a;
}

/// The service's iPhones as known iPhones: a blank name becomes "iPhone "
/// and the model.
std::vector<KnownIPhone> enrolledIPhones(const std::vector<AddedIPhone>& list) {
  std::vector<KnownIPhone> out;
  for (const AddedIPhone& p : list) {
    std::string name(base::TrimSpace(p.Name));
    if (name.empty()) name = std::string(base::TrimSpace("iPhone " + p.Product));
    out.push_back(KnownIPhone{p.UDID, std::move(name)});
  }
  return out;
}

/// POST /v1/iphones/add-link: the address of the add-iPhone page.
base::Result<std::string> addIPhoneLink(const State& s, const base::Stop& stop) {
  json out;
  Reply r = serviceCall(s, stop, "POST", "/v1/iphones/add-link", nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  return text(out, "page");
}

/// This computer's iPhones, then the service's when it answered; each id
/// trimmed and upper-cased, each once, blank ids dropped.
std::vector<KnownIPhone> phonesToRegister(const State& s, const Added& added) {
  std::function<std::vector<KnownIPhone>()> source;
  {
    std::shared_lock l(s.mu);
    source = s.knownIPhones;
  }
  std::vector<KnownIPhone> all;
  if (source) all = source();
  if (added.st) {
    std::vector<KnownIPhone> enrolled = enrolledIPhones(added.list);
    all.insert(all.end(), std::make_move_iterator(enrolled.begin()), std::make_move_iterator(enrolled.end()));
  }
  std::vector<KnownIPhone> out;
  std::set<std::string> seen;
  for (KnownIPhone& p : all) {
    std::string key = udidKey(p.UDID);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(KnownIPhone{std::move(key), std::move(p.Name)});
  }
  return out;
}

/// Removes a file when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

/// The app file of an ad hoc build: the first "*.ipa" in name order of the
/// first export folder that has one; "" for none.
std::string findIPA(const std::string& dir) {
  for (const char* sub : {"ios/build/quenlor-publish/export", "build/quenlor-publish/export"}) {
    const std::string folder = base::JoinPath(dir, sub);
    for (const std::string& name : base::ListNames(folder).value_or(std::vector<std::string>{})) {
      if (!base::HasSuffix(name, ".ipa")) continue;
      const std::string path = base::JoinPath(folder, name);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// This computer's iPhones.

std::vector<KnownIPhone> ListIPhones() { return listIPhonesDevicectl(); }

std::vector<KnownIPhone> listIPhonesDevicectl() { return listIPhonesWith("/usr/bin/xcrun", std::chrono::seconds(20)); }

std::vector<KnownIPhone> listIPhonesWith(const std::string& xcrun, std::chrono::milliseconds limit) {
  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-devices-XXXXXX.json");
  const int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return {};
  ::close(fd);
  RemoveOnExit remove{tmpl};

  base::Command cmd;
  cmd.program = xcrun;
  cmd.args = {"devicectl", "list", "devices", "--json-output", tmpl};
  auto run = base::RunCapture(std::move(cmd), limit, nullptr, 1u << 20);
  if (!run || !run->status.ok()) return {};
  auto file = base::ReadFile(tmpl, kDeviceFileLimit);
  if (!file) return {};
  return iphonesFromDevicectl(*file);
}

std::vector<KnownIPhone> iphonesFromDevicectl(std::string_view file) {
  json doc = base::ParseJSON(file).value_or(json());
  std::vector<KnownIPhone> out;
  const json* result = base::GetMember(doc, "result");
  const json* devices = result ? base::GetMember(*result, "devices") : nullptr;
  if (!devices || !devices->is_array()) return out;
  for (const json& d : *devices) {
    const json* hw = base::GetMember(d, "hardwareProperties");
    if (!hw) continue;
    const std::string udid = text(*hw, "udid");
    if (text(*hw, "platform") != "iOS" || text(*hw, "reality") == "simulated" || !realDeviceUDID(udid)) continue;
    const json* props = base::GetMember(d, "deviceProperties");
    out.push_back(KnownIPhone{udid, props ? text(*props, "name") : ""});
  }
  return out;
}

bool realDeviceUDID(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() == 40) return allHex(s);
  return s.size() == 25 && s[8] == '-' && allHex(s.substr(0, 8)) && allHex(s.substr(9));
}

// ---------------------------------------------------------------------------
// Registration with the Apple team and the iPhone list.

/// Adds the phones the team does not have yet; the summary line.
std::string registerPhones(const State& s, const std::string& token, const std::vector<KnownIPhone>& phones) {
  int added = 0, failed = 0;
  for (const KnownIPhone& p : phones) {
    if (!realDeviceUDID(p.UDID)) continue;
    json found;
    Reply look = ascReq(s, token, "GET", "/v1/devices?" + formQuery({{"filter[udid]", p.UDID}, {"limit", "1"}}),
                        nullptr, &found);
    if (!look.ok()) continue;
    if (!jaList(found).Data.empty()) continue;
    std::string name(base::TrimSpace(p.Name));
    if (name.empty()) name = "iPhone";
    json body{{"data", {{"type", "devices"}, {"attributes", {{"platform", "IOS"}, {"name", name}, {"udid", p.UDID}}}}}};
    Reply made = ascReq(s, token, "POST", "/v1/devices", &body, nullptr);
    if (made.ok()) {
      ++added;
    } else if (made.status != 409 && base::ToLower(made.error().message()).find("already") == std::string::npos) {
      ++failed;
    }
  }
  if (failed > 0) {
    return base::Format("Couldn’t add %d of your iPhones to your Apple team; they may not be able to install it.",
                        failed);
  }
  if (added > 0) return base::Format("Added %d iPhone%s to your Apple team.", added, added == 1 ? "" : "s");
  return "";
}

std::string registerKnownIPhones(State& s, const AppleCred& cred) {
  base::DeadlineStop limit(s.own, kIPhonesLimit);
  const std::vector<KnownIPhone> phones = phonesToRegister(s, addedIPhones(s, limit.stop()));
  if (phones.empty()) return "";
  auto token = ascToken(s, cred);
  if (!token) return "";
  return registerPhones(s, *token, phones);
}

void listIPhonesInto(State& s, const std::string& token, v1::PublishTestFlightResult& r) {
  base::DeadlineStop limit(s.own, kIPhonesLimit);
  // One answer of the service serves both the registration and the list.
  Added added = addedIPhones(s, limit.stop());
  const std::vector<KnownIPhone> phones = phonesToRegister(s, added);
  const std::string summary = phones.empty() ? "" : registerPhones(s, token, phones);

  json out;
  Reply team = ascReq(s, token, "GET", "/v1/devices?" + formQuery({{"filter[platform]", "IOS"}, {"limit", "200"}}),
                      nullptr, &out);
  if (!team.ok()) {
    r.set_error(plainTestFlightError(team.error()));
    return;
  }
  if (!added.st) added.list.clear();
  std::set<std::string> by_link;
  for (const AddedIPhone& p : added.list) by_link.insert(udidKey(p.UDID));

  std::set<std::string> on_team;
  for (const JaRes& d : jaList(out).Data) {
    if (d.attr("status") == "DISABLED") continue;
    const std::string udid = udidKey(d.attr("udid"));
    on_team.insert(udid);
    v1::TestFlightIPhone& p = *r.add_iphones();
    p.set_name(d.attr("name"));
    p.set_udid(udid);
    p.set_model(d.attr("model"));
    p.set_on_team(true);
    p.set_added_by_link(by_link.contains(udid));
  }
  for (const AddedIPhone& a : added.list) {
    const std::string udid = udidKey(a.UDID);
    if (udid.empty() || !on_team.insert(udid).second) continue;
    v1::TestFlightIPhone& p = *r.add_iphones();
    p.set_name(std::string(base::TrimSpace(a.Name)));
    p.set_udid(udid);
    p.set_model(a.Product);
    p.set_on_team(false);
    p.set_added_by_link(true);
  }
  if (auto page = addIPhoneLink(s, limit.stop())) r.set_add_iphone_page(*page);
  r.set_detail(summary);
}

// ---------------------------------------------------------------------------
// The install link of an ad hoc build made here.

std::string ipaVersionScript() {
  return "unzip -p \"$1\" 'Payload/*.app/Info.plist' | plutil -extract CFBundleShortVersionString raw -";
}

base::Status publishLocalIPA(State& s, const base::Stop& stop, const std::shared_ptr<UploadJob>& job) {
  std::string dir, bundle, build_number, app_name;
  {
    std::lock_guard l(s.uploadMu);
    dir = job->Cwd;
    bundle = job->Bundle;
    build_number = job->BuildNumber;
    app_name = job->AppName;
  }
  const std::string ipa = findIPA(dir);
  if (ipa.empty()) return base::Fail(prepError("Signing made no app file."));

  std::string api;
  std::function<std::string()> token;
  {
    std::shared_lock l(s.mu);
    api = s.buildAPI;
    token = s.buildToken;
  }
  if (api.empty() || !token || token().empty()) {
    return base::Fail(prepError("This computer isn’t signed in to Quenlor, so it can’t make an install link."));
  }

  struct stat st {};
  if (::stat(ipa.c_str(), &st) != 0) return base::Fail(prepError("Couldn’t read the app file."));

  std::string version;
  {
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", ipaVersionScript(), "sh", ipa};
    auto run = base::RunCapture(std::move(cmd), kVersionReadLimit, &stop, 1u << 16);
    if (run && run->status.ok()) version = std::string(base::TrimSpace(run->out));
  }

  json entry{{"bundle_id", bundle},
             {"version", version},
             {"build_number", build_number},
             {"title", nonEmptyName(app_name)},
             {"size", static_cast<int64_t>(st.st_size)}};
  json made;
  if (Reply r = serviceCall(s, stop, "POST", "/v1/installs", &entry, &made); !r.ok()) {
    return base::Fail(prepError("Couldn’t make an install link: " + r.error().message()));
  }
  if (auto put = putFile(s, stop, text(made, "upload_url"), ipa); !put) {
    return base::Fail(prepError("Couldn’t upload the app for its install link: " + put.error().message()));
  }
  json ready;
  Reply r = serviceCall(s, stop, "POST", "/v1/installs/" + httpc::EscapePathSegment(text(made, "id")) + "/ready",
                        nullptr, &ready);
  const std::string url = r.ok() ? text(ready, "install_url") : "";
  if (url.empty()) return base::Fail(prepError("Couldn’t make an install link. Try again."));
  {
    std::lock_guard l(s.uploadMu);
    job->InstallURL = url;
    job->InstallExpires = text(ready, "install_expires");
    job->InstallPage = text(ready, "install_page");
  }
  return base::Ok();
}

}  // namespace quenlor::publish
