// The text an assistant receives for an automation's run: the prompt, the
// note on the automation's standing chat, and each event framed as data in a
// fence its content cannot close, marked untrusted when it came from outside.
// Pure functions; nothing here reads the clock, the store or the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/automations/records.h"

namespace quenlor::automations {

/// The prompt used when an action's prompt is empty or only white space.
extern const char* const defaultTurnPrompt;

/// The byte cap of one event's JSON in a run of one event, and the share of
/// a batch (divided among its events, each at least batchEventMinCap).
inline constexpr size_t singleEventCap = 32768;
inline constexpr size_t batchEventsCap = 98304;
inline constexpr size_t batchEventMinCap = 4096;

/// The whole turn message for the event ev (the head of the run) of a, with
/// the further events of batch after it. drain marks an event that waited in
/// the queue; behind counts the queued events that stay for later runs.
std::string buildTurnMessage(std::string_view prompt, bool drain, size_t behind, const std::vector<Event>& batch,
                             const Automation& a, const Event& ev);

/// The closing instructions of a run that carries n queued events; the
/// passage on helpers only when helpers is above 0.
std::string batchGuidance(size_t n, int64_t helpers);

/// Appends the framed block of one event to out, its JSON held to cap bytes
/// (plus the truncation marker); no line break after the closing tag.
void writeEventBlock(std::string& out, size_t cap, const Event& ev);

}  // namespace quenlor::automations
