// The protocol against a real node process that speaks it: the start line
// and the reply lines built here go in through its standard input, its
// standard output comes back through the line reader.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "agent/internal/bridgeproto/bridgeproto.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class Script {
 public:
  void Start() {
    signal(SIGPIPE, SIG_IGN);
    base::Command cmd;
    cmd.program = "node";
    cmd.args = {std::string(BRIDGEPROTO_TESTDATA) + "/bridge.mjs"};
    cmd.in = base::Stdio::Pipe();
    cmd.out = base::Stdio::Pipe();
    cmd.err = base::Stdio::Inherit();
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    proc_.emplace(std::move(*p));
  }
  ~Script() {
    if (proc_) proc_->Terminate(std::chrono::seconds(2));
  }

  void Write(const std::string& line) {
    ASSERT_TRUE(base::WriteFull(proc_->fd(base::Process::Stream::kIn), line + "\n"));
  }

  /// Reads output until an event of the kind arrives (every event on the
  /// way is kept); false at end of output or when the deadline passes.
  bool ReadUntil(EventKind kind) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (; seen_ < events_.size(); ++seen_)
        if (events_[seen_].kind == kind) {
          ++seen_;
          return true;
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{proc_->fd(base::Process::Stream::kOut), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(pfd.fd, buf, sizeof buf);
      if (n <= 0) return false;
      ++pieces_;
      for (const auto& line : reader_.Feed(std::string_view(buf, static_cast<size_t>(n))))
        if (auto e = DecodeEvent(line)) events_.push_back(std::move(*e));
    }
  }

  const Event& Last() const { return events_[seen_ - 1]; }
  const std::vector<Event>& events() const { return events_; }
  base::Process& proc() { return *proc_; }
  size_t pieces() const { return pieces_; }

 private:
  std::optional<base::Process> proc_;
  LineReader reader_;
  std::vector<Event> events_;
  size_t seen_ = 0;
  size_t pieces_ = 0;
};

// The echo line that the script printed for the line it received last.
json Echoed(Script& s) {
  EXPECT_TRUE(s.ReadUntil(EventKind::kOther));
  const Event& e = s.Last();
  EXPECT_EQ(e.type, "echo");
  return e.raw.value("got", json());
}

TEST(RoundTrip, ThroughARealScript) {
  Script s;
  ASSERT_NO_FATAL_FAILURE(s.Start());

  AutomationTurn turn{"Fix the build", "/work/app", "Nightly",  "r1", "auto-a1", "", "allow-list",
                      {"Read"},        false,       true,       1};
  const std::string start = ClaudeAutomationStart(turn);
  s.Write(start);
  EXPECT_EQ(Echoed(s), json::parse(start));

  ASSERT_TRUE(s.ReadUntil(EventKind::kQuestion));
  const Event q = s.Last();
  EXPECT_EQ(q.id, "q1");
  ASSERT_EQ(q.questions.size(), 1u);
  EXPECT_EQ(q.questions[0].options, (std::vector<std::string>{"Red", "Grün"}));
  const std::string answer = AnswerLine(q.id, {{q.questions[0].question, q.questions[0].options[1]}});
  s.Write(answer);
  EXPECT_EQ(Echoed(s), json::parse(answer));

  ASSERT_TRUE(s.ReadUntil(EventKind::kPermission));
  const Event p = s.Last();
  EXPECT_EQ(p.name, "Bash");
  EXPECT_EQ(p.title, "Run ls");
  EXPECT_EQ(p.input.value("command", ""), "ls -la");
  const std::string refusal = PermissionLine({p.id, false, false, "use the file list instead"});
  s.Write(refusal);
  json got = Echoed(s);
  EXPECT_EQ(got, json::parse(refusal));
  EXPECT_EQ(got.value("message", ""), "The user didn't allow this and replied by text: use the file list instead");

  ASSERT_TRUE(s.ReadUntil(EventKind::kResult));
  // The half line cut inside "ö" came in two pieces, around the answer.
  EXPECT_GE(s.pieces(), 2u);

  ReplyAccumulator acc;
  std::vector<std::string> kinds;
  for (const auto& e : s.events()) {
    acc.Add(e);
    kinds.push_back(e.type);
  }
  EXPECT_TRUE(acc.done());
  EXPECT_EQ(acc.reply(), "Hello wörld");
  EXPECT_TRUE(acc.errors().empty());
  // Garbage lines left no trace; the unknown kind came through.
  EXPECT_EQ(kinds, (std::vector<std::string>{"echo", "text", "tool", "text", "question", "text", "echo", "permission",
                                             "echo", "status", "result"}));

  s.proc().CloseFd(base::Process::Stream::kIn);
  auto st = s.proc().WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->ToString();
}

}  // namespace
}  // namespace quenlor::bridgeproto
