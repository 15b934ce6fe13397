// The Mac player's launcher, built for this system and run for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/spawn.h"
#include "testsupport/tempdir.h"

namespace {

using quenlor::testsupport::TempDir;
using quenlor::testsupport::WaitUntil;

struct Launch {
  pid_t pid = -1;
  std::string err_path;
};

Launch Start(const TempDir& tmp, std::vector<std::string> args, std::vector<std::string> env = {}) {
  Launch l;
  l.err_path = tmp.Join("launcher.err");
  int err_fd = open(l.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out_fd = open(tmp.Join("launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  quenlor::base::SpawnRequest req;
  req.program = QNL_LAUNCH_PATH;
  req.argv = {"qnl-launch"};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/bin:/bin");
  req.env = env;
  req.stdio[1] = out_fd;
  req.stdio[2] = err_fd;
  EXPECT_EQ(quenlor::base::Spawn(req, &l.pid), 0);
  close(err_fd);
  close(out_fd);
  return l;
}

// The launcher's exit status; -1000 - signal when a signal ended it.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1000 - WTERMSIG(status);
  return -1;
}

std::string Read(const std::string& path) {
  auto r = quenlor::base::ReadFile(path);
  return r ? *r : "";
}

// The app's process id once it has written it, else 0.
pid_t AppPid(const std::string& pid_file) {
  pid_t pid = 0;
  EXPECT_TRUE(WaitUntil([&] {
    std::string s = Read(pid_file);
    if (s.empty() || s.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(s));
    return true;
  }, std::chrono::seconds(30)));
  return pid;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(QnlLaunch, WithoutArgumentsPrintsUsage) {
  TempDir tmp;
  Launch l = Start(tmp, {});
  EXPECT_EQ(Wait(l.pid), 2);
  EXPECT_EQ(Read(l.err_path), "usage: qnl-launch <executable> [args...]\n");
}

TEST(QnlLaunch, MissingProgramExits127) {
  TempDir tmp;
  for (std::string program : {tmp.Join("no-such-app"), tmp.path()}) {
    Launch l = Start(tmp, {program});
    EXPECT_EQ(Wait(l.pid), 127) << program;
    EXPECT_TRUE(Read(l.err_path).starts_with("qnl-launch: ")) << Read(l.err_path);
  }
}

TEST(QnlLaunch, PassesArgumentsEnvironmentAndStatus) {
  TempDir tmp;
  std::string out = tmp.Join("args");
  Launch l = Start(tmp,
                   {"/bin/sh", "-c", "printf '%s|' \"$@\" \"$QNL_TEST_VALUE\" > \"$0\"; exit 42", out, "a b",
                    "$(touch pwned)", "line\nbreak", ""},
                   {"QNL_TEST_VALUE=it's here"});
  EXPECT_EQ(Wait(l.pid), 42);
  EXPECT_EQ(Read(out), "a b|$(touch pwned)|line\nbreak||it's here|");
  EXPECT_FALSE(quenlor::base::FileExists("pwned"));

  Launch ok = Start(tmp, {"/bin/true"});
  EXPECT_EQ(Wait(ok.pid), 0);
}

TEST(QnlLaunch, SigtermReachesTheAppAndTheLauncherExits143) {
  TempDir tmp;
  std::string pid_file = tmp.Join("app.pid");
  Launch l = Start(tmp, {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 1000", pid_file});
  pid_t app = AppPid(pid_file);
  ASSERT_GT(app, 0);
  ASSERT_EQ(kill(l.pid, SIGTERM), 0);
  // The launcher itself outlives the signal: it ends normally with the
  // app's fate as its status.
  EXPECT_EQ(Wait(l.pid), 143);
  EXPECT_TRUE(Gone(app));
  if (!Gone(app)) kill(app, SIGKILL);
}

TEST(QnlLaunch, EachPassedSignalReachesTheApp) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& c : cases) {
    TempDir tmp;
    std::string pid_file = tmp.Join("app.pid");
    std::string script = std::string("sleep 1000 & child=$!; ") + "trap 'kill $child; echo " + c.name +
                         " > \"$0.sig\"; exit 7' " + c.name + "; echo $$ > \"$0\"; wait";
    Launch l = Start(tmp, {"/bin/sh", "-c", script, pid_file});
    pid_t app = AppPid(pid_file);
    ASSERT_GT(app, 0);
    ASSERT_EQ(kill(l.pid, c.sig), 0);
    EXPECT_EQ(Wait(l.pid), 7) << c.name;
    EXPECT_EQ(Read(pid_file + ".sig"), std::string(c.name) + "\n");
  }
}

TEST(QnlLaunch, AppKilledBySignalGives128PlusSignal) {
  TempDir tmp;
  Launch l = Start(tmp, {"/bin/sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(Wait(l.pid), 128 + SIGKILL);
}

}  // namespace
