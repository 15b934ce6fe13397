// The daemon's side of the local control pipe: the task that keeps the pipe
// listening with the handlers the daemon made, and the makers of those
// handlers over the daemon's services.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/core/config.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::chats {
class Turns;
}
namespace quenlor::git {
class Service;
}
namespace quenlor::desktopipc {
class Broker;
}

namespace quenlor::automations {
class Engine;
}

namespace quenlor::storagegc {
class GC;
}
namespace quenlor::storagetool {
class Tool;
}
namespace quenlor::integrationtool {
class Tool;
}
namespace quenlor::hostingops {
struct Runner;
}

namespace quenlor::cmd {

/// The listen loop: serves the pipe at socket_path with the handlers and the
/// logger tagged component=notify. While another agent holds the pipe it logs
/// "notify socket held by another agent; waiting to take it over" (warn) the
/// first time and tries again every `retry` until stop; any other failure
/// logs "notify listener failed" (error) with err and ends the loop. Returns
/// when stop is raised or the loop ended. The handlers' sender must be given.
void listenLoop(base::Stop stop, const std::string& socket_path, const notify::Handlers& handlers, base::Logger log,
                std::chrono::nanoseconds retry = std::chrono::seconds(5));

/// The "wake" request: a chat's background job ended; the turn starter
/// (held weakly) starts, defers or refuses the continuation turn. The
/// request's fields pass through unchanged; the answer carries the new exec
/// session (empty when none started) and the refusal reason.
notify::WakeHandler wakeHandler(std::weak_ptr<chats::Turns> turns);

/// The "merge" request: an assistant asks to merge its chat worktree into
/// the project's base ("" or any other action), to continue a merge after
/// the conflicts were resolved ("continue") or to abort it ("abort"). The
/// worktree is kept and the merge commits.
notify::MergeHandler mergeHandler(std::shared_ptr<git::Service> git);

/// The outcome of one merge request against the git service.
notify::MergeResult runLocalMerge(git::Service& git, const std::string& action, const std::string& folder,
                                  bool commit);

/// The "hosting_ticket" request: the desktop application is asked for a
/// deploy ticket and its answer is passed on; each request logs "desktop
/// ticket" with the slug, whether a ticket came and whether the answer is final.
notify::TicketHandler ticketHandler(std::shared_ptr<desktopipc::Broker> broker, base::Logger log);

/// The "tool" request of the assistants' storage tool: the arguments are
/// read into the tool's record ("bad args: ..." when they can't be), each
/// call logs "storage tool" with the action and the number of ids, and the
/// tool's answer or error passes through unchanged.
notify::ToolHandler storageToolHandler(std::shared_ptr<storagetool::Tool> tool, base::Logger log);

/// The "integrations" request of the assistants' integrations tool: the
/// arguments are read into the tool's record ("bad args: ..." when they
/// can't be), each call logs "integrations tool" with the action and the
/// provider (never a secret), and the tool's JSON answer passes through.
notify::IntegrationsHandler integrationsHandler(std::shared_ptr<integrationtool::Tool> tool, base::Logger log);

/// The "hosting" request of the assistants' hosting tool: the arguments
/// are read into the operation's record ("bad args: ..." when they can't
/// be), the request's deploy ticket is put in, each call logs "hosting op"
/// with the op, the slug and whether a ticket came (never the ticket), and
/// the runner's result is answered as JSON; its error passes through.
notify::HostingHandler hostingHandler(std::shared_ptr<const hostingops::Runner> runner, base::Logger log);

/// The "automations" request of an assistant's tool: the op, its body and
/// the id of the automation whose chat calls go to the engine (held weakly)
/// as a chat's request; its answer or error passes through unchanged.
notify::AutomationsHandler automationsHandler(std::weak_ptr<automations::Engine> engine);

/// The "storage" request: the collector makes room for the bytes asked
/// (zero leaves the amount to it) and the answer says what that gave, with
/// the home disk's free space in GB.
notify::StorageHandler makeRoomHandler(std::shared_ptr<storagegc::GC> gc);

/// The make-room answer for a relief's outcome (nullopt: there was enough
/// space, so nothing ran) and the free bytes after it.
std::string makeRoomAnswer(std::optional<uint64_t> freed, uint64_t freeBytes);

/// Runs listenLoop on a thread of its own for the configuration's socket
/// path, under the fault guard "notify.Listen", with the handlers. Join the
/// thread on shutdown, after raising stop.
std::thread startControlPipe(const core::Config& cfg, base::Stop stop, notify::Handlers handlers, base::Logger log);

}  // namespace quenlor::cmd
