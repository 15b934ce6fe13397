#include "agent/internal/proctree/proctree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::proctree {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// Collects what a command prints; safe to read from the test thread.
struct Sink {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
  /// The first line as a pid, once it is there.
  pid_t FirstPid() {
    pid_t pid = 0;
    WaitUntil([&] {
      std::string t = Get();
      auto nl = t.find('\n');
      if (nl == std::string::npos) return false;
      pid = static_cast<pid_t>(base::ParseInt(t.substr(0, nl)).value_or(0));
      return true;
    });
    return pid;
  }
};

Command Sh(const std::string& script) {
  Command c;
  c.process.program = "sh";
  c.process.args = {"-c", script};
  return c;
}

TEST(ProctreeTest, RunReportsExitAndOutput) {
  Sink out, err;
  Command c = Sh("echo out; echo err >&2; exit 3");
  c.process.out = base::Stdio::Pipe();
  c.process.err = base::Stdio::Pipe();
  c.on_stdout = out.Fn();
  c.on_stderr = err.Fn();
  auto st = proctree::Run(std::move(c));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->ToString(), "exit status 3");
  EXPECT_EQ(out.Get(), "out\n");
  EXPECT_EQ(err.Get(), "err\n");
}

TEST(ProctreeTest, StartErrors) {
  Command missing;
  missing.process.program = "quenlor-no-such-program";
  auto r = proctree::Run(std::move(missing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec \"quenlor-no-such-program\": no such file or directory");

  // Already cancelled: nothing is started.
  TempDir tmp;
  Command late = Sh("touch " + base::ShellQuote(tmp.Join("ran")));
  late.stop.Raise();
  auto t = Tree::Start(std::move(late));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is("canceled"));
  EXPECT_FALSE(base::FileExists(tmp.Join("ran")));
}

TEST(ProctreeTest, CancelEndsTheShellAndItsChild) {
  Sink out;
  Command c = Sh("sleep 100 & echo $!; wait");
  c.process.out = base::Stdio::Pipe();
  c.on_stdout = out.Fn();
  base::Stop stop = c.stop;
  auto t = Tree::Start(std::move(c));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  pid_t child = out.FirstPid();
  ASSERT_TRUE(procalive::Alive(child));

  stop.Raise();
  auto st = t->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->ToString(), "signal: killed");
  EXPECT_TRUE(t->canceled());
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(child); }));
}

TEST(ProctreeTest, CancelAfterTheCommandEndedLeavesDescendantsAlone) {
  // The child outlives the shell, blocked opening a fifo; once the fifo is
  // opened for writing it records that it still ran.
  TempDir tmp;
  std::string fifo = tmp.Join("fifo"), mark = tmp.Join("mark");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Sink out;
  Command c = Sh("(read x < " + base::ShellQuote(fifo) + "; echo \"$x\" > " + base::ShellQuote(mark) +
                 ") >/dev/null 2>&1 & echo $!");
  c.process.out = base::Stdio::Pipe();
  c.on_stdout = out.Fn();
  base::Stop stop = c.stop;
  auto t = Tree::Start(std::move(c));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto st = t->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->ok());
  pid_t child = out.FirstPid();
  ASSERT_TRUE(procalive::Alive(child));

  stop.Raise();  // runs the cancel on this thread, so it is over when Raise returns

  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << "the child no longer reads the fifo";
  ASSERT_EQ(write(fd, "alive\n", 6), 6);
  close(fd);
  EXPECT_TRUE(WaitUntil([&] { return base::ReadFile(mark).value_or("") == "alive\n"; }));
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(child); }));
}

TEST(ProctreeTest, WaitIsBoundedWhenADescendantHoldsTheOutput) {
  Sink out;
  Command c = Sh("sleep 100 & echo $!");
  c.process.out = base::Stdio::Pipe();
  c.on_stdout = out.Fn();
  auto st = proctree::Run(std::move(c));
  pid_t child = out.FirstPid();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is("wait_delay"));
  EXPECT_EQ(st.error().message(), "\"sh\": output still open 3s after the process ended");
  // Not ours to end any more: the job closed with the shell.
  EXPECT_TRUE(procalive::Alive(child));
  kill(child, SIGKILL);
}

TEST(ProctreeTest, DestroyingARunningTreeEndsIt) {
  Sink out;
  Command c = Sh("sleep 100 & echo $!; wait");
  c.process.out = base::Stdio::Pipe();
  c.on_stdout = out.Fn();
  pid_t leader, child;
  {
    auto t = Tree::Start(std::move(c));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    leader = t->pid();
    child = out.FirstPid();
  }
  EXPECT_FALSE(procalive::Alive(leader));
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(child); }));
}

}  // namespace
}  // namespace quenlor::proctree
