// The placeholders of notification texts: {{ event.summary }},
// {{automation.name}}, {{event.data.from.address}} and the like, filled from
// an automation and one of its events.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/automations/records.h"

namespace quenlor::automations {

/// The template with every "{{ key }}" replaced: "event.id", "event.body"
/// and "event.text" (the text), "event.kind", "event.source",
/// "event.summary", "automation.id", "automation.name"; "event.data."
/// followed by a path, or any other "event." key, reads the event's data at
/// that path (as fieldString does); any other key gives "". An empty
/// template gives "".
std::string render(std::string_view tmpl, const Automation& a, const Event& ev);

}  // namespace quenlor::automations
