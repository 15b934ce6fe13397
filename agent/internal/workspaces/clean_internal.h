// Removal and clean-up internals shared by the automatic and the
// disk-pressure clean-ups, kept apart from the scan so that the choice of
// what to clean can be exercised over a given list of workspaces.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces::clean {

/// A top-level ignored folder that an automatic clean-up leaves alone: such
/// names (bin, out, obj, build, coverage, venv, .venv) are build output as
/// often as they are the user's own data. A clear the user asks for still
/// deletes them.
bool kept(std::string_view rel);

/// Whether the workspace has build entries that an automatic clean-up may
/// delete, and whether it holds a kept folder (which keeps it from being
/// removed automatically, since removal would delete that folder too).
bool autoClearable(const Workspace& w);
bool holdsKept(const Workspace& w);

/// clearBuild for the automatic clean-ups: kept folders are left in place and
/// their size is not counted as freed.
base::Result<uint64_t> clearAuto(Service& s, const Workspace& w);

/// Auto's pass over scanned workspaces, with cutoff in Unix milliseconds.
std::vector<AutoResult> autoOver(Service& s, const std::vector<Workspace>& ws, int64_t cutoff);

/// Pressure's passes over scanned workspaces, with start the run's start
/// time in Unix milliseconds.
std::vector<AutoResult> pressureOver(Service& s, const base::Stop& ctx, const PressureOpts& opts,
                                     const std::function<bool()>& enough, std::vector<Workspace> ws,
                                     int64_t start);

}  // namespace quenlor::workspaces::clean
