// The running agent program starts a task in a terminal when a local client
// asks for one with a task command line: the task's script runs in a
// pseudo-terminal in the folder asked for, its output and the done marker
// reach the client's screen, and a task the agent does not know is refused.
// The same command line on an exec channel runs the task without the
// terminal wrap.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/task_terminal_test.h"
#include "agent/internal/exec/replay_batch.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/exec.pb.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;

class TasksE2E : public TaskTerminalTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/my app");
    ASSERT_NO_FATAL_FAILURE(StartAgent("dev-tasks", "tasks test"));
  }
};

TEST_F(TasksE2E, ATaskCommandLineRunsTheTaskInATerminal) {
  auto created = Create({"hello", "{}"}, "/my app");
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string out = Screen(created.terminal_created().session_id());
  EXPECT_NE(out.find("quenlor-tasks: "), std::string::npos) << out;
  EXPECT_NE(out.find(" hello listening-ports"), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;

  // Refusals come back as errors, and no terminal starts.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int code;
    std::string message;
  } cases[] = {
      {{"no-such-task"}, "", 3, "this computer doesn't know the task \"no-such-task\" \u2014 update the Quenlor desktop app"},
      {{"hello", "{not json"}, "/my app", 3, "hello: options aren't valid JSON"},
      {{"hello", "{}", "extra"}, "", 3, "hello: too many arguments (send choices as one JSON object)"},
      {{"hello"}, "/gone", 1, "the folder /gone isn't on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Create(c.args, c.cwd);
    ASSERT_TRUE(r.has_error()) << r.ShortDebugString();
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(TasksE2E, AnExecStartWithATaskCommandLineRunsTheTask) {
  auto client = localclient::Dial(cfgDir_, "tasks exec test");
  ASSERT_TRUE(client) << client.error().message() << agent_->err();
  // Standard output, the exit code or the error of one start.
  auto run = [&](const std::string& label, const std::vector<std::string>& argv, const std::string& cwd) {
    std::string got;
    auto ch = (*client)->Open(label);
    EXPECT_TRUE(ch) << ch.error().message();
    if (!ch) return got;
    v1::ExecStart s;
    for (const auto& a : argv) s.add_argv(a);
    s.set_cwd(cwd);
    EXPECT_TRUE((*ch)->Send(s.SerializeAsString()));
    std::vector<v1::ExecFrame> frames;
    while (frames.empty() || !(frames.back().has_exit() || frames.back().has_error())) {
      auto m = (*ch)->Msgs.RecvFor(30s);
      v1::ExecFrame f;
      if (!m || !f.ParseFromString(*m)) {
        ADD_FAILURE() << "no end to " << label << ": " << got << agent_->err();
        return got;
      }
      if (f.has_replay()) {
        auto inner = exec::UnpackReplay(f.replay());
        if (inner) frames.insert(frames.end(), inner->begin(), inner->end());
      } else {
        frames.push_back(f);
      }
    }
    for (const auto& f : frames) {
      if (f.has_output() && f.output().stream() == v1::ExecOutput::STREAM_STDOUT) got += f.output().data();
      if (f.has_exit()) got += "exit " + std::to_string(f.exit().code());
      if (f.has_error()) got += "error " + f.error().message();
    }
    return got;
  };
  const std::string out = run("exec-hello", {"@quenlor-task", "hello"}, "/my app");
  EXPECT_TRUE(out.starts_with("quenlor-tasks: ")) << out;
  EXPECT_NE(out.find(" hello listening-ports"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nexit 0")) << out;
  EXPECT_EQ(out.find("__QUENLOR_DONE_"), std::string::npos) << out;
  EXPECT_EQ(run("exec-unknown", {"@quenlor-task", "no-such-task"}, ""),
            "error this computer doesn't know the task \"no-such-task\" \u2014 update the Quenlor desktop app");
}

}  // namespace
}  // namespace quenlor::cmd
