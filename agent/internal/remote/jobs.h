// Package remote, the install half: jobs that install and sign in the agent
// (or the desktop application) on another computer over SSH.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/remote/remote.h"
#include "pkg/base/log.h"

namespace quenlor::remote {

/// What the phone sends to start a job.
struct Request {
  std::string Host;
  int Port = 0;
  std::string Fingerprint;
  std::string Token;  ///< a secret
  bool Desktop = false;
  std::string SudoPassword;  ///< a secret
  std::string Email;
  std::optional<std::vector<std::string>> ActiveDevices;  ///< absent differs from empty
  Auth auth;
};
/// Reads the request's JSON object (keys of the phone's request; unknown keys
/// ignored); fails on bad JSON or mistyped keys.
base::Result<Request> ParseRequest(std::string_view json);

/// One job's state.
struct Status {
  std::string ID, Host, Phase, Message;
  std::vector<std::string> Lines;
  std::string Error, OS, DeviceID;
  bool Already = false;
  std::string Warning, StoppedAt;
};
/// {"id","host","phase","message"?,"lines"?,"error"?,"os"?,"deviceId"?,
/// "already"?,"warning"?,"stoppedAt"?}
std::string StatusJSON(const Status& s);

/// The job table. Thread-safe. An ended job stays readable for hours; the
/// table lets go of ended jobs older than that, and of the oldest ended ones
/// beyond a hundred, as new jobs start. The daemon makes one for the agent's
/// life and hands it to the set-up requests and the busy report; the
/// destructor cancels the running jobs and waits for them.
class Jobs {
 public:
  explicit Jobs(base::Logger log);
  ~Jobs();
  base::Result<std::string> Start(Request req);
  base::Result<Status> Get(const std::string& id);
  void Cancel(const std::string& id);
  bool Busy();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlor::remote
