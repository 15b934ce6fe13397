// Package notify holds the control pipe: the local socket that the agent's
// own commands (notify, alert, storage make-room) and the assistants' scripts
// and hooks call into the running daemon on the same computer. The endpoint
// is a Unix stream socket at agent.sock in the configuration folder, open only
// to processes of the same user; each request is one JSON line answered by
// one JSON line, any number of times per connection. The package does no work
// of its own: the daemon hands Listen one Handlers record with everything the
// pipe answers with. It depends only on base.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::notify {

/// One request line. Every member is left out of the JSON when empty or zero.
/// The members holding raw JSON (Pi, Args, JSON) keep the value's JSON text;
/// empty means absent.
struct Request {
  std::string Type;
  std::string Title;
  std::string Body;
  std::string Action;
  std::string Cwd;
  std::string Session;
  std::string Status;
  uint64_t Seq = 0;
  std::string Provider;
  std::string Resume;
  std::string Prompt;
  std::string Job;
  std::string Exit;
  int64_t Depth = 0;
  std::vector<std::string> AllowedTools;
  std::string PermissionMode;
  std::string ChatTitle;
  bool HostingAutoApprove = false;
  std::string Pi;  ///< raw JSON
  std::string Seen;
  bool Autonomous = false;
  std::string Op;
  std::string Args;  ///< raw JSON
  std::string Ticket;
  std::string Slug;
  bool AutoOnly = false;
  std::string Kind;
  std::string Level;
  std::string Link;
  std::string Source;
  std::string EventID;
  std::string DedupeKey;
  std::string AutomationID;
  std::string JSON;  ///< raw JSON
  uint64_t Need = 0;
};

/// One answer line. "ok" is always written; every other member is left out
/// when empty. Result and JSON hold raw JSON text.
struct Response {
  bool OK = false;
  std::string Error;
  std::string Status;
  std::vector<std::string> Conflicts;
  std::string BaseBranch;
  std::string Detail;
  std::string Commit;
  std::string Session;
  std::string Result;  ///< raw JSON
  std::string Ticket;
  std::string ExpiresAt;
  bool Final = false;
  std::string JSON;  ///< raw JSON
};

/// What every push to the phone passes through. Requests on the pipe never
/// fill TerminalSessionID.
struct Notification {
  std::string Title;
  std::string Body;
  std::string TerminalSessionID;
  std::string DedupeKey;
  std::string ChatSession;
  std::string Status;
  uint64_t Seq = 0;
  bool Autonomous = false;
  std::string ChatResume;
  std::string Kind;
  std::string Level;
  std::string Link;
  std::string Source;
  std::string AutomationID;
  std::string EventID;
};

/// The alert command's input.
struct Alert {
  std::string Title;
  std::string Body;
  std::string Level;
  std::string DedupeKey;
  std::string Link;
  std::string Source;
};

struct WakeRequest {
  std::string Cwd;
  std::string Provider;
  std::string Resume;
  std::string Prompt;
  std::string Job;
  std::string Exit;
  int64_t Depth = 0;
  std::vector<std::string> AllowedTools;
  std::string PermissionMode;
  std::string ChatTitle;
  bool HostingAutoApprove = false;
  std::string Pi;  ///< raw JSON
  std::string SeenPath;
};

struct WakeResult {
  bool Started = false;
  std::string Session;
  std::string Reason;
};

struct MergeResult {
  std::string Status;
  std::vector<std::string> Conflicts;
  std::string BaseBranch;
  std::string Detail;
  std::string Commit;
};

/// The desktop application's answer to a deploy-ticket request.
struct TicketResult {
  std::string Ticket;
  std::string ExpiresAt;
  std::string Error;
  bool Final = false;
};

// Handler types. Handlers run on the connection's own thread, several at a
// time, so they must be safe to call concurrently. Results named "raw" are
// JSON texts; an empty one is left out of the answer.
using Sender = std::function<base::Status(const Notification&)>;
using MergeHandler = std::function<MergeResult(const std::string& action, const std::string& cwd)>;
using WakeHandler = std::function<WakeResult(const WakeRequest&)>;
using ToolHandler =
    std::function<base::Result<std::string>(base::Stop stop, const std::string& cwd, const std::string& args)>;
using HostingHandler = std::function<base::Result<std::string>(
    base::Stop stop, const std::string& op, const std::string& cwd, const std::string& args, const std::string& ticket)>;
using PublishHandler = ToolHandler;
using IntegrationsHandler = ToolHandler;
using TicketHandler = std::function<TicketResult(base::Stop stop, const std::string& slug,
                                                 const std::string& chat_title, bool auto_only)>;
using StorageHandler = std::function<std::string(base::Stop stop, uint64_t need)>;
/// Gives the result text (answered as one JSON string) or an error.
using AutomationsHandler = std::function<base::Result<std::string>(
    const std::string& op, const std::string& body, const std::string& automation_id)>;

/// Everything the pipe answers with, given to Listen when it starts. The
/// sender is required; any other member may be empty, which means that
/// feature is not available here and its requests get their fixed refusal.
struct Handlers {
  Sender sender;
  MergeHandler merge;
  WakeHandler wake;
  /// The "tool" requests by tool name ("storage", "install", ...).
  std::map<std::string, ToolHandler, std::less<>> tools;
  HostingHandler hosting;
  PublishHandler publish;
  IntegrationsHandler integrations;
  TicketHandler ticket;
  StorageHandler storage;
  AutomationsHandler automations;
};

/// Error kind of ErrInUse.
inline constexpr std::string_view kInUse = "notify_in_use";
/// "notify socket is already in use; is another quenlor running?", of kind
/// kInUse: another process already serves the endpoint.
base::Error ErrInUse();

/// The longest socket path a Unix socket address holds (sun_path less its
/// terminating zero).
inline constexpr size_t kMaxSocketPath = 107;

/// Limits of the pipe's server. The defaults are the product's.
struct ListenOptions {
  /// Connections served at once; 0 derives it from the process's descriptor
  /// limit (connectionCap). A connection that arrives when this many are
  /// open takes the place of the one that has waited longest for its
  /// request line; while every one of them is being handled, new ones wait
  /// to be accepted.
  size_t max_connections = 0;
};

/// Serves the endpoint at socket_path with the handlers until stop is raised
/// (then no error) or the listener fails. The folder is created 0700 when
/// missing and the socket is 0600; connections from processes of other users
/// are closed at once. A socket left behind by a process that has gone is
/// replaced, but only after a probe connect to it failed; when the probe
/// connects, the result is "notify pipe <path>: " wrapping ErrInUse(). A
/// logger without a handler means the process's default logger. Connections
/// being served when stop is raised end on their own (end of input, deadline
/// or write failure) and keep the handlers until then.
base::Status Listen(base::Stop stop, const std::string& socket_path, Handlers handlers,
                    base::Logger log = base::Logger(), ListenOptions options = {});

// Client side. Each call opens one connection and closes it on the way out.
// Errors: "Quenlor isn't running on this computer (nothing answers at
// <path>)" when no daemon listens there, "connect to running daemon at
// <path>: <why> (is `quenlor-agent run` running?)" for another failure to
// connect, "read daemon reply: <why>", and for Send and SendAlert
// "daemon refused notification: <daemon's error>".

/// Sends a plain notification with only a title and a body.
base::Status Send(base::Stop stop, const std::string& socket_path, const std::string& title, const std::string& body);
/// Sends an alert push (type and kind "alert").
base::Status SendAlert(base::Stop stop, const std::string& socket_path, const Alert& alert);
/// Asks the daemon to free disk space for need bytes (0 leaves the amount to
/// the daemon); gives the daemon's detail text. A refusal is an error with
/// exactly the daemon's text.
base::Result<std::string> MakeRoom(base::Stop stop, const std::string& socket_path, uint64_t need);

}  // namespace quenlor::notify
