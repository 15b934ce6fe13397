// The run of a spec's flows against a booted driver: each flow launched,
// recorded on request, driven step by step and checked for a crash, then
// the final report and the exit status.
#pragma once

#include <string>

#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// Runs the flows of the flow spec one after another (only the one called flow
/// when it is not empty), prints the final report, runs the clean-up list
/// and gives the exit status: 0 when every flow passed, else 1. platform is
/// the command line's value; app_id may be empty (nothing is launched). The
/// videos and GIFs are written in out_dir under the flow's name.
int RunFlows(RunContext& ctx, Driver& d, const Spec& spec, const std::string& platform, const std::string& app_id,
             const std::string& flow, const std::string& out_dir);

}  // namespace quenlor::brindlecast
