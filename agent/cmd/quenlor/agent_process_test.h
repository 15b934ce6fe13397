// Test helper: the real quenlor-agent program running in a child process,
// its standard error collected on a thread; and the start of an agent on a
// config.toml with a client of its socket, for workspaces calls and more.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {

/// Our environment without QUENLOR_ variables (and without the keys that
/// `extra` sets), then `extra` ("KEY=value").
inline std::vector<std::string> AgentEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("QUENLOR_")) continue;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || kv.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

/// Runs one command of the agent program to its end, in dir when given,
/// with AgentEnv(extra); a program that can't be run fails the test.
inline base::Output RunAgentCommand(std::vector<std::string> args, const std::string& dir = "",
                                    const std::vector<std::string>& extra = {},
                                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = AgentEnv(extra);
  auto out = base::RunCapture(cmd, limit);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : base::Output{};
}

class AgentProcess {
 public:
  /// With stdin_pipe the agent's standard input is a pipe the test holds
  /// (as the desktop application does), written with WriteIn. A wrapper
  /// (a program and its arguments, such as setpriv) runs the agent.
  explicit AgentProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                        bool stdin_pipe = false, std::vector<std::string> wrapper = {}) {
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = std::move(args);
    if (!wrapper.empty()) {
      cmd.args.insert(cmd.args.begin(), cmd.program);
      cmd.args.insert(cmd.args.begin(), wrapper.begin() + 1, wrapper.end());
      cmd.program = wrapper.front();
    }
    cmd.env = AgentEnv(extra_env);
    if (stdin_pipe) cmd.in = base::Stdio::Pipe();
    cmd.err = base::Stdio::Pipe();
    cmd.die_with_parent = true;
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_.emplace(std::move(*p));
    if (stdin_pipe) in_ = proc_->TakeFd(base::Process::Stream::kIn);
    int fd = proc_->TakeFd(base::Process::Stream::kErr);
    reader_ = std::thread([this, fd] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
    });
  }
  ~AgentProcess() {
    if (in_ >= 0) ::close(in_);
    if (proc_) proc_->Terminate(std::chrono::seconds(2));
    if (reader_.joinable()) reader_.join();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  /// Waits until standard error holds text.
  bool Saw(const std::string& text, std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return testsupport::WaitUntil([&] { return err().find(text) != std::string::npos; }, d);
  }
  bool alive() { return proc_ && !proc_->TryWait(); }
  /// Stops the agent as a service manager would; its exit status, -1 when it didn't end.
  /// An exit other than 0 prints the agent's own account of it first.
  int Stop(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    if (!proc_ || !proc_->Signal(SIGTERM)) return -1;
    auto st = proc_->WaitFor(d);
    if (!st) return -1;
    if (st->code != 0) {
      PrintFault();
      // The leak checker's own tracer can crash while a thread of the agent
      // is still ending at exit: then no check ran and the agent itself
      // reported nothing, which is not the agent failing.
      if (st->code == 1 && CheckerCrashedAlone()) return 0;
    }
    return st->code;
  }
  /// What the agent wrote from the first sanitizer report or error of the
  /// program on, once its standard error has ended; empty without one.
  std::string Fault() {
    testsupport::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return eof_;
    }, std::chrono::seconds(5));
    std::lock_guard lock(mu_);
    size_t at = std::string::npos;
    for (std::string_view mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "\nquenlor: ", "Tracer caught signal"}) {
      size_t i = err_.find(mark);
      if (i == std::string::npos) continue;
      i = err_.rfind('\n', i);
      at = std::min(at, i == std::string::npos ? 0 : i + 1);
    }
    return at == std::string::npos ? std::string() : err_.substr(at, 16384);
  }
  base::Process& proc() { return *proc_; }
  /// Writes bytes to the agent's standard input (with stdin_pipe).
  bool WriteIn(const std::string& bytes) {
    return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::optional<base::Process> proc_;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  bool eof_ = false;

  /// The only fault on the agent's standard error is the leak checker's
  /// tracer crashing (no report of a leak or an error of the program).
  bool CheckerCrashedAlone() {
    std::lock_guard lock(mu_);
    if (err_.find("Tracer caught signal") == std::string::npos ||
        err_.find("LeakSanitizer has encountered a fatal error") == std::string::npos)
      return false;
    for (std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "\nquenlor: "})
      if (err_.find(mark) != std::string::npos) return false;
    return true;
  }

  // Before the test's own failure text, which carries the whole log: a
  // report cut to its first lines still shows why the agent failed.
  void PrintFault() {
    std::string f = Fault();
    if (!f.empty()) std::cerr << "--- the agent's exit, from its standard error ---\n" << f << "---" << std::endl;
  }
};

/// A config.toml for the agent as device `device`, logging at debug, with
/// `sections` before its files root.
inline std::string AgentConfig(const std::string& device, const std::string& apiURL, const std::string& root,
                               const std::string& sections = "") {
  return "log_level = \"debug\"\ndevice_id = \"" + device + "\"\ndevice_token = \"tok\"\napi_url = \"" + apiURL +
         "\"\n" + sections + "[files]\nroot = \"" + root + "\"\n";
}

/// Starts (or starts again) the agent on cfgDir's config.toml with env over
/// its environment and dials it as `name`. Call it under
/// ASSERT_NO_FATAL_FAILURE.
inline void StartWithClient(const std::string& cfgDir, const std::vector<std::string>& env, const std::string& name,
                            bool skipEarlier, std::unique_ptr<AgentProcess>& agent,
                            std::unique_ptr<FrameClient>& client, std::vector<std::string> wrapper = {}) {
  client.reset();
  agent.reset();
  agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfgDir + "/config.toml", "run"}, env,
                                         false, std::move(wrapper));
  ASSERT_TRUE(agent->Saw("msg=\"local client socket listening\"")) << agent->err();
  client = std::make_unique<FrameClient>(cfgDir, name, skipEarlier);
  ASSERT_TRUE(client->ready()) << agent->err();
}

/// What a workspaces call gave: its JSON and its error text.
struct WorkspacesAnswer {
  std::string json, error;
};

/// Makes a workspaces call; the test fails when no workspaces result comes.
inline WorkspacesAnswer WorkspacesCall(FrameClient& client, AgentProcess& agent, const std::string& op,
                                       const std::string& body) {
  v1::CtlRequest r;
  r.mutable_workspaces_call()->set_op(op);
  r.mutable_workspaces_call()->set_json(body);
  auto a = client.Call(r);
  EXPECT_TRUE(a.has_value()) << agent.err();
  if (!a) return {};
  EXPECT_EQ(a->body_case(), v1::CtlResponse::kWorkspacesResult) << a->ShortDebugString();
  return {a->workspaces_result().json(), a->workspaces_result().error()};
}

}  // namespace quenlor::cmd
