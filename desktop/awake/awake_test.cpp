#include "desktop/awake/awake.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/testing/session.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::awake {
namespace {

using namespace std::chrono_literals;

// The inhibitors logind holds now, as "what/who/mode" texts.
std::vector<std::string> Inhibitors(const testing::PrivateBus& bus) {
  auto r = bus.Call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "ListInhibitors", nullptr, "(a(ssssuu))");
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  std::vector<std::string> out;
  GVariant* list = g_variant_get_child_value(*r, 0);
  for (gsize i = 0; i < g_variant_n_children(list); i++) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    guint32 uid = 0, pid = 0;
    g_variant_get_child(list, i, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid);
    EXPECT_STRNE(why, "");
    out.push_back(std::string(what) + "/" + who + "/" + mode);
  }
  g_variant_unref(list);
  g_variant_unref(*r);
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kNone = {};
const std::vector<std::string> kSleep = {"sleep/Quenlor/block"};
const std::vector<std::string> kBoth = {"handle-lid-switch/Quenlor/block", "sleep/Quenlor/block"};

settings::DesktopSettings::Deps SettingsIn(const testsupport::TempDir& dir) {
  settings::DesktopSettings::Deps d;
  d.config_dir = [&dir] { return dir.path(); };
  return d;
}

// A sysfs power-supply folder the test writes.
struct PowerFolder {
  testsupport::TempDir dir;
  void Supply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs) const {
    for (const auto& [key, value] : attrs) dir.Write(name + "/" + key, value + "\n");
  }
  // A laptop: its adapter online or not, its battery present.
  void Laptop(bool plugged) const {
    Supply("AC", {{"type", "Mains"}, {"online", plugged ? "1" : "0"}});
    Supply("BAT0", {{"type", "Battery"}, {"present", "1"}, {"scope", "System"}});
  }
};

// Whether fn returns within the deadline (well before the loop's hour).
bool EndsSoon(std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(30s) == std::future_status::ready;
}

// Lets the loop run one pass at a time: after each pass it waits until the
// test asks for the next one.
class Passes {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock lock(mu_);
      done_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || allowed_ >= done_; });
    };
  }
  // Waits until the first pass has ended.
  bool First() { return WaitDone(1); }
  // Lets one more pass run and waits until it has ended.
  bool Next() {
    uint64_t want;
    {
      std::lock_guard lock(mu_);
      allowed_ = done_;
      want = done_ + 1;
      cv_.notify_all();
    }
    return WaitDone(want);
  }
  // Lets every later pass run.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool WaitDone(uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return done_ >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0, allowed_ = 0;
  bool open_ = false;
};

// The desktop settings, a power folder, logind on a private bus and the loop
// on a thread of its own, one pass at a time.
struct Rig {
  explicit Rig(const std::string& bus_address, std::chrono::milliseconds interval = 1ms)
      : records(std::make_shared<testsupport::LogRecords>()) {
    settings.emplace(SettingsIn(config));
    KeepAwake::Deps d;
    d.settings = &*settings;
    d.is_busy = [this] { return busy.load(); };
    d.bus_address = bus_address;
    d.power_supply_dir = power.dir.path();
    d.interval = interval;
    d.after_pass = passes.Hook();
    d.log = base::Logger(records);
    awake = std::make_unique<KeepAwake>(std::move(d));
  }
  ~Rig() { End(); }
  void Start() {
    awake->Start([this](std::function<void()> fn) { loop = std::thread(std::move(fn)); });
  }
  void Set(const std::string& keep_awake, bool lid_closed) {
    ASSERT_TRUE(settings->Update([&](settings::AppSettings& s) {
      s.keep_awake = keep_awake;
      s.awake_lid_closed = lid_closed;
    }));
  }
  void End() {
    passes.Open();
    awake.reset();
    if (loop.joinable()) loop.join();
  }

  testsupport::TempDir config;
  PowerFolder power;
  std::optional<settings::DesktopSettings> settings;
  std::atomic<bool> busy{false};
  std::shared_ptr<testsupport::LogRecords> records;
  Passes passes;
  std::unique_ptr<KeepAwake> awake;
  std::thread loop;
};

struct Logind {
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::Mock> mock;
};

Logind StartLogind() {
  Logind l;
  auto bus = testing::PrivateBus::Start();
  EXPECT_TRUE(bus) << bus.error().message();
  if (!bus) return l;
  l.bus = std::move(*bus);
  auto mock = testing::Mock::Start(*l.bus, "logind", "org.freedesktop.login1");
  EXPECT_TRUE(mock) << mock.error().message();
  if (mock) l.mock = std::move(*mock);
  return l;
}

TEST(KeepAwake, TheSettingAndTheBusyTestDecideWhetherTheComputerStaysAwake) {
  auto logind = StartLogind();
  ASSERT_TRUE(logind.mock);
  const struct {
    const char* keep_awake;
    bool busy;
    bool held;
  } cases[] = {
      {"off", true, false},     {"off", false, false},     {"always", false, true},  {"always", true, true},
      {"working", true, true},  {"working", false, false}, {"", true, true},         {"", false, false},
      {"Always", false, false}, {"OFF", true, true},       {"sometimes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.keep_awake + "\" busy " + (c.busy ? "yes" : "no"));
    Rig rig(logind.bus->address());
    rig.power.Laptop(true);
    rig.Set(c.keep_awake, false);
    rig.busy = c.busy;
    rig.Start();
    ASSERT_TRUE(rig.passes.First());
    EXPECT_EQ(Inhibitors(*logind.bus), c.held ? kSleep : kNone);
    rig.End();
    EXPECT_EQ(Inhibitors(*logind.bus), kNone);  // the object's end released it
  }
}

TEST(KeepAwake, FollowsTheBusyTestAndEndsEverythingOnOff) {
  auto logind = StartLogind();
  ASSERT_TRUE(logind.mock);
  Rig rig(logind.bus->address());
  rig.power.Laptop(true);
  rig.Set("working", true);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  EXPECT_EQ(Inhibitors(*logind.bus), kNone);

  rig.busy = true;  // work begins
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);
  ASSERT_TRUE(rig.passes.Next());  // held, not asked for again
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  rig.busy = false;  // work ends: both go
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kNone);

  rig.Set("always", true);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);
  rig.Set("off", true);  // the first pass that sees "off" ends both
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kNone);

  rig.Set("always", false);  // no lid override without awakeLidClosed
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);
}

TEST(KeepAwake, TheLidOverrideHoldsOnlyOnMainsAndEndsInTheSecondPassOnBattery) {
  auto logind = StartLogind();
  ASSERT_TRUE(logind.mock);
  Rig rig(logind.bus->address());
  rig.power.Laptop(false);  // unplugged when the conditions become true
  rig.Set("always", true);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);

  rig.power.Laptop(true);  // plugged in: applied in the next pass
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  rig.power.Laptop(false);  // unplugged: kept for the first pass on battery
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);
  ASSERT_TRUE(rig.passes.Next());  // restored in the second
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);

  rig.power.Laptop(true);  // plugged in again: applied again
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  // A short trip on battery: one pass unplugged keeps it, and back on mains
  // it was never released.
  rig.power.Laptop(false);
  ASSERT_TRUE(rig.passes.Next());
  rig.power.Laptop(true);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  // The application's exit handling restores the lid-close action alone.
  rig.awake->RestoreLidAction();
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);
}

TEST(KeepAwake, LidAwakeSetSavesTheSettingAndFalseEndsTheOverrideBeforeItReturns) {
  auto logind = StartLogind();
  ASSERT_TRUE(logind.mock);
  Rig rig(logind.bus->address());
  rig.power.Laptop(true);
  rig.Set("always", false);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);

  ASSERT_TRUE(rig.awake->SetLidClosed(true));
  EXPECT_TRUE(rig.settings->Load().awake_lid_closed);
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);  // the loop applies it
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  ASSERT_TRUE(rig.awake->SetLidClosed(false));
  EXPECT_FALSE(rig.settings->Load().awake_lid_closed);
  EXPECT_EQ(Inhibitors(*logind.bus), kSleep);  // before the next pass

  // Switched on again before the loop saw it off: the next pass takes it again.
  ASSERT_TRUE(rig.awake->SetLidClosed(true));
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);

  // A save that fails answers its error and changes nothing.
  // The save cannot put its file in place: a folder holds the name.
  std::filesystem::remove(rig.config.Join("desktop-settings.json"));
  rig.config.Write("desktop-settings.json/x", "");
  auto st = rig.awake->SetLidClosed(false);
  EXPECT_FALSE(st);
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);
}

TEST(KeepAwake, WithoutLogindNothingIsHeldAndTheNextPassAsksAgain) {
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  Rig rig((*bus)->address());
  rig.power.Laptop(true);
  rig.Set("always", true);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  ASSERT_TRUE(rig.passes.Next());
  // Said once, not every pass.
  const char* kUnanswered = "logind holds no inhibitor; asking again in the next pass";
  EXPECT_EQ(rig.records->Count(base::Level::Warn, kUnanswered), 1);

  auto mock = testing::Mock::Start(**bus, "logind", "org.freedesktop.login1");
  ASSERT_TRUE(mock) << mock.error().message();
  EXPECT_EQ(Inhibitors(**bus), kNone);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(**bus), kBoth);
  EXPECT_EQ(rig.records->Count(base::Level::Info, "logind answers again"), 1);

  // logind goes away while both are held, and comes back: taken again.
  ASSERT_TRUE((*mock)->Stop());
  rig.Set("off", true);
  ASSERT_TRUE(rig.passes.Next());
  rig.Set("always", true);
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(rig.records->Count(base::Level::Warn, kUnanswered), 2);
  auto again = testing::Mock::Start(**bus, "logind", "org.freedesktop.login1");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(rig.passes.Next());
  EXPECT_EQ(Inhibitors(**bus), kBoth);
}

TEST(KeepAwake, WithoutABusNothingIsHeldAndTheEndIsNotDelayed) {
  testsupport::TempDir dir;
  Rig rig("unix:path=" + dir.Join("no-bus"), 1h);
  rig.power.Laptop(true);
  rig.Set("always", true);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  rig.passes.Open();  // the loop now waits its hour
  EXPECT_TRUE(EndsSoon([&] { rig.End(); }));
}

TEST(KeepAwake, StopEndsTheLoopsWaitAndReleasesBothAndTheCommandsStillAnswer) {
  auto logind = StartLogind();
  ASSERT_TRUE(logind.mock);
  Rig rig(logind.bus->address(), 1h);
  rig.power.Laptop(true);
  rig.Set("always", true);
  rig.Start();
  ASSERT_TRUE(rig.passes.First());
  EXPECT_EQ(Inhibitors(*logind.bus), kBoth);
  rig.passes.Open();  // the loop now waits its hour
  EXPECT_TRUE(EndsSoon([&] { rig.awake->Stop(); }));
  EXPECT_EQ(Inhibitors(*logind.bus), kNone);

  ASSERT_TRUE(rig.awake->SetLidClosed(false));
  ASSERT_TRUE(rig.awake->SetLidClosed(true));
  EXPECT_TRUE(rig.settings->Load().awake_lid_closed);
  EXPECT_EQ(rig.awake->Info()["platform"], "linux");
  rig.awake->Stop();
  rig.End();
  EXPECT_EQ(Inhibitors(*logind.bus), kNone);
}

TEST(KeepAwake, ALoopPostedAfterTheObjectWentDoesNothing) {
  std::function<void()> task;
  {
    testsupport::TempDir config;
    settings::DesktopSettings desk(SettingsIn(config));
    KeepAwake::Deps d;
    d.settings = &desk;
    d.bus_address = "unix:path=/nonexistent";
    KeepAwake awake(std::move(d));
    awake.Start([&](std::function<void()> fn) { task = std::move(fn); });
  }
  task();  // would touch the object it no longer has
}

TEST(Power, ReadsTheComputersOwnSupplies) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Attrs>> supplies;
    bool on_mains;
    bool has_battery;
  } cases[] = {
      {"no supply at all", {}, true, false},
      {"a desktop's adapter", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, true, false},
      {"a laptop plugged in", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}}}}, true,
       true},
      {"a laptop unplugged",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"present", "1"}}}},
       false,
       true},
      {"a battery without an adapter", {{"BAT1", {{"type", "Battery"}}}}, false, true},
      {"a battery slot left empty",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
       true,
       false},
      {"a mouse's battery is not the computer's",
       {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"present", "1"}}}},
       true,
       false},
      {"a supply without a type", {{"odd", {{"online", "0"}}}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerFolder f;
    for (const auto& [name, attrs] : c.supplies) f.Supply(name, attrs);
    Power p = ReadPower(f.dir.path());
    EXPECT_EQ(p.on_mains, c.on_mains);
    EXPECT_EQ(p.has_battery, c.has_battery);

    testsupport::TempDir config;
    settings::DesktopSettings desk(SettingsIn(config));
    KeepAwake::Deps d;
    d.settings = &desk;
    d.power_supply_dir = f.dir.path();
    KeepAwake awake(std::move(d));
    EXPECT_EQ(awake.Info().dump(), nlohmann::ordered_json({{"platform", "linux"}, {"hasBattery", c.has_battery}}).dump());
  }
  EXPECT_TRUE(ReadPower("/nonexistent/power_supply").on_mains);
}

}  // namespace
}  // namespace quenlor::desktop::awake
