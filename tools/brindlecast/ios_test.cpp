#include "tools/brindlecast/ios.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/ios_sim_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/video_probe_test.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using testsupport::AxElement;
using testsupport::AxTree;
using testsupport::IosSimCall;
using testsupport::kIPhone15Udid;
using Lines = std::vector<std::string>;

const char* const kApp = "com.example.recipes";

// The argument lists of calls.
std::vector<Lines> ArgsOf(const std::vector<IosSimCall>& calls) {
  std::vector<Lines> out;
  for (const auto& c : calls) out.push_back(c.args);
  return out;
}

Lines Ui(Lines words) {
  words.insert(words.begin(), "ui");
  words.push_back("--udid");
  words.push_back(kIPhone15Udid);
  return words;
}

// The real clock until a test turns to the virtual one.
class SwitchedPacer : public Pacer {
 public:
  void Sleep(Millis d) override { virtual_ ? virtual_->Sleep(d) : Pacer::Sleep(d); }
  std::chrono::steady_clock::time_point Now() override { return virtual_ ? virtual_->Now() : Pacer::Now(); }
  void Use(TestPacer* p) { virtual_ = p; }

 private:
  TestPacer* virtual_ = nullptr;
};

// A simulator on PATH, the driver bound to its iPhone 15 in a run context
// that keeps the lines said and, when a test asks for it, runs on a virtual
// clock.
class IOSTest : public ::testing::Test {
 protected:
  void UseVirtualClock() { clock_.Use(&pacer_); }
  std::vector<Lines> Taps() const { return ArgsOf(sim_.CallsStarting("idb", {"ui", "tap"})); }

  testsupport::IosSimStandin sim_;
  testsupport::ScopedEnv path_{"PATH", sim_.PathWithBin()};
  testsupport::ScopedEnv state_{testsupport::kIosSimStateEnv, sim_.state()};
  Lines said_;
  TestPacer pacer_;
  SwitchedPacer clock_;
  RunContext ctx_{TestRun(&said_, &clock_)};
  IOSDriver d_{ctx_, kIPhone15Udid};
};

TEST_F(IOSTest, ChoosesTheSimulator) {
  struct Case {
    std::string device, udid, error;
  } cases[] = {
      // The unavailable iPhone 14 and the iPad come first in the listing.
      {"", kIPhone15Udid, ""},
      {"iPad Air (5th generation)", testsupport::kIPadAirUdid, ""},
      {"iPhone SE (3rd generation)", testsupport::kIPhoneSEUdid, ""},
      {"iPhone 14", "", "no available simulator named \"iPhone 14\""},
      {"iphone 15", "", "no available simulator named \"iphone 15\""},
      {"iPhone", "", "no available simulator named \"iPhone\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto udid = ios::ResolveSimulator(ctx_, c.device);
    if (c.error.empty()) {
      ASSERT_TRUE(udid) << udid.error().message();
      EXPECT_EQ(*udid, c.udid);
    } else {
      ASSERT_FALSE(udid);
      EXPECT_EQ(udid.error().message(), c.error);
    }
  }
  EXPECT_EQ(ArgsOf(sim_.Calls()).back(), (Lines{"simctl", "list", "devices", "available", "-j"}));

  // Written as a UDID: taken as it is, without a listing, even when unknown;
  // the first command that uses it fails.
  const size_t listed = sim_.Calls().size();
  const std::string unknown = "00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD";
  auto d = NewIOSDriver(ctx_, unknown);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(sim_.Calls().size(), listed);
  auto boot = (*d)->Boot();
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().message(),
            "xcrun [simctl bootstatus " + unknown + " -b]: exit status 148: Invalid device: " + unknown);

  sim_.SetDevices(R"({"devices": {"ios-17": [{"name": "iPad mini", "udid": "x", "isAvailable": true},
                                              {"name": "iPhone 15", "udid": "y", "isAvailable": false}]}})");
  auto none = ios::ResolveSimulator(ctx_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no available iPhone simulator found");
  sim_.SetDevices("xcrun: warning: not JSON");
  auto bad = ios::ResolveSimulator(ctx_, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse simctl list: ")) << bad.error().message();
}

TEST_F(IOSTest, BootsLaunchesAndStopsTheApp) {
  ASSERT_TRUE(d_.Boot());
  ASSERT_TRUE(d_.Boot());  // booted already: the boot's refusal is passed over
  ASSERT_TRUE(d_.Launch(kApp, {"-onboarding", "NO", "--seed=1 2"}));  // not running yet: the terminate fails
  ASSERT_TRUE(d_.Foreground(kApp));
  ASSERT_TRUE(d_.Terminate(kApp));
  auto again = d_.Terminate(kApp);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message(),
      base::Format("xcrun [simctl terminate %s %s]: exit status 3: found nothing to terminate", kIPhone15Udid, kApp));
  const std::string u = kIPhone15Udid;
  EXPECT_EQ(ArgsOf(sim_.Calls("xcrun")), (std::vector<Lines>{
                                             {"simctl", "boot", u},
                                             {"simctl", "bootstatus", u, "-b"},
                                             {"simctl", "boot", u},
                                             {"simctl", "bootstatus", u, "-b"},
                                             {"simctl", "terminate", u, kApp},
                                             {"simctl", "launch", u, kApp, "-onboarding", "NO", "--seed=1 2"},
                                             {"simctl", "launch", u, kApp},
                                             {"simctl", "terminate", u, kApp},
                                             {"simctl", "terminate", u, kApp},
                                         }));
}

TEST_F(IOSTest, FindsTheSmallestMatchingElement) {
  struct Case {
    std::string name;
    Lines tree;
    std::string label;
    bool found;
    int x, y;
  } cases[] = {
      {"the button inside its cell",
       {AxElement("Cell", "Sign in, continue with your account", 0, 100, 390, 80),
        AxElement("Button", "Sign in", 20.5, 120, 101, 41)},
       "sign in",
       true,
       71,
       140},
      {"the value when the label is empty",
       {AxElement("TextField", "", 10, 50, 300, 30, "Search recipes"), AxElement("Button", "Search", 320, 50, 60, 30)},
       "search recipes",
       true,
       160,
       65},
      {"a reference and extra blanks", {AxElement("Button", "  Log&nbsp;In  ", 0, 0, 100, 40)}, "log in", true, 50, 20},
      {"equal areas: the earlier",
       {AxElement("Button", "Save", 0, 0, 100, 40), AxElement("Button", "Save draft", 0, 200, 40, 100)},
       "save",
       true,
       50,
       20},
      {"no size, no match",
       {AxElement("Button", "Delete", 0, 0, 0, 40), AxElement("Button", "Delete", 0, 0, 80, -1)},
       "delete",
       false,
       0,
       0},
      {"words apart", {AxElement("Button", "Login", 0, 0, 100, 40)}, "log in", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetScreen("home", AxTree(c.tree));
    IOSDriver d(ctx_, kIPhone15Udid);
    EXPECT_EQ(d.HasLabel(c.label), c.found);
    auto tree = ios::ParseTree(AxTree(c.tree));
    ASSERT_TRUE(tree);
    Hit h = ios::FindIn(*tree, c.label);
    EXPECT_EQ(h.found, c.found);
    EXPECT_EQ(h.x, c.x);
    EXPECT_EQ(h.y, c.y);
  }
  // Through the driver: the tap goes to the button's centre.
  sim_.SetScreen("home", AxTree({AxElement("Cell", "Sign in, continue with your account", 0, 100, 390, 80),
                                 AxElement("Button", "Sign in", 20.5, 120, 101, 41)}));
  IOSDriver d(ctx_, kIPhone15Udid);
  ASSERT_TRUE(d.TapText("Sign in"));
  EXPECT_EQ(Taps(), (std::vector<Lines>{Ui({"tap", "71", "140"})}));
}

TEST_F(IOSTest, SizesAndListsTheScreen) {
  UseVirtualClock();
  sim_.SetScreen("home", AxTree({AxElement("Window", "", 0, 0, 390, 844.9),
                                 AxElement("StaticText", "  Today&apos;s picks ", 16, 90, 200, 30),
                                 AxElement("TextField", "Search", 10, 50, 300, 30, "Search"),
                                 AxElement("Button", "Next", 300, 800, 120.7, 44, "page 2")}));
  auto size = d_.ScreenSize();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(size->width, 420);  // 300 + 120.7, cut
  EXPECT_EQ(size->height, 844);
  auto labels = d_.VisibleLabels();
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (Lines{"Today&apos;s picks", "Search", "Next", "page 2"}));
  auto dump = d_.DumpTree();
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->extension, "json");
  EXPECT_TRUE(dump->bytes.starts_with("[{")) << dump->bytes;
  EXPECT_NE(dump->bytes.find("\"AXUniqueId\""), std::string::npos);  // as idb printed it

  // An empty tree: no size, nothing found, no labels.
  sim_.SetScreen("empty", "[]");
  sim_.Show("empty");
  IOSDriver empty(ctx_, kIPhone15Udid);
  auto no_size = empty.ScreenSize();
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "could not determine screen size from accessibility tree");
  EXPECT_FALSE(empty.HasLabel("Next"));
  EXPECT_TRUE(empty.VisibleLabels()->empty());

  // A tree that cannot be read counts as an empty screen.
  for (const std::string screen : {"broken", "garbled"}) {
    SCOPED_TRACE(screen);
    sim_.SetScreen("garbled", "{\"not\": \"a list\"}");
    sim_.Show(screen);
    IOSDriver d(ctx_, kIPhone15Udid);
    auto s = d.ScreenSize();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "could not read accessibility tree to size screen");
    EXPECT_FALSE(d.HasLabel(""));
    EXPECT_TRUE(d.VisibleLabels()->empty());
    EXPECT_EQ(d.DumpTree()->bytes, "");
    auto tap = d.TapText("Next");
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error().message(), "no visible element matching \"Next\"");
  }
}

TEST_F(IOSTest, ScrollsToFindALabel) {
  UseVirtualClock();
  const std::string page1 =
      AxTree({AxElement("Window", "", 0, 0, 390, 844), AxElement("Cell", "Pasta", 0, 100, 390, 60)});
  sim_.SetScreen("home", page1);
  sim_.SetScreen("page2",
                 AxTree({AxElement("Window", "", 0, 0, 390, 844), AxElement("Cell", "Tiramisu", 0, 400, 390, 60)}));
  sim_.AddTransition("swipe", "", "home", "page2");
  ASSERT_TRUE(d_.TapText("Tiramisu"));
  const Lines swipe = Ui({"swipe", "195", "590", "195", "253"});  // 7/10 to 3/10 of 844, whole numbers
  EXPECT_EQ(ArgsOf(sim_.CallsStarting("idb", {"ui", "swipe"})), (std::vector<Lines>{swipe}));
  EXPECT_EQ(Taps(), (std::vector<Lines>{Ui({"tap", "195", "430"})}));

  // ScrollTo of a label in sight makes no gesture; one never seen ends after the budget.
  ASSERT_TRUE(d_.ScrollTo("Tiramisu"));
  sim_.Show("home");
  sim_.AddTransition("swipe", "", "", "home");
  IOSDriver d(ctx_, kIPhone15Udid);
  auto miss = d.ScrollTo("Cannoli");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "no visible element matching \"Cannoli\" (after 8 scroll attempts)");
  EXPECT_EQ(sim_.CallsStarting("idb", {"ui", "swipe"}).size(), 1u + 8u);
  EXPECT_EQ(Taps().size(), 1u);  // ScrollTo taps nothing
}

TEST_F(IOSTest, WaitsForALabel) {
  UseVirtualClock();
  sim_.SetScreen("home", AxTree({AxElement("Button", "Start", 0, 0, 100, 40)}));
  ASSERT_TRUE(d_.WaitFor("start", Millis(1000)));
  auto late = d_.WaitFor("Done", Millis(1000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "timed out waiting for \"Done\"");
  for (auto s : pacer_.sleeps) EXPECT_EQ(s, 400);
  EXPECT_EQ(pacer_.sleeps.size(), 3u);  // looks at 0, 400, 800 and 1200 ms
}

TEST_F(IOSTest, PressesButtonsInCapitals) {
  struct Case {
    std::string name, sent, error;
  } cases[] = {
      {"home", "HOME", ""},
      {"Lock", "LOCK", ""},
      {"siri", "SIRI", ""},
      {"volumeUp", "VOLUMEUP", "invalid choice: 'VOLUMEUP'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = d_.Button(c.name);
    EXPECT_EQ(ArgsOf(sim_.Calls("idb")).back(), Ui({"button", c.sent}));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("idb [ui button " + c.sent + " --udid " + kIPhone15Udid + "]: "));
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
  ASSERT_TRUE(d_.Background());
  EXPECT_EQ(ArgsOf(sim_.Calls("idb")).back(), Ui({"button", "HOME"}));
}

TEST_F(IOSTest, TypesTextThatReadsLikeAnOption) {
  // Each text reaches the simulator as typed: none is taken as an option of
  // idb's (a help option would print the usage and type nothing; another
  // would be refused; "--udid=..." would name another simulator).
  const std::string texts[] = {"--help", "-h", "-x", "--udid=X", "--", "-", "-5", "a --udid b", "plain words", ""};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto st = d_.Text(t);
    EXPECT_TRUE(st) << st.error().message();
    ASSERT_FALSE(sim_.Typed().empty());
    EXPECT_EQ(sim_.Typed().back(), t);
  }
  EXPECT_EQ(sim_.Typed().size(), std::size(texts));
}

TEST_F(IOSTest, OpensURLsAndConfirmsTheDialog) {
  sim_.SetScreen("home", AxTree({AxElement("Button", "Open recipes", 0, 0, 100, 40)}));
  sim_.SetScreen(
      "ask", AxTree({AxElement("Alert", "Open in \u201cRecipes\u201d?", 40, 300, 310, 150),
                     AxElement("StaticText", "Open", 60, 320, 40, 20),  // not a button
                     AxElement("Button", "Cancel", 40, 400, 155, 50), AxElement("Button", "Open", 195, 400, 155, 50)}));
  sim_.SetScreen("app", AxTree({AxElement("StaticText", "Carbonara", 0, 100, 390, 40)}));
  sim_.AddTransition("openurl", "recipes://dish?id=7&x=1", "home", "ask");
  sim_.AddTransition("tap", "Open", "ask", "app");
  ASSERT_TRUE(d_.OpenURL("recipes://dish?id=7&x=1"));
  EXPECT_EQ(ArgsOf(sim_.CallsStarting("xcrun", {"simctl", "openurl"})),
            (std::vector<Lines>{{"simctl", "openurl", kIPhone15Udid, "recipes://dish?id=7&x=1"}}));
  EXPECT_EQ(Taps(), (std::vector<Lines>{Ui({"tap", "272", "425"})}));
  EXPECT_EQ(said_, (Lines{"  · openurl: confirmed \"Open\""}));
  EXPECT_TRUE(d_.HasLabel("Carbonara"));

  // A link that opens straight in the app: 3 s of looks, 300 ms apart, then none.
  UseVirtualClock();
  const size_t looks = sim_.CallsStarting("idb", {"ui", "describe-all"}).size();
  ASSERT_TRUE(d_.OpenURL("recipes://home"));
  EXPECT_EQ(sim_.CallsStarting("idb", {"ui", "describe-all"}).size() - looks, 10u);
  EXPECT_EQ(pacer_.sleeps, std::vector<int64_t>(10, 300));
  EXPECT_EQ(Taps().size(), 1u);
}

TEST_F(IOSTest, SetsTheLocation) {
  ASSERT_TRUE(d_.SetLocation(37.42, -122.08));
  ASSERT_TRUE(d_.SetLocation(-0.5, 151.2093333333));
  EXPECT_EQ(ArgsOf(sim_.CallsStarting("xcrun", {"simctl", "location"})),
            (std::vector<Lines>{{"simctl", "location", kIPhone15Udid, "set", "37.420000,-122.080000"},
                                {"simctl", "location", kIPhone15Udid, "set", "-0.500000,151.209333"}}));
}

TEST_F(IOSTest, GrantsPermissions) {
  sim_.RefusePrivacy("contacts");
  struct Case {
    Lines names;
    std::vector<std::string> granted;  // services, in order
    std::string error;
    Lines said;
  } cases[] = {
      {{"NOTIFICATIONS", "camera"},
       {"camera"},
       "",
       {"  · grant notifications: not supported by simctl (answer the prompt with allowPermissions)"}},
      {{"motion", "Reminders", "location-always"}, {"motion", "reminders", "location-always"}, "", {}},
      {{"photos", "bluetooth", "camera"},
       {"photos"},
       "unknown permission \"bluetooth\" (camera|microphone|location|location-always|notifications|photos|contacts|"
       "calendar)",
       {}},
      {{"contacts", "camera"},
       {"contacts"},
       base::Format("xcrun [simctl privacy %s grant contacts %s]: exit status 1: Failed to grant access to contacts "
                    "for %s",
                    kIPhone15Udid, kApp, kApp),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    said_.clear();
    const size_t before = sim_.CallsStarting("xcrun", {"simctl", "privacy"}).size();
    auto st = d_.Grant(kApp, c.names);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    const auto calls = ArgsOf(sim_.CallsStarting("xcrun", {"simctl", "privacy"}));
    std::vector<Lines> want;
    for (const auto& s : c.granted) want.push_back({"simctl", "privacy", kIPhone15Udid, "grant", s, kApp});
    EXPECT_EQ(std::vector<Lines>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), want);
    EXPECT_EQ(said_, c.said);
  }
}

TEST_F(IOSTest, SearchesTheLogSinceTheMark) {
  using std::chrono::system_clock;
  const auto now = system_clock::now();
  sim_.SetLog(ios::LogTime(now - std::chrono::hours(2)) + ".001 Df Recipes[812:3301] checkout done\n" +
              ios::LogTime(now + std::chrono::hours(2)) + ".120 Df Recipes[812:3301] payment ok for \"order 7\"\n");
  auto start_of = [&] {
    auto call = sim_.CallsStarting("xcrun", {"simctl", "spawn"}).back();
    EXPECT_EQ(call.args.size(), 11u);
    return call.args.size() == 11 ? call.args[8] : std::string();
  };

  // Before any mark: the last minute (the old line is out of reach).
  const std::string before = ios::LogTime(system_clock::now() - std::chrono::seconds(60));
  auto old = d_.LogContains("checkout done");
  const std::string after = ios::LogTime(system_clock::now() - std::chrono::seconds(60));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_FALSE(*old);
  const std::string start = start_of();
  EXPECT_TRUE(start == before || start == after) << start;

  d_.MarkLogs();
  auto paid = d_.LogContains("payment ok for \"order 7\"");
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_TRUE(*paid);
  EXPECT_EQ(start_of(), ios::LogTime(d_.log_mark()));
  EXPECT_EQ(
      sim_.CallsStarting("xcrun", {"simctl", "spawn"}).back().args,
      (Lines{"simctl", "spawn", kIPhone15Udid, "log", "show", "--style", "compact", "--start",
             ios::LogTime(d_.log_mark()), "--predicate", "eventMessage CONTAINS \"payment ok for \\\"order 7\\\"\""}));
  auto cased = d_.LogContains("Payment OK");
  ASSERT_TRUE(cased);
  EXPECT_FALSE(*cased);

  IOSDriver unknown(ctx_, "00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD");
  auto failed = unknown.LogContains("x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("exit status 148: Invalid device"), std::string::npos);
}

TEST_F(IOSTest, FindsCrashReportsOfTheApp) {
  UseVirtualClock();
  auto reports = ios::CrashReportDir();
  ASSERT_TRUE(reports) << reports.error().message();
  const std::string dir = *reports;
  EXPECT_EQ(dir, base::Getenv("HOME") + "/Library/Logs/DiagnosticReports");
  {
    // Without HOME: the user's home folder all the same, never a folder
    // relative to wherever the run happens to be.
    testsupport::ScopedEnv no_home("HOME", nullptr);
    auto elsewhere = ios::CrashReportDir();
    if (elsewhere) {
      EXPECT_TRUE(elsewhere->starts_with("/")) << *elsewhere;
    }
  }
  auto report = [&](const std::string& name, const std::string& bundle, bool old) {
    const std::string path = dir + "/" + name;
    const std::string text = "{\"app_name\":\"Recipes\",\"bundleID\":\"" + bundle +
                             "\",\"os_version\":\"iPhone OS 17.2\"}\n" +
                             "{\n  \"exception\" : {\"type\" : \"EXC_CRASH\", \"signal\" : \"SIGABRT\"}\n}\n";
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0644));
    if (old) {
      timespec times[2] = {{1000, 0}, {1000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    return path;
  };
  EXPECT_EQ(d_.CrashSince(kApp), "");  // no mark yet
  d_.MarkLogs();
  EXPECT_EQ(d_.CrashSince(""), "");
  EXPECT_TRUE(sim_.CallsStarting("xcrun", {"simctl", "spawn"}).empty());
  EXPECT_TRUE(pacer_.sleeps.empty());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> reports;  // name, bundle ("old:" in front: before the mark)
    bool running;
    std::string found;  // the report's name, or ""
    size_t sleeps;
  } cases[] = {
      {"gone without a report", {}, false, "", 9},
      {"still running", {}, true, "", 0},
      {"another app's and an old one skipped",
       {{"Mail-2024-05-01-101010.ips", "com.apple.mobilemail"},
        {"Recipes-2020-01-01-000000.ips", "old:" + std::string(kApp)}},
       false,
       "",
       9},
      {"this app's, after others in name order",
       {{"Aaa-2024-05-01-101010.ips", "com.example.other"},
        {"Recipes-2024-05-01-101011.ips", kApp},
        {"Recipes-2024-05-01-101011.txt", kApp}},
       false,
       "Recipes-2024-05-01-101011.ips",
       0},
      {"a header without a line break, an unreadable one",
       {{"Recipes-0.ips", "junk:"}, {"Recipes-a.ips", "whole:"}},
       true,
       "Recipes-a.ips",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    for (const auto& [name, bundle] : c.reports) {
      if (bundle == "whole:") {
        ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, "{\"bundleID\":\"" + std::string(kApp) + "\"}", 0644));
      } else if (bundle == "junk:") {
        ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, "not json\n", 0644));
      } else if (bundle.starts_with("old:")) {
        report(name, bundle.substr(4), true);
      } else {
        report(name, bundle, false);
      }
    }
    sim_.SetRunning(c.running ? Lines{kApp} : Lines{});
    pacer_.sleeps.clear();
    EXPECT_EQ(d_.CrashSince(kApp), c.found.empty() ? "" : "crash report " + dir + "/" + c.found);
    EXPECT_EQ(pacer_.sleeps, std::vector<int64_t>(c.sleeps, 1000));
  }
  fs::remove_all(dir);
}

TEST_F(IOSTest, AnswersPermissionAlerts) {
  struct Case {
    std::string name;
    Lines tree;
    std::string label;
    Lines tap;
  } cases[] = {
      {"while using first",
       {AxElement("Button", "Allow", 0, 500, 390, 50), AxElement("Button", "Don't Allow", 0, 550, 390, 50),
        AxElement("Button", "Allow While Using App", 0, 450, 390, 50)},
       "Allow While Using App",
       {"tap", "195", "475"}},
      {"full access before allow",
       {AxElement("Button", "Allow", 0, 500, 390, 50), AxElement("Button", "Allow Full Access", 0, 600, 390, 50)},
       "Allow Full Access",
       {"tap", "195", "625"}},
      {"always before allow",
       {AxElement("Button", "Allow", 0, 500, 390, 50), AxElement("Button", "Change to Always Allow", 10, 300, 100, 20)},
       "Change to Always Allow",
       {"tap", "60", "310"}},
      {"exact labels of buttons with a width only",
       {AxElement("StaticText", "Allow While Using App", 0, 0, 390, 50),
        AxElement("Button", "Allow Once", 0, 100, 390, 50), AxElement("Button", "Allow", 0, 200, 0, 50),
        AxElement("Button", "allow", 0, 300, 390, 50)},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetScreen("home", AxTree(c.tree));
    IOSDriver d(ctx_, kIPhone15Udid);
    const size_t taps = Taps().size();
    auto [label, answered] = d.AnswerPrompt();
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(answered, !c.label.empty());
    auto all = Taps();
    if (c.tap.empty()) {
      EXPECT_EQ(all.size(), taps);
    } else {
      ASSERT_EQ(all.size(), taps + 1);
      EXPECT_EQ(all.back(), Ui(c.tap));
    }
  }
}

// Whether ffprobe reads an H.264 stream with frames in the file.
::testing::AssertionResult Playable(const std::string& video) {
  const VideoFacts facts = ProbeVideo(video, /*count_frames=*/true);
  if (facts.codec != "h264") return ::testing::AssertionFailure() << "codec " << facts.codec << ": " << facts.error;
  if (facts.frames < 1) return ::testing::AssertionFailure() << facts.frames << " frames";
  return ::testing::AssertionSuccess();
}

// Whether no process of that id is left (a reaped child's id, right after).
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(IOSTest, RecordsAPlayableVideo) {
  testsupport::TempDir out;
  const std::string video = out.Join("flow.mp4");
  ASSERT_TRUE(d_.RecordStop());  // nothing recording
  ASSERT_TRUE(d_.RecordStart(video));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sim_.Recording(video); }, std::chrono::seconds(30)));
  ASSERT_TRUE(d_.RecordStop());
  EXPECT_FALSE(sim_.Recording(video));
  EXPECT_TRUE(Playable(video));
  EXPECT_EQ(ArgsOf(sim_.CallsStarting("xcrun", {"simctl", "io"})),
            (std::vector<Lines>{{"simctl", "io", kIPhone15Udid, "recordVideo", "--codec=h264", "--force", video}}));
}

// A recorder that does not end on the interrupt is killed after the grace:
// its video is lost, the run is not held up.
TEST_F(IOSTest, ARecorderThatIgnoresTheInterruptIsKilled) {
  sim_.RecorderIgnoresInterrupt();
  d_.set_recorder_grace(std::chrono::milliseconds(200));
  testsupport::TempDir out;
  const std::string video = out.Join("flow.mp4");
  ASSERT_TRUE(d_.RecordStart(video));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sim_.Recording(video); }, std::chrono::seconds(30)));
  const int pid = d_.recorder_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(d_.RecordStop());
  EXPECT_EQ(d_.recorder_pid(), 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(sim_.Recording(video));  // killed: it never got to finish
  EXPECT_EQ(fs::file_size(video), 0u);
}

// The recorder leads a process group of its own, out of reach of the
// terminal's Ctrl-C: the clean-ups of an interrupted run finish it.
TEST_F(IOSTest, TheCleanupsFinishARecording) {
  testsupport::TempDir out;
  const std::string video = out.Join("flow.mp4");
  ASSERT_TRUE(d_.RecordStart(video));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sim_.Recording(video); }, std::chrono::seconds(30)));
  const int pid = d_.recorder_pid();
  ASSERT_GT(pid, 0);
  ctx_.RunCleanups();
  EXPECT_EQ(d_.recorder_pid(), 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(sim_.Recording(video));
  EXPECT_TRUE(Playable(video));
  ASSERT_TRUE(d_.RecordStop());  // nothing left to stop
}

// The real program against the stand-in simulator.
TEST_F(IOSTest, RunsAFlowThroughTheProgram) {
  testsupport::TempDir dir;
  sim_.SetScreen("home",
                 AxTree({AxElement("Window", "", 0, 0, 390, 844), AxElement("StaticText", "Recipes", 20, 80, 350, 40),
                         AxElement("Button", "Sign in", 20, 700, 350, 50)}));
  sim_.SetScreen("form",
                 AxTree({AxElement("Window", "", 0, 0, 390, 844), AxElement("TextField", "Email", 20, 200, 350, 44)}));
  sim_.AddTransition("launch", kApp, "", "home");
  sim_.AddTransition("tap", "Sign in", "home", "form");
  dir.Write("flows.json",
            std::string(R"({"app": {"ios": ")") + kApp + R"("}, "flows": [{"name": "sign-in", "record": "mp4",
    "steps": [{"tapText": "Sign in"}, {"waitFor": "Email"}, {"text": "chef@example.com"}, {"shot": "form"}]}]})");
  base::Command c;
  c.program = BRINDLECAST_BIN;
  c.args = {"--platform", "ios", "--device", "iPhone 15", "--spec", "flows.json", "--out", "out"};
  c.dir = dir.path();
  c.env = base::EnvironWith(sim_.Env());
  auto r = base::RunCapture(c, std::chrono::minutes(3));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_NE(r->err.find("device 390×844 pt\n"), std::string::npos) << r->err;
  EXPECT_GT(fs::file_size(dir.Join("out/sign-in-form.png")), 0u) << r->err;
  EXPECT_GT(fs::file_size(dir.Join("out/sign-in.mp4")), 0u) << r->err;
  EXPECT_EQ(Taps(), (std::vector<Lines>{Ui({"tap", "195", "725"})}));
  EXPECT_EQ(ArgsOf(sim_.CallsStarting("idb", {"ui", "text"})),
            (std::vector<Lines>{{"ui", "text", "--udid", kIPhone15Udid, "--", "chef@example.com"}}));
  EXPECT_EQ(sim_.Typed(), (Lines{"chef@example.com"}));
  EXPECT_EQ(sim_.CurrentScreen(), "form");
}

// Ctrl-C reaches the program but not the recorder, in a group of its own:
// the program's stop ends the recorder so that the video is finished.
TEST_F(IOSTest, AnInterruptedRunFinishesItsVideo) {
  testsupport::TempDir dir;
  sim_.SetScreen("home", AxTree({AxElement("Window", "", 0, 0, 390, 844)}));
  dir.Write("flows.json", std::string(R"({"app": {"ios": ")") + kApp + R"("}, "flows": [{"name": "stuck",
    "record": "mp4", "steps": [{"waitFor": "Never shown", "timeout": 300000}]}]})");
  base::Command c;
  c.program = BRINDLECAST_BIN;
  c.args = {"--platform", "ios", "--spec", "flows.json", "--out", "out"};
  c.dir = dir.path();
  c.env = base::EnvironWith(sim_.Env());
  c.err = base::Stdio::Pipe();
  auto p = base::Process::Start(c);
  ASSERT_TRUE(p) << p.error().message();
  const std::string video = dir.Join("out/stuck.mp4");
  std::string asked;  // the path as the recorder was given it
  const bool recording = testsupport::WaitUntil(
      [&] {
        auto calls = sim_.CallsStarting("xcrun", {"simctl", "io"});
        if (!calls.empty()) asked = calls[0].args.back();
        return !asked.empty() && sim_.Recording(asked);
      },
      std::chrono::seconds(60));
  auto err_of = [&] {
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(p->fd(base::Process::Stream::kErr), buf, sizeof buf)) > 0;) err.append(buf, n);
    return err;
  };
  if (!recording) p->Terminate(std::chrono::seconds(5));
  ASSERT_TRUE(recording) << err_of();
  ASSERT_TRUE(p->SignalProcess(SIGINT));
  auto st = p->WaitFor(std::chrono::seconds(60));
  if (!st) p->Terminate(std::chrono::seconds(5));
  ASSERT_TRUE(st) << "the program did not end";
  const std::string err = err_of();
  EXPECT_EQ(st->code, 130) << st->ToString() << "\n" << err;
  EXPECT_NE(err.find("brindlecast: stopped by interrupt\n"), std::string::npos) << err;
  EXPECT_FALSE(sim_.Recording(asked)) << "the recorder still runs";
  EXPECT_TRUE(Playable(video));
}

}  // namespace
}  // namespace quenlor::brindlecast
