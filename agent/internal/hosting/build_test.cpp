// Builds run through the shell in the project folder, their output arriving
// as log lines (long lines in pieces), and a stop ends the whole tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "agent/internal/hosting/build.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// The log lines a build sent, safe to read while it runs.
struct Lines {
  std::mutex mu;
  std::vector<std::string> data;
  bool onlyLogs = true;
  EventFunc Func() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      if (e.Type != "log") onlyLogs = false;
      data.push_back(e.Data);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return data;
  }
};

// Whether the process is gone (or only a zombie waiting for its parent).
bool Gone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(HostingBuild, OutputArrivesLineByLineWithLongLinesInPiecesAndTheExitCode) {
  TempDir dir;
  // 1.5 MiB without a line feed between a line with a carriage return and
  // a last line without a line feed; the environment and standard input
  // are the build's.
  const std::string script =
      "printf 'first\\r\\n'; head -c 1572864 /dev/zero | tr '\\0' x; printf '\\nci=%s color=%s from=%s\\n' "
      "\"$CI\" \"$FORCE_COLOR\" \"$FROM\"; cat; pwd >&2; printf 'last'; exit 3";
  Lines lines;
  auto code = RunBuild(base::Stop(), dir.path(), script, std::vector<std::string>{"FROM=list", "CI=0", "PATH=/usr/bin:/bin"},
                       lines.Func());
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 3);
  const auto got = lines.Get();
  EXPECT_TRUE(lines.onlyLogs);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "first\n");
  EXPECT_EQ(got[1], std::string(1048576, 'x') + "\n");
  EXPECT_EQ(got[2], std::string(524288, 'x') + "\n");
  EXPECT_EQ(got[3], "ci=1 color=0 from=list\n");
  EXPECT_EQ(got[4], std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(got[5], "last\n");
}

TEST(HostingBuild, AStopEndsTheBuildAndWhatItStarted) {
  TempDir dir;
  Lines lines;
  base::Stop stop;
  auto run = std::async(std::launch::async, [&] {
    return RunBuild(stop, dir.path(), "sh -c 'sleep 300' & echo $! > child.pid; echo started; wait", std::nullopt,
                    lines.Func());
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto got = lines.Get();
    return !got.empty() && got[0] == "started\n";
  }));
  auto pidText = base::ReadFile(dir.Join("child.pid"));
  ASSERT_TRUE(pidText.has_value());
  const pid_t child = static_cast<pid_t>(base::ParseInt(base::TrimSpace(*pidText)).value_or(0));
  ASSERT_GT(child, 0);
  stop.Raise();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto code = run.get();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "The build was stopped.");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(child); })) << "pid " << child;
}

TEST(HostingBuild, WhatTheBuildLeftRunningDoesNotHoldItsEndBack) {
  TempDir dir;
  Lines lines;
  auto run = std::async(std::launch::async, [&] {
    return RunBuild(base::Stop(), dir.path(), "sleep 300 & echo built", std::nullopt, lines.Func());
  });
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto code = run.get();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"built\n"});
}

TEST(HostingBuild, AFolderThatCannotBeEnteredIsAnErrorBeforeAnyOutput) {
  TempDir dir;
  Lines lines;
  auto code = RunBuild(base::Stop(), dir.Join("missing"), "echo never", std::nullopt, lines.Func());
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(base::HasPrefix(code.error().message(), "could not start the build: ")) << code.error().message();
  EXPECT_TRUE(lines.Get().empty());
}

}  // namespace
}  // namespace quenlor::hosting
