// The install tool against fakes of the phones and emulators, and its jobs
// over a real terminal manager whose builds print canned output.
#include "agent/internal/installtool/installtool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/tasks/tasks.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::installtool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TempDir;

class FakeDevices : public Devices {
 public:
  devices::Listing listing;
  devices::Listing List() override { return listing; }
};

class FakeEmulators : public Emulators {
 public:
  std::vector<emulator::Status> emus;
  std::vector<emulator::Avd> avds;
  std::vector<emulator::OsVersion> os;
  base::Result<emulator::Status> started = base::Fail("no start");
  std::mutex mu;
  emulator::OsProgress prog;
  std::vector<std::string> calls;

  std::vector<emulator::Status> List() override { return emus; }
  std::vector<emulator::Avd> ListAvds() override { return avds; }
  std::vector<emulator::OsVersion> ListOs() override { return os; }
  emulator::OsProgress OsProgress() override {
    std::lock_guard<std::mutex> l(mu);
    return prog;
  }
  void DownloadOs(std::string_view platform, std::string_view id) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("download " + std::string(platform) + " " + std::string(id));
  }
  base::Result<emulator::Status> Start(std::string_view name, std::string_view device) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("start " + std::string(name) + " " + std::string(device));
    return started;
  }
};

// Terminals whose outputs the test sets.
class FakeTerm : public Terminals {
 public:
  std::mutex mu;
  std::map<std::string, base::Result<TermOutput>> outs;
  std::vector<v1::TerminalCreate> created;
  int next = 0;
  base::Result<std::string> CreateTask(const v1::TerminalCreate& req) override {
    std::lock_guard<std::mutex> l(mu);
    created.push_back(req);
    std::string id = "t" + std::to_string(++next);
    outs.emplace(id, TermOutput{"", true});
    return id;
  }
  base::Result<TermOutput> Output(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = outs.find(id);
    if (it == outs.end()) return base::Fail("term: session not found");
    return it->second;
  }
  base::Status Kill(const std::string&) override { return base::Ok(); }
  void Set(const std::string& id, base::Result<TermOutput> o) {
    std::lock_guard<std::mutex> l(mu);
    outs.insert_or_assign(id, std::move(o));
  }
};

appdetect::Info Kind(std::string type, bool ios, bool android) {
  appdetect::Info i;
  i.Type = std::move(type);
  i.IOS = ios;
  i.Android = android;
  return i;
}

struct Rig {
  std::shared_ptr<FakeDevices> dev = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeEmulators> emu = std::make_shared<FakeEmulators>();
  std::shared_ptr<FakeTerm> term = std::make_shared<FakeTerm>();
  std::function<base::Result<std::string>(std::string_view)> setup;
  appdetect::Info app = Kind("expo", true, true);
  bool devicesOn = true, emulatorsOn = true;
  std::string deviceID = "dev-1";
  std::shared_ptr<Terminals> terminals;  // the fake when unset
  std::unique_ptr<Tool> tool;
  TempDir dir;

  // A project folder that the task scripts take for an Android app.
  std::string Dir(const std::string& name) {
    dir.Write(name + "/settings.gradle", "include ':app'\n");
    dir.Write(name + "/app/build.gradle", "android {}\n");
    return dir.Join(name);
  }

  Tool& T() {
    if (!tool) {
      Tool::Deps d;
      if (devicesOn) d.Devices = dev;
      if (emulatorsOn) d.Emulators = emu;
      d.Term = terminals ? terminals : term;
      d.Tasks = std::make_shared<const tasks::Tasks>();
      d.DeviceID = deviceID;
      d.Detect = [this](const std::string&) { return app; };
      d.Setup = setup;
      d.Poll = 20ms;
      tool = std::make_unique<Tool>(std::move(d));
    }
    return *tool;
  }
  base::Result<json> Call(const std::string& args, const std::string& cwd = "") {
    auto a = DecodeArgs(args);
    if (!a) return base::Fail(a.error());
    auto r = T().Run(base::Stop(), cwd.empty() ? Dir("app") : cwd, *a);
    if (!r) return base::Fail(r.error());
    auto j = base::ParseJSON(*r);
    EXPECT_TRUE(j) << *r;
    return j ? *j : json();
  }
  std::string Err(const std::string& args, const std::string& cwd = "") {
    auto r = Call(args, cwd);
    return r ? "no error: " + r->dump() : r.error().message();
  }
};

devices::Device Phone(std::string id, std::string name, std::string platform, std::string state) {
  return {std::move(id), std::move(name), std::move(platform), "", std::move(state)};
}

TEST(InstallTool, PhoneReadinessInListAndPhone) {
  const std::string unplug =
      "Unplug the phone and plug it back in, then unlock it. USB debugging must be on (Settings → Developer options).";
  struct Case {
    std::string platform, state;
    bool ready;
    std::string hint;
  } cases[] = {
      {"android", "device", true, ""},
      {"android", "unauthorized", false, "Unlock the phone and tap Allow on the \"Allow USB debugging?\" message."},
      {"android", "offline", false, unplug},
      {"android", "", false, unplug},
      {"ios", "unavailable", false,
       "Unlock the iPhone, keep it plugged in, and tap Trust if it asks to trust this computer. If it still isn't "
       "ready, turn on Developer Mode: Settings → Privacy & Security → Developer Mode."},
      {"ios", "connected", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + "/" + c.state);
    Rig r;
    r.emulatorsOn = false;
    r.dev->listing.devices = {Phone("P1", "Pixel", c.platform, c.state)};
    auto l = r.Call(R"({"action":"list"})");
    ASSERT_TRUE(l) << l.error().message();
    const json& p = (*l)["phones"][0];
    EXPECT_EQ(p["ready"], c.ready);
    EXPECT_EQ(p.value("hint", ""), c.hint);
    EXPECT_EQ(p.contains("state"), !c.state.empty());
    EXPECT_FALSE(p.contains("model"));
    if (!c.ready) {
      EXPECT_EQ(r.Err(R"({"action":"phone"})"), "Pixel isn't ready: " + c.hint);
    }
  }
}

TEST(InstallTool, PhoneChoiceAndStart) {
  Rig r;
  EXPECT_EQ(r.Err(R"({"action":"phone"})"),
            "that phone isn't connected: call list to see the phones this computer finds");
  r.dev->listing.devices = {Phone("A", "Pixel 8", "android", "device"), Phone("B", "Pixel 9", "android", "device")};
  EXPECT_EQ(r.Err(R"({"action":"phone"})"),
            "more than one phone is connected: call list and pass the phone's id in device");
  EXPECT_EQ(r.Err(R"({"action":"phone","device":"C"})"),
            "that phone isn't connected: call list to see the phones this computer finds");
  auto a = r.Call(R"({"action":"phone","device":"B","clean":true})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)["job"]["id"], "t1");
  EXPECT_EQ((*a)["job"]["kind"], "phone");
  EXPECT_EQ((*a)["job"]["target"], "Pixel 9");
  EXPECT_EQ((*a)["job"]["state"], "running");
  ASSERT_EQ(r.term->created.size(), 1u);
  const auto& c = r.term->created[0];
  EXPECT_EQ(c.cols(), 120u);
  EXPECT_EQ(c.rows(), 40u);
  EXPECT_EQ(c.command(), "sh");
  EXPECT_EQ(c.cwd(), r.dir.Join("app"));
  // A second call for the same phone answers the running job.
  auto again = r.Call(R"({"action":"phone","device":"B"})");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["job"]["id"], "t1");
  EXPECT_EQ((*again)["note"], "This phone already has an install running; check it with status.");
  EXPECT_EQ(r.term->created.size(), 1u);
  // One phone: no device needed.
  Rig one;
  one.dev->listing.devices = {Phone("A", "Pixel 8", "android", "device")};
  auto b = one.Call(R"({"action":"phone"})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)["job"]["target"], "Pixel 8");
}

TEST(InstallTool, ListWithFeaturesOffAndErrors) {
  Rig r;
  r.devicesOn = r.emulatorsOn = false;
  r.app = Kind("unknown", false, false);
  auto l = r.Call(R"({})");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, json::parse(R"({"app":{"type":"unknown","ios":false,"android":false,
      "note":"No iOS or Android app in this project (no Expo, React Native, Xcode or Gradle project)."},
      "phones_note":"Installing on phones is off on this computer."})"));
  struct Case {
    std::string args, err;
  } cases[] = {
      {R"({"action":"List"})", "unknown action \"List\" (list, phone, emulator, status, add or setup)"},
      {R"({"action":"phone"})", "installing on phones is off on this computer"},
      {R"({"action":"emulator"})", "emulators are off on this computer"},
      {R"({"action":"add","device":"x"})", "emulators are off on this computer"},
      {R"({"action":"status"})", "no install or emulator build has been started from chat yet"},
      {R"({"action":"status","job":"j"})", "no job with that id (jobs are forgotten when Quenlor restarts)"},
      {R"({"action":"setup","platform":"web"})", "platform is android or ios"},
      {R"({"action":"setup","platform":"android"})", "this computer's Quenlor can't install emulator tools from chat"},
      {R"({"action":7})", "action must be a string"},
      {R"({"wait_seconds":1.5})", "wait_seconds must be a whole number"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Err(c.args), c.err) << c.args;
}

TEST(InstallTool, DevicesForEmulatorsAndLinks) {
  Rig r;
  r.deviceID = "dev 1/é";
  r.emu->emus = {{"droid", "android", 5555, "", true}, {"sim", "ios", 6000, "sim", false}};
  for (int i = 0; i < 8; ++i) {
    r.emu->avds.push_back({"Pixel " + std::to_string(i), "android", "p" + std::to_string(i), "3" + std::to_string(i)});
  }
  r.emu->avds.push_back({"Pixel Fold", "android", "fold", "99"});
  r.emu->avds.push_back({"iPad Pro", "ios", "ipad", "18.2"});
  r.emu->avds.push_back({"iPhone 15", "ios", "i15", "17.5"});
  r.emu->avds.push_back({"iPhone 16", "ios", "i16", "18.2.1"});
  r.emu->avds.push_back({"iPhone SE", "ios", "ise", "18.x"});
  auto l = r.Call(R"({"action":"list"})");
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> ids;
  for (const auto& d : (*l)["devices_for_emulators"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"i16", "ise", "i15", "ipad", "p7", "p6", "p5", "p4", "p3", "p2"}));
  EXPECT_EQ((*l)["emulators"][0]["link"],
            "quenlor://device/dev%201%2F%C3%A9/emulator?mode=simple&name=droid&platform=android&port=5555");
  EXPECT_EQ((*l)["emulators"][1]["running"], false);
  EXPECT_FALSE(l->contains("emulators_note"));

  // A device naming a simulator picks the first iOS entry; opening it
  // without a build starts it with the device and never looks at the project.
  r.app = Kind("unknown", false, false);
  r.emu->started = emulator::Status{"sim", "ios", 6000, "sim", true};
  auto open = r.Call(R"({"action":"emulator","device":" i15 ","build":false})");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ((*open)["emulator"], json::parse(R"({"name":"sim","platform":"ios","running":true})"));
  EXPECT_EQ((*open)["link"],
            "quenlor://device/dev%201%2F%C3%A9/emulator?avd=i15&mode=sim&name=sim&platform=ios&port=6000");
  EXPECT_EQ(r.emu->calls, std::vector<std::string>{"start sim i15"});
  r.emu->started = base::Fail("port never opened");
  EXPECT_EQ(r.Err(R"({"action":"emulator","platform":"IOS","build":false})"),
            "the emulator didn't start: port never opened");
  EXPECT_EQ(r.Err(R"({"action":"emulator","platform":"android","device":"i15"})"),
            "no android device \"i15\" here: call list and use an id from devices_for_emulators");
  EXPECT_EQ(r.Err(R"({"action":"emulator","platform":"web"})"), "platform is ios or android");
  EXPECT_EQ(r.Err(R"({"action":"emulator","platform":"ios"})"), "this project has no iPhone app to build");

  Rig none;
  none.deviceID = "";
  none.emu->emus = {{"sim", "ios", 6000, "sim", false}};
  EXPECT_EQ(none.Err(R"({"action":"emulator","platform":"android"})"),
            "this computer doesn't have an Android emulator set up. The user adds one on their phone from this "
            "computer's Emulators screen");
  auto nl = none.Call(R"({})");
  ASSERT_TRUE(nl);
  EXPECT_EQ((*nl)["emulators"][0]["link"], "");
}

TEST(InstallTool, EmulatorBuildsOneAppAtATime) {
  Rig r;
  r.emu->emus = {{"droid", "android", 5555, "ws-scrcpy", true}};
  r.emu->avds = {{"Pixel 8", "android", "Pixel_8", "35"}};
  r.emu->started = emulator::Status{"droid", "android", 5555, "ws-scrcpy", true};
  auto a = r.Call(R"({"action":"emulator","device":"Pixel_8"})", r.Dir("shop"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)["link"],
            "quenlor://device/dev-1/emulator?avd=Pixel_8&mode=ws-scrcpy&name=droid&platform=android&"
            "port=5555&session=t1");
  auto same = r.Call(R"({"action":"emulator"})", r.Dir("shop"));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["note"],
            "A build for this emulator is already running; give the user its link and check it with status.");
  auto other = r.Call(R"({"action":"emulator"})", r.Dir("blog"));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["note"],
            "This emulator is still building another app (shop). Wait for it with status, then call emulator again to "
            "put this app on it.");
  EXPECT_EQ(r.term->created.size(), 1u);
  // The build's emulator start failed apart from the build: status shows it.
  r.emu->started = base::Fail("no KVM");
  r.term->Set("t1", TermOutput{"Successfully launched the app\n", true});
  auto st = r.Call(R"({"action":"status","wait_seconds":30})");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["job"]["state"], "done");
  EXPECT_EQ((*st)["link"], (*a)["link"]);
  auto next = r.Call(R"({"action":"emulator"})", r.Dir("blog"));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["job"]["id"], "t2");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto s = r.Call(R"({"action":"status","job":"t2"})");
    return s && (*s)["job"].value("emulator_error", "") == "The emulator didn't start: no KVM";
  }));
}

TEST(InstallTool, ListOffersSetupAndAdds) {
  Rig r;
  std::map<std::string, std::string> status = {
      {"android_setup_status",
       R"({"running":false,"message":"","error":"disk full","canInstall":true,"supported":true})"},
      {"ios_setup_status", R"({"running":false,"canInstall":false,"supported":true,"blocker":null})"}};
  r.setup = [&](std::string_view op) -> base::Result<std::string> {
    auto it = status.find(std::string(op));
    if (it == status.end()) return base::Fail("unknown setup op " + std::string(op));
    return it->second;
  };
  auto l = r.Call(R"({})");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)["emulators_note"], "No emulator is set up on this computer yet: see emulator_setup.");
  EXPECT_EQ((*l)["emulator_setup"], json::parse(R"({
      "android":{"installing":false,"error":"disk full","how":"Call setup with this platform."},
      "ios":{"installing":false,"how":"The user sets up the iPhone simulator from the Emulators page of the Quenlor desktop app on this Mac (it needs Xcode, which installs from Computer setup with an Apple ID)."}})"));
  EXPECT_FALSE(l->contains("can_add"));

  // With an Android emulator: its profiles and images are offered, iOS's not.
  r.emu->emus = {{"droid", "android", 5555, "", false}};
  r.emu->os = {{"device:pixel_9", "Pixel 9", "android-device", false},
               {"device:tab", "Pixel Tablet", "android-device", false},
               {"android-35", "Android 15", "android", false},
               {"android-34", "Android 14", "android", true},
               {"latest", "iOS 18", "ios", false}};
  r.emu->prog = {true, "android-35", "Downloading", 0.425, false, ""};
  status["ios_setup_status"] = R"({"supported":false})";
  l = r.Call(R"({})");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->contains("emulator_setup"));
  EXPECT_EQ((*l)["can_add"], json::parse(R"([
      {"id":"device:pixel_9","name":"Pixel 9","what":"an Android phone; takes seconds, no download"},
      {"id":"device:tab","name":"Pixel Tablet","what":"an Android tablet; takes seconds, no download"},
      {"id":"android-35","name":"Android 15","what":"an Android version; downloads about 1 GB"}])"));
  EXPECT_EQ((*l)["adding"], json::parse(R"({"id":"android-35","done":false,"progress":"Downloading","percent":42})"));
  r.emu->prog = {true, "android-35", "failed", -1, true, "no space"};
  l = r.Call(R"({})");
  EXPECT_EQ((*l)["adding"], json::parse(R"({"id":"android-35","done":true,"progress":"failed","error":"no space"})"));
}

TEST(InstallTool, AddWaitsForTheManager) {
  Rig r;
  r.emu->emus = {{"droid", "android", 5555, "", false}};
  r.emu->os = {{"android-35", "Android 15", "android", false},
               {"android-34", "Android 14", "android", true},
               {"device:pixel_9", "Pixel 9", "android-device", false}};
  EXPECT_EQ(r.Err(R"({"action":"add","device":"  "})"), "device is required: an id from can_add (call list)");
  EXPECT_EQ(r.Err(R"({"action":"add","device":"android-1"})"),
            "\"android-1\" isn't something this computer can add: use an id from can_add (call list)");
  auto have = r.Call(R"({"action":"add","device":"android-34"})");
  ASSERT_TRUE(have);
  EXPECT_EQ(*have, json::parse(R"({"done":true,"note":"Android 14 is already on this computer."})"));
  r.emu->prog = {true, "device:pixel_9", "Creating", -1, false, ""};
  EXPECT_EQ(r.Err(R"({"action":"add","device":"android-35"})"),
            "the computer is still adding device:pixel_9; wait for it to finish (call add with that id and "
            "wait_seconds)");
  EXPECT_TRUE(r.emu->calls.empty());

  // Time runs out: the latest message and percent.
  r.emu->prog = {true, "android-35", "Downloading", 0.425, false, ""};
  auto slow = r.Call(R"({"action":"add","device":"android-35","wait_seconds":1})");
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, json::parse(R"({"done":false,"progress":"Downloading","percent":42,
      "note":"Still adding Android 15. Call add again with the same device and wait_seconds to keep waiting."})"));
  EXPECT_EQ(r.emu->calls, std::vector<std::string>{"download android android-35"});

  // The add ends while the call waits.
  r.emu->prog = {};
  std::thread finish([&] {
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::lock_guard<std::mutex> l(r.emu->mu);
      return r.emu->calls.size() == 2;
    }));
    std::lock_guard<std::mutex> l(r.emu->mu);
    r.emu->prog = {true, "device:pixel_9", "Done", 1, true, ""};
  });
  auto done = r.Call(R"({"action":"add","device":"device:pixel_9","wait_seconds":60})");
  finish.join();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["done"], true);
  EXPECT_EQ((*done)["note"],
            "Pixel 9 is ready. Call list for its id in devices_for_emulators, then emulator with that device to run "
            "the app on it.");
  EXPECT_EQ(r.emu->calls.back(), "download android device:pixel_9");
  r.emu->prog = {true, "android-35", "failed", 1, true, "no space left"};
  EXPECT_EQ(r.Err(R"({"action":"add","device":"android-35"})"), "couldn't add Android 15: no space left");
}

TEST(InstallTool, SetupFlows) {
  struct Case {
    std::string name, platform, status, want;
  } cases[] = {
      {"already has one", "android", "",
       R"({"done":true,"note":"This computer already has this emulator. To add another phone or version, use can_add from list."})"},
      {"running", "ios", R"({"running":true,"message":"Installing Xcode","canInstall":true,"supported":true})",
       R"({"started":true,"status":{"installing":true,"progress":"Installing Xcode","how":"Call setup with this platform."}})"},
      {"blocked", "ios", R"({"canInstall":true,"supported":true,"blocker":"Free 20 GB first."})",
       R"({"started":false,"status":{"installing":false,"needs_first":"Free 20 GB first."}})"},
      {"not from chat", "ios", R"({"canInstall":false,"supported":true})",
       R"({"started":false,"status":{"installing":false,"how":"The user sets up the iPhone simulator from the Emulators page of the Quenlor desktop app on this Mac (it needs Xcode, which installs from Computer setup with an Apple ID)."}})"},
      {"starts", "ios", R"({"canInstall":true,"supported":true})",
       R"({"started":true,"status":{"installing":true,"progress":"Starting…","how":"Call setup with this platform."}})"},
      {"unsupported ios", "ios", R"({"supported":false})", "the iPhone simulator only runs on a Mac"},
      {"unsupported android", "Android ", R"({"supported":false})",
       "the Android emulator can't run on this computer (it needs a 64-bit Intel/AMD or Apple chip, and on Linux KVM)"},
      {"bad status", "ios", R"({"supported":"yes"})", "read the set-up status: supported must be true or false"},
  };
  const std::string note =
      "Installing. It takes 10–30 minutes and Quenlor on the computer restarts when it's done, which can end this "
      "reply. Tell the user that first; afterwards call list: the emulator shows up in emulators.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.name == "already has one") r.emu->emus = {{"droid", "android", 5555, "", false}};
    std::vector<std::string> ops;
    std::string current = c.status;
    r.setup = [&](std::string_view op) -> base::Result<std::string> {
      ops.emplace_back(op);
      if (base::HasSuffix(op, "_start")) {
        current = R"({"running":true,"message":"Starting…","canInstall":true,"supported":true})";
        return std::string("{}");
      }
      return current;
    };
    auto got = r.Call(R"({"action":"setup","platform":")" + c.platform + "\"}");
    if (c.want.front() != '{') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    json want = json::parse(c.want);
    if (want.value("started", false)) want["note"] = note;
    EXPECT_EQ(*got, want);
    const bool starts = c.name == "starts";
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "ios_setup_start"), starts ? 1 : 0);
  }
}

TEST(InstallTool, TailTroublesAndLaunch) {
  const std::string longLine(500, 'x');
  struct Case {
    std::string name, out;
    int lines;
    std::string want;
  } cases[] = {
      {"progress and colours", "\x1b[32mBuilding\x1b[0m\r\n 10%\r 50%\r100%\r\n\r\n  \t\nok  \r\n", 30,
       "Building\n100%\nok"},
      {"markers and osc", "a\x1b]0;title\x07\nb\x1b(B\x1b=\n__QUENLOR_DONE_0__\n", 30, "a\nb"},
      {"last lines", "1\n2\n3\n4\n", 2, "3\n4"},
      {"long line", longLine + "\nend", 30, std::string(300, 'x') + "…\nend"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.out, c.lines), c.want) << c.name;

  EXPECT_EQ(TroubleFor("error: Personal development teams, including \"Ann\", do not support the Push Notifications "
                       "capability."),
            "A free Apple ID can't use Push Notifications. Ask the user before changing code: either turn it off while "
            "they try the app (and say what stops working), or they join the Apple Developer Program.");
  EXPECT_EQ(TroubleFor("The application could not be verified: it has NOT BEEN EXPLICITLY TRUSTED BY THE USER")
                ->substr(0, 20),
            "Installed, but the i");
  EXPECT_EQ(TroubleFor("Signing requires a development team.")->substr(0, 12), "No Apple ID ");
  EXPECT_FALSE(TroubleFor("BUILD FAILED"));

  EXPECT_TRUE(Launched("\x1b[1m› Opening\x1b[0m exp://1 on Pixel_8\n"));
  EXPECT_TRUE(Launched("Starting: Intent { cmp=com.x/.Main }"));
  EXPECT_FALSE(Launched("› Opening\n on "));
}

TEST(InstallTool, EscapesAreStrippedAsTheirPatternSays) {
  const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)|\x1b[()][A-Za-z0-9]|\x1b[=>c78]");
  const std::vector<std::string> pieces = {"\x1b", "[", "]", "(",    ")",  "0",     "1;32",  "?25",   " ", "/",
                                           "m",    "H", "~", "\x07", "\\", "=",     ">",     "c",     "7", "8",
                                           "B",    "x", "é", "\n",   "\r", "\x1b[", "\x1b]", "\x1b\\"};
  // Every sequence of up to three pieces, behind plain text.
  std::vector<std::string> texts = {""}, level = {""};
  for (int len = 0; len < 3; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : level) {
      for (const auto& p : pieces) longer.push_back(t + p);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    level = std::move(longer);
  }
  for (const auto& t : texts) {
    std::string want = "a" + t;
    RE2::GlobalReplace(&want, re, "");
    ASSERT_EQ(StripEscapes("a" + t), want) << base::Quote(t);
  }
}

// Jobs over a real terminal manager: each build is the device-install or
// sim-build task of a native Android project whose gradlew prints canned
// output and exits with its status.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    term::Options o;
    o.start = term::Start;
    terms_ = std::make_shared<term::Manager>(std::move(o));
    // adb answers one booted emulator, so the emulator build finds it at once.
    const std::string adb = dir_.Write(
        "bin/adb",
        "#!/bin/sh\ncase \"$*\" in devices*) printf 'List of devices attached\\nemulator-5554\\tdevice\\n';; "
        "*getprop*) echo 1;; esac\n");
    ::chmod(adb.c_str(), 0755);
    path_ = std::make_unique<testsupport::ScopedEnv>("PATH", (dir_.Join("bin") + ":" + base::Getenv("PATH")).c_str());
    rig_.terminals = OverTerminals(terms_);
    rig_.app = Kind("native-android", false, true);
    rig_.dev->listing.devices = {Phone("P1", "Pixel 8", "android", "device")};
    rig_.emu->emus = {{"droid", "android", 5555, "", true}};
    rig_.emu->started = emulator::Status{"droid", "android", 5555, "", true};
  }
  void TearDown() override {
    rig_.tool.reset();
    for (const auto& s : terms_->List()) (void)terms_->Kill(s.session_id());
  }

  // A native Android project whose gradlew runs the body.
  std::string Project(const std::string& name, const std::string& body) {
    dir_.Write(name + "/settings.gradle", "include ':app'\n");
    dir_.Write(name + "/app/build.gradle", "android {}\n");
    const std::string g = dir_.Write(name + "/gradlew", "#!/bin/sh\n" + body + "\n");
    ::chmod(g.c_str(), 0755);
    return dir_.Join(name);
  }

  // Starts the action in the project and waits for the job's end.
  json Run(const std::string& action, const std::string& project) {
    auto a = rig_.Call(R"({"action":")" + action + "\"}", project);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return json();
    auto s =
        rig_.Call(R"({"action":"status","wait_seconds":120,"job":")" + (*a)["job"]["id"].get<std::string>() + "\"}");
    EXPECT_TRUE(s) << s.error().message();
    return s ? (*s)["job"] : json();
  }

  TempDir dir_;
  std::shared_ptr<term::Manager> terms_;
  std::unique_ptr<testsupport::ScopedEnv> path_;
  Rig rig_;
};

TEST_F(JobsTest, OutcomesFromDoneMarkersAndOutput) {
  struct Case {
    std::string name, action, body, state, result;
    int exit;  // -2: no "exit" member
  } cases[] = {
      {"phone installed", "phone", "printf '\\033[32mBUILD SUCCESSFUL\\033[0m\\n'; exit 0", "done",
       "Installed and opened on Pixel 8.", -2},
      {"phone locked", "phone", "echo 'error: device is locked'; exit 65", "done",
       "Installed on Pixel 8, but it couldn't open because the phone was locked: the user unlocks it and taps the app.",
       -2},
      {"emulator 65", "emulator", "echo 'error: device is locked'; exit 65", "failed",
       "The build failed: read log_tail, fix the cause in the project, then start it again.", 65},
      {"inner task", "phone",
       "echo __QUENLOR_DONE_3__; echo 'Personal development teams do not support the Sign In "
       "with Apple capability'; exit 0",
       "done", "Installed and opened on Pixel 8.", -2},
      {"signing", "phone", "echo 'Personal development teams do not support the Push Notifications capability'; exit 1",
       "failed",
       "A free Apple ID can't use Push Notifications. Ask the user before changing code: either turn it off "
       "while they try the app (and say what stops working), or they join the Apple Developer Program.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = Run(c.action, Project("p-" + std::to_string(&c - cases), c.body));
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["result"], c.result);
    if (c.exit == -2) {
      EXPECT_FALSE(j.contains("exit"));
    } else {
      EXPECT_EQ(j["exit"], c.exit);
    }
    EXPECT_EQ(j["minutes"], 0);
    const std::string tail = j["log_tail"];
    EXPECT_EQ(tail.find("__QUENLOR_DONE_"), std::string::npos) << tail;
    EXPECT_EQ(tail.find('\x1b'), std::string::npos) << tail;
  }
}

TEST_F(JobsTest, AnEmulatorJobEndsAtTheLaunchWhileTheAppIsServed) {
  const std::string gate = dir_.Join("gate");
  json j = Run("emulator", Project("served",
                                   "printf 'Installing 10%%\\rInstalling 90%%\\rInstalled\\n'; echo 'Starting: "
                                   "Intent { cmp=com.x/.Main }'; while [ ! -e " +
                                       base::ShellQuote(gate) + " ]; do sleep 0.1; done"));
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["result"],
            "The app is running on the emulator. Give the user the link to watch it on their phone; it "
            "keeps reloading as you change the code.");
  const std::string tail = j["log_tail"];
  EXPECT_NE(tail.find("Installed\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Installing"), std::string::npos) << tail;
  // The app still runs in its terminal; the next emulator build ends it.
  auto out = terms_->Output(j["id"]);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->running);
  json next = Run("emulator", Project("next", "exit 0"));
  EXPECT_EQ(next["state"], "done");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto o = terms_->Output(j["id"]);
        return !o || !o->running;
      },
      30s));
}

TEST_F(JobsTest, TheTwentyFirstJobPushesOutTheFirst) {
  const std::string project = Project("quick", "echo built");
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    json j = Run("phone", project);
    ASSERT_EQ(j["state"], "done") << j.dump();
    ids.push_back(j["id"]);
  }
  EXPECT_EQ(rig_.Err(R"({"action":"status","job":")" + ids[0] + "\"}"),
            "no job with that id (jobs are forgotten when Quenlor restarts)");
  auto s = rig_.Call(R"({"action":"status","job":")" + ids[1] + "\"}");
  ASSERT_TRUE(s);
  auto l = rig_.Call("{}");
  ASSERT_TRUE(l);
  ASSERT_EQ((*l)["jobs"].size(), 5u);
  EXPECT_EQ((*l)["jobs"][0],
            json::parse(R"({"kind":"phone","state":"done","target":"Pixel 8","id":")" + ids[20] + "\"}"));
}

TEST(InstallTool, AGoneTerminalIsLostAndAnEndWithoutMarkerFailed) {
  Rig r;
  r.dev->listing.devices = {Phone("A", "Pixel 8", "android", "device"), Phone("B", "Pixel 9", "android", "device")};
  ASSERT_TRUE(r.Call(R"({"action":"phone","device":"A"})"));
  ASSERT_TRUE(r.Call(R"({"action":"phone","device":"B"})"));
  r.term->Set("t1", base::Fail("term: session not found"));
  r.term->Set("t2", TermOutput{"killed\n", false});
  auto a = r.Call(R"({"action":"status","job":"t1","wait_seconds":30})");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["job"]["state"], "lost");
  EXPECT_EQ((*a)["job"]["result"], "Quenlor lost track of this build (it may have restarted). Start it again.");
  EXPECT_FALSE(a->contains("link"));
  auto b = r.Call(R"({"action":"status","wait_seconds":30})");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["job"]["state"], "failed");
  EXPECT_EQ((*b)["job"]["exit"], -1);
  EXPECT_EQ((*b)["job"]["log_tail"], "killed");
}

}  // namespace
}  // namespace quenlor::installtool
