#include "pkg/base/driver_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/file.h"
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

TEST(DriverProcess, TheLiveFileNamesAProcessOnlyByAnIntegerFromTwo) {
  testsupport::TempDir dir;
  const struct {
    std::string text;
    std::optional<int> pid;
  } cases[] = {
      {"{\"pid\": 4242, \"app\": \"Notes\"}", 4242},
      {"{\"pid\": 2}", 2},
      {"{\"pid\": 2147483647}", 2147483647},
      {"{\"pid\": 1}", std::nullopt},
      {"{\"pid\": 0}", std::nullopt},
      {"{\"pid\": -7}", std::nullopt},
      {"{\"pid\": 2147483648}", std::nullopt},
      {"{\"pid\": 4242.0}", std::nullopt},
      {"{\"pid\": \"4242\"}", std::nullopt},
      {"[4242]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  const std::string path = dir.Join("desktop-drive.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    auto f = ReadLiveDriveFile(path);
    ASSERT_EQ(f.has_value(), c.pid.has_value());
    if (f) {
      EXPECT_EQ(f->pid, *c.pid);
      EXPECT_EQ(f->text, c.text);
    }
  }
  EXPECT_FALSE(ReadLiveDriveFile(dir.Join("none.json")));
}

}  // namespace
}  // namespace quenlor::base
