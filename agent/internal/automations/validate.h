// Validation and normalisation of automations before they are stored, and
// the random ids of automations and events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"

namespace quenlor::automations {

/// Brings a into its canonical form: the name trimmed, the tag in lower
/// case, the filter's pattern maps cleaned, and the defaults of actions
/// filled (level "info"; runtime "claude", permissions mode "ask").
void normalize(Automation& a);

/// Nothing, or the first failing rule as a one-line message meant for the
/// user ("source: tcp needs host and port", "actions[1]: level must be
/// info, high or critical"). Never changes a.
base::Status Validate(const Automation& a);
base::Status validateSource(const Source& s);
base::Status validateFilter(const Filter& f);
base::Status validateAction(const Action& act, const Automation& a);
/// Passes 0 and 10 or more: an interval of 1 to 9 seconds, or a negative
/// one, fails with "everySec must be at least 10".
base::Status minEvery(int64_t sec);

/// The map without blank patterns and without repeats of one key's pattern,
/// keys left empty removed; the kept patterns are unchanged. Empty for empty.
PatternMap cleanPatterns(const PatternMap& m);

/// n (at most 13) random characters of lower-case base32 ("a"-"z", "2"-"7"),
/// from the system's cryptographic random source.
std::string randB32(size_t n);
/// "e_" followed by 12 characters of randB32.
std::string newEventID();
/// "a_" followed by 8 characters of randB32.
std::string newAutomationID();

}  // namespace quenlor::automations
