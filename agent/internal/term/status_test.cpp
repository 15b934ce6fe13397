#include "agent/internal/term/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/term/status_scanner.h"

namespace quenlor::term {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Time = SessionStatus::Time;

TEST(ParseStatusReport, MapsStates) {
  struct Case {
    const char* report;
    const char* want;
  };
  const Case cases[] = {
      {"state=busy", "working"},
      {"s=working", "working"},
      {"s=waiting", "needs_you"},
      {"state=blocked", "needs_you"},
      {"state=NEEDS_INPUT", "needs_you"},
      {"Finished", "done"},
      {"done", "done"},
      {"idle", "idle"},
      {"state=error", "error"},
      {"failed;msg=x", "error"},
      {" state=busy ; tool=claude ", "working"},
      {"busy;state=idle", "idle"},         // a key replaces a bare word
      {"state=idle;busy", "idle"},         // a bare word does not replace a state
      {"state=busy;s=done", "done"},       // the later key wins
      {"idle;busy", "idle"},               // only the first bare word counts
      {"tool=claude;working", "working"},  // other keys are ignored
      {"State=busy", ""},                  // keys are exact
      {"state = busy", ""},
      {"dancing", ""},
      {"", ""},
      {";;;", ""},
      {"state=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(ParseStatusReport(c.report), c.want);
  }
}

TEST(SessionStatus, HandlesReportsAndShellMarks) {
  SessionStatus st;
  st.HandleOSC("7501;state=busy");
  EXPECT_EQ(st.reported, "working");
  st.HandleOSC("0;window title");
  st.HandleOSC("7501x;state=idle");
  EXPECT_EQ(st.reported, "working");
  st.HandleOSC("7501;whatever");
  EXPECT_EQ(st.reported, "");

  EXPECT_FALSE(st.shell_marks);
  st.HandleOSC("133;");
  EXPECT_TRUE(st.shell_marks);
  EXPECT_FALSE(st.cmd_running);
  struct Step {
    const char* payload;
    bool running;
  };
  for (const Step s : {Step{"133;C", true}, Step{"133;B", true}, Step{"133;D;0", false}, Step{"133;C;x", true},
                       Step{"133;A", false}, Step{"1330;C", false}}) {
    SCOPED_TRACE(s.payload);
    st.HandleOSC(s.payload);
    EXPECT_EQ(st.cmd_running, s.running);
  }
}

TEST(IsInteractiveProgram, KnownNamesInAnyCase) {
  for (const char* name : {"claude", "cursor-agent", "vim", "bash", "PowerShell", "sqlite3", "Python3", "herdr"}) {
    EXPECT_TRUE(IsInteractiveProgram(name)) << name;
  }
  for (const char* name : {"npm", "make", "", "cargo", "claude2", "python3.11"}) {
    EXPECT_FALSE(IsInteractiveProgram(name)) << name;
  }
}

TEST(ScreenAsksQuestion, FindsQuestionsInTheLastSixLines) {
  struct Case {
    const char* name;
    Lines lines;
    bool want;
  };
  const Case cases[] = {
      {"y/n", {"Overwrite file? (y/n)"}, true},
      {"Y/n in brackets", {"Do you want to continue? [Y/n]"}, true},
      {"yes/no", {"Are you sure you want to continue connecting (yes/no/[fingerprint])?"}, false},
      {"yes/no exact", {"Continue (yes/no)"}, true},
      {"would you like to", {"Would you like to run it now"}, true},
      {"press enter", {"Press ENTER to continue"}, true},
      {"allow once", {"  Allow once", "  Deny"}, true},
      {"approve word", {"Approve?"}, true},
      {"approved is not approve", {"approved by reviewer"}, false},
      {"question mark y", {"Proceed? (Y)"}, true},
      {"numbered yes choice", {"Do it?", "\xE2\x9D\xAF 1. Yes", "  2. No"}, true},
      {"numbered yes without blank",
       {"\xE2\x9D\xAF"
        "1. yes"},
       true},
      {"plain output", {"compiling", "linking"}, false},
      {"question above the last six lines", {"(y/n)", "1", "2", "3", "4", "5", "6"}, false},
      {"question in the sixth from the bottom", {"x", "(y/n)", "1", "2", "3", "4", "5"}, true},
      {"no lines", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenAsksQuestion(c.lines), c.want);
  }
}

TEST(LastLineOf, SkipsPromptsAndCuts) {
  struct Case {
    const char* name;
    Lines lines;
    std::string want;
  };
  const std::string long_line = std::string(119, 'a') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"output above a prompt", {"Tests passed: 12", "user@host:~/src$"}, "Tests passed: 12"},
      {"prompt with typed text", {"error: no such file", "~/src $ ls -la"}, "error: no such file"},
      {"hash, angle, arrow and percent prompts",
       {"real output", "root#", "PS C:\\> ", "\xE2\x9D\xAF", "host %", "host % make"},
       "real output"},
      {"trimmed", {"   indented result  \t"}, "indented result"},
      {"blank lines skipped", {"result", "", "   "}, "result"},
      {"all prompts gives the bottom one", {"a$", "b$ ", "   "}, "b$"},
      {"only the last six lines", {"old output", "$", "$", "$", "$", "$", "$"}, "$"},
      {"cut to 120 characters", {long_line}, std::string(119, 'a') + "\xC3\xA9"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastLineOf(c.lines), c.want);
  }
}

// A fixed start for fake times.
const Time t0 = Time{} + 1000h;

struct Eval {
  SessionStatus st;
  std::string screen;
  int reads = 0;
  std::string Run(Time now, bool viewed = false, std::string_view fg = "", bool busy = false, bool known = false) {
    std::string s = st.Evaluate(now, viewed, fg, busy, known, [&](size_t n) {
      ++reads;
      return screen.size() > n ? screen.substr(screen.size() - n) : screen;
    });
    st.current = s;
    return s;
  }
};

TEST(SessionStatusEvaluate, ReportsDecideUnlessDoneOrIdle) {
  Eval e;
  e.st.last_output = t0;
  e.st.HandleOSC("7501;state=busy");
  EXPECT_EQ(e.Run(t0 + 60s, true, "", false, true), "working");
  e.st.HandleOSC("7501;s=waiting");
  EXPECT_EQ(e.Run(t0 + 60s, true), "needs_you");
  e.st.HandleOSC("7501;state=failed");
  EXPECT_EQ(e.Run(t0 + 60s, true), "error");
  // A done report hands the decision back to the heuristics.
  e.st.HandleOSC("7501;Finished");
  EXPECT_EQ(e.st.reported, "done");
  EXPECT_EQ(e.Run(t0 + 60s, true, "", false, true), "idle");
}

TEST(SessionStatusEvaluate, BellUnseenNeedsYouUntilAScreenLooks) {
  Eval e;
  e.screen = "$ make\n";
  e.st.last_output = t0;
  e.st.bell_unseen = true;
  EXPECT_EQ(e.Run(t0 + 5s, false, "", false, true), "needs_you");
  EXPECT_EQ(e.Run(t0 + 6s, false, "", false, true), "needs_you");
  // Attaching a screen clears it at the next evaluation.
  EXPECT_EQ(e.Run(t0 + 7s, true, "", false, true), "idle");
  EXPECT_FALSE(e.st.bell_unseen);
  EXPECT_EQ(e.Run(t0 + 8s, false, "", false, true), "idle");
}

TEST(SessionStatusEvaluate, ForegroundAndActivity) {
  struct Case {
    const char* name;
    std::optional<Time> last_output, last_input;
    Time now;
    std::string fg;
    bool busy, known;
    const char* want;
  };
  const Case cases[] = {
      {"shell only, quiet", t0, std::nullopt, t0 + 4s, "", false, true, "idle"},
      {"shell only, fresh output", t0, std::nullopt, t0 + 1s, "", false, true, "idle"},
      {"npm without output", std::nullopt, std::nullopt, t0, "npm", true, true, "working"},
      {"npm with old output", t0, std::nullopt, t0 + 600s, "npm", true, true, "working"},
      {"claude quiet", t0, std::nullopt, t0 + 3s, "claude", true, true, "idle"},
      {"claude printing on its own", t0, t0 - 10s, t0 + 1s, "claude", true, true, "working"},
      {"claude echoing a keystroke", t0, t0 - 100ms, t0 + 1s, "claude", true, true, "idle"},
      {"interactive name in another case", t0, std::nullopt, t0 + 10s, "Vim", true, true, "idle"},
      {"unknown foreground, active", t0, std::nullopt, t0 + 2s, "", false, false, "working"},
      {"unknown foreground, quiet", t0, std::nullopt, t0 + 10s, "", false, false, "idle"},
      {"no output ever", std::nullopt, std::nullopt, t0, "", false, false, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eval e;
    e.st.last_output = c.last_output;
    e.st.last_input = c.last_input;
    e.st.current = "idle";
    EXPECT_EQ(e.Run(c.now, true, c.fg, c.busy, c.known), c.want);
  }
}

TEST(SessionStatusEvaluate, ShellMarksOverrideTheForeground) {
  Eval e;
  e.st.last_output = t0;
  e.st.HandleOSC("133;C");
  EXPECT_EQ(e.Run(t0 + 10s, true, "", false, true), "working");
  e.st.HandleOSC("133;D;0");
  // Now the foreground claims busy, but the marks say the command ended.
  EXPECT_EQ(e.Run(t0 + 10s, true, "npm", true, true), "idle");
}

TEST(SessionStatusEvaluate, QuestionWhileBusyAndQuiet) {
  Eval e;
  e.screen = "Reading package lists...\nDo you want to continue? (y/n)";
  e.st.last_output = t0;
  EXPECT_EQ(e.Run(t0 + 1s, true, "apt", true, true), "working");  // not quiet yet
  EXPECT_EQ(e.Run(t0 + 1500ms, true, "apt", true, true), "needs_you");
  EXPECT_TRUE(e.st.asks);
  EXPECT_EQ(e.Run(t0 + 2s, true, "", false, true), "idle");  // not busy
}

TEST(SessionStatusEvaluate, FinishedWhileUnwatchedIsDoneUntilViewed) {
  Eval e;
  e.st.last_output = t0;
  EXPECT_EQ(e.Run(t0 + 1s, false, "make", true, true), "working");
  EXPECT_EQ(e.Run(t0 + 5s, false, "", false, true), "done");
  EXPECT_TRUE(e.st.done_unseen);
  EXPECT_EQ(e.Run(t0 + 9s, false, "", false, true), "done");
  EXPECT_EQ(e.Run(t0 + 10s, true, "", false, true), "idle");
  EXPECT_EQ(e.Run(t0 + 11s, false, "", false, true), "idle");

  // A done report from a working program counts the same.
  Eval r;
  r.st.last_output = t0;
  r.st.HandleOSC("7501;busy");
  EXPECT_EQ(r.Run(t0 + 1s), "working");
  r.st.HandleOSC("7501;done");
  r.st.last_output = t0 + 2s;
  // Still printing: working, but marked as finished unseen...
  EXPECT_EQ(r.Run(t0 + 2500ms, false, "node", true, true), "working");
  EXPECT_TRUE(r.st.done_unseen);
  // ...so that going quiet shows as done.
  EXPECT_EQ(r.Run(t0 + 10s, false, "node", true, true), "done");
  // Watched while it turned idle: plain idle.
  Eval w;
  w.st.last_output = t0;
  EXPECT_EQ(w.Run(t0 + 1s, true, "make", true, true), "working");
  EXPECT_EQ(w.Run(t0 + 5s, true, "", false, true), "idle");
}

TEST(SessionStatusEvaluate, ReadsTheScreenOnlyAfterNewOutput) {
  Eval e;
  e.screen = "build ok\nuser@host:~$ ";
  e.st.last_output = t0;
  e.Run(t0 + 1s);
  e.Run(t0 + 2s);
  e.Run(t0 + 3s);
  EXPECT_EQ(e.reads, 1);
  EXPECT_EQ(e.st.last_line, "build ok");
  e.screen += "\nerror: tests failed\n";
  e.st.last_output = t0 + 4s;
  e.Run(t0 + 5s);
  EXPECT_EQ(e.reads, 2);
  EXPECT_EQ(e.st.last_line, "error: tests failed");
  // Only the last 4,096 bytes are read.
  e.screen = "(y/n)\n" + std::string(kStatusTailBytes, 'x');
  e.st.last_output = t0 + 6s;
  e.Run(t0 + 7s);
  EXPECT_FALSE(e.st.asks);
}

// The scanner and the status state together, over output recorded from real
// programs in a pseudo-terminal.
struct Pipeline {
  SessionStatus st;
  BellScanner scanner{[this](std::string_view p) { st.HandleOSC(p); }};
  bool Feed(std::string_view out) { return scanner.Scan(out); }
};

TEST(StatusPipeline, RecordedStatusReportFromPrintf) {
  Pipeline p;
  // bash, printf '\033]7501;state=busy\007hi\n', with a PS1 that sets the title.
  EXPECT_FALSE(
      p.Feed("\x1b[?2004h\x1b]0;root@vm: /tmp/hs/d\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m/tmp/hs/d\x1b[00m# "));
  EXPECT_FALSE(p.Feed("printf \"\\033]7501;state=busy\\007hi\\n\"\r\n\x1b[?2004l\r\x1b]7501;state=busy\ahi\r\n"));
  EXPECT_EQ(p.st.reported, "working");
  EXPECT_FALSE(p.st.shell_marks);
}

TEST(StatusPipeline, RecordedShellMarks) {
  Pipeline p;
  // bash with PS1 carrying 133;A, PS0 133;C and PROMPT_COMMAND 133;D.
  p.Feed("\x1b]133;D;0\a\x1b[?2004h\x1b]133;A\a$ sleep 0.2; echo done\r\n");
  EXPECT_TRUE(p.st.shell_marks);
  EXPECT_FALSE(p.st.cmd_running);
  p.Feed("\x1b[?2004l\r\x1b]133;C\a");
  EXPECT_TRUE(p.st.cmd_running);
  p.Feed("done\r\n\x1b]133;D;0\a");
  EXPECT_FALSE(p.st.cmd_running);
  p.Feed("\x1b[?2004h\x1b]133;A\a$ ");
  EXPECT_FALSE(p.st.cmd_running);
}

TEST(StatusPipeline, RecordedQuestion) {
  // bash -c 'printf ...; read -p "Do you want to continue? [Y/n] " a'
  const std::string out =
      "Reading package lists... Done\r\n"
      "\x1b[1mThe following packages will be installed:\x1b[0m\r\n"
      "  tmux\r\n"
      "Do you want to continue? [Y/n] ";
  Pipeline p;
  EXPECT_FALSE(p.Feed(out));
  p.st.last_output = t0;
  auto tail = [&](size_t) { return out; };
  EXPECT_EQ(p.st.Evaluate(t0 + 2s, false, "bash", true, true, tail), "needs_you");
  EXPECT_EQ(p.st.last_line, "Do you want to continue? [Y/n]");
}

}  // namespace
}  // namespace quenlor::term
