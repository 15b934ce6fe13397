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
  EXPECT_EQ(home.rfind((std::filesystem::temp_directory_path() / "quenlor-home-").string(), 0), 0u) << home;
  if (const passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_NE(home, pw->pw_dir);
  }
  EXPECT_EQ(Env("XDG_CONFIG_HOME"), home + "/.config");
  EXPECT_EQ(Env("XDG_DATA_HOME"), home + "/.local/share");
  EXPECT_EQ(Env("XDG_CACHE_HOME"), home + "/.cache");
  EXPECT_EQ(Env("XDG_STATE_HOME"), home + "/.local/state");
  EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "");
  for (const char* v :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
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
    // Started as CTest starts it: with no home of a test around it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!quenlor::base::HasPrefix(*e, "QUENLOR_TEST_HOME=")) env.emplace_back(*e);
    }
    env.emplace_back("QUENLOR_TEST_LEFTOVER_GRACE_MS=200");
    quenlor::base::Command run;
    run.program = "/proc/self/exe";
    run.args = {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + c.filter};
    run.env = env;
    auto r = quenlor::base::RunCapture(run, std::chrono::seconds(60));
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

}  // namespace
