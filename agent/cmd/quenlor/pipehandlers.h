// The daemon's side of the local control pipe: the task that keeps the pipe
// listening with the push sender it hands the notifications to.
#pragma once

#include <chrono>
#include <memory>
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

namespace quenlor::cmd {

/// Delivers a notification that arrived on the pipe towards the phone.
using PushFn = notify::Sender;

/// The listen loop: serves the pipe at socket_path with the logger tagged
/// component=notify. While another agent holds the pipe it logs
/// "notify socket held by another agent; waiting to take it over" (warn) the
/// first time and tries again every `retry` until stop; any other failure
/// logs "notify listener failed" (error) with err and ends the loop. Returns
/// when stop is raised or the loop ended. merge and wake may be empty.
void listenLoop(base::Stop stop, const std::string& socket_path, PushFn push, notify::MergeHandler merge,
                notify::WakeHandler wake, base::Logger log, std::chrono::nanoseconds retry = std::chrono::seconds(5));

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

/// Runs listenLoop on a thread of its own for the configuration's socket
/// path, under the fault guard "notify.Listen". merge and wake may be empty.
/// Join the thread on shutdown, after raising stop.
std::thread startControlPipe(const core::Config& cfg, base::Stop stop, PushFn push, notify::MergeHandler merge,
                             notify::WakeHandler wake, base::Logger log);

}  // namespace quenlor::cmd
