#include "pkg/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/confine.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

Command Prog(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command Sh(const std::string& script) { return Prog("sh", {"-c", script}); }

Command InDir(Command c, std::string dir) {
  c.dir = std::move(dir);
  return c;
}

/// Runs to the end and returns stdout; fails the test on any error.
std::string Capture(Command c) {
  auto r = RunCapture(std::move(c), 30s);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? r->out : "";
}

bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

/// Reads one line from fd (blocking).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(LookPath, FindsTheFirstExecutableFileInAbsoluteFolders) {
  testsupport::TempDir dir;
  dir.Write("plain/tool", "#!/bin/sh\n");  // not executable
  ASSERT_TRUE(MkdirAll(dir.Join("folder/tool")));
  dir.Write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.Join("bin/tool").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(dir.Join("linked")));
  ASSERT_EQ(::symlink(dir.Join("bin/tool").c_str(), dir.Join("linked/tool").c_str()), 0);
  ASSERT_TRUE(MkdirAll(dir.Join("here")));
  dir.Write("here/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.Join("here/tool").c_str(), 0755), 0);
  // Relative folders would be read from the current folder: make it one
  // that holds the program, to see that they are skipped.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Join("here").c_str()), 0);
  struct {
    std::string name, path;
    std::optional<std::string> want;
  } cases[] = {
      {"tool", dir.Join("plain") + ":" + dir.Join("folder") + ":" + dir.Join("bin"), dir.Join("bin/tool")},
      {"tool", dir.Join("linked") + "::" + dir.Join("bin"), dir.Join("linked/tool")},
      {"tool", dir.Join("bin") + "/", dir.Join("bin/tool")},
      {"tool", dir.Join("plain") + ":" + dir.Join("folder"), std::nullopt},
      {"tool", ".::here:" + dir.Join("plain"), std::nullopt},
      {"tool", "", std::nullopt},
      {"missing", dir.Join("bin"), std::nullopt},
      {"", dir.Join("bin"), std::nullopt},
      {"bin/tool", dir.path(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    EXPECT_EQ(LookPath(c.name, c.path), c.want);
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(LookPath, RelativeFoldersAreLookedInFromHereOnlyWhenAsked) {
  testsupport::TempDir dir;
  dir.Write("here/plain/tool", "#!/bin/sh\n");  // not executable
  dir.Write("here/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.Join("here/tool").c_str(), 0755), 0);
  dir.Write("here/sub/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.Join("here/sub/tool").c_str(), 0755), 0);
  dir.Write("abs/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.Join("abs/tool").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Join("here").c_str()), 0);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  const std::string h = here;
  struct {
    std::string name, path;
    RelativeDirs relative;
    std::optional<std::string> want;
    int why;  ///< when nothing is found
  } cases[] = {
      {"tool", "sub:" + dir.Join("abs"), RelativeDirs::kFromHere, h + "/sub/tool", 0},
      {"tool", "sub:" + dir.Join("abs"), RelativeDirs::kSkip, dir.Join("abs/tool"), 0},
      {"tool", ":" + dir.Join("abs"), RelativeDirs::kFromHere, h + "/./tool", 0},
      {"tool", "plain", RelativeDirs::kFromHere, std::nullopt, EACCES},
      {"tool", "plain:sub", RelativeDirs::kFromHere, h + "/sub/tool", 0},
      {"tool", "plain", RelativeDirs::kSkip, std::nullopt, ENOENT},
      {"tool", "", RelativeDirs::kFromHere, std::nullopt, ENOENT},
      {"sub/tool", ".", RelativeDirs::kFromHere, std::nullopt, ENOENT},
      {"missing", ".:sub", RelativeDirs::kFromHere, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    int why = 0;
    EXPECT_EQ(LookPath(c.name, c.path, c.relative, &why), c.want);
    if (!c.want) {
      EXPECT_EQ(why, c.why);
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(EnvPath, IsTheFirstEntryNamedExactlyPath) {
  struct {
    std::vector<std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{"HOME=/h", "PATH=/a:/b", "PATH=/c"}, "/a:/b"},
      {{"Path=/a", "path=/b", "PATHS=/c", "XPATH=/d"}, std::nullopt},
      {{"Path=/a", "PATH="}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvPath(c.env), c.want);
}

TEST(ProcessTest, ExitStatuses) {
  struct Case {
    std::string script;
    int code, signal;
    bool ok;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, true, "exit status 0"},
      {"exit 3", 3, 0, false, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, false, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, false, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto st = p->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->ok(), c.ok);
    EXPECT_EQ(st->ToString(), c.text);
    // Waiting again gives the same answer and signalling is refused.
    EXPECT_EQ(p->TryWait()->ToString(), c.text);
    EXPECT_TRUE(!p->Signal(SIGTERM) && p->Signal(SIGTERM).error().Is("done"));
  }
}

TEST(ProcessTest, PipesCarryDataBothWays) {
  Command c;
  c.program = "cat";
  c.in = Stdio::Pipe();
  c.out = Stdio::Pipe();
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(write(p->fd(Process::Stream::kIn), "hello\n", 6), 6);
  EXPECT_EQ(ReadLine(p->fd(Process::Stream::kOut)), "hello");
  EXPECT_EQ(p->fd(Process::Stream::kErr), -1);
  p->CloseFd(Process::Stream::kIn);  // cat ends at end-of-file
  EXPECT_TRUE(p->Wait()->ok());
}

TEST(ProcessTest, StartFailuresAreClearAndLeaveNothingBehind) {
  TempDir tmp;
  std::string not_exec = tmp.Write("plain", "#!/bin/sh\n");
  // A folder no other program can make meanwhile (a test elsewhere may have
  // made "/nonexistent" its home).
  const std::string missing = tmp.Join("missing");
  struct Case {
    Command cmd;
    std::string want;
    bool exec;  // of kind "exec": the program could not be run
  } cases[] = {
      {Prog("quenlor-no-such-program"), "exec \"quenlor-no-such-program\": no such file or directory", true},
      {Prog(missing + "/prog"), "exec \"" + missing + "/prog\": no such file or directory", true},
      {Prog(not_exec), "exec \"" + not_exec + "\": permission denied", true},
      {InDir(Prog("sh"), missing), "chdir " + missing + ": no such file or directory", false},
      {Prog(""), "exec: no command", false},
  };
  int fds_before = CountOpenFds();
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.cmd.out = Stdio::Pipe();
    c.cmd.err = Stdio::Pipe();
    auto p = Process::Start(c.cmd);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_EQ(p.error().Is("exec"), c.exec);
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
  int st;
  EXPECT_LE(waitpid(-1, &st, WNOHANG), 0) << "a failed start left a zombie";
}

TEST(ProcessTest, EnvironmentAndFolder) {
  TempDir tmp;
  Command c = Sh("echo \"$QUENLOR_PROC_A|$QUENLOR_PROC_B\"; pwd");
  c.program = "/bin/sh";
  c.env = std::vector<std::string>{"QUENLOR_PROC_A=given"};
  c.dir = tmp.path();
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(Capture(c), "given|\n" + std::string(real) + "\n");

  // Without env ours is inherited; a program name is found on the env's PATH.
  setenv("QUENLOR_PROC_B", "inherited", 1);
  EXPECT_EQ(Capture(Sh("echo \"$QUENLOR_PROC_A|$QUENLOR_PROC_B\"")), "|inherited\n");
  unsetenv("QUENLOR_PROC_B");
  std::string tool = tmp.Write("bin/quenlor-tool", "#!/bin/sh\necho tool ran\n");
  chmod(tool.c_str(), 0755);
  Command t = Prog("quenlor-tool");
  t.env = std::vector<std::string>{"PATH=" + tmp.Join("bin")};
  EXPECT_EQ(Capture(t), "tool ran\n");
}

TEST(ProcessTest, FolderDescriptorIsWhereTheProgramStarts) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Join("checked").c_str(), 0700), 0);
  int fd = open(tmp.Join("checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another folder takes the checked one's name after the check.
  ASSERT_EQ(rename(tmp.Join("checked").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(mkdir(tmp.Join("checked").c_str(), 0700), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.Join("moved").c_str(), real), nullptr);
  Command c = InDir(Sh("pwd -P"), tmp.Join("checked"));
  c.dir_fd = fd;
  EXPECT_EQ(Capture(c), std::string(real) + "\n");
  close(fd);

  // A descriptor that holds no folder fails the start, naming dir.
  int file = open(tmp.Write("plain", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  Command bad = InDir(Sh("true"), "/the/named/folder");
  bad.dir_fd = file;
  auto r = Process::Start(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("chdir /the/named/folder"), std::string::npos) << r.error().message();
  close(file);
}

TEST(ProcessTest, AConfinedChildChangesFilesOnlyInTheFoldersItWasGiven) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Join("given").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.Join("other").c_str(), 0700), 0);
  tmp.Write("other/kept", "kept");
  Fd given(open(tmp.Join("given").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd null(open("/dev/null", O_PATH | O_CLOEXEC));
  ASSERT_TRUE(given.valid() && null.valid());
  const int dirs[] = {given.get()};
  const int files[] = {null.get()};
  auto ruleset = WriteConfinement(dirs, files);
  ASSERT_TRUE(ruleset) << ruleset.error().message();
  if (!ruleset->valid()) GTEST_SKIP() << "this kernel offers no Landlock";

  // The given folder goes by another name now, and its old name leads to
  // the other folder: the permission went with the folder.
  ASSERT_EQ(rename(tmp.Join("given").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Join("other").c_str(), tmp.Join("given").c_str()), 0);
  struct Case {
    const char* what;
    std::string script;
    bool allowed;
  } cases[] = {
      {"a new file in the given folder", "echo x > " + ShellQuote(tmp.Join("moved/new")), true},
      {"a folder in it, and a file there", "mkdir " + ShellQuote(tmp.Join("moved/d")) + " && echo x > " +
                                               ShellQuote(tmp.Join("moved/d/f")), true},
      {"the null device", "echo x > /dev/null", true},
      {"a file through the old name", "echo x > " + ShellQuote(tmp.Join("given/new")), false},
      {"a file in the other folder", "echo x > " + ShellQuote(tmp.Join("other/new")), false},
      {"a file there truncated", ": > " + ShellQuote(tmp.Join("other/kept")), false},
      {"a file there removed", "rm " + ShellQuote(tmp.Join("other/kept")), false},
      {"a file moved out", "mv " + ShellQuote(tmp.Join("moved/new")) + " " + ShellQuote(tmp.Join("other/new")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd = Sh(c.script);
    cmd.write_confinement = ruleset->get();
    auto r = RunCapture(std::move(cmd), 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.ok(), c.allowed) << r->err;
  }
  EXPECT_EQ(ReadFile(tmp.Join("other/kept")).value_or(""), "kept");
  EXPECT_FALSE(FileExists(tmp.Join("other/new")));
  EXPECT_TRUE(FileExists(tmp.Join("moved/d/f")));
  // This process itself is not held to it.
  tmp.Write("other/mine", "x");
}

TEST(ProcessTest, ChildStartsWithCleanSignalsAndNoStrayFds) {
  // Block SIGTERM and ignore SIGINT here, as the daemon does; leak an fd.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, old_int{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // no close-on-exec on purpose

  std::string status = Capture(Prog("cat", {"/proc/self/status"}));
  std::string fds = Capture(Prog("ls", {"/proc/self/fd"}));

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  close(leak[0]);
  close(leak[1]);

  std::istringstream lines(status);
  std::string blocked, ignored;
  for (std::string line; std::getline(lines, line);) {
    if (HasPrefix(line, "SigBlk:")) blocked = TrimSpace(line.substr(7));
    if (HasPrefix(line, "SigIgn:")) ignored = TrimSpace(line.substr(7));
  }
  // glibc keeps signals 32 and 33 for itself: whatever our own parent left
  // on them cannot be changed by us, so they are left out of the check.
  const unsigned long long reserved = (1ull << (32 - 1)) | (1ull << (33 - 1));
  auto mask = [&](const std::string& hex) { return std::stoull(hex, nullptr, 16) & ~reserved; };
  EXPECT_EQ(mask(blocked), 0u) << blocked;
  EXPECT_EQ(mask(ignored), 0u) << ignored;
  // 0, 1, 2 and the folder ls itself opened.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(ProcessTest, APassedDescriptorIsTheChildsFdThreeAndNothingElseLeaks) {
  // The passed end may sit anywhere in our table, on a standard fd's number
  // or on 3 itself: the child always finds it as fd 3, writable, and nothing
  // more of ours beside it.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int stray[2];
  ASSERT_EQ(pipe(stray), 0);  // no close-on-exec on purpose
  Command c = Sh("echo via3 >&3; ls /proc/self/fd");
  c.out = Stdio::Pipe();
  c.pass_fd = p[1];
  auto proc = Process::Start(c);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  close(p[1]);
  EXPECT_EQ(ReadLine(p[0]), "via3");
  std::string listed;
  char buf[256];
  for (ssize_t n; (n = read(proc->fd(Process::Stream::kOut), buf, sizeof buf)) > 0;) listed.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(proc->Wait()->ok());
  // 0, 1, 2, the passed one and the folder ls itself opened.
  EXPECT_EQ(listed, "0\n1\n2\n3\n4\n");
  close(p[0]);
  close(stray[0]);
  close(stray[1]);
}

TEST(ProcessTest, SignalReachesTheWholeGroup) {
  Command c = Sh("sleep 100 & echo $!; sleep 100");
  c.out = Stdio::Pipe();
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->pgid(), p->pid());
  auto child = ParseInt(ReadLine(p->fd(Process::Stream::kOut)));
  ASSERT_TRUE(child.has_value());
  pid_t grandchild = static_cast<pid_t>(*child);
  ASSERT_TRUE(Running(grandchild));

  ExitStatus st = p->Terminate(10s);
  EXPECT_EQ(st.ToString(), "signal: terminated");
  EXPECT_TRUE(WaitUntil([&] { return !Running(grandchild); }));
}

TEST(ProcessTest, TerminateEscalatesToKill) {
  Command c = Sh("trap '' TERM; echo ready; exec sleep 100");
  c.out = Stdio::Pipe();
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(ReadLine(p->fd(Process::Stream::kOut)), "ready");
  EXPECT_FALSE(p->WaitFor(10ms).has_value());
  EXPECT_EQ(p->Terminate(100ms).ToString(), "signal: killed");
}

TEST(ProcessTest, DieWithParentFollowsTheStartingThread) {
  std::optional<Process> p;
  std::thread([&] {
    Command c = Prog("sleep", {"100"});
    c.die_with_parent = true;
    auto started = Process::Start(c);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    p.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(p.has_value());
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ToString(), "signal: killed");
}

TEST(RunCaptureTest, ReadsBothStreamsWithoutDeadlock) {
  // Each stream gets far more than a pipe holds before the other is written.
  auto r = RunCapture(Sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo end; exit 4"), 30s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out.size(), 300004u);
  EXPECT_EQ(r->err.size(), 200000u);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_FALSE(r->truncated);

  auto cut = RunCapture(Sh("printf 'ab\\303\\251cd'; head -c 100000 /dev/zero"), 30s, nullptr, 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->out, "ab");  // "é" does not fit whole
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(cut->status.ok());
}

TEST(RunCaptureTest, TimeoutAndStopKillTheGroup) {
  TempDir tmp;
  std::string pidfile = tmp.Join("pid");
  Command c = Sh("sleep 100 & echo $! > " + ShellQuote(pidfile) + "; wait");
  auto r = RunCapture(c, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is("timeout"));
  EXPECT_EQ(r.error().message(), "\"sh\" timed out after 200ms");
  auto child = ParseInt(TrimSpace(ReadFile(pidfile).value_or("")));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(WaitUntil([&] { return !Running(static_cast<pid_t>(*child)); }));

  Stop stop;
  std::thread raiser([&] {
    WaitUntil([&] { return FileExists(pidfile + "2"); });
    stop.Raise();
  });
  auto s = RunCapture(Sh("echo > " + ShellQuote(pidfile + "2") + "; sleep 100"), 0s, &stop);
  raiser.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is("canceled"));
  EXPECT_EQ(s.error().message(), "\"sh\" canceled");
}

TEST(RunCaptureTest, InputReachesTheProgramOrIsDroppedWithoutHarm) {
  const std::string big(1 << 20, 'x');  // far more than a socket buffer holds
  struct Case {
    const char* name;
    Command cmd;
    std::string input, out;
    int code;
  };
  const Case cases[] = {
      {"read whole", Prog("cat"), big, big, 0},
      {"a few lines", Sh("while read l; do echo \"<$l>\"; done"), "a\nb\n", "<a>\n<b>\n", 0},
      {"never read", Sh("exit 3"), big, "", 3},
      {"read in part", Sh("head -c 5"), big, "xxxxx", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOptions o;
    o.timeout = 60s;
    o.input = c.input;
    auto r = RunCapture(c.cmd, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->status.code, c.code) << r->status.ToString() << " " << r->err;
  }
}

TEST(RunCaptureTest, UntilExitDoesNotWaitForWhatTheProgramLeftRunning) {
  // The background sleep keeps both streams open long after the shell ends.
  CaptureOptions o;
  o.timeout = 60s;
  o.until_exit = true;
  auto r = RunCapture(Sh("sleep 100 & echo $!; echo bye >&2"), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.ok());
  EXPECT_EQ(r->err, "bye\n");
  auto left = ParseInt(TrimSpace(r->out));
  ASSERT_TRUE(left.has_value()) << r->out;
  EXPECT_TRUE(Running(static_cast<pid_t>(*left)));
  kill(static_cast<pid_t>(*left), SIGKILL);
}

TEST(RunCaptureTest, MergedStreamsKeepTheirOrderAndAKilledRunKeepsItsOutput) {
  CaptureOptions o;
  o.timeout = 60s;
  o.merge_stderr = true;
  auto r = RunCapture(Sh("echo a; echo b >&2; echo c; echo d >&2"), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "a\nb\nc\nd\n");
  EXPECT_EQ(r->err, "");

  Output partial;
  o.timeout = 300ms;
  o.partial = &partial;
  auto cut = RunCapture(Sh("echo early >&2; exec sleep 60"), o);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is("timeout"));
  EXPECT_EQ(partial.out, "early\n");
  EXPECT_EQ(partial.status.ToString(), "signal: killed");
}

TEST(RunCaptureTest, KeptOutputGoesWhereTheCommandSendsItAndOnlyErrorsAreRead) {
  TempDir dir;
  const std::string path = dir.Join("out.bin");
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  Command c = Sh("printf 'into the file'; printf 'words' >&2; exit 3");
  c.out = Stdio::Fd(file.get());
  CaptureOptions o;
  o.timeout = 60s;
  o.keep_out = true;
  auto r = RunCapture(c, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "words");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "into the file");

  // The time limit still holds while only standard error is watched.
  Output partial;
  o.timeout = 300ms;
  o.partial = &partial;
  Command hang = Sh("printf 'some' >&2; exec sleep 60");
  hang.out = Stdio::Fd(file.get());
  auto cut = RunCapture(hang, o);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is("timeout"));
  EXPECT_EQ(partial.err, "some");
  EXPECT_EQ(partial.status.ToString(), "signal: killed");
}

}  // namespace
}  // namespace quenlor::base
