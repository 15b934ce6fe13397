// Test access to the uploader's private state and steps, and small helpers
// shared by the package's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/uploader.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::telemetry {

class UploaderPeer {
 public:
  explicit UploaderPeer(Uploader& u) : u_(u) {}

  std::vector<Event> queue() const {
    std::lock_guard lock(u_.mu_);
    return {u_.queue_.begin(), u_.queue_.end()};
  }
  bool disabled() const {
    std::lock_guard lock(u_.mu_);
    return u_.disabled_;
  }
  int flushSecs() const {
    std::lock_guard lock(u_.mu_);
    return u_.flush_secs_;
  }
  std::map<std::string, double, std::less<>> sample() const {
    std::lock_guard lock(u_.mu_);
    return u_.sample_;
  }
  void setSample(std::map<std::string, double, std::less<>> t) {
    std::lock_guard lock(u_.mu_);
    u_.sample_ = std::move(t);
  }
  std::optional<std::string> pinned() const {
    std::lock_guard lock(u_.mu_);
    return u_.pinned_;
  }
  int pinRefused() const {
    std::lock_guard lock(u_.mu_);
    return u_.pin_refused_;
  }
  bool kicked() {
    std::lock_guard lock(u_.kick_mu_);
    return u_.kicked_;
  }
  /// The back-off still to run (negative when none).
  std::chrono::nanoseconds backoffLeft() const { return u_.backoff_until_ - std::chrono::steady_clock::now(); }
  void clearBackoff() { u_.backoff_until_ = {}; }
  int backoffN() const { return u_.backoff_n_; }
  void setBackoffN(int n) { u_.backoff_n_ = n; }
  void setSettle(std::chrono::milliseconds d) { u_.settle_ = d; }

  bool acquire() { return u_.acquire(); }
  bool flushQueue(const base::Stop& s = {}) { return u_.flushQueue(s); }
  void flush(const base::Stop& s = {}) { u_.flush(s); }
  void drainSpool(const base::Stop& s = {}) { u_.drainSpool(s); }
  bool buildOutbox(const base::Stop& s = {}) { return u_.buildOutbox(s, u_.path("spool")); }
  bool sendOutbox(const base::Stop& s = {}) { return u_.sendOutbox(s, u_.path("spool")); }
  Outcome post(const std::string& body, const base::Stop& s = {}) { return u_.post(s, body); }
  Outcome postPinned(const std::string& body, const base::Stop& s = {}) { return u_.postPinned(s, body); }
  base::Status setPinned(std::optional<std::string> body) {
    std::lock_guard plock(u_.persist_mu_);
    return u_.setPinned(std::move(body));
  }
  void armBackoff(std::chrono::nanoseconds hint, const std::string& why) { u_.armBackoff(hint, why); }
  void recheck(const base::Stop& s = {}) { u_.recheck(s); }

 private:
  Uploader& u_;
};

/// Options for an uploader over the folder, the rest left empty.
inline Options At(const std::string& dir) {
  Options o;
  o.dir = dir;
  return o;
}

/// The JSON lines of a file; none when it is missing.
inline std::vector<nlohmann::json> Lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  auto data = base::ReadFile(path);
  if (!data) return out;
  for (const auto& l : base::Split(*data, '\n'))
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  return out;
}

inline Event Ev(std::string name, std::string t = "event") {
  Event e;
  e.t = std::move(t);
  e.name = std::move(name);
  return e;
}

inline Event Err(std::string name, std::string fingerprint, bool fatal = false) {
  Event e = Ev(std::move(name), "error");
  ErrorInfo x;
  x.type = "T";
  x.message = "m";
  x.fingerprint = std::move(fingerprint);
  x.fatal = fatal;
  e.error = x;
  return e;
}

/// The helper program, running with pipes on its standard input and output.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {TELEMETRY_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  /// The next line the helper printed ("" when it ended first).
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  /// Closes its standard input and waits for it to end; its exit status.
  int Finish() {
    close(stdin_);
    stdin_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  /// Kills it with SIGKILL and waits for it; true when the signal ended it.
  bool Kill() {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace quenlor::telemetry
