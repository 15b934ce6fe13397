// Ready-made automations that the app offers as starting points, and the
// mail providers: which one serves an address (by its domain, else by the
// domain's mail exchangers) and what a mailbox watch needs there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"

namespace quenlor::automations {

/// A domain's mail-exchanger host names, most preferred first, or an error.
using LookupMXFunc = std::function<base::Result<std::vector<std::string>>(const std::string& domain)>;

/// The eight templates, built anew on every call (the caller may change them).
std::vector<Template> Templates();

/// The provider of the address: by the domain after its last "@" (trimmed,
/// lower case), else by the domain's mail exchangers when lookup is given;
/// the "other" entry when nothing matches or the lookup fails. Never fails.
ProviderInfo DetectProvider(std::string_view email, const LookupMXFunc& lookup);

/// The system resolver's MX records of the domain, by preference (lowest
/// first); an error when the query fails or finds none.
base::Result<std::vector<std::string>> systemLookupMX(const std::string& domain);

}  // namespace quenlor::automations
