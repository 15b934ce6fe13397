// What the agent asks of the desktop application that started it: the
// hosting approval settings it holds and its own updates. The broker
// (broker.h) implements both over the desktop link; the control service
// reaches them through these interfaces, so either may be absent (the agent
// runs without the desktop application) or replaced in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktopipc {

/// The hosting approval settings that the desktop application holds.
struct HostingApprovals {
  bool Linked = false;
  bool AutoApprove = false;
};

/// An answer about hosting approvals: the values, and an error that may
/// come beside them (the desktop application's own error text comes with
/// the values it sent; every other failure with zero values).
struct HostingApprovalsAnswer {
  HostingApprovals Approvals;
  base::Status Err;
};

/// The desktop application's hosting approvals (the desktop IPC broker).
/// Every operation is called from many tasks at once; the context cuts a
/// wait short.
class DesktopApprovals {
 public:
  virtual ~DesktopApprovals() = default;
  virtual bool ApprovalsAvailable() = 0;
  virtual HostingApprovalsAnswer GetApprovals(const base::Stop& ctx) = 0;
  virtual HostingApprovalsAnswer SetApprovals(const base::Stop& ctx, std::string_view minter, bool auto_approve) = 0;
};

/// The state of the desktop application's own updates, as it reports it.
struct DesktopUpdateState {
  std::string Current;
  std::string Ready;
  std::string Notes;
  bool Checking = false;
  int64_t CheckedAt = 0;
  std::string CheckError;
  std::vector<std::string> Busy;
  bool NeedsPassword = false;
  bool Restarting = false;
  int64_t LastAt = 0;
  std::string LastFrom;
  std::string LastTo;
  std::string LastOutcome;
  std::string LastError;
  std::string Error;  ///< the desktop application's own error; the caller passes it on
};

/// The desktop application's updates (the desktop IPC broker): the actions
/// "status", "check" and "apply".
class DesktopUpdater {
 public:
  virtual ~DesktopUpdater() = default;
  virtual base::Result<DesktopUpdateState> DesktopUpdate(const base::Stop& ctx, std::string_view action,
                                                         bool force) = 0;
  virtual bool UpdatesAvailable() = 0;
};

}  // namespace quenlor::desktopipc
