#include "agent/internal/headless/awake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/headless/headless.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::headless {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto lines = base::Split(base::TrimSpace(*text), '\n');
  if (lines.size() == 1 && lines[0].empty()) lines.clear();
  return lines;
}

bool LastIs(const std::string& path, std::string_view prefix) {
  auto l = Lines(path);
  return !l.empty() && base::HasPrefix(l.back(), prefix);
}

TEST(KeepAwake, FollowsTheModeAndTheBusyReasons) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("platform.log");
  std::atomic<bool> busy{false};
  std::atomic<int> looks{0};
  AwakeOptions o;
  o.platform = StandInPlatform(record);
  o.busy = [&] {
    ++looks;
    return busy ? std::vector<std::string>{"terminal"} : std::vector<std::string>{};
  };
  o.recheck = 20ms;
  KeepAwake awake;
  awake.SetMode("working");
  base::Stop stop;
  std::thread t([&] { awake.Run(stop, o); });

  // Idle: nothing held, however often it looks.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return looks >= 3; }, 30s));
  EXPECT_TRUE(Lines(record).empty());
  busy = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "inhibit sleep:idle "); }, 30s));
  busy = false;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "release"); }, 30s));
  awake.SetMode("always");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "inhibit"); }, 30s));
  awake.SetMode("off");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "release"); }, 30s));
  awake.SetMode("always");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "inhibit"); }, 30s));
  stop.Raise();
  t.join();
  auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "release");
}

TEST(KeepAwake, AModeChangeIsSeenAtOnce) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("platform.log");
  AwakeOptions o;
  o.platform = StandInPlatform(record);
  o.recheck = std::chrono::hours(1);  // only the change can wake it
  KeepAwake awake;
  awake.SetMode("off");
  base::Stop stop;
  std::thread t([&] { awake.Run(stop, o); });
  awake.SetMode("always");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LastIs(record, "inhibit"); }, 30s));
  stop.Raise();
  t.join();
  EXPECT_TRUE(LastIs(record, "release"));
}

TEST(Platform, TheStandInRecordsARestartAndRefusesWithoutARecord) {
  testsupport::TempDir dir;
  ASSERT_TRUE(StandInPlatform(dir.Join("r.log"))->RestartService());
  EXPECT_EQ(Lines(dir.Join("r.log")), std::vector<std::string>{"systemctl --user restart quenlor.service"});
  EXPECT_FALSE(StandInPlatform("")->RestartService());
}

}  // namespace
}  // namespace quenlor::headless
