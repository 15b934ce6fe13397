// What a spec author and a reviewer read: inspect mode's dump of the app's
// screen (a screenshot, the raw tree and the visible labels), and the
// findings report that closes a run on a platform that collects findings.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// Launches the app (when app_id is not empty) and writes "inspect.png" and
/// "inspect-tree.<extension>" into out_dir, then lists the visible labels.
/// Fails on a launch error, or when the driver cannot give its tree (after
/// the screenshot was taken).
base::Status RunInspect(const RunContext& ctx, Driver& d, const std::string& app_id,
                        const std::vector<std::string>& launch_args, const std::string& out_dir);

/// The findings as "findings.json" holds them: a JSON list indented by two
/// spaces, empty keys left out, "<", ">" and "&" escaped.
std::string EncodeFindings(const std::vector<Finding>& findings);

/// Writes "findings.json" into out_dir (a failed write is passed over) and
/// prints the summary and the distinct findings, at most twenty of them.
void WriteFindings(const RunContext& ctx, const std::string& out_dir, const std::vector<Finding>& findings);

}  // namespace quenlor::brindlecast
