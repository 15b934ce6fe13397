// The on-disk mirror of the limiter's queues: one folder per automation
// under "automations-queue" in the automations folder, one file per waiting
// event, named so that the names sort in queueing order. Waiting events
// survive a restart of the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/automations/limiter.h"
#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::automations {

inline constexpr std::string_view queueFolderName = "automations-queue";

/// The id with every character but A-Z, a-z, 0-9, "_" and "-" replaced by
/// "_": the form in which an id becomes part of a file or folder name.
std::string safeID(std::string_view id);

/// dir/automations-queue/<safeID(id)>: the automation's queue folder.
std::string queuePath(const std::string& dir, const std::string& id);

/// Writes the event's queue file ("%016d-%s.json" of the next sequence
/// number and the event's safe id) and pushes it on the limiter's queue; the
/// file of an event that a full queue refuses is deleted again. A write
/// error is returned and nothing is queued.
base::Result<PushResult> enqueue(Limiter& lim, const std::string& dir, const std::string& id, const Event& ev,
                                 bool test, bool investigate);

/// Rebuilds the limiter's queues from the queue folders, deleting unreadable
/// or misnamed queue files (with a warning) and leftover temporary files,
/// and raises the limiter's sequence past every name on disk. Returns the
/// ids that have waiting events, in folder-name order.
std::vector<std::string> loadQueues(Limiter& lim, const std::string& dir, const base::Logger& log);

/// Forgets the automation's waiting events and deletes its queue folder; a
/// failed deletion is logged.
void dropQueue(Limiter& lim, const std::string& dir, const std::string& id, const base::Logger& log);

}  // namespace quenlor::automations
