// Every test process runs in a home folder of its own (test_main.cpp).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TestMain, EachTestProcessHasAHomeOfItsOwn) {
  const std::string home = Env("HOME");
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(std::filesystem::path(home).filename().string().starts_with("quenlor-home-")) << home;
  // The temporary folder is the home's own.
  EXPECT_EQ(std::filesystem::temp_directory_path().string(), home + "/tmp");
  if (const passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_NE(home, pw->pw_dir);
  }
  EXPECT_EQ(Env("XDG_CONFIG_HOME"), home + "/.config");
  EXPECT_EQ(Env("XDG_DATA_HOME"), home + "/.local/share");
  EXPECT_EQ(Env("XDG_CACHE_HOME"), home + "/.cache");
  EXPECT_EQ(Env("XDG_STATE_HOME"), home + "/.local/state");
  EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "");
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                        "XDG_RUNTIME_DIR", "TMPDIR"}) {
    EXPECT_TRUE(IsFolder(Env(v))) << v;
  }
}

TEST(TestMain, TheAgentsPrivateFilesGoToARuntimeFolderOfTheTestsOwn) {
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime, Env("HOME") + "/run");
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Where the agent keeps its sockets, locks and scripts.
  auto dir = quenlor::base::PrivateRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, runtime + "/quenlor");
}

// Run only by the test below, as a program of its own: a process started
// in the background that outlives the test.
TEST(TestMain, DISABLED_LeavesAProcessBehind) {
  quenlor::base::Command c;
  c.program = "sh";
  c.args = {"-c", "sleep 600 > /dev/null 2>&1 &"};
  auto r = quenlor::base::RunCapture(c, std::chrono::seconds(30));
  ASSERT_TRUE(r && r->status.ok());
}

// Run only by the test below: temporary folders that are never removed, as
// our test helpers and the browser make them, and one of another program's.
TEST(TestMain, DISABLED_LeavesTemporaryFoldersBehind) {
  for (const char* name : {"quenlor-test-XXXXXX", "org.chromium.Chromium.XXXXXX", "other-XXXXXX"}) {
    std::string path = (std::filesystem::temp_directory_path() / name).string();
    ASSERT_NE(::mkdtemp(path.data()), nullptr) << path;
  }
}

// This program with only the test named, started as CTest starts it: with
// no home of a test around it.
quenlor::base::Result<quenlor::base::Output> RunAlone(const std::string& filter) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!quenlor::base::HasPrefix(*e, "QUENLOR_TEST_HOME=")) env.emplace_back(*e);
  }
  env.emplace_back("QUENLOR_TEST_LEFTOVER_GRACE_MS=200");
  quenlor::base::Command run;
  run.program = "/proc/self/exe";
  run.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
  run.env = env;
  return quenlor::base::RunCapture(run, std::chrono::seconds(60));
}

TEST(TestMain, AProcessLeftBehindFailsTheProgramAndIsEnded) {
  struct Case {
    const char* filter;
    int rc;
  } cases[] = {
      {"TestMain.DISABLED_LeavesAProcessBehind", 1},
      {"TestMain.EachTestProcessHasAHomeOfItsOwn", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = RunAlone(c.filter);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, c.rc) << r->out << r->err;
    const size_t at = r->err.find("  pid ");
    if (c.rc == 0) {
      EXPECT_EQ(at, std::string::npos) << r->err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r->err;
    EXPECT_NE(r->err.find("process(es) started by the tests still running after them"), std::string::npos);
    EXPECT_NE(r->err.find(": sleep 600"), std::string::npos) << r->err;
    const pid_t pid = static_cast<pid_t>(std::strtol(r->err.c_str() + at + 6, nullptr, 10));
    ASSERT_GT(pid, 0);
    // Killed: gone, or a zombie until whoever adopted it reaps it.
    auto ended = [&] {
      std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    };
    EXPECT_TRUE(quenlor::testsupport::WaitUntil(ended, std::chrono::seconds(10))) << "the process left behind still runs";
  }
}

TEST(TestMain, TemporaryFoldersOfOursLeftBehindFailTheProgramAndGo) {
  auto r = RunAlone("TestMain.DISABLED_LeavesTemporaryFoldersBehind");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 1) << r->out << r->err;
  EXPECT_NE(r->err.find("test harness: 2 temporary folder(s) made by the tests still there after them:\n"),
            std::string::npos)
      << r->err;
  EXPECT_EQ(r->err.find("/other-"), std::string::npos) << r->err;
  for (const char* name : {"/tmp/quenlor-test-", "/tmp/org.chromium.Chromium."}) {
    SCOPED_TRACE(name);
    const size_t at = r->err.find(name);
    ASSERT_NE(at, std::string::npos) << r->err;
    const size_t start = r->err.rfind("  ", at);
    ASSERT_NE(start, std::string::npos);
    const std::string path = r->err.substr(start + 2, r->err.find('\n', at) - start - 2);
    // In the program's own home folder, which went with it.
    EXPECT_TRUE(std::filesystem::path(path).parent_path().parent_path().filename().string().starts_with(
        "quenlor-home-"))
        << path;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

}  // namespace
