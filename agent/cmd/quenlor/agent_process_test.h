// Test helper: the real quenlor-agent program running in a child process,
// its standard error collected on a thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/process.h"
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

class AgentProcess {
 public:
  /// With stdin_pipe the agent's standard input is a pipe the test holds
  /// (as the desktop application does), written with WriteIn.
  explicit AgentProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                        bool stdin_pipe = false) {
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = std::move(args);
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
  int Stop(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    if (!proc_ || !proc_->Signal(SIGTERM)) return -1;
    auto st = proc_->WaitFor(d);
    return st ? st->code : -1;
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
};

}  // namespace quenlor::cmd
