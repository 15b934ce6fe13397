// What the workspaces call's operations share: the argument object every
// op reads its keys from, and the deadline that bounds an op's service calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::ctl {

/// The argument object of the workspace operations (and of the storage
/// collector's); every key optional. Each key present is checked for its
/// kind, whichever op reads it.
struct WorkspacesReq {
  std::string path;
  bool force = false;
  bool on = false;
  std::vector<std::string> paths;
  std::vector<std::string> ids;
  bool fresh = false;
  bool measure = false;
  int64_t percent = 0;
};

/// An empty body reads as an empty object.
base::Result<WorkspacesReq> parseWorkspacesReq(std::string_view body);

/// Puts the volume's "diskTotalBytes" and "diskFreeBytes" into an answer:
/// the home volume's figures, or those of `disk` when given; 0 and 0 when
/// the query fails.
void putDisk(nlohmann::ordered_json& j, const std::function<base::Result<sysinfo::Disk>()>& disk = {});

/// A stop signal raised when the time has passed; released (and its timer
/// ended) when the operation returns.
struct Deadline {
  explicit Deadline(std::chrono::nanoseconds d)
      : timer([s = stop, e = ended, d] {
          if (!e.WaitFor(d)) s.Raise();
        }) {}
  ~Deadline() {
    ended.Raise();
    timer.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  base::Stop stop;
  base::Stop ended;
  std::thread timer;
};

}  // namespace quenlor::ctl
