// Test helpers for runs that end when a stop is raised: a stand-in tool
// that starts a long-lived child, and a run that raises the stop once the
// child is there and checks that the tool and its child are gone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

// Ended: no such process, or one that ended and waits to be reaped by
// whoever adopted it.
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The body of a tool that notes its own id and its child's, then waits for
// the child, a long sleep that also holds its output open.
inline std::string SleeperBody(const TempDir& dir) {
  return "echo $$ > " + base::ShellQuote(dir.Join("pid")) + "\nsleep 120 &\necho $! > " +
         base::ShellQuote(dir.Join("child")) + "\nwait\n";
}

inline pid_t ReadPid(const TempDir& dir, const std::string& name) {
  auto text = base::ReadFile(dir.Join(name));
  if (!text || !text->ends_with('\n')) return 0;
  return static_cast<pid_t>(std::atoi(text->c_str()));
}

// Runs run on a thread, raises the stop once the tool has started its
// child, and gives run's outcome once it has returned; the tool and its
// child are gone by then.
inline base::Status RunThenStop(const TempDir& dir, const base::Stop& stop, const std::function<base::Status()>& run) {
  std::atomic<bool> done{false};
  base::Status outcome;
  std::thread t([&] {
    outcome = run();
    done = true;
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ReadPid(dir, "child") != 0; }, std::chrono::seconds(60)));
  const pid_t pid = ReadPid(dir, "pid"), child = ReadPid(dir, "child");
  stop.Raise();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
  t.join();
  EXPECT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(child); }, std::chrono::seconds(30)));
  return outcome;
}

}  // namespace quenlor::testsupport
