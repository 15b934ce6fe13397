// Real pseudo-terminals running real programs.
#include "agent/internal/term/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/internal/term/proc.h"
#include "pkg/base/file.h"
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

TEST(PTY, AFolderOnThePathIsNoProgram) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("quenlor-folder-prog")));
  auto p = StartEnv("quenlor-folder-prog", {}, "", 80, 24, {"PATH=" + dir.path()});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "start quenlor-folder-prog: executable file not found in $PATH");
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
  // the hang-up; the shell ignores both polite signals, so Close kills it
  // once the (here short) grace has passed.
  PTYOptions opts;
  opts.close_grace = 100ms;
  auto p = StartEnv("bash", {"-c", "trap '' HUP TERM; (trap '' HUP TERM; exec sleep 1000) & echo pid:$!; wait"}, "",
                    80, 24, {}, opts);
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
  // The sleep is killed: gone, or a zombie that init has yet to reap.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto st = ReadProcStat(static_cast<pid_t>(*pid));
    if (!st || st->comm != "sleep" || kill(static_cast<pid_t>(*pid), 0) != 0) return true;
    auto text = base::ReadFile("/proc/" + std::to_string(*pid) + "/stat");
    size_t paren = text ? text->rfind(')') : std::string::npos;
    return paren != std::string::npos && paren + 2 < text->size() && (*text)[paren + 2] == 'Z';
  }));
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE((*p)->Close()) << "a second close returns the first result";
  EXPECT_FALSE((*p)->Write("x"));
}

// A paste into a program that does not read: the write gives up after the
// limit, later writes give up at once, and input flows again once the
// program reads.
TEST(PTY, WritesToAProgramThatDoesNotReadGiveUp) {
  testsupport::TempDir dir;
  const std::string go = dir.Join("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  PTYOptions opts;
  opts.write_timeout = 300ms;
  auto p = StartEnv("sh", {"-c", "stty raw -echo; echo ready; read x < " + go + "; exec cat"}, "", 80, 24, {}, opts);
  ASSERT_TRUE(p) << p.error().message();
  Reader r(*p);
  ASSERT_TRUE(r.WaitFor("ready"));

  auto paste = std::async(std::launch::async, [&] { return (*p)->Write(std::string(1u << 20, 'x')); });
  if (paste.wait_for(10s) != std::future_status::ready) {
    (void)(*p)->Close();  // wakes the write
    FAIL() << "the write never gave up";
  }
  auto first = paste.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kNotReading);

  // Each waiting the limit again would take 6 s.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto again = (*p)->Write("more");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kNotReading);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // The program starts reading.
  int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (*p)->Write("flowing-again").has_value(); }));
  EXPECT_TRUE(r.WaitFor("flowing-again"));
}

}  // namespace
}  // namespace quenlor::term
