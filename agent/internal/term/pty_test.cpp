// Real pseudo-terminals running real programs.
#include "agent/internal/term/pty.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/term/proc.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::term {
namespace {

using namespace std::chrono_literals;

// Reads everything the terminal prints on a thread of its own.
class Reader {
 public:
  explicit Reader(std::shared_ptr<PTY> p) : p_(std::move(p)) {
    t_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = p_->Read(buf);
        if (!n) break;
        std::lock_guard lk(mu_);
        got_.append(buf, *n);
      }
      done_ = true;
    });
  }
  ~Reader() {
    (void)p_->Close();
    t_.join();
  }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  bool WaitFor(const std::string& s) {
    return testsupport::WaitUntil([&] { return Got().find(s) != std::string::npos; });
  }
  bool Ended() { return testsupport::WaitUntil([&] { return done_.load(); }); }

 private:
  std::shared_ptr<PTY> p_;
  std::mutex mu_;
  std::string got_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

TEST(PTY, RunsAProgramInTheFolderAtTheSizeWithTheTerminalEnvironment) {
  testsupport::TempDir dir;
  auto p = StartEnv("bash", {"-c", "stty size; pwd; echo \"$TERM $EXTRA\"; read -r line; echo \"got:$line\""},
                    dir.path(), 0, 0, {"EXTRA=yes"});
  ASSERT_TRUE(p) << p.error().message();
  Reader r(*p);
  ASSERT_TRUE(r.WaitFor("24 80"));
  ASSERT_TRUE(r.WaitFor(dir.path()));
  ASSERT_TRUE(r.WaitFor("xterm-256color yes"));
  ASSERT_TRUE((*p)->Write("hello\n"));
  ASSERT_TRUE(r.WaitFor("got:hello"));
  EXPECT_TRUE((*p)->Done().WaitFor(10s));
  EXPECT_TRUE(r.Ended());
}

TEST(PTY, ResizeReachesTheProgram) {
  auto p = Start("bash", {"-c", "read -r; stty size"}, "", 100, 30);
  ASSERT_TRUE(p);
  Reader r(*p);
  ASSERT_TRUE((*p)->Resize(132, 43));
  ASSERT_TRUE((*p)->Write("\n"));
  EXPECT_TRUE(r.WaitFor("43 132"));
}

TEST(PTY, StartFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    std::string command, cwd, want;
  };
  const Case cases[] = {
      {"unknown program", "quenlor-no-such-program", "", "start quenlor-no-such-program: executable file not found in $PATH"},
      {"missing folder", "sh", "/nonexistent/folder", "start /bin/sh: chdir /nonexistent/folder: "},
      {"not executable", "/etc/hostname", "", "start /etc/hostname: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(c.command, {}, c.cwd, 80, 24);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::HasPrefix(p.error().message(), c.want)) << p.error().message();
  }
}

TEST(PTY, ForegroundProgramFollowsTheJob) {
  auto p = Start("bash", {"--norc", "--noprofile", "-i"}, "", 80, 24);
  ASSERT_TRUE(p);
  Reader r(*p);
  ASSERT_TRUE((*p)->Write("echo ready\n"));
  ASSERT_TRUE(r.WaitFor("ready\r\n"));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    Foreground fg = (*p)->ForegroundProgram();
    return fg.known && !fg.busy && fg.name.empty();
  }));
  ASSERT_TRUE((*p)->Write("sleep 30\n"));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    Foreground fg = (*p)->ForegroundProgram();
    return fg.known && fg.busy && fg.name == "sleep";
  }));
  // A background job is not in the foreground.
  ASSERT_TRUE((*p)->Write("\x03sleep 31 & echo bg\n"));
  ASSERT_TRUE(r.WaitFor("bg\r\n"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !(*p)->ForegroundProgram().busy; }));
}

TEST(PTY, ForegroundSeesThroughANonInteractiveShell) {
  auto p = Start("bash", {"-c", "sleep 30; true"}, "", 80, 24);
  ASSERT_TRUE(p);
  Reader r(*p);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (*p)->ForegroundProgram().name == "sleep"; }));
}

TEST(PTY, CloseEndsTheWholeTree) {
  // The background sleep sits in a process group of its own and ignores
  // the hang-up; the shell ignores both polite signals.
  auto p = Start("bash", {"-c", "trap '' HUP TERM; (trap '' HUP TERM; exec sleep 1000) & echo pid:$!; wait"}, "",
                 80, 24);
  ASSERT_TRUE(p);
  Reader r(*p);
  ASSERT_TRUE(r.WaitFor("\r\n"));
  std::string got = r.Got();
  size_t at = got.find("pid:");
  ASSERT_NE(at, std::string::npos);
  auto pid = base::ParseInt(base::TrimSpace(got.substr(at + 4)));
  ASSERT_TRUE(pid);
  EXPECT_TRUE((*p)->Close());
  EXPECT_TRUE((*p)->Done().WaitFor(10s));
  // The sleep is killed (it may linger as a zombie of init for a moment).
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto st = ReadProcStat(static_cast<pid_t>(*pid));
    return !st || st->comm != "sleep" || kill(static_cast<pid_t>(*pid), 0) != 0;
  }));
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE((*p)->Close()) << "a second close returns the first result";
  EXPECT_FALSE((*p)->Write("x"));
}

}  // namespace
}  // namespace quenlor::term
