// Package desktopipc is the agent's end of its link with the desktop
// application that started it. Requests go out as single lines on the
// request pipe that the desktop application hands the agent (the descriptor
// that QUENLOR_DESKTOP_IPC_FD names; standard error without it):
//   quenlor-desktop-ipc {"t":"hosting_approvals_get","id":"a1"}
// and the desktop application answers with one JSON object per line on the
// agent's standard input, naming the id it answers. It asks for what only
// the computer's user or the desktop application can give (a deploy ticket
// for web hosting, the hosting approval settings, desktop updates) and tells
// the desktop application what keeps the agent busy.
//
// It depends on base only. The broker implements the interfaces of what the
// agent asks of the desktop application (desktop_app.h), through which the
// control service reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/desktopipc/desktop_app.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/base/waiter.h"

namespace quenlor::desktopipc {

/// The prefix of every request line (with its space).
inline constexpr std::string_view kLinePrefix = "quenlor-desktop-ipc ";
/// Names the inherited descriptor of the desktop's request pipe.
inline constexpr std::string_view kRequestFdEnv = "QUENLOR_DESKTOP_IPC_FD";
/// The longest reply line read, its line end included; a longer one ends the
/// reader as the end of input does, and the requests still waiting fail.
inline constexpr size_t kMaxReplyLine = 64 * 1024;

/// The answer to a deploy-ticket request; error carries every failure.
struct TicketResult {
  std::string ticket;
  std::string expires_at;
  std::string error;
  bool final = false;
};

struct Options {
  /// The desktop application holds hosting approvals.
  bool approvals = false;
  /// The desktop application installs desktop updates.
  bool updates = false;
  /// The longest waits for a reply, per request kind.
  std::chrono::milliseconds ticket_wait{std::chrono::seconds(600)};
  std::chrono::milliseconds approvals_wait{std::chrono::seconds(15)};
  std::chrono::milliseconds update_wait{std::chrono::seconds(20)};
  /// Where an over-long reply line is reported.
  base::Logger log;
};

/// Thread-safe: requests come from any task; one reader task per broker
/// reads the replies until the input ends or the broker is destroyed.
class Broker : public DesktopApprovals, public DesktopUpdater {
 public:
  /// Reads replies from in_fd and writes requests to out_fd (whole lines,
  /// under base::LineLock(out_fd), so they never mix with log records on
  /// the same descriptor). Neither descriptor is owned.
  static std::shared_ptr<Broker> New(int in_fd, int out_fd, Options opts);
  /// Stops the reader and waits for it; requests still waiting end as if
  /// the desktop application had closed.
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  /// Writes one busy line; nothing once the input has ended. A write error
  /// is ignored.
  void ReportBusy(const std::vector<std::string>& reasons);
  /// Asks the user to approve a hosting change; waits up to ticket_wait.
  TicketResult RequestTicket(const base::Stop& ctx, std::string_view slug, std::string_view chat, bool auto_only);

  bool ApprovalsAvailable() override { return opts_.approvals; }
  HostingApprovalsAnswer GetApprovals(const base::Stop& ctx) override;
  HostingApprovalsAnswer SetApprovals(const base::Stop& ctx, std::string_view minter, bool auto_approve) override;

  bool UpdatesAvailable() override { return opts_.updates; }
  base::Result<DesktopUpdateState> DesktopUpdate(const base::Stop& ctx, std::string_view action,
                                                       bool force) override;

  /// True once the reply stream has ended.
  bool Closed();

 private:
  struct Waiter;
  struct Request;
  enum class CallFail { kNone, kClosed, kUnreachable, kNoAnswer };
  struct CallResult {
    CallFail fail = CallFail::kNone;
    std::string line;
  };

  Broker(int in_fd, int out_fd, Options opts);
  CallResult call(const base::Stop& ctx, std::string_view prefix, std::chrono::milliseconds wait, Request req);
  HostingApprovalsAnswer approvals(const base::Stop& ctx, Request req);
  void read();
  void handleLine(std::string_view line);
  void closeAll();

  const int in_fd_;
  const int out_fd_;
  const Options opts_;
  base::Stop going_;                // raised when the broker goes
  const base::Waiter wake_{going_};  // the reader's wait, which going_ ends

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  bool closed_ = false;

  std::thread reader_;
};

/// The broker when the desktop application started the agent:
/// QUENLOR_DESKTOP_IPC exactly "1" or "2" ("2": it holds approvals), and
/// QUENLOR_DESKTOP_CAPS a comma-separated list of words compared exactly
/// ("update": it installs updates). Replies come on standard input; requests
/// go to the descriptor that QUENLOR_DESKTOP_IPC_FD names, made close-on-exec
/// so that nothing the agent starts inherits it, or to standard error
/// without that variable. Null otherwise, and also when the variable names
/// no pipe. The waits and the logger of opts
/// are kept; approvals and updates come from the environment.
std::shared_ptr<Broker> FromEnv(Options opts = {});

// The operations on a broker that may be absent: without one, each answers
// with its own "no desktop application" failure.
void ReportBusy(Broker* b, const std::vector<std::string>& reasons);
TicketResult RequestTicket(Broker* b, const base::Stop& ctx, std::string_view slug, std::string_view chat,
                           bool auto_only);
bool ApprovalsAvailable(Broker* b);
HostingApprovalsAnswer GetApprovals(Broker* b, const base::Stop& ctx);
HostingApprovalsAnswer SetApprovals(Broker* b, const base::Stop& ctx, std::string_view minter,
                                          bool auto_approve);
bool UpdatesAvailable(Broker* b);
base::Result<DesktopUpdateState> DesktopUpdate(Broker* b, const base::Stop& ctx, std::string_view action,
                                                     bool force);

/// The chat title as a ticket request carries it: at most 80 code points,
/// a longer one cut to 80 and followed by "…".
std::string ShortChat(std::string_view chat);

}  // namespace quenlor::desktopipc
