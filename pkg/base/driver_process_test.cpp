#include "pkg/base/driver_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;

// A copy of Debian's sleep under the given name, waiting for a long time.
struct Sleeper {
  Sleeper(const testsupport::TempDir& dir, const std::string& name) : path(dir.Join(name)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    Command cmd;
    cmd.program = path;
    cmd.args = {"600"};
    auto p = Process::Start(cmd);
    if (p) process = std::make_unique<Process>(std::move(*p));
  }
  ~Sleeper() {
    if (process && !process->TryWait()) process->Terminate(1s);
  }
  std::string path;
  std::unique_ptr<Process> process;
};

TEST(DriverProcess, OnlyAProgramNamedBrindlecastIsTheDriver) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    bool remove;  // the program's file is removed while it runs
    bool driver;
  } cases[] = {
      {"brindlecast", false, true},     {"gone/brindlecast", true, true}, {"brindlecast-old", false, false},
      {"xbrindlecast", false, false},   {"Brindlecast", false, false},    {"brindlecast (deleted)", false, false},
      {"brindlecast.sh", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper s(dir, c.name);
    ASSERT_TRUE(s.process);
    const int pid = s.process->pid();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ProcessExecutable(pid) == s.path; }, 30s))
        << ProcessExecutable(pid).value_or("none");
    if (c.remove) {
      ASSERT_TRUE(std::filesystem::remove(s.path));
      EXPECT_EQ(ProcessExecutable(pid), s.path);
    }
    EXPECT_EQ(IsBrindlecastProcess(pid), c.driver);
  }

  // A driver that has ended and was reaped, this test program, and ids that name no process.
  Sleeper ended(dir, "ended/brindlecast");
  ASSERT_TRUE(ended.process);
  const int ended_pid = ended.process->pid();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return IsBrindlecastProcess(ended_pid); }, 30s));
  ended.process->Terminate(1s);
  for (int pid : {ended_pid, static_cast<int>(::getpid()), 0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(IsBrindlecastProcess(pid));
  }
  EXPECT_EQ(ProcessExecutable(0), std::nullopt);
}

}  // namespace
}  // namespace quenlor::base
