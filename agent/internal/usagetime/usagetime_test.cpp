// The tracker on an injected clock with fake sources, and the project names,
// ids and types over fixture folders.
#include "agent/internal/usagetime/usagetime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testsupport/tempdir.h"

namespace quenlor::usagetime {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Time = std::chrono::steady_clock::time_point;

// Time moves only when the test says; Advance returns once the tracker has
// handled the tick and waits again.
class FakeClock : public Clock {
 public:
  Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool WaitUntil(const base::Stop& stop, Time t) override {
    auto wake = stop.OnRaise([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(l, [&] { return now_ >= t || stop.Raised(); });
    return stop.Raised();
  }
  void AwaitWaiting() {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return waits_ > 0; }));
  }
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    const int before = waits_;
    now_ += d;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return waits_ > before; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_{};
  int waits_ = 0;
};

struct Sent {
  std::string name;
  telemetry::Props props;
  double value;
};

struct Harness {
  TempDir t;
  FakeClock clock;
  std::mutex mu;
  std::vector<Activity> now;  // what the source reports, guarded by mu
  std::vector<Sent> sent;     // guarded by mu
  base::Stop stop;
  std::thread runner;

  void Start(std::chrono::nanoseconds tick = 0ns, std::vector<std::function<std::vector<Activity>()>> more = {}) {
    Options o;
    o.Root = [this] { return t.Join("root"); };
    o.Host = "desktop";
    o.Sources.push_back([this] {
      std::lock_guard l(mu);
      return now;
    });
    for (auto& s : more) o.Sources.push_back(std::move(s));
    o.Tick = tick;
    o.Report = [this](std::string_view name, telemetry::Props props, double value) {
      std::lock_guard l(mu);
      sent.push_back({std::string(name), std::move(props), value});
    };
    o.clock = &clock;
    runner = std::thread([this, o = std::move(o)]() mutable { Tracker(std::move(o)).Run(stop); });
    clock.AwaitWaiting();
  }
  void Set(std::vector<Activity> a) {
    std::lock_guard l(mu);
    now = std::move(a);
  }
  std::vector<Sent> Take() {
    std::lock_guard l(mu);
    return std::exchange(sent, {});
  }
  void Stop() {
    stop.Raise();
    runner.join();
  }
  ~Harness() {
    if (runner.joinable()) Stop();
  }
};

telemetry::Props props(std::string project, int64_t ai, int64_t run, std::string types = "") {
  telemetry::Props p{{"host", "desktop"}, {"ai_s", ai}, {"run_s", run}};
  if (!project.empty()) p["project"] = ProjectID(project);
  if (!types.empty()) p["types"] = types;
  return p;
}

TEST(WorkTime, SamplesEachTickAndReportsEveryQuarterHour) {
  Harness h;
  // An Expo app with a web app in a second target.
  h.t.Write("root/shop/package.json", R"({"dependencies":{"expo":"~51.0.0"}})");
  h.t.Write("root/shop/apps/web/package.json", R"({"scripts":{"dev":"vite"}})");
  h.Start();
  const std::string root = h.t.Join("root");
  // An assistant in a chat worktree of the project and a terminal in it:
  // the tick counts once for work and once each for ai and run. Work with
  // no folder, outside the root or in a hidden folder goes under no name.
  h.Set({{"ai", root + "/.quenlor/worktrees/shop/chat-1"},
         {"run", root + "/shop/apps/web"},
         {"run", ""},
         {"other", "/elsewhere"},
         {"other", root + "/.cache/x"}});
  for (int i = 0; i < 10; ++i) h.clock.Advance(30s);
  // Only the terminal now; then the computer sleeps two hours, which
  // counts as one tick.
  h.Set({{"run", root + "/shop"}});
  for (int i = 0; i < 19; ++i) h.clock.Advance(30s);
  EXPECT_TRUE(h.Take().empty());
  h.clock.Advance(2h);  // past the quarter hour: the report goes out
  auto sent = h.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "work_time");
  EXPECT_EQ(sent[0].value, 300);  // the empty name: ten ticks
  EXPECT_EQ(sent[0].props, props("", 0, 300));
  EXPECT_EQ(sent[1].value, 900);  // ten ticks, nineteen ticks, the slept tick
  EXPECT_EQ(sent[1].props, props("shop", 300, 900, "phone_app,website"));

  // Nothing is carried over: a quiet quarter hour reports nothing, and the
  // stop reports what the last ticks gathered.
  h.Set({});
  for (int i = 0; i < 30; ++i) h.clock.Advance(30s);
  EXPECT_TRUE(h.Take().empty());
  h.Set({{"ai", root + "/shop"}});
  h.clock.Advance(30s);
  h.Stop();
  sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 30);
  EXPECT_EQ(sent[0].props, props("shop", 30, 0, "phone_app,website"));
}

TEST(WorkTime, DropsShortWorkAndSourcesThatFail) {
  Harness h;
  h.t.Write("root/notes/README.md", "hi");
  h.t.Write("root/notes/.git/HEAD", "ref");
  const std::string root = h.t.Join("root");
  h.Start(400ms, {[]() -> std::vector<Activity> { throw std::runtime_error("broken source"); },
                  [&] { return std::vector<Activity>{{"other", root + "/notes"}}; }});
  h.Set({{"ai", root + "/brief"}});
  h.clock.Advance(400ms);  // 0.4 s each: under a second, never reported
  h.Set({});
  for (int i = 0; i < 2; ++i) h.clock.Advance(400ms);  // notes: 1.2 s, rounded to 1
  h.Stop();
  auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 1);
  EXPECT_EQ(sent[0].props, props("notes", 0, 0, "empty"));
}

TEST(WorkTime, ProjectName) {
  struct Case {
    std::string root, folder, want;
  } cases[] = {
      {"/home/u/Quenlor", "/home/u/Quenlor/app/src", "app"},
      {"/home/u/Quenlor/", "/home/u/Quenlor//app", "app"},
      {"/home/u/Quenlor", "/home/u/Quenlor", ""},
      {"/home/u/Quenlor", "/home/u/QuenlorX/app", ""},
      {"/home/u/Quenlor", "/home/u/quenlor/app", ""},
      {"/home/u/Quenlor", "/home/u/Quenlor/.cache/app", ""},
      {"/home/u/Quenlor", "/home/u/Quenlor/.quenlor/worktrees/app/chat/src", "app"},
      {"", "/anywhere/.quenlor/worktrees/shop/c1", "shop"},
      {"/home/u/Quenlor", "/home/u/Quenlor/a/../b/x", "b"},
      {"/home/u/Quenlor", "", ""},
      {"", "/home/u/Quenlor/app", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectName(c.root, c.folder), c.want) << c.root << " " << c.folder;
}

TEST(WorkTime, ProjectIDIgnoresCaseAndNeverChanges) {
  EXPECT_EQ(ProjectID("MyApp"), ProjectID("myapp"));
  EXPECT_NE(ProjectID("myapp"), ProjectID("myapp2"));
  EXPECT_EQ(ProjectID("myapp").size(), 12u);
  EXPECT_EQ(ProjectID("myapp").find_first_not_of("0123456789abcdef"), std::string::npos);
  // Ids already reported must stay the same in every later version (the
  // value is the SHA-256 of the prefix, a zero byte and "myapp", worked out
  // apart from this code).
  EXPECT_EQ(ProjectID("myapp"), "80091cf1dd6b");
}

TEST(WorkTime, ProjectTypes) {
  TempDir t;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  } cases[] = {
      {"docs-only", {{"README.md", ""}, {"AGENTS.md", ""}, {".git/HEAD", ""}, {"quenlor.json", "{}"}}, "empty"},
      {"nothing-at-all", {}, "empty"},
      {"plain-files", {{"notes.txt", ""}}, "other"},
      {"expo-and-web", {{"package.json", R"({"dependencies":{"expo":"1"}})"}, {"apps/web/index.html", ""}},
       "phone_app,website"},
      {"listed-target",
       {{"quenlor.json", R"({"targets":[{"dir":"/site/"},{"dir":"../out"},{"dir":7}]})"}, {"site/index.html", ""}},
       "website"},
      {"start-script", {{"package.json", R"({"scripts":{"start":"node s.js"}})"}}, "website"},
      {"native-both", {{"Demo.xcodeproj/project.pbxproj", ""}, {"packages/droid/build.gradle", ""}},
       "android_native,ios_native"},
      {"app-in-a-subfolder", {{"mobile/package.json", R"({"dependencies":{"react-native":"1"}})"},
                              {"mobile/ios/x", ""}, {"mobile/README.md", ""}}, "phone_app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t.Join(c.name);
    std::filesystem::create_directories(dir);
    for (const auto& [p, body] : c.files) t.Write(c.name + "/" + p, body);
    EXPECT_EQ(ProjectTypes(dir), c.want);
  }
}

}  // namespace
}  // namespace quenlor::usagetime
