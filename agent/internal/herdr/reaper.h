// The waiter for the herdr session servers the watcher started.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::herdr {

/// Waits for the session servers the watcher started, so that none stays
/// behind as a zombie once it exits. One task per watcher, started with the
/// first server and joined when the watcher goes; servers still running
/// then are left running. Thread-safe.
class ServerReaper {
public:
  ServerReaper() = default;
  ~ServerReaper();
  ServerReaper(const ServerReaper &) = delete;
  ServerReaper &operator=(const ServerReaper &) = delete;

  /// Takes the server to wait for. When no task can be started to wait for
  /// it, the server is ended and the error says why.
  base::Status Add(base::Process p);

private:
  void run();

  std::mutex mu_;
  std::vector<base::Process> procs_;
  base::Stop stop_;
  base::Stop kick_;
  std::thread task_;
};

} // namespace quenlor::herdr
