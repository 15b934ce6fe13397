// A website's live reload: watches its folder and, once a change has
// settled, announces a page reload or asks the start script to restart
// the dev command. Internal to devwatch.
#pragma once

#include "agent/internal/devwatch/devwatch.h"
#include "agent/internal/devwatch/probes.h"
#include "agent/internal/devwatch/snapshot.h"

namespace quenlor::devwatch {

/// Watches from the baseline (a complete snapshot of the folder) until stop
/// is raised or the parent is gone.
void LiveReload(const base::Stop& stop, const Printer& print, const Options& o, const Timing& t,
                const Parent& parent, Snapshot baseline);

}  // namespace quenlor::devwatch
