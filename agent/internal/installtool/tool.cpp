// The install tool's actions: list, phone, emulator and status, and the
// arguments and links they share.
#include <algorithm>
#include <map>

#include "agent/internal/installtool/installtool.h"
#include "agent/internal/installtool/jobs.h"
#include "pkg/base/format.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/strings.h"

namespace quenlor::installtool {

namespace {

constexpr std::chrono::seconds kMaxWait{540};

// Whether a phone can take a build, and what the user does when it can't.
struct Readiness {
  bool ready = true;
  std::string hint;
};

Readiness readiness(const devices::Device& d) {
  if (d.Platform == "ios") {
    if (d.State != "unavailable") return {};
    return {false,
            "Unlock the iPhone, keep it plugged in, and tap Trust if it asks to trust this computer. If it still "
            "isn't ready, turn on Developer Mode: Settings → Privacy & Security → Developer Mode."};
  }
  if (d.State == "device") return {};
  if (d.State == "unauthorized")
    return {false, "Unlock the phone and tap Allow on the \"Allow USB debugging?\" message."};
  return {false,
          "Unplug the phone and plug it back in, then unlock it. USB debugging must be on (Settings → Developer "
          "options)."};
}

nlohmann::json phoneOut(const devices::Device& d) {
  Readiness r = readiness(d);
  nlohmann::json p = {{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}, {"ready", r.ready}};
  base::PutIfSet(p, "model", d.Model);
  base::PutIfSet(p, "state", d.State);
  base::PutIfSet(p, "hint", r.hint);
  return p;
}

// The OS version text as numbers: "36.1" is {36, 1}; a non-numeric part is 0.
int compareOs(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.'), pb = base::Split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto num = [](const std::vector<std::string>& p, size_t i) -> long long {
      if (i >= p.size()) return 0;
      auto n = base::ParseInt(p[i]);
      return n ? *n : 0;
    };
    long long x = num(pa, i), y = num(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isPhone(const emulator::Avd& d) {
  const std::string name = base::ToLower(d.Name);
  if (d.Platform == "ios") return base::HasPrefix(name, "iphone");
  return name.find("fold") == std::string::npos && name.find("tablet") == std::string::npos;
}

// The devices offered for emulators: newest phones first, at most `per`
// per platform.
nlohmann::json deviceChoice(std::vector<emulator::Avd> avds, size_t per) {
  std::stable_sort(avds.begin(), avds.end(), [](const emulator::Avd& a, const emulator::Avd& b) {
    if (a.Platform != b.Platform) return a.Platform > b.Platform;
    bool pa = isPhone(a), pb = isPhone(b);
    if (pa != pb) return pa;
    return compareOs(a.Os, b.Os) > 0;
  });
  std::map<std::string, size_t> count;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : avds) {
    if (count[d.Platform]++ >= per) continue;
    out.push_back({{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}});
  }
  return out;
}

std::string platformWords(std::string_view platform) {
  if (platform == "ios") return "an iPhone simulator";
  if (platform == "android") return "an Android emulator";
  return "an emulator";
}

nlohmann::json emulatorOut(const emulator::Status& e) {
  return {{"name", e.Name}, {"platform", e.Platform}, {"running", e.Running}};
}

}  // namespace

base::Result<Args> DecodeArgs(std::string_view json) {
  auto obj = base::ParseArgsObject(json);
  if (!obj) return base::Fail(obj.error());
  Args a;
  base::ArgReader r(*obj);
  r("action", a.action);
  r("device", a.device);
  r("platform", a.platform);
  r("clean", a.clean);
  r("build", a.build);
  r("job", a.job);
  if (!r.status()) return base::Fail(r.status().error());
  if (const auto* w = base::GetMember(*obj, "wait_seconds"); w && !w->is_null()) {
    auto n = base::GetInt(*obj, "wait_seconds");
    if (!n) return base::Fail("wait_seconds must be a whole number");
    a.wait_seconds = *n;
  }
  return a;
}

Tool::Tool(Deps deps) : d_(std::move(deps)) {}

Tool::~Tool() {
  stop_.Raise();
  tasks_.JoinAll();
}

appdetect::Info Tool::detect(const std::string& dir) const {
  return d_.Detect ? d_.Detect(dir) : appdetect::Detect(dir);
}

std::string Tool::link(const emulator::Status& e, std::string_view job, std::string_view device) const {
  if (d_.DeviceID.empty()) return "";
  std::map<std::string, std::string> q = {{"name", e.Name},
                                          {"platform", e.Platform},
                                          {"port", std::to_string(e.StreamPort)},
                                          {"mode", e.StreamKind.empty() ? "simple" : e.StreamKind}};
  if (!job.empty()) q["session"] = std::string(job);
  if (!device.empty()) q["avd"] = std::string(device);
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return "quenlor://device/" + base::PercentEncode(d_.DeviceID) + "/emulator?" + query;
}

base::Result<std::string> Tool::Run(const base::Stop& ctx, const std::string& cwd, const Args& args) {
  base::Result<Object> r;
  const std::string& action = args.action;
  if (action.empty() || action == "list") {
    r = list(cwd);
  } else if (action == "phone") {
    r = phone(cwd, args);
  } else if (action == "emulator") {
    r = emulatorAction(cwd, args);
  } else if (action == "status") {
    r = status(ctx, args);
  } else if (action == "add") {
    r = add(ctx, args);
  } else if (action == "setup") {
    r = setup(args);
  } else {
    return base::Fail(base::Format("unknown action %q (list, phone, emulator, status, add or setup)", action));
  }
  if (!r) return base::Fail(r.error());
  return base::EncodeJSON(*r);
}

base::Result<Tool::Object> Tool::list(const std::string& cwd) {
  Object out = Object::object();
  const appdetect::Info info = detect(cwd);
  Object app = {{"type", info.Type}, {"ios", info.IOS}, {"android", info.Android}};
  base::PutIfSet(app, "folder", info.AppDir);
  if (info.Type == "unknown")
    app["note"] = "No iOS or Android app in this project (no Expo, React Native, Xcode or Gradle project).";
  out["app"] = std::move(app);

  if (!d_.Devices) {
    out["phones_note"] = "Installing on phones is off on this computer.";
  } else {
    devices::Listing l = d_.Devices->List();
    Object phones = Object::array();
    for (const auto& d : l.devices) phones.push_back(phoneOut(d));
    out["phones"] = std::move(phones);
    if (l.devices.empty()) {
      out["phones_note"] =
          "No phone is connected. Plug the phone into this computer with a cable and unlock it (an iPhone paired "
          "before also works over Wi-Fi on the same network).";
    }
    if (!l.ios_team_ids.empty()) out["apple_teams"] = l.ios_team_ids;
  }

  if (d_.Emulators) {
    std::vector<emulator::Status> emus = d_.Emulators->List();
    Object list = Object::array();
    for (const auto& e : emus) {
      Object o = emulatorOut(e);
      o["link"] = link(e, "", "");
      list.push_back(std::move(o));
    }
    out["emulators"] = std::move(list);
    if (emus.empty()) out["emulators_note"] = "No emulator is set up on this computer yet: see emulator_setup.";
    out["devices_for_emulators"] = deviceChoice(d_.Emulators->ListAvds(), 6);
    listSetup(out, emus);
  }

  Object jobs = jobsOut();
  if (!jobs.empty()) out["jobs"] = std::move(jobs);
  return out;
}

base::Result<Tool::Object> Tool::phone(const std::string& cwd, const Args& a) {
  if (!d_.Devices) return base::Fail("installing on phones is off on this computer");
  devices::Listing l = d_.Devices->List();
  const devices::Device* picked = nullptr;
  for (const auto& d : l.devices) {
    if (d.ID == a.device) {
      picked = &d;
      break;
    }
  }
  if (!picked && a.device.empty() && l.devices.size() == 1) picked = &l.devices[0];
  if (!picked) {
    if (!a.device.empty() || l.devices.size() < 2) {
      return base::Fail("that phone isn't connected: call list to see the phones this computer finds");
    }
    return base::Fail("more than one phone is connected: call list and pass the phone's id in device");
  }
  const devices::Device d = *picked;
  if (Readiness r = readiness(d); !r.ready) return base::Fail(base::Format("%s isn't ready: %s", d.Name, r.hint));
  if (auto j = runningFor("phone", d.ID)) {
    return Object{{"job", j->view(Job::Clock::now())},
                  {"note", "This phone already has an install running; check it with status."}};
  }
  Object opts = {{"platform", d.Platform}, {"deviceId", d.ID}};
  if (a.clean) opts["clean"] = true;
  auto id = startTask(cwd, "device-install", opts);
  if (!id) return base::Fail(id.error());
  auto j = std::make_shared<Job>();
  j->ID = *id;
  j->Kind = "phone";
  j->Platform = d.Platform;
  j->Target = d.Name;
  j->Device = d.ID;
  addJob(j);
  return Object{{"job", j->view(Job::Clock::now())},
                {"note",
                 "Building and installing. A first build takes 5–15 minutes, later ones 1–5. Call status with "
                 "wait_seconds to wait for it. The app opens on the phone by itself when it's done."}};
}

base::Result<Tool::Object> Tool::emulatorAction(const std::string& cwd, const Args& a) {
  if (!d_.Emulators) return base::Fail("emulators are off on this computer");
  std::string platform = base::ToLower(base::TrimSpace(a.platform));
  const std::string device(base::TrimSpace(a.device));
  // The devices are listed once, and only when a device was named.
  std::optional<std::vector<emulator::Avd>> avds;
  auto listAvds = [&]() -> const std::vector<emulator::Avd>& {
    if (!avds) avds = d_.Emulators->ListAvds();
    return *avds;
  };
  if (platform.empty() && !device.empty()) {
    for (const auto& d : listAvds()) {
      if (d.ID == device) platform = d.Platform;
    }
  }
  if (platform != "" && platform != "ios" && platform != "android") return base::Fail("platform is ios or android");
  std::optional<emulator::Status> emu;
  for (const auto& e : d_.Emulators->List()) {
    if (platform.empty() || e.Platform == platform) {
      emu = e;
      break;
    }
  }
  if (!emu) {
    return base::Fail(base::Format(
        "this computer doesn't have %s set up. The user adds one on their phone from this computer's Emulators screen",
        platformWords(platform)));
  }
  if (!device.empty()) {
    const auto& list = listAvds();
    bool found = std::any_of(list.begin(), list.end(),
                             [&](const emulator::Avd& d) { return d.ID == device && d.Platform == emu->Platform; });
    if (!found) {
      return base::Fail(base::Format("no %s device %q here: call list and use an id from devices_for_emulators",
                                     emu->Platform, device));
    }
  }

  if (a.build.has_value() && !*a.build) {
    auto started = d_.Emulators->Start(emu->Name, device);
    if (!started) return base::Fail(base::Errorf("the emulator didn't start: %v", started.error()));
    return Object{{"emulator", emulatorOut(*started)},
                  {"link", link(*started, "", device)},
                  {"note",
                   "The emulator is open with the app it last ran. Give the user the link so they can watch it "
                   "on their phone."}};
  }

  const appdetect::Info info = detect(cwd);
  if ((emu->Platform == "ios" && !info.IOS) || (emu->Platform == "android" && !info.Android)) {
    return base::Fail(
        base::Format("this project has no %s app to build", emu->Platform == "ios" ? "iPhone" : "Android"));
  }
  if (auto j = runningFor("emulator", emu->Name)) {
    if (j->Dir == cwd) {
      return Object{{"job", j->view(Job::Clock::now())},
                    {"note",
                     "A build for this emulator is already running; give the user its link and check it with "
                     "status."}};
    }
    return Object{{"job", j->view(Job::Clock::now())},
                  {"note", "This emulator is still building another app (" + base::PathBase(j->Dir) +
                               "). Wait for it with status, then call emulator again to put this app on it."}};
  }
  stopOpenApps();
  Object opts = {{"platform", emu->Platform}};
  if (emu->Platform == "ios" && !device.empty()) opts["simUdid"] = device;
  auto id = startTask(cwd, "sim-build", opts);
  if (!id) return base::Fail(id.error());
  auto j = std::make_shared<Job>();
  j->ID = *id;
  j->Kind = "emulator";
  j->Platform = emu->Platform;
  j->Target = emu->Name;
  j->Emulator = *emu;
  j->Avd = device;
  j->Dir = cwd;
  addJob(j);
  tasks_.Go([emulators = d_.Emulators, j, name = emu->Name, device] {
    auto started = emulators->Start(name, device);
    if (!started) {
      std::lock_guard<std::mutex> lock(j->mu);
      j->emuErr = started.error().message();
    }
  });
  return Object{{"job", j->view(Job::Clock::now())},
                {"link", link(*emu, j->ID, device)},
                {"note",
                 "Building onto the emulator. Give the user the link: it opens the loading screen on their phone, then "
                 "the emulator by itself once the app is running. Call status with wait_seconds to follow it."}};
}

base::Result<Tool::Object> Tool::status(const base::Stop& ctx, const Args& a) {
  std::shared_ptr<Job> j;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if (a.job.empty() || (*it)->ID == a.job) {
        j = *it;
        break;
      }
    }
  }
  if (!j) {
    if (!a.job.empty()) return base::Fail("no job with that id (jobs are forgotten when Quenlor restarts)");
    return base::Fail("no install or emulator build has been started from chat yet");
  }
  if (a.wait_seconds > 0) {
    const auto limit = std::min<std::chrono::seconds>(std::chrono::seconds(a.wait_seconds), kMaxWait);
    base::Stop wake = ctx.Child();
    auto onDone = j->done.OnRaise([wake] { wake.Raise(); });
    auto onStop = stop_.OnRaise([wake] { wake.Raise(); });
    (void)wake.WaitFor(limit);
  }
  Object out = {{"job", j->view(Job::Clock::now())}};
  if (j->Kind == "emulator") out["link"] = j->Emulator ? link(*j->Emulator, j->ID, j->Avd) : "";
  return out;
}

}  // namespace quenlor::installtool
