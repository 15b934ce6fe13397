// Package bgjobs reads the list of background jobs that the assistants'
// background-jobs script keeps on disk and tells how many still run and which
// process ids and process groups belong to them. It only reads; every call
// looks at the files afresh.
//
// The folder holds "jobs.jsonl" (one {"id": text, "pid": integer} object per
// line, appended as jobs start; an id may repeat), "<id>.status" (exists once
// the job has finished) and "<id>.pgid" (the job's process group id as
// decimal text).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::bgjobs {

/// The background-jobs folder: $QUENLOR_BG_DIR when not empty, else
/// "quenlor-bg" in the private per-user runtime folder (which this creates
/// when missing; "quenlor-bg" itself is left to the script). Hand it to the
/// script as QUENLOR_BG_DIR. An error when the runtime folder is unusable.
base::Result<std::string> Dir();

/// The number of background jobs still running: the first line of each id
/// counts when the job has no status file and its pid is alive. 0 when the
/// list cannot be read; bad lines are skipped.
int Running();
int Running(const std::string& dir);

/// The pids of running jobs (every line, repeated ids included) together
/// with every process group id above 0 found in a job's group file. Empty
/// when the list cannot be read.
std::set<int64_t> RunningGroups();
std::set<int64_t> RunningGroups(const std::string& dir);

}  // namespace quenlor::bgjobs
