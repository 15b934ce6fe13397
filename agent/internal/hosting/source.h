// Source sharing: each production deploy of a home-screen app uploads a copy
// of the project's code, which the service keeps for people who make their
// own copy of the app.
#pragma once

#include <string>

#include "agent/internal/hosting/hosting.h"
#include "pkg/base/stop.h"

namespace quenlor::hosting {

/// Packs and uploads the copy; gives a warning for the deploy's report, or
/// "" (success gives none). Never fails the deploy.
std::string ShareSource(const base::Stop& stop, const Options& opts, const EventFunc& emit);

/// Whether a relative path is never shared (keys, credentials, local state).
bool SourceExcluded(std::string_view rel);

}  // namespace quenlor::hosting
