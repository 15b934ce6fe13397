// Emulator set-up and adding from chat: what "list" offers ("emulator_setup",
// "can_add", "adding"), and the actions "setup" and "add". The work itself is
// done by the set-up operations and the emulator manager; this file decides
// what to offer, starts it and waits within limits.
#include <cmath>

#include "agent/internal/installtool/installtool.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::installtool {

namespace {

constexpr std::string_view kCallSetup = "Call setup with this platform.";
constexpr std::chrono::seconds kMaxWait{540};
constexpr std::chrono::seconds kDefaultAddWait{60};

std::optional<int64_t> percent(const emulator::OsProgress& p) {
  if (p.done || p.pct < 0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(p.pct * 100));
}

}  // namespace

struct Tool::SetupStatus {
  bool running = false;
  std::string message;
  std::string error;
  bool canInstall = false;
  bool supported = false;
  std::string blocker;

  nlohmann::json view(std::string_view platform) const {
    nlohmann::json v = {{"installing", running}};
    if (running) {
      v["progress"] = message;
    } else if (!error.empty()) {
      v["error"] = error;
    }
    if (!blocker.empty()) {
      v["needs_first"] = blocker;
    } else if (canInstall) {
      v["how"] = kCallSetup;
    } else if (platform == "ios") {
      v["how"] =
          "The user sets up the iPhone simulator from the Emulators page of the Quenlor desktop app on this Mac (it "
          "needs Xcode, which installs from Computer setup with an Apple ID).";
    } else {
      v["how"] = "Open the Quenlor desktop app on this computer to install the Android emulator.";
    }
    return v;
  }
};

base::Result<Tool::SetupStatus> Tool::setupStatus(std::string_view platform) {
  if (!d_.Setup) return base::Fail("this computer's Quenlor can't install emulator tools from chat");
  auto raw = d_.Setup(std::string(platform) + "_setup_status");
  if (!raw) return base::Fail(raw.error());
  auto doc = base::ParseJSON(*raw);
  if (!doc) return base::Fail(doc.error().Wrap("read the set-up status"));
  if (!doc->is_object()) return base::Fail("read the set-up status: not a JSON object");
  SetupStatus s;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (Text t : {Text{"message", &s.message}, Text{"error", &s.error}, Text{"blocker", &s.blocker}}) {
    const auto* m = base::GetMember(*doc, t.key);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return base::Fail(base::Format("read the set-up status: %s must be a string", t.key));
    *t.out = m->get<std::string>();
  }
  struct Flag {
    const char* key;
    bool* out;
  };
  for (Flag f : {Flag{"running", &s.running}, Flag{"canInstall", &s.canInstall}, Flag{"supported", &s.supported}}) {
    const auto* m = base::GetMember(*doc, f.key);
    if (!m || m->is_null()) continue;
    if (!m->is_boolean()) return base::Fail(base::Format("read the set-up status: %s must be true or false", f.key));
    *f.out = m->get<bool>();
  }
  return s;
}

void Tool::listSetup(Object& out, const std::vector<emulator::Status>& emulators) {
  bool android = false, ios = false;
  for (const auto& e : emulators) {
    android = android || e.Platform == "android";
    ios = ios || e.Platform == "ios";
  }
  Object setup = Object::object();
  for (std::string_view p : {"android", "ios"}) {
    if (p == "android" ? android : ios) continue;
    auto s = setupStatus(p);
    if (s && s->supported) setup[std::string(p)] = s->view(p);
  }
  if (!setup.empty()) out["emulator_setup"] = std::move(setup);
  if (android || ios) {
    Object items = canAdd(android, ios);
    if (!items.empty()) out["can_add"] = std::move(items);
  }
  if (auto a = adding()) out["adding"] = std::move(*a);
}

nlohmann::json Tool::canAdd(bool android, bool ios) {
  Object out = Object::array();
  for (const auto& v : d_.Emulators->ListOs()) {
    if (v.Installed) continue;
    std::string what;
    if (base::HasPrefix(v.ID, "device:") && android) {
      what = base::ToLower(v.Label).find("tablet") != std::string::npos ? "an Android tablet" : "an Android phone";
      what += "; takes seconds, no download";
    } else if (v.Platform == "android" && android) {
      what = "an Android version; downloads about 1 GB";
    } else if (v.Platform == "ios" && v.ID == "latest" && ios) {
      what = "the newest iOS for the simulator; downloads about 8 GB";
    } else {
      continue;
    }
    out.push_back({{"id", v.ID}, {"name", v.Label}, {"what", what}});
  }
  return out;
}

std::optional<nlohmann::json> Tool::adding() {
  emulator::OsProgress p = d_.Emulators->OsProgress();
  if (!p.active) return std::nullopt;
  Object o = {{"id", p.id}, {"done", p.done}, {"progress", p.message}};
  if (auto pc = percent(p)) o["percent"] = *pc;
  if (!p.err.empty()) o["error"] = p.err;
  return o;
}

std::chrono::milliseconds Tool::addPoll() const {
  return d_.Poll > std::chrono::milliseconds::zero() ? d_.Poll : std::chrono::milliseconds(1000);
}

base::Result<Tool::Object> Tool::add(const base::Stop& ctx, const Args& a) {
  if (!d_.Emulators) return base::Fail("emulators are off on this computer");
  const std::string device(base::TrimSpace(a.device));
  if (device.empty()) return base::Fail("device is required: an id from can_add (call list)");
  std::optional<emulator::OsVersion> version;
  for (const auto& v : d_.Emulators->ListOs()) {
    if (v.ID == device) {
      version = v;
      break;
    }
  }
  if (!version) {
    return base::Fail(
        base::Format("%q isn't something this computer can add: use an id from can_add (call list)", device));
  }
  if (version->Installed) return Object{{"done", true}, {"note", version->Label + " is already on this computer."}};
  const std::string platform = base::HasPrefix(device, "device:") ? "android" : version->Platform;
  if (auto p = d_.Emulators->OsProgress(); p.active && !p.done && p.id != device) {
    return base::Fail(base::Format(
        "the computer is still adding %s; wait for it to finish (call add with that id and wait_seconds)", p.id));
  }
  d_.Emulators->DownloadOs(platform, device);
  const auto wait = a.wait_seconds > 0 ? std::min<std::chrono::seconds>(std::chrono::seconds(a.wait_seconds), kMaxWait)
                                       : kDefaultAddWait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  emulator::OsProgress p;
  for (;;) {
    p = d_.Emulators->OsProgress();
    if (p.id == device && p.done) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Raised()) {
      Object out = {{"done", false},
                    {"progress", p.message},
                    {"note", "Still adding " + version->Label +
                                 ". Call add again with the same device and wait_seconds to keep waiting."}};
      if (p.pct >= 0) out["percent"] = static_cast<int64_t>(std::trunc(p.pct * 100));
      return out;
    }
    (void)ctx.WaitFor(std::min<std::chrono::nanoseconds>(addPoll(), deadline - now));
  }
  if (!p.err.empty()) return base::Fail(base::Format("couldn't add %s: %s", version->Label, p.err));
  return Object{{"done", true},
                {"note", version->Label + " is ready. Call list for its id in devices_for_emulators, then emulator "
                                          "with that device to run the app on it."}};
}

base::Result<Tool::Object> Tool::setup(const Args& a) {
  const std::string platform = base::ToLower(base::TrimSpace(a.platform));
  if (platform != "android" && platform != "ios") return base::Fail("platform is android or ios");
  if (d_.Emulators) {
    for (const auto& e : d_.Emulators->List()) {
      if (e.Platform == platform) {
        return Object{{"done", true},
                      {"note",
                       "This computer already has this emulator. To add another phone or version, use can_add "
                       "from list."}};
      }
    }
  }
  auto s = setupStatus(platform);
  if (!s) return base::Fail(s.error());
  if (!s->supported) {
    if (platform == "ios") return base::Fail("the iPhone simulator only runs on a Mac");
    return base::Fail(
        "the Android emulator can't run on this computer (it needs a 64-bit Intel/AMD or Apple chip, and on Linux "
        "KVM)");
  }
  SetupStatus latest = *s;
  if (!s->running) {
    Object view = s->view(platform);
    if (base::GetString(view, "how").value_or("") != kCallSetup) return Object{{"started", false}, {"status", view}};
    if (auto st = d_.Setup(platform + "_setup_start"); !st) return base::Fail(st.error());
    auto again = setupStatus(platform);
    latest = again ? *again : SetupStatus{};
  }
  return Object{{"started", true},
                {"status", latest.view(platform)},
                {"note",
                 "Installing. It takes 10–30 minutes and Quenlor on the computer restarts when it's done, which "
                 "can end this reply. Tell the user that first; afterwards call list: the emulator shows up in "
                 "emulators."}};
}

}  // namespace quenlor::installtool
