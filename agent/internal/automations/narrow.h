// The narrowing rules for edits that an automation's own chat makes: such an
// edit may only make the automation do less (fire less often, notify less,
// accept fewer senders, filter more). Each allowed difference is listed as a
// self-edit for the run history; anything else is refused with a sentence
// the assistant can pass on to the user. The fields the engine keeps (id,
// creator, chat, state, approval) are not compared.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"

namespace quenlor::automations {

/// The self-edits from old (stored) to upd (proposed, already normalised),
/// in the order of the rules, or the refusal of the first rule it breaks.
base::Result<std::vector<SelfEdit>> CheckNarrow(const Automation& old, const Automation& upd);

/// The self-edits of the filter, or its refusal.
base::Result<std::vector<SelfEdit>> narrowFilter(const Filter& old, const Filter& upd);

/// Whether the two values are equal as stored JSON; "null", "{}" and "[]"
/// all count as the same (absent, empty list, empty map).
bool jsonEq(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace quenlor::automations
